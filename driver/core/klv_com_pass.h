// Serial pass-through: a VM's virtual 8250 connected to a real UART of the
// host's serial driver. The host driver lets the klv driver answer
// QIOC_GETPPIFUNC / GETKBPPIFUNC on its ports (hook 8) with a ppistruct
// naming _M_com_ppi_cmd and the channel; while a VM holds the port the
// channel's interrupt hook is _M_com_fordos, which reads the UART and feeds
// the virtual UART through its queues. Every access to the UART goes to the
// machine's port bus.
#pragma once

#include "driver/dev/devbind.h"
#include "driver/dev/v8250.h"
#include "klv/serial_channel.h"

#include <atomic>
#include <cstdint>

inline constexpr int ASY_BAUD_COUNT = 18;
extern const std::uint16_t _M_asy_speeds[ASY_BAUD_COUNT];      // 8250 divisors by baud index
extern const std::uint32_t _M_asy_baud_values[ASY_BAUD_COUNT]; // rates by baud index

extern int _M_comdbg;
extern std::atomic<std::uint32_t> _M_asy_dbg_baud;
extern std::atomic<std::uint32_t> _M_asy_dbg_hw_overrint;
extern std::atomic<std::uint32_t> _M_asy_dbg_hw_lstatover;
extern std::atomic<std::uint32_t> _M_asy_dbg_hw_fifoover;
extern std::atomic<std::uint32_t> _M_asy_dbg_q_overrint;
extern std::atomic<std::uint32_t> _M_asy_dbg_q_dropped;
// The interrupted context, stored by the host serial driver.
extern std::atomic<std::uint32_t> mserial_intr_cs, mserial_intr_eip, mserial_intr_eflags;

// Receive queue limits: the word that would be the 1997th queued arrives as
// an overrun, from the 1998th on they are dropped.
inline constexpr std::uint32_t ASY_RQ_OVERRUN_AT = 1997;
// The sender waits (answer 2, flag 16) once the transmit queue holds this many.
inline constexpr std::uint32_t ASY_TQ_FULL_AT = 999;

// Hook 8 (a klv_com_ppi_args record).
void _M_com_ppi_hook(void* args);
// 1 answered (the message went back as M_IOCACK or M_IOCNAK), 0 not ours.
int _M_com_ppi_strioctl(queue* q, msgb* mp, klv_serial_channel* channel, int command);
// The character-device path: 1 answered (the 12 bytes copied out), 0 not ours.
int _M_com_ppi_ioctl(int command, std::uint64_t uaddr, int ignored, klv_serial_channel* channel);
int _M_com_is_assigned(klv_serial_channel* channel);
int _M_com_fordos(klv_serial_channel* channel);
// The physical-device function the ppistruct names (a ppi_fn).
int _M_com_ppi_cmd(std::uint32_t channel, int command, vpistr* vpi, const void* value);
int _M_init8250(std::uint32_t port, std::uint8_t ier);
void _M_asy_p_input(vpistr* vpi, std::uint32_t port);
void _M_send_to_vpi(vpistr* vpi, std::uint16_t word);

// The ppistruct of a channel: {PPI_MAGIC, the function's handle, the channel's handle}.
ppistruct com_ppistruct(klv_serial_channel* channel);
// The channel a ppistruct's data word names, or null.
klv_serial_channel* com_channel_of(std::uint32_t handle);
