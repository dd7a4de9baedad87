// User-side wrappers of the driver's call interface.
//
// Every call is one ioctl (cmd 0) on the driver descriptor with the address
// of a vm86_call_block. Each wrapper returns the driver's value (0 or more)
// or -1 with errno; a call interrupted by a signal is issued again, with the
// program's deferred signal work run in between (klv_set_retry_hook).
#pragma once

#include "klv/call_block.h"

#include <cstddef>
#include <cstdint>

// ---- descriptor management --------------------------------------------------

// Open the first free session node /dev/klvsys/klv<N>, N from 128; the
// descriptor, or minus the errno of the failure.
int open_klv_device();
// The next node name; the next session number goes up by one.
const char* next_klv_devname();
// The driver descriptor.
int klv_device_fd();
// Close the driver descriptor and forget it.
void close_klv_device();
// Open /dev/klvsys/generic as the driver descriptor; the descriptor or -1.
int open_klv_generic();

// Run between tries of an interrupted call: the program's deferred signal
// work (its handlers only record). nullptr: nothing.
void klv_set_retry_hook(void (*hook)());

// ---- call wrappers ----------------------------------------------------------

int makevmsvr(int no_display, int task_id, int fpu);
int start_vm(std::uint32_t ss_sp, std::uint32_t cs_ip, std::uint32_t sync_bits, std::uint32_t a4);
int makevmproc(int task_id);
int setsync(int task_id, std::uint32_t bits);
int waitsync(int task_id, std::uint32_t bits);
int dossvr_ready();
int clearsync(int task_id, std::uint32_t bits);
int readsync(int task_id);
int vm86_call12(std::uint32_t a1);
int vm86_call16(std::uint32_t a1, std::uint32_t a2, std::uint32_t a3, std::uint32_t a4);
int free_ctty();
int get_flopinfo();
int devinfo_done(int task_id, int what);
int setup_em(std::uint32_t cs, std::uint32_t eip, std::uint32_t eip2, std::uint32_t ss, std::uint32_t esp);
int set_vm86_vpi(std::uint32_t zero, std::uint32_t port);
int vm86_call26(std::uint32_t a1);
int getProcessCount();
int vm86_call32();
int vm86_call33();
int vm86_call34(std::uint32_t a1);
int vm86_call35();
int map_wrap();
int vm86_call38(std::uint32_t a1);
int get_ldt_aflag();
int vm86_query();
// The layout is the launcher's 68-byte memimg_layout; its image descriptor
// (word 0) is handed to the driver with the call.
int map_memimg(void* layout);
// Call 51: is Windows enhanced mode allowed on this processor? 1 or 0, or -1
// with errno when the call failed.
int get_enh_allowed();
int set_ldt_aflag(int flag);

// The VM process performs an emulator host call (klv/em_hostcall.h; exit
// does not return): the value, or minus the errno.
struct em_hostcall;
std::int32_t em_hostcall_perform(const em_hostcall& hc);

// Issue any call code on the driver descriptor (the wrappers above use it).
int klv_call(std::uint32_t code, std::uint32_t a1 = 0, std::uint32_t a2 = 0, std::uint32_t a3 = 0,
             std::uint32_t a4 = 0);
