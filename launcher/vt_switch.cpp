/*
 * Passes the console's screen and keyboard lights between the host's virtual terminal and the VM's
 * devices. init_vt_info records a descriptor, VT number and display type in file-level state;
 * vtsc_init and kbvt_init trigger it and copy the results into configuration records. start_scr
 * saves the VT's mode and puts switching under process control, vt_save and vt_restore answer
 * requests to leave and re-enter the VT, and end_scr puts the saved mode back.
 */
#include "launcher/vt_switch.h"

#include "bridge/trace.h"
#include "host/console/console.h"
#include "host/devnode/devnode.h"
#include "kelvo/log.h"
#include "kelvo/program.h"
#include "launcher/helpers.h"
#include "launcher/terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace {

// -1 until init_vt_info succeeds; nothing here resets it, so one VT serves for the life of the
// process.
int vt_fd = -1;
int vt_num = -1;
int kd_type = 0;
std::uint32_t mcon_id = 0, mcon_data = 0;
host::vt_mode_record saved_mode{};
bool vt_taken = false;

constexpr std::uint32_t LED_TRACE = 0x8000;

void flush_log()
{
    if (logFile && dbgEnable)
        log_flush();
}

// A signal that interrupts the request is no failure, so the call is repeated; errno of the last
// attempt is left for the caller.
int retry_dev_ioctl(int fd, unsigned long cmd, void* arg)
{
    int r;
    do
        r = dev_ioctl(fd, cmd, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

} // namespace

int vt_number(int fd) { return host::console_vt_number(fd); }

// Returns 1 only to the call that records the VT. A later call gets 0 and changes nothing, so
// vtsc_init can fill its record only if no earlier call, such as one through kbvt_init, has
// succeeded.
int init_vt_info(int fd, pid_t in1, pid_t in2)
{
    if (vt_fd != -1)
        return 0;
    int type = host::console_kd_type(fd);
    if (type < 0)
        return 0;
    int num = vt_number(fd);
    if (num == -1)
        return 0;
    // Stored only after both queries succeed, so a descriptor that is no console leaves the state
    // unset and a later call can try another.
    vt_fd = fd;
    vt_num = num;
    kd_type = type;
    DOS_TRACE("init_vt_info() vt_num=%d kdtype=%x\n", vt_num, kd_type);
    if (mcon_id == 0) {
        std::uint32_t id = 0, data = 0;
        int r = host::console_mult_con_init(fd, static_cast<std::uint32_t>(in1), static_cast<std::uint32_t>(in2), &id,
                                            &data);
        if (r == 0 && id != 0) {
            mcon_id = id;
            mcon_data = data;
            DOS_TRACE("QIOC_MULT_CON_INIT id=%x data=%x\n", id, data);
        } else {
            DOS_TRACE("MULT_CON_INIT ret=%d id=%x errno=%x\n", r, id, errno);
        }
    }
    return 1;
}

int vtsc_init(int fd, vdsp_config_block* record, pid_t in1, pid_t in2)
{
    if (init_vt_info(fd, in1, in2) != 1)
        return 0;
    std::uint32_t display = 0;
    std::uint16_t monitor = 0;
    if (host::console_display_type(fd, &display, &monitor) != 0)
        return 0;
    *record = {};
    record->kdtype = static_cast<std::uint16_t>(kd_type);
    record->disptype = static_cast<std::uint16_t>(display);
    record->montype = monitor;
    record->mcon_id = mcon_id;
    record->mcon_data = mcon_data;
    DOS_TRACE("vtsc_init() kdtype=%x disptype=%x montype=%x\n", kd_type, display, monitor);
    return 1;
}

void kbvt_init(int fd, kbd_config_block* record, pid_t in1, pid_t in2)
{
    // The result does not matter here: the VT may have been recorded earlier, and without one the
    // type and ids go out as 0.
    init_vt_info(fd, in1, in2);
    record->kd_type = static_cast<std::uint16_t>(kd_type);
    record->zero3 = 0;
    record->flags = 0;
    record->mcon_id = mcon_id;
    record->mcon_data = mcon_data;
}

char console_disptype()
{
    std::uint32_t display = 0;
    std::uint16_t monitor = 0;
    if (host::console_display_type(1, &display, &monitor) != 0)
        display = 0;
    switch (display) {
    case 1: return 'm';
    case 2: return 'h';
    case 3: return 'c';
    case 5:
    case 8: return 'v';
    default: return 't';
    }
}

void start_scr(int vm_id, int mouse_fd)
{
    // Must come before the mode changes, since end_scr restores this copy.
    host::console_vt_getmode(vt_fd, &saved_mode);
    vt_taken = true;
    host::vt_mode_record mode{host::VT_MODE_PROCESS, 0, static_cast<short>(SIGUSR1), static_cast<short>(SIGUSR2),
                              static_cast<short>(SIGTERM)};
    host::console_vt_setmode(vt_fd, mode);
    host::console_set_graphics(vt_fd, true);
    int r = host::console_led_control(vt_fd, 1);
    DOS_TRACE("start_scr:KDLEDCTL set ret %d\n", r);
    // A VT already in front gets no acquire signal, so the first takeover is made directly.
    if (vt_is_active(vt_fd)) {
        DOS_TRACE("start_scr ACTIVATE vt=%d\n", vt_num);
        vt_restore(vm_id, mouse_fd);
    } else {
        DOS_TRACE("start_scr did not ACTIVATE vt=%d\n", vt_num);
    }
}

int vt_save(int)
{
    DOS_TRACE("vt_save()");
    if (vt_fd == -1) {
        DOS_TRACE(" no vt_fd\n");
        flush_log();
        return 100;
    }
    int r = host::console_led_control(vt_fd, 2);
    DOS_TRACE("start_scr:KDLEDCTL unset ret %d\n", r);
    int err = 0;
    bool released = true;
    if (retry_dev_ioctl(console_dsp_fd, QIOC_RELEASE, nullptr) < 0) {
        err = errno;
        // Without a display device there is nothing to release.
        released = err == EBADF;
    }
    DOS_TRACE(" %sreleased\n", released ? "" : "not ");
    if (released)
        tty_release_hook(vt_fd);
    // Under process control the kernel waits for this answer; a refusal keeps the VT in front
    // while the VM still holds the display.
    int arg = released ? host::VT_RELEASE_ALLOWED : host::VT_RELEASE_REFUSED;
    if (host::console_vt_reldisp(vt_fd, arg) < 0)
        DOS_TRACE("VT_RELDISP(%d) failed, errno=%d\n", arg, errno);
    flush_log();
    return released ? 0 : err;
}

int vt_restore(int vm_id, int mouse_fd)
{
    DOS_TRACE("vt_restore()\n");
    if (vt_fd == -1) {
        DOS_TRACE("no vt_fd\n");
        flush_log();
        return 100;
    }
    host::console_led_control(vt_fd, 1);
    tty_acquire_hook(vm_id, mouse_fd);
    if (host::console_vt_reldisp(vt_fd, host::VT_ACKNOWLEDGE_ACQUIRE) < 0)
        DOS_TRACE("VT_RELDISP(VT_ACKACQ) failed, errno=%d\n", errno);
    // A failure here returns errno with the switch already acknowledged and the lights not
    // updated.
    if (retry_dev_ioctl(console_dsp_fd, QIOC_ACQUIRE, nullptr) < 0) {
        int err = errno;
        DOS_TRACE("QIOC_ACQUIRE failed. errno=%d\n", err);
        return err;
    }
    vt_setled();
    flush_log();
    return 0;
}

void vt_setled()
{
    std::uint32_t leds = 0;
    if (retry_dev_ioctl(console_kbd_fd, QIOC_GETLED, &leds) < 0) {
        DOS_TRACE("vt_setled:QIOC_GETLED failed errno=%d\n", errno);
        return;
    }
    // Needs both bits: 0x9000 logs the lights, 0x1000 alone does not.
    if (logFile && (dbgEnable & 0x1000) && (dbgEnable & LED_TRACE))
        log_printf("vt_setled: leds %x\n", leds);
    int r = host::console_set_leds(vt_fd, leds);
    if (r < 0)
        DOS_TRACE("vt_setled:KDSETLED(%x) ret %d. errno=%d\n", leds, r, errno);
}

void end_scr()
{
    // Before start_scr, saved_mode holds no mode read from the VT, so there is nothing to put
    // back.
    if (!vt_taken)
        return;
    vt_taken = false;
    host::console_led_control(vt_fd, 2);
    host::console_set_graphics(vt_fd, false);
    host::console_vt_setmode(vt_fd, saved_mode);
}

int vt_is_active(int fd)
{
    unsigned short active = 0xFFFF;
    if (host::console_vt_active(fd, &active) < 0) {
        DOS_TRACE("VT_GETSTATE failed errno=%d\n", errno);
        return 0;
    }
    // Compared as int, so the start value 0xFFFF cannot match an unset vt_num of -1.
    return active == vt_num;
}
