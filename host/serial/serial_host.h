// The host serial driver's stand-in in klvd: four channels whose UARTs are
// models on the machine's port bus with ptys as their lines, each served as
// a STREAMS node under a tty name this host lacks (/dev/tty00-/dev/tty03).
// An I_STR ioctl or a plain one on a channel goes to hook 8 (the klv driver
// answers QIOC_GETPPIFUNC and GETKBPPIFUNC there). One thread plays the
// UARTs' interrupts: it feeds what arrives on a pty into its UART one
// character at a time and calls the channel's interrupt hook while the UART
// has an interrupt pending; a channel no VM holds drains its UART itself.
#pragma once

#include "host/kernel/machine_ports.h"
#include "klv/serial_channel.h"

#include <cstdint>

class uart_model;

inline constexpr int SERIAL_HOST_CHANNELS = 4;
// Host terminals handed over through the host-device node (a descriptor
// attached to QIOC_GETPPIFUNC, plain or I_STR): each becomes one more
// channel, kept while a VM holds it; the same terminal again (its device
// number) gets its channel back. Anything but a terminal answers ENOTTY.
inline constexpr int SERIAL_HOST_TERMINALS = 8;

// Opens the lines, attaches the UARTs to `bus`, registers the nodes and
// starts the thread; false (with errno) when a line cannot be opened.
bool serial_host_start(machine_port_bus& bus);
void serial_host_stop();
// Registers the host-device node (the terminals' hand-over) under `path`.
void serial_host_register_device_node(const char* path);

// Channel `index` (0-3, the terminals' 4-11), or null.
klv_serial_channel* serial_host_channel(int index);
uart_model* serial_host_uart(int index);
// The channel thread looks at every UART again (after an injected event).
void serial_host_kick();
