// The session launch: from the prepared launcher process to a VM process
// parked in the driver's start call and a server waiting for it.
#pragma once

#include "bridge/bridge.h"
#include "launcher/memimg.h"

#include <cstdint>

extern int vm_task_id;
extern char screen_override;   // 'c', 'x' or 'n'
extern char kbd_override;      // 't' or 'n'
extern std::uint32_t boot_ss_sp, boot_cs_ip;
extern std::uint16_t imgtype;
extern memimg_layout session_layout;
extern char dos_image_path[1024];

// dosexec itself is declared with main's stages (launcher/seams.h).
// Takes the prepared session's values and the options into launch_in().
void fill_launch_inputs();
// The server's drive services and init data from the prepared session, with
// the server attach list.
void connect_server_services(const char* attach_list);
void check_background(char xmode);
int becomedos();
int get_fphw();
void setupvm(char* image_path);
void check_image_type(const char* path, std::uint16_t type);
[[noreturn]] void dosexec_child();
void set_age_params();
// The sync word the server's wait returned: bit 2 (initialisation failed)
// ends the run, silently with exit 1 when bit 4 is set as well.
void check_vm_sync(int word);
void start_parent(char xmode, sig_handler old_int, sig_handler old_quit);
// The mouse failure action of the mouse device list: 0 abort (",a,"),
// 1 warn (",w,"), 2 silent (",g,"), searched in this order; -1 none.
int mouse_fail_action(const char* mbuf);
void mouse_attach_error(const char* device, int action);
// The needed resident size of the VM process in KB: p + p/2 pages of 4 KB,
// p the DOS memory size in KB divided by 4.
long age_needed_kb(std::uint32_t dos_mem_kb);
