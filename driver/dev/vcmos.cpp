// The virtual CMOS: template and checksum, the VM's record, ports 0x70-0x71
// with the clock that follows host time, and the CMOS node's ioctls.
#include "driver/dev/vcmos.h"

#include <cstring>

// Gives each VM a private set of CMOS registers, copied from a template that is prepared once from
// the host's floppy types. The guest reaches them through an index port and a data port, the CMOS
// node's ioctls through _M_rdwr_vcmos. The clock has no timer: reading a time or date register
// first adds the host seconds elapsed since time_base. _M_init_fd_vcmos must run before a VM gets
// its CMOS, since the template is all zero until then.
const std::uint8_t _M_cmosdata_shipped[CMOS_BYTES] = {
    0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x05, 0x14, 0x05, 0x87, // 06:00:00, Friday 20 May 1987
    0x26, 0x02, 0x00, 0x80, 0x00, 0x00,                         // status A-D, diagnostics, shutdown
    0x20, 0x00, 0x00, 0x00, 0x21, 0x80, 0x02,                   // floppy, -, equipment, base memory
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 0x17-0x2D
    0x00, 0xC3,                                                 // checksum
    0x00, 0x00, 0x19,                                           // extended memory, century
    0x2E, 0xEF, 0xFF, 0xD8, 0x62, 0xFF, 0xFF, 0xFF, 0x7D, 0xFF, 0x70, 0xFF, 0x7D,
};
static_assert(sizeof _M_cmosdata_shipped == CMOS_BYTES);

std::uint8_t _M_cmosdata[CMOS_BYTES] = {};
std::uint32_t _M_cmos_hz = 100;

namespace {

constexpr int REG_FLOPPY = 0x10, REG_EQUIPMENT = 0x14, REG_SUM_HI = 0x2E, REG_SUM_LO = 0x2F;
// Bounds the day-by-day loop in _M_upd_cmos_datetime.
constexpr int MAX_DAYS = 1000;

bool bcd_ok(std::uint8_t v) { return (v & 0x0F) <= 9 && (v >> 4) <= 9; }
int from_bcd(std::uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); }
// Expects 0-99: 59 becomes 0x59.
std::uint8_t to_bcd(int v) { return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10)); }

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int month_days(int month, int year)
{
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

int add_cmos_default(vm_hooks* vm) { return _M_get_cmos_df(vm); }

} // namespace

std::uint8_t klv_host_cmos_read(int reg)
{
    port_bus* bus = direct_io_bus();
    // The index has to be written first; the data port then returns the selected register.
    bus->out(0x70, 1, static_cast<std::uint32_t>(reg));
    return static_cast<std::uint8_t>(bus->in(0x71, 1));
}

void _M_cmos_checksum(std::uint8_t* regs)
{
    unsigned sum = 0;
    // The sum covers 0x10-0x2D, high byte first. The shipped values 0x20, 0x21, 0x80 and 0x02 add
    // up to 0xC3, stored as 0x00, 0xC3.
    for (int r = 0x10; r <= 0x2D; ++r)
        sum += regs[r];
    regs[REG_SUM_HI] = static_cast<std::uint8_t>(sum >> 8);
    regs[REG_SUM_LO] = static_cast<std::uint8_t>(sum);
}

void _M_init_fd_vcmos_from(std::uint8_t host_floppy)
{
    std::memcpy(_M_cmosdata, _M_cmosdata_shipped, sizeof _M_cmosdata);
    // No drive A: one 1.44 MB drive A and no drive B.
    std::uint8_t types = (host_floppy & 0xF0) == 0 ? 0x40 : host_floppy;
    _M_cmosdata[REG_FLOPPY] = types;
    // Clears the drive count in bits 6-7 before it is set again. With floppy types 0x42 the
    // shipped 0x21 becomes 0x61; with 0x40 it stays 0x21.
    std::uint8_t equip = _M_cmosdata[REG_EQUIPMENT] & 0x3F;
    if (types & 0x0F)
        equip |= 0x40; // two drives
    _M_cmosdata[REG_EQUIPMENT] = equip;
    // Must come last, as both registers changed above lie inside the summed range.
    _M_cmos_checksum(_M_cmosdata);
}

void _M_init_fd_vcmos()
{
    _M_init_fd_vcmos_from(klv_host_cmos_read(REG_FLOPPY));
    // Hooked up only after the template is filled, so a CMOS created through the hook copies
    // finished data.
    _M_add_default_cmos = add_cmos_default;
}

std::uint8_t _M_get_cmosflop_info() { return _M_cmosdata[REG_FLOPPY]; }

vcmos* _M_getvcmos(vm_hooks* vm)
{
    auto* c = static_cast<vcmos*>(vm->getmem(sizeof(vcmos), nullptr));
    if (c == nullptr)
        return nullptr;
    std::memcpy(c->regs, _M_cmosdata, sizeof c->regs);
    _M_cmos_checksum(c->regs);
    c->index = 0;
    c->time_base = 0;
    return c;
}

int _M_get_cmos_df(vm_hooks* vm)
{
    vcmos* c = _M_getvcmos(vm);
    vpistr* dev = c != nullptr ? _vxdi_alloc_vpistr(vm) : nullptr;
    if (dev == nullptr)
        return 0;
    // The vpistr is complete before _vxdi_add_vpi makes the ports lead to it. The handler also
    // serves as the type mark that vcmos_of checks.
    dev->handler = _M_vircmos;
    dev->state = c;
    dev->flags = 0;
    dev->vm = vm;
    io_range r{0x70, 0x71, dev};
    return _vxdi_add_vpi(vm, &r) != nullptr ? 1 : 0;
}

vcmos* vcmos_of(vm_hooks* vm)
{
    vpistr* dev = _M_find_cmos(vm);
    // Another handler means state is not a vcmos, so the cast depends on this test.
    return dev != nullptr && dev->handler == _M_vircmos ? static_cast<vcmos*>(dev->state) : nullptr;
}

void _M_upd_cmos_datetime(vcmos* c, std::uint32_t now)
{
    const std::uint32_t hz = _M_cmos_hz ? _M_cmos_hz : 1;
    // Each tick count is divided separately, so this counts second boundaries crossed: at 100 Hz,
    // from tick 250 to 1020 gives 10 - 2 = 8, not 7.
    const std::uint32_t elapsed = now / hz - c->time_base / hz;
    if (elapsed == 0)
        return;
    std::uint8_t* r = c->regs;
    // The guest can store any byte here; if one of these is not BCD, registers and time base are
    // left alone.
    for (int reg : {0, 2, 4, 7, 8, 9})
        if (!bcd_ok(r[reg]))
            return;
    int month = from_bcd(r[8]), day = from_bcd(r[7]);
    // Also keeps month_days within its table of twelve.
    if (month < 1 || month > 12 || day == 0)
        return;
    int year = from_bcd(r[9]);
    // Two-digit years pivot at 70: 69 is 2069, 70 is 1970.
    year += year < 70 ? 2000 : 1900;
    // Each quotient carries into the next unit. 23:59:58 plus 5 seconds gives 63, so second 3;
    // then 60, so minute 0; then 24, so hour 0 and one day.
    std::uint64_t total = std::uint64_t(from_bcd(r[0])) + elapsed;
    const int sec = static_cast<int>(total % 60);
    total = total / 60 + std::uint64_t(from_bcd(r[2]));
    const int min = static_cast<int>(total % 60);
    total = total / 60 + std::uint64_t(from_bcd(r[4]));
    const int hour = static_cast<int>(total % 24);
    const std::uint64_t days = total / 24;
    if (days > MAX_DAYS)
        return;
    // Stepping by single days lets month lengths, leap years and the year's end fall out
    // naturally: 28 February 1988 goes to the 29th, then to 1 March.
    for (std::uint64_t d = 0; d < days; ++d) {
        if (++day > month_days(month, year)) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    r[0] = to_bcd(sec);
    r[2] = to_bcd(min);
    r[4] = to_bcd(hour);
    r[7] = to_bcd(day);
    r[8] = to_bcd(month);
    r[9] = to_bcd(year % 100);
    // Whole seconds only: the fraction stays in the time base.
    c->time_base += hz * elapsed;
}

int _M_vircmos(vpi_request* req, vm_regs*)
{
    auto* c = req->device != nullptr ? static_cast<vcmos*>(req->device->state) : nullptr;
    if (c == nullptr)
        return 0;
    if (req->type == VPI_EXIT)
        return 1;
    if (req->type == VPI_OUT) {
        std::uint32_t v = 0;
        if (!vpi_load(req, 0, &v))
            return 1;
        if (req->port == 0x70) {
            // The mask limits the index to 0-63, so the data port cannot reach past the 64
            // registers.
            c->index = static_cast<std::uint8_t>(v & 0x3F);
        } else {
            // Setting the seconds restarts the count from the present tick; otherwise time that
            // passed earlier would be added to the new value.
            if (c->index == 0)
                c->time_base = req->vm->lbolt();
            c->regs[c->index] = static_cast<std::uint8_t>(v);
        }
        return 1;
    }
    std::uint8_t v;
    if (req->port == 0x70) {
        v = c->index;
    } else {
        switch (c->index) {
        case 0: case 2: case 4: case 6: case 7: case 8: case 9:
            _M_upd_cmos_datetime(c, req->vm->lbolt());
            break;
        default:
            break;
        }
        v = c->regs[c->index];
    }
    vpi_store(req, 0, req->size >= 2 ? 0xFF00u | v : v);
    return 1;
}

int _M_rdwr_vcmos(vm_hooks* vm, int direction, int first, std::uint8_t* buf, int count)
{
    // Comparing count with the room left avoids the overflow that first + count could have. A
    // count of 0 is accepted, even at the very end.
    if (first < 0 || count < 0 || first > CMOS_BYTES || count > CMOS_BYTES - first)
        return 0;
    vcmos* c = vm != nullptr ? vcmos_of(vm) : nullptr;
    if (c == nullptr)
        return 0;
    if (count > 0) {
        if (direction == 1)
            std::memcpy(c->regs + first, buf, static_cast<std::size_t>(count));
        else
            std::memcpy(buf, c->regs + first, static_cast<std::size_t>(count));
    }
    // Recomputed after the copy, so checksum bytes supplied by a writer are replaced.
    _M_cmos_checksum(c->regs);
    return 1;
}

int _M_vcmosioctl(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint32_t cmd,
                  std::uint64_t arg, std::int64_t* rval)
{
    if (cmd != QIOC_GETCMOS && cmd != QIOC_SETCMOS)
        return EINVAL;
    cmos_block block{};
    // The whole block is copied in even for a get, because task_id selects the session.
    if (!mem.copyin(arg, &block, sizeof block))
        return EFAULT;
    vm_hooks* vm = nullptr;
    // Another user's session is answered as if there were none.
    if (int e = dinit_find_vm(sessions, caller, block.task_id, EBADF, &vm))
        return e;
    int err = 0;
    // The VM may have no CMOS, or one served by another handler.
    if (vcmos_of(vm) == nullptr)
        err = ENOENT;
    else if (cmd == QIOC_GETCMOS)
        err = _M_rdwr_vcmos(vm, 0, 0, block.regs, CMOS_BYTES) && mem.copyout(arg, &block, sizeof block) ? 0 : EFAULT;
    else
        err = _M_rdwr_vcmos(vm, 1, 0, block.regs, CMOS_BYTES) ? 0 : ENOENT;
    // From a successful lookup on, every path comes through here, so the VM is released on errors
    // too.
    sessions.release(vm);
    if (err == 0)
        *rval = 1;
    return err;
}

// The display's equipment bits (register 0x14 bits 4-5).
int vcmos_set_display(vm_hooks* vm, std::uint8_t switch_bits)
{
    std::uint8_t equip = 0;
    if (!_M_rdwr_vcmos(vm, 0, REG_EQUIPMENT, &equip, 1))
        return 0;
    // Replaces bits 4-5 only: 0x21 with switch bits 0x30 becomes 0x31. Writing back through
    // _M_rdwr_vcmos renews the checksum.
    equip = static_cast<std::uint8_t>((equip & ~0x30u) | (switch_bits & 0x30u));
    return _M_rdwr_vcmos(vm, 1, REG_EQUIPMENT, &equip, 1);
}
