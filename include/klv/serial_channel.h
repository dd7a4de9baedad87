// A channel of the host's serial driver as the driver's serial pass-through
// sees it, and the record of the host's hook 8 call, by which the host
// driver lets the klv driver answer QIOC_GETPPIFUNC and GETKBPPIFUNC on its
// ports.
#pragma once

#include <atomic>
#include <cstdint>

struct queue;
struct msgb;

struct klv_serial_channel {
    // The interrupt hook: set by the driver while a VM holds the port. The
    // host driver calls it for every interrupt of the UART; 1 when it was
    // handled for the VM, 0 when the host driver must handle it itself.
    std::atomic<int (*)(klv_serial_channel* channel)> hook{nullptr};
    std::atomic<void*> vpi{nullptr}; // the assigned virtual UART (the driver's), or null
    std::uint16_t base = 0;          // the UART's base port on the machine's port bus
    // Called by the driver once a VM has let the port go (the host driver
    // may close a line it holds only for VMs), or null.
    std::atomic<void (*)(klv_serial_channel* channel)> released{nullptr};
};

inline constexpr int KLV_HOOK_COM_PPI = 8;

// Hook 8's record. A STREAMS ioctl gives its queue and M_IOCTL message (the
// hook answers it with qreply); a plain ioctl gives no message and the
// caller's address of the 12-byte answer.
struct klv_com_ppi_args {
    queue* q = nullptr;
    msgb* mp = nullptr;
    std::uint64_t uaddr = 0;
    klv_serial_channel* channel = nullptr;
    int command = 0;
    int answered = 0; // set by the hook: 1 answered, 0 not ours
};
