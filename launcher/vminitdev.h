// The VM's virtual devices: the VM process binds the clock, the CMOS and
// every item of the assignment list to the VM; the server binds the mouse
// and serves the guest's COM port switch.
#pragma once

#include "kelvo/tokens.h"
#include "klv/devices.h"
#include "launcher/devstr.h"

#include <cstdint>
#include <string>
#include <vector>

struct cmos_block;

// A failing item's action, from its flag set: 0 abort, 1 warn, 2 ignore.
int item_severity(const char* flags);

// A direct item's parsed sides.
struct direct_values {
    adm_range vports[DIRECT_RANGES], vmem[DIRECT_RANGES], pports[DIRECT_RANGES], pmem[DIRECT_RANGES];
    std::int32_t virqs[DIRECT_LIST], vdmas[DIRECT_LIST], pirqs[DIRECT_LIST], pdmas[DIRECT_LIST];
    void parse(const char* vside, const char* pside);
};
// The records a direct item sends, in order: the first step, the range
// steps, the list steps.
std::vector<vgic_resource> vgic_steps(const direct_values& d);

// CMOS changes: the second 1.44 MB floppy drive (true when the block
// changed) and the extended memory of a DOS memory size in KB.
bool cmos_add_floppy_b(cmos_block& b);
void cmos_set_extended(cmos_block& b, int dos_mem_kb);

// The token name of an item: the text behind "TOKEN1=" in the flag set up to
// "," or ";", else the virtual path.
std::string item_token_name(const char* flags, const char* vpath);

// 1 netrelay, 2 vnet, 0 otherwise (the personal drive's boot information).
int network_type();

int vminitdev(int task_id, const char* kbuf, const char* sbuf, std::uintptr_t mem_base);
int init_opt_dev(int task_id, char** list, int reconnect, const char* vpath, const char* rpath, const char* flags);
int init_attach(int task_id, const char* vpath, const char* rpath, char* flags, int severity, int* ppfd,
                int reconnect);
int direct_attch(int task_id, const char* vspec, const char* pspec, const char* flags, int severity);
int init_mouse(char xmode, int task_id, const char* mbuf, std::string* vpath, std::string* rpath);
void add_ppidev_privs();
void remove_ppidev_privs();

// The COM items of the assignment list as the COM switch needs them.
struct com_attach {
    std::string virtp, realp, flags;
    int ppfd = -1;
};
extern com_attach com_ports[2];
extern int com_vm_id;
// Fills com_ports from the COM items of a list (the server's own copy).
void com_attach_from_list(const char* kbuf, int task_id);

// The real COM ports go from the VM process to the server, which holds them
// for the COM switch: a socket pair made before the fork; the VM process
// sends the descriptors once its devices are bound and closes its own, the
// server takes them once the VM is ready. false (errno) without a pair.
bool com_handover_open();
void com_handover_send();         // the VM process
void com_handover_parent_side();  // the server, after the fork
void com_handover_receive();      // the server, the VM ready
