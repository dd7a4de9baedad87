// The display devices /dev/vdsp/vdspN: a VM's virtual display adapter bound
// to the program that shows its screen, and the screen-change tracking that
// wakes that program. The entry points take the device index (the node's
// minor); the node wrapper lives in klvd.
#pragma once

#include <cstdint>

struct vm86p;
struct vdsp_adapter;
class ppi_registry;

// Entry flags.
inline constexpr std::uint32_t VDSP_READ_MARK = 0x1, VDSP_OPEN = 0x20000, VDSP_BOUND = 0x40000;

// Change-check reasons.
enum : int { VDSP_CHK_RETURN = 0, VDSP_CHK_SLEEP = 1, VDSP_CHK_RESTART = 2, VDSP_CHK_ALL = 3, VDSP_CHK_QUIET = 4 };

// Bit 1: traces of the entry points; any bit: the 0xAF20 traces.
extern int _M_vdsp_debug;
// The host's real display functions a DINIT or 0xAF20 may name (the console
// layer installs them); null: none, and such a DINIT gets ENOENT.
extern ppi_registry* _M_vdsp_ppi;

// The lock and the table (_M_max_num_sessions entries); 0, or ENOMEM.
int _M_vdspinit();
void _M_vdspunload();
int _M_openVirtDisp(int index);
int _M_closeVirtDisp(int index);
// The screen-state read into the caller's buffer: *length in, the bytes
// copied out.
int _M_readVirtDisp(int index, std::uint64_t buf, std::uint64_t* length);
int _M_ioctlVirtDisp(std::uint32_t cmd, std::uint64_t arg, int index, std::int64_t* rval);

// Page tracking of 0xA0000-0xBFFFF (and the second window) and the two
// display timers, when the VM's start completes.
void _M_dirty_init(vm86p* vm);
// The return-to-user check's display request: the change check, reason 0.
void _M_vdsp_request(vm86p* vm);
// Display tracking on (the change check as display hook, the timers armed)
// or off.
void vdsp_tracking(vm86p* vm, bool on);
// The change check of the VM's adapter.
void _M_vdsp_check(vm86p* vm, int reason);
// The live change bits of the adapter that a wait looks at.
std::uint32_t _M_vdsp_dirty(const vdsp_adapter* a);
// The VM's adapter, or null.
vdsp_adapter* vdsp_adapter_of(vm86p* vm);
// The guest's direct VGA ports: 1 traps them, 0 lets the guest reach them.
void _M_vega_ports(vm86p* vm, int flag);
