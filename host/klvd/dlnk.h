// The packet pseudo-device /dev/dlnk, as `klvd` hosts it.
//
// Every open of /dev/dlnk is a stream of its own. DLNK_INIT binds a stream to
// a VM, a virtual I/O base and an interrupt. From then on:
//   - a packet the guest hands over at the I/O base becomes one data message
//     for getmsg on the stream; the reply written with putmsg goes back into
//     the guest buffer the packet came from, and the stream's interrupt is
//     raised (the guest side is described in docs/dlnk.md);
//   - a doorbell byte the guest writes at I/O base + 1 is read with read(2);
//     four-byte responses written with write(2) are queued for the guest;
//   - a change of the VM's keyboard LEDs arrives as a control-only message
//     of type DLNK_CTL_LEDS on the stream that the VM's driver call 22 chose.
// When the bound VM has exited, every call on the stream fails with ESRCH
// (read returns end of file).
//
// The records below are shared by the stand-in and its callers.
#pragma once

#include "klv/streams_rec.h"

#include <cstddef>
#include <cstdint>

// The STREAMS records the stand-in shares with every stream device.
inline constexpr std::uint32_t DLNK_I_STR = I_STR;
using dlnk_strioctl = str_strioctl;

inline constexpr std::int32_t DLNK_INIT = 48;
struct [[gnu::packed]] dlnk_init_block {
    std::uint32_t vm_id;
    std::uint16_t io_base;
    std::uint8_t irq;
    std::uint8_t pad;
};
static_assert(sizeof(dlnk_init_block) == 8);
static_assert(offsetof(dlnk_init_block, io_base) == 4);
static_assert(offsetof(dlnk_init_block, irq) == 6);

using dlnk_strbuf = str_strbuf;

// getmsg results.
inline constexpr int DLNK_MORECTL = STR_MORECTL;
inline constexpr int DLNK_MOREDATA = STR_MOREDATA;

inline constexpr std::size_t DLNK_MAX_PACKET = 1024;
inline constexpr std::size_t DLNK_MIN_PACKET = 20;
inline constexpr std::size_t DLNK_MAX_CTL = 4 + 8 * 64;

// Control parts. Towards the server: the low byte of the first word is the
// type. Towards the stand-in (putmsg): a list of guest ranges the caller has
// written since its last message, so that stale translated code can be
// dropped before the guest runs again.
inline constexpr std::uint32_t DLNK_CTL_LEDS = 2;
inline constexpr std::uint32_t DLNK_CTL_WRITTEN = 0x57;
inline constexpr int DLNK_MAX_RANGES = 64;
struct [[gnu::packed]] dlnk_range {
    std::uint32_t addr;
    std::uint32_t len;
};
static_assert(sizeof(dlnk_range) == 8);
struct [[gnu::packed]] dlnk_written_hdr {
    std::uint8_t type;        // DLNK_CTL_WRITTEN
    std::uint8_t pad;
    std::uint16_t count;      // ranges that follow
};
static_assert(sizeof(dlnk_written_hdr) == 4);

// Offsets from the I/O base of the guest side (docs/dlnk.md).
inline constexpr std::uint16_t DLNK_PORT_PACKET = 0;     // OUT dword: packet address
inline constexpr std::uint16_t DLNK_PORT_DOORBELL = 1;   // OUT byte: relay doorbell
inline constexpr std::uint16_t DLNK_PORT_STATUS = 2;     // IN byte: packet status
inline constexpr std::uint16_t DLNK_PORT_RESPONSE = 4;   // IN dword: next relay response
// Packet status.
inline constexpr std::uint8_t DLNK_ST_IDLE = 0;
inline constexpr std::uint8_t DLNK_ST_BUSY = 1;     // handed to the server
inline constexpr std::uint8_t DLNK_ST_DONE = 2;     // reply is in the buffer
inline constexpr std::uint8_t DLNK_ST_REFUSED = 3;  // bad address or length: nothing was sent
inline constexpr std::uint8_t DLNK_ST_DEAD = 4;     // no server stream (closed)
inline constexpr std::uint32_t DLNK_NO_RESPONSE = 0xFFFFFFFFu;

// Test entry: acts as the guest would on a VM's I/O ports. Only root, and
// only when klvd was started for tests (--test-minors).
inline constexpr std::uint32_t DLNK_TEST = 0x444C0001u;
enum : std::uint16_t {
    DLNK_T_OUT_PACKET = 1,   // value = packet address; waits for the reply (or refusal)
    DLNK_T_OUT_BYTE = 2,     // value = doorbell byte
    DLNK_T_IN_STATUS = 3,
    DLNK_T_IN_RESPONSE = 4,
    DLNK_T_LEDS = 5,         // the VM's keyboard LEDs changed
    DLNK_T_STATS = 6,        // result = ranges invalidated so far for the VM
    DLNK_T_WAIT_RESPONSE = 7,  // as DLNK_T_IN_RESPONSE, waiting for the stream to be bound and a response
                               // queued; DLNK_NO_RESPONSE once that stream is gone. Value
                               // DLNK_T_WAS_BOUND: the stream was bound before, so none at the
                               // port means it is gone (no wait for a new one)
};
inline constexpr std::uint32_t DLNK_T_WAS_BOUND = 1;
struct [[gnu::packed]] dlnk_test_req {
    std::uint32_t vm_id;
    std::uint16_t port;       // the guest's port number
    std::uint16_t op;
    std::uint32_t value;
    std::uint32_t result;     // out
};
static_assert(sizeof(dlnk_test_req) == 16);

#ifdef KLVD_DLNK_INTERNAL
struct vm86p;
// Registers /dev/dlnk in klvd's device switch; `test_entry` allows DLNK_TEST.
void dlnk_register_nodes(bool test_entry);
void dlnk_unload();
// The guest's port I/O on a port of a bound stream; the I/O monitor's port
// handler calls these. false when no stream is bound at that port.
bool dlnk_guest_out(vm86p* vm, std::uint16_t port, std::uint32_t value, int size);
bool dlnk_guest_in(vm86p* vm, std::uint16_t port, std::uint32_t* value, int size);
// The VM's keyboard LEDs changed (the keyboard filter calls this).
void dlnk_leds_changed(vm86p* vm);
// Seams filled by the interrupt controller and the CPU back end: raise the
// stream's interrupt, drop translated code of a guest range.
extern void (*dlnk_raise_irq)(vm86p* vm, int irq);
extern void (*dlnk_invalidate_code)(vm86p* vm, std::uint32_t addr, std::uint32_t len);
#endif
