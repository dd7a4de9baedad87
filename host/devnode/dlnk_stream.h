// Opening and binding a stream of the packet device: one routine for the
// session server's stream and for each socket relay's.
#pragma once

#include <cstdint>

enum class dlnk_bind_step { none, open, bind };

// Opens /dev/dlnk (close-on-exec when asked) and binds the stream to the VM,
// the I/O base and the interrupt with DLNK_INIT, repeating while interrupted.
// The descriptor, or -1 with errno set and `*failed` naming the step.
int dlnk_open_bound(std::uint32_t vm_id, std::uint16_t io_base, std::uint8_t irq, bool cloexec,
                    dlnk_bind_step* failed);
