// The helper programs of a session and the device nodes they share with the
// VM: the terminal screen and keyboard programs, the X display program, the
// console attachment, the no-display bindings and the audio server.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The X display node (the server keeps it until xwinscreen_close_dsp_vpi),
// -1 when closed.
extern int xwin_dsp_fd;
// The console's display and keyboard nodes while attached, -1 otherwise.
extern int console_dsp_fd;
extern int console_kbd_fd;

// The first free node of `tmpl` plus a number 0-1023, opened with `mode`:
// its descriptor with the name in `name`, or -1 with `name` ending in "?"
// (EACCES: in use by another session, the next number is tried).
int node_search(char* name, std::size_t cap, const char* tmpl, int mode);
void disptype_flags(char type, std::uint32_t* flag, const char** name);
void disptype_geometry(char type, std::uint32_t* offset, std::uint32_t* length, std::uint32_t* save_length);

void crt_start(int vm_id, const char* vdsp_tmpl, pid_t* screen_pid, const char* crt_path, char screen_type);
void keyrelay_start(int vm_id, const char* vkbd_tmpl, pid_t* kbd_pid, const char* keyrelay_path, int foreground,
                    pid_t screen_pid, char mode);
void xwinscreen_start(int vm_id, pid_t* screen_pid, const char* xwin_path, char screen_type, int mouse_fd,
                      const char* phys_mouse, const char* vdsp_tmpl, const char* vkbd_tmpl);
int sc_attach(pid_t vm_pid, const char* vdsp_tmpl, int foreground, char screen_type, pid_t server_pid, int vm_id);
int attach_kb(pid_t vm_pid, const char* vkbd_tmpl, int foreground, pid_t server_pid, int vm_id);
void init_vdsp(int vm_id, const char* vdsp_tmpl, char screen_type);
void b_kb_init(int vm_id, const char* vkbd_tmpl);
int xwinscreen_scrn_sw_done();
int xwinscreen_close_dsp_vpi();
void set_vm_pid(int vm_id);
void start_soundrelay(int vm_id);
