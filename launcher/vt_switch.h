// Console VT switching: while a session drives the console's screen and
// keyboard itself, its VT switches under the server's control, and the
// screen passes between the console and the VM's display device.
#pragma once

#include "klv/devices.h"
#include "klv/display.h"

#include <sys/types.h>

int init_vt_info(int fd, pid_t in1, pid_t in2);
int vtsc_init(int fd, vdsp_config_block* record, pid_t in1, pid_t in2);
void kbvt_init(int fd, kbd_config_block* record, pid_t in1, pid_t in2);
char console_disptype();
void start_scr(int vm_id, int mouse_fd);
int vt_save(int sig);
int vt_restore(int vm_id, int mouse_fd);
void vt_setled();
void end_scr();
int vt_is_active(int fd);
int vt_number(int fd);
