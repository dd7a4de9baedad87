/*
 * Reads and changes a console's keyboard mode, VT switching, LEDs and graphics state through two
 * request helpers over dev_ioctl. Callers need not know which kind of console they hold; only the
 * VT number lookup takes a different path for a device node. Nothing is cached, so each query asks
 * the descriptor again. Output parameters are written only on success.
 */
#include "host/console/console.h"

#include "host/devnode/devnode.h"
#include "klv/console_model.h"

#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

// Every request goes through the device-node layer: klvd's model console
// answers the same codes with the same records as a Linux VT.
namespace host {

namespace {

// The type word a console of the system's own kind answers with.
constexpr int kd_console_type = 0x6b64;
constexpr std::uint32_t display_vga = 5;

// For requests that pass a record or variable by address. An interrupted call is issued again with
// the same pointer; other errors reach the caller through errno.
int request(int fd, unsigned long cmd, void* arg)
{
    int r;
    do
        r = dev_ioctl(fd, cmd, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// For requests whose argument is the number itself. Callers pass an unsigned long so that overload
// resolution picks this form and not the pointer one.
int request(int fd, unsigned long cmd, unsigned long arg)
{
    int r;
    do
        r = dev_ioctl(fd, cmd, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// Tells a console from other descriptors by whether it answers KDGKBTYPE; on failure errno is that
// of the request, which some callers replace with ENOTTY.
bool is_vt(int fd)
{
    char type = 0;
    return request(fd, KDGKBTYPE, &type) == 0;
}

} // namespace

int console_get_kbmode(int fd, kb_mode* mode)
{
    int m = 0;
    if (request(fd, KDGKBMODE, &m) < 0)
        return -1;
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
    // The preset also covers a kb_mode value outside the enumerators, which would match no case
    // below.
    unsigned long m = K_XLATE;
    switch (mode) {
    case kb_mode::raw: m = K_RAW; break;
    case kb_mode::xlate: m = K_XLATE; break;
    case kb_mode::medium_raw: m = K_MEDIUMRAW; break;
    case kb_mode::unicode: m = K_UNICODE; break;
    case kb_mode::off: m = K_OFF; break;
    }
    return request(fd, KDSKBMODE, m);
}

int console_kd_type(int fd)
{
    if (!is_vt(fd)) {
        errno = ENOTTY;
        return -1;
    }
    return kd_console_type;
}

// A device node is asked for its number, since its own file status need not carry it; a real VT is
// numbered by its device minor, so /dev/tty3 gives 3.
int console_vt_number(int fd)
{
    if (dev_is_node(fd)) {
        std::uint32_t n = 0;
        return request(fd, KLVCONS_VTNUM, &n) < 0 ? -1 : static_cast<int>(n);
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    return static_cast<int>(minor(st.st_rdev));
}

int console_vt_getmode(int fd, vt_mode_record* mode)
{
    vt_mode m{};
    if (request(fd, VT_GETMODE, &m) < 0)
        return -1;
    *mode = {m.mode, m.waitv, m.relsig, m.acqsig, m.frsig};
    return 0;
}

int console_vt_setmode(int fd, const vt_mode_record& mode)
{
    vt_mode m{mode.mode, mode.waitv, mode.relsig, mode.acqsig, mode.frsig};
    return request(fd, VT_SETMODE, &m);
}

// Only VT_ACKNOWLEDGE_ACQUIRE is translated; the two release answers already have the values
// VT_RELDISP expects.
int console_vt_reldisp(int fd, int arg)
{
    return request(fd, VT_RELDISP, static_cast<unsigned long>(arg == VT_ACKNOWLEDGE_ACQUIRE ? VT_ACKACQ : arg));
}

int console_vt_active(int fd, unsigned short* active)
{
    vt_stat st{};
    st.v_active = 0xFFFF;
    if (request(fd, VT_GETSTATE, &st) < 0)
        return -1;
    *active = st.v_active;
    return 0;
}

int console_set_graphics(int fd, bool graphics)
{
    return request(fd, KDSETMODE, static_cast<unsigned long>(graphics ? KD_GRAPHICS : KD_TEXT));
}

// Only the three LED bits may pass, because a larger value would mean giving up control: 0x0F goes
// out as 0x07, all LEDs lit.
int console_set_leds(int fd, unsigned bits) { return request(fd, KDSETLED, static_cast<unsigned long>(bits & 0x7)); }

// Taking the LEDs (mode 1) needs no request, as console_set_leds takes them over by itself; here
// it just confirms that the descriptor is a console.
int console_led_control(int fd, int mode)
{
    if (mode == 1)
        return is_vt(fd) ? 0 : (errno = ENOTTY, -1);
    // A value past the three LED bits gives them back to the keyboard.
    return request(fd, KDSETLED, 0xFFul);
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

// Fails for every descriptor without looking at it, and leaves both outputs untouched.
int console_mult_con_init(int, std::uint32_t, std::uint32_t, std::uint32_t*, std::uint32_t*)
{
    errno = ENOTTY;
    return -1;
}

} // namespace host
