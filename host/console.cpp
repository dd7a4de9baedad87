/*
 * Turns console calls into Linux keyboard and VT ioctls on the caller's descriptor, and maps their
 * constants and records to the host types. No state is kept here between calls; what a setter
 * changes lives in the console itself. The fixed answers, such as the display type, are given only
 * after a probe shows that the descriptor is a VT. Failures come back as -1 with errno.
 */
#include "host/console.h"

#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace host {

namespace {

// The type word a console of the system's own kind answers with.
constexpr int kd_console_type = 0x6b64;
constexpr std::uint32_t display_vga = 5;

// Repeats the ioctl while a signal interrupts it, so callers never see EINTR; any other error
// returns at once with errno intact.
int retry(int fd, unsigned long cmd, unsigned long arg)
{
    int r;
    do
        r = ioctl(fd, cmd, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// KDGKBTYPE serves purely as a probe: the type it stores is dropped, and only success counts.
bool is_vt(int fd)
{
    char type = 0;
    return ioctl(fd, KDGKBTYPE, &type) == 0;
}

} // namespace

int console_get_kbmode(int fd, kb_mode* mode)
{
    long m = 0;
    if (ioctl(fd, KDGKBMODE, &m) < 0)
        return -1;
    // A mode without a kb_mode counterpart fails with EINVAL and leaves *mode unwritten.
    switch (m) {
    case K_RAW: *mode = kb_mode::raw; return 0;
    case K_XLATE: *mode = kb_mode::xlate; return 0;
    case K_MEDIUMRAW: *mode = kb_mode::medium_raw; return 0;
    case K_UNICODE: *mode = kb_mode::unicode; return 0;
    case K_OFF: *mode = kb_mode::off; return 0;
    default: errno = EINVAL; return -1;
    }
}

int console_set_kbmode(int fd, kb_mode mode)
{
    long m = K_XLATE;
    switch (mode) {
    case kb_mode::raw: m = K_RAW; break;
    case kb_mode::xlate: m = K_XLATE; break;
    case kb_mode::medium_raw: m = K_MEDIUMRAW; break;
    case kb_mode::unicode: m = K_UNICODE; break;
    case kb_mode::off: m = K_OFF; break;
    }
    return retry(fd, KDSKBMODE, static_cast<unsigned long>(m));
}

int console_kd_type(int fd)
{
    if (!is_vt(fd)) {
        errno = ENOTTY;
        return -1;
    }
    return kd_console_type;
}

int console_vt_getmode(int fd, vt_mode_record* mode)
{
    vt_mode m{};
    if (retry(fd, VT_GETMODE, reinterpret_cast<unsigned long>(&m)) < 0)
        return -1;
    *mode = {m.mode, m.waitv, m.relsig, m.acqsig, m.frsig};
    return 0;
}

int console_vt_setmode(int fd, const vt_mode_record& mode)
{
    vt_mode m{mode.mode, mode.waitv, mode.relsig, mode.acqsig, mode.frsig};
    return retry(fd, VT_SETMODE, reinterpret_cast<unsigned long>(&m));
}

// Refusing (0) and allowing (1) a release pass through unchanged; only the acquire acknowledgement
// is mapped to the kernel's constant.
int console_vt_reldisp(int fd, int arg)
{
    return retry(fd, VT_RELDISP, static_cast<unsigned long>(arg == VT_ACKNOWLEDGE_ACQUIRE ? VT_ACKACQ : arg));
}

int console_vt_active(int fd, unsigned short* active)
{
    vt_stat st{};
    st.v_active = 0xFFFF;
    if (retry(fd, VT_GETSTATE, reinterpret_cast<unsigned long>(&st)) < 0)
        return -1;
    *active = st.v_active;
    return 0;
}

int console_set_graphics(int fd, bool graphics)
{
    return retry(fd, KDSETMODE, graphics ? KD_GRAPHICS : KD_TEXT);
}

// The mask keeps stray high bits from handing the LEDs back to the keyboard: 0x0A is sent as 0x02.
int console_set_leds(int fd, unsigned bits) { return retry(fd, KDSETLED, bits & 0x7); }

// Mode 1 changes nothing and only checks for a VT; every other value, not just 2, releases the
// LEDs.
int console_led_control(int fd, int mode)
{
    if (mode == 1)
        return is_vt(fd) ? 0 : (errno = ENOTTY, -1);
    // Any value past the three LED bits gives them back to the keyboard.
    return retry(fd, KDSETLED, 0xFF);
}

int console_display_type(int fd, std::uint32_t* display, std::uint16_t* monitor)
{
    if (!is_vt(fd)) {
        errno = ENOTTY;
        return -1;
    }
    *display = display_vga;
    *monitor = 0;
    return 0;
}

int console_mult_con_init(int, std::uint32_t, std::uint32_t, std::uint32_t*, std::uint32_t*)
{
    errno = ENOTTY;
    return -1;
}

} // namespace host
