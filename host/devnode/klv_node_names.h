// The driver's device nodes outside /dev/klvsys, by their system names and
// minors: klvd serves them, the client layer routes them to klvd.
#pragma once

struct klv_node_name {
    const char* name;
    int minor;
};

inline constexpr klv_node_name klv_device_node_names[] = {
    {"/dev/vcom1", 0}, // serial port COM1
    {"/dev/vcom2", 1}, // serial port COM2
    {"/dev/vcom3", 2}, // serial port COM3
    {"/dev/vcom4", 3}, // serial port COM4
    {"/dev/vcmos", 4}, // CMOS
    {"/dev/vclk", 6},  // clock
};

// Numbered nodes by their prefix: /dev/vkbd/vkbdN, the keyboard device N;
// /dev/vbmseL, the bus mouse on IRQ line L (2-5), each open a clone;
// /dev/vemsN, EMS board N (0-63, minor 64 + N).
inline constexpr const char klv_vkbd_dir[] = "/dev/vkbd/";
inline constexpr const char klv_mouse_prefix[] = "/dev/vbmse";
inline constexpr const char klv_ems_prefix[] = "/dev/vems";
inline constexpr const char* klv_device_node_prefixes[] = {klv_vkbd_dir, klv_mouse_prefix, klv_ems_prefix};
// STREAMS device nodes: the driver's keyboard feed, and the channels of the
// host's serial driver (klvd's stand-in, on ptys) under tty names this host
// lacks.
inline constexpr const char klv_feed_node[] = "/dev/skbd";
inline constexpr const char* klv_serial_nodes[] = {"/dev/tty00", "/dev/tty01", "/dev/tty02", "/dev/tty03"};
inline constexpr const char* klv_stream_node_names[] = {klv_feed_node, klv_serial_nodes[0], klv_serial_nodes[1],
                                                        klv_serial_nodes[2], klv_serial_nodes[3]};

// The host-device node under the klvsys directory: an ioctl the driver
// answers for a host device (a terminal standing for a real serial port)
// carries that device's descriptor to klvd.
inline constexpr const char klv_host_device_node[] = "hostdev";

// The nodes of device modules outside the driver that klvd stands in for:
// the direct-assignment device and the virtual network card.
inline constexpr const char klv_vgic_node[] = "/dev/vgic";
inline constexpr const char klv_vne_node[] = "/dev/vne2000";
inline constexpr const char* klv_module_node_names[] = {klv_vgic_node, klv_vne_node};
