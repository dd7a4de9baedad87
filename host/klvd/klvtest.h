// A device module of klvd's tests, registered only with --test-minors: it
// claims a port range of a VM through _vxdi_add_vpi and logs every request
// the I/O monitor hands it, raises lines on the VM's virtual 8259, and moves
// klvd's virtual clock (--virtual-clock), sets per-VM timeouts that wake
// the idle VM, and registers a real-device function in the driver's registry
// that logs its calls. Only root may use its node.
#pragma once

#include <cstddef>
#include <cstdint>

// The node's name under the klvsys directory.
inline constexpr const char KLVT_NODE[] = "klvtest";

inline constexpr std::uint32_t KLVT_IOCTL = 0x4B540001u;
enum : std::uint16_t {
    KLVT_BIND = 1,   // claim ports low-high of VM vm_id (the log starts empty)
    KLVT_LOG = 2,    // the requests logged since (count, events)
    KLVT_RAISE = 3,  // raise IRQ `value` on the VM's 8259 pair
    KLVT_LOWER = 4,  // lower it
    KLVT_CLOCK = 5,  // advance the virtual clock by `value` ticks (callouts run)
    KLVT_TIMEOUT = 6, // a per-VM timeout of `value` ms that wakes the idle VM (count: its id)
    KLVT_FIRED = 7,  // count: the module's timeouts and events that have fired for the VM
    KLVT_A20 = 8,    // set the VM's A20 gate: `value` non-zero is on
    KLVT_DIRTY = 9,  // count: pages of the `low` pages at `value` written since the last
                     // query in the display tracking of call 13 (bit n: page n), cleared
    KLVT_EVENT = 10, // a process-event entry of kind `value` (1 or 2) that counts as fired
    KLVT_DISPLAY = 11, // the VM's display bits of vm86_flags (0x1, 0x4, 0x20) := value (count: vm86_flags)
    KLVT_SERVER_DONE = 12, // the display server is done (count: vm86_flags before)
    KLVT_TIMER_PENDING = 13, // count: timer interrupts not yet taken by the guest (held,
                             // requested or in service on line 0)
    KLVT_DSP_STATE = 14, // count: vm86_flags, value: irbits, high: the display adapter's
                         // notifications since tracking restarted (nothing changes)
    KLVT_RESET = 15, // the reset key (what the keyboard controller's reset command does)
    KLVT_PPI = 16,     // the module's real-device function: count its ppistruct handle;
                       // `value` the codes it refuses (KLVT_REFUSE_*); its call log starts empty
    KLVT_PPI_LOG = 17, // count: the calls so far; events[i].type the code of call i, its
                       // bytes 0-3 a serial command's value
    KLVT_SERIAL_INPUT = 18, // the UART at port `low`: input event value >> 8 with byte value & 0xFF
    KLVT_SERIAL_STATE = 19, // the UART at port `low`: events[0].bytes RBR, DLL, DLM, IER, IIR,
                            // LCR, MCR, LSR, MSR; count its flags, value its vpistr's flags
    KLVT_CONS_PLAY = 20, // real input on the model console's VT `low`: `high` 1 scan codes
                         // (events[i].bytes[0]), 2 mouse packets (events[i].bytes[0-3]), `value`
                         // of them, played through the VT's callbacks from the console's
                         // interrupt thread; count: delivered, value: dropped
    KLVT_CONS_INFO = 21,    // registers another adapter's console-information function
                            // (screen address value, speaker none): count its index or -1
    KLVT_CONS_CHANNEL = 22, // VT `low`'s latest message: count its name (4 bytes), value the
                            // messages so far, events[0].bytes its callbacks and record (12 bytes),
                            // events[1].bytes the record's flags (u16; 1: the VM holds the screen)
    KLVT_CONS_FORCE_QUEUE = 23, // console input always through the VMs' PPI queues: `value` 1, or
                                // directly while a queue is empty: 0 (count: the setting before)
    KLVT_SCREEN_READ = 24, // the real screen: events[0].bytes the 16 bytes at window offset
                           // `value` as the driver reads them, events[1].bytes the same bytes of
                           // the window's plain memory; count: window pages mapped into a guest
    // The host serial channels (`low` 0-3, /dev/tty00-/dev/tty03); vm_id is not used.
    KLVT_CHAN_LINE = 30,   // a character `value` & 0xFF arrives with the line status bits value >> 8
                           // (0x02 overrun, 0x04 parity, 0x08 framing, 0x10 break, 0x80 FIFO error)
    KLVT_CHAN_MODEM = 31,  // the modem lines become `value` (CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80)
    KLVT_CHAN_ABSENT = 32, // `value` non-zero: the UART fails the probe (every read floats)
    KLVT_CHAN_FIFO = 33,   // writes `value` to the UART's FIFO control register
    KLVT_CHAN_STATE = 34,  // count: the number N of the line's far end /dev/pts/N; value: assigned
                           // and connected to a VM; events[0].bytes: divisor (2), IER, LCR, MCR,
                           // FCR, LSR, MSR (the reads clear nothing); events[1].bytes: the
                           // pass-through's receive overruns and drops so far (two u32)
};
inline constexpr std::uint32_t KLVT_REFUSE_MAY = 0x1;    // code 9
inline constexpr std::uint32_t KLVT_REFUSE_ATTACH = 0x2; // codes 0 and 10
inline constexpr std::uint32_t KLVT_REFUSE_IOCTL = 0x4;  // codes 11 and 12

inline constexpr std::size_t KLVT_BYTES = 16;
inline constexpr std::size_t KLVT_EVENTS = 32;

// One request the module got: its kind (0 IN, 1 OUT), size, port, the
// transfers asked and the first bytes moved.
struct [[gnu::packed]] klvt_event {
    std::uint8_t type;
    std::uint8_t size;
    std::uint16_t port;
    std::uint32_t count;
    std::uint32_t flags;
    std::uint8_t bytes[KLVT_BYTES];
};
static_assert(sizeof(klvt_event) == 28);
static_assert(offsetof(klvt_event, count) == 4);
static_assert(offsetof(klvt_event, bytes) == 12);

struct [[gnu::packed]] klvt_req {
    std::uint32_t vm_id;
    std::uint16_t op;
    std::uint16_t low;
    std::uint16_t high;
    std::uint16_t pad;
    std::uint32_t value;
    std::uint32_t count;  // out: events logged (may exceed KLVT_EVENTS)
    klvt_event events[KLVT_EVENTS];
};
static_assert(offsetof(klvt_req, value) == 12);
static_assert(offsetof(klvt_req, events) == 20);
static_assert(sizeof(klvt_req) == 20 + 28 * KLVT_EVENTS);

// Bytes IN returns: the n-th byte the module hands out is KLVT_IN_BASE + n.
inline constexpr std::uint8_t KLVT_IN_BASE = 0x40;

// klvd: registers the node (called only with --test-minors).
void klvtest_register_nodes();
