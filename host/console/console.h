// The console: its keyboard mode, its virtual terminals (VTs) and its display
// type, as the session asks for them. On a Linux VT these are its own
// ioctls; klvd's model console (klv/console_model.h) answers the same ones,
// with the same records, where the host has no VT. Any other descriptor (a
// pty, a pipe) is no console and the calls fail.
#pragma once

#include <cstdint>

namespace host {

// The keyboard modes of the system's console. A Linux VT that runs Unicode
// translates keys as the system's translated mode does.
enum class kb_mode { raw, xlate, medium_raw, unicode, off };

// The mode of the console on `fd`: 0, or -1 with errno (ENOTTY or EINVAL for
// a descriptor that is no console).
int console_get_kbmode(int fd, kb_mode* mode);
int console_set_kbmode(int fd, kb_mode mode);

// The VT mode record; signals are host signal numbers.
struct vt_mode_record {
    char mode;   // 0 automatic switching, 1 process-controlled
    char waitv;
    short relsig;
    short acqsig;
    short frsig;
};
inline constexpr char VT_MODE_PROCESS = 1;
// VT_RELDISP arguments.
inline constexpr int VT_RELEASE_REFUSED = 0;
inline constexpr int VT_RELEASE_ALLOWED = 1;
inline constexpr int VT_ACKNOWLEDGE_ACQUIRE = 2;
// Console LED bits.
inline constexpr unsigned LED_SCROLL = 0x1, LED_NUM = 0x2, LED_CAPS = 0x4;

// Each gives 0 (or a value), or -1 with errno.
int console_kd_type(int fd);   // the keyboard-display type word
int console_vt_number(int fd); // the VT the descriptor is
int console_vt_getmode(int fd, vt_mode_record* mode);
int console_vt_setmode(int fd, const vt_mode_record& mode);
int console_vt_reldisp(int fd, int arg);
int console_vt_active(int fd, unsigned short* active);
int console_set_graphics(int fd, bool graphics);
int console_set_leds(int fd, unsigned bits);
// 1: the session sets the LEDs; 2: they follow the console's keyboard again.
int console_led_control(int fd, int mode);
// The display type word (1 monochrome, 2 Hercules, 3 CGA, 5 and 8 VGA) and
// the monitor type.
int console_display_type(int fd, std::uint32_t* display, std::uint16_t* monitor);
// The multi-console identity: none on this host (-1, ENOTTY).
int console_mult_con_init(int fd, std::uint32_t in1, std::uint32_t in2, std::uint32_t* id, std::uint32_t* data);

} // namespace host
