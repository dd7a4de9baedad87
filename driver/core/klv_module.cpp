/*
 * Brings the driver up and down, keeps the session table and routes opens, closes, ioctls and
 * mmaps by minor number. klv_load runs klvinit, which sets up locks and hooks before the session
 * table and the devices; klv_unload starts with the hooks. Opening a session minor claims a slot
 * and creates a VM for the caller, and closing it empties the slot and ends the VM. Ioctls on the
 * generic and session minors go to _M_vm86, the others to the klv_minor_dev records. Slots are
 * claimed and emptied under _M_task_lock.
 */
#include "driver/core/klv_module.h"

#include "driver/core/klv_calls.h"
#include "driver/core/klv_cpu.h"
#include "driver/core/klv_devnodes.h"
#include "driver/dev/kdcons.h"
#include "driver/dev/vkbd.h"
#include "driver/dev/v8250.h"
#include "driver/core/klv_com_pass.h"
#include "driver/dev/vmse.h"
#include "driver/core/klv_trap.h"
#include "driver/dev/hostres.h"
#include "driver/dev/vcmos.h"
#include "driver/dev/vdsp.h"
#include "driver/core/klv_vmspace.h"
#include "driver/core/vm86p.h"
#include "host/devnode/klv_node_names.h"
#include "klv/em_hostcall.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

int _M_max_num_sessions = klv_default_sessions;
int _M_tick_catchup_delay = 0;
int _M_kelvodebug = 0;
std::uint32_t _M_HZ;
session_slot* _M_task_table;
// Changed and read here with atomic operations, without a lock.
std::int32_t _M_processCount;
const int klvdevflag = 0x160;
// Only the serial ports bring an open function. _M_klvopen answers 0 for the CMOS, clock and EMS
// minors by itself.
klv_minor_dev klv_serial_dev = {klv_serial_open, klv_serial_ioctl};
klv_minor_dev klv_ems_dev = {nullptr, klv_ems_ioctl};
klv_minor_dev klv_clock_dev = {nullptr, klv_clock_ioctl};
klv_minor_dev klv_cmos_dev = {nullptr, klv_cmos_ioctl};

namespace {

void hook_signal(void*) {}
void hook_toe_exit(void* vm) { _M_vm86_toe_exit(static_cast<vm86p*>(vm)); }
void hook_swtch_to(void* vm) { _M_klv_swtch_to(static_cast<vm86p*>(vm)); }
void hook_swtch_away(void* vm) { _M_klv_swtch_away(static_cast<vm86p*>(vm)); }

struct hook_entry {
    int id;
    // A null function marks an entry that is skipped both at install and at removal.
    vki_hook_fn fn;
};
// In install order. The pass-through and return-to-user hooks belong to
// their own modules and are filled when those are built.
hook_entry _M_hooks[9] = {
    {6, _M_port_alloc_hook}, // _M_port_alloc (a port_hook_args record)
    {7, _M_port_free_hook},  // _M_port_free
    {9, _M_kdppi_ioctl},    // _M_kdppi_ioctl (a kdppi_hook_args record)
    {8, _M_com_ppi_hook},   // _M_com_ppi_strioctl (a klv_com_ppi_args record)
    {1, hook_swtch_to},     // _M_klv_swtch_to
    {0, hook_swtch_away},   // _M_klv_swtch_away
    {2, hook_toe_exit},     // _M_vm86_toe_exit
    {3, nullptr},           // _M_chkvm86ints
    {4, hook_signal},       // _M_signal
};

bool tryref(void* vm) { return _M_tryref_vm86p(static_cast<vm86p*>(vm)); }
void unref(void* vm) { _M_release_vm86p(static_cast<vm86p*>(vm)); }
const vki_ref_ops ref_ops = {tryref, unref};

} // namespace

int _M_klvNewUser()
{
    _M_atomic_inci(&_M_processCount);
    return 0;
}

int _M_klvFreeUser()
{
    _M_atomic_deci(&_M_processCount);
    return 0;
}

// Runs before the session table and the devices are set up, since they need the global locks made
// here. A failure is reported as a warning and init goes on.
void _M_kelvoinit()
{
    _M_atomic_init(ksvc_ncpus() > 1);
    _M_cpuid();
    _M_klvSetKDS();
    if (_M_kelvodebug)
        _M_debug_printf("\nkelvodebug is on\n");
    if (!_M_alloc_global_mplocks())
        cmn_err(CE_WARN, "Kelvo: _M_kelvoinit(): Couldn't allocate global locks");
    int rc = 0;
    for (const auto& h : _M_hooks) {
        if (!h.fn)
            continue;
        rc = vki_install_hook(h.id, h.fn);
        if (rc != 0)
            break;
    }
    if (rc == -1)
        cmn_err(CE_WARN, "Kelvo: _M_kelvoinit(): Unable to install context hooks");
    vki_set_ref_ops(&ref_ops);
    _M_deliver_fault = klv_queue_fault;
    _M_com_delay = klv_com_delay;
    // Set last, once the global locks exist: from here on memlist_guard takes the list lock.
    _M_init_done = 1;
}

void klvinit()
{
    // The number of clock ticks in 1,000,000 microseconds, that is in one second.
    _M_HZ = static_cast<std::uint32_t>(drv_usectohz(1000000));
    _M_cmos_hz = _M_HZ;
    _M_kelvoinit();
    _M_vmrsrc_init();
    _M_task_init();
    _M_init_fd_vcmos();
    (void)_M_vdspinit();
    _M_kdcons_init();
    // The device counts follow the session tunable and are set ahead of the init calls.
    _M_vkbd_devices = _M_max_num_sessions;
    _M_vkbdinit();
    _M_vmse_devices = _M_max_num_sessions;
    _M_vmseinit();
}

int klv_load()
{
    klvinit();
    return 0;
}

int klv_unload()
{
    // Hooks go first, so that the host no longer calls into the driver while its devices and locks
    // are taken down.
    for (const auto& h : _M_hooks)
        if (h.fn)
            vki_remove_hook(h.id);
    vki_set_ref_ops(nullptr);
    // The list lock goes with list 1: stop using it first.
    _M_init_done = 0;
    _M_vdspunload();
    _M_vkbd_fini();
    _M_vmse_fini();
    // Only the pointer is dropped: the table is a list 1 block, and _M_kmem_freeall(1) below frees
    // it.
    _M_task_table = nullptr;
    _M_free_global_mplocks();
    _M_kmem_freeall(1);
    return 0;
}

// Zeroed memory makes each slot free with no VM. If the allocation fails the table stays null, and
// _M_task_open answers ENOMEM.
void _M_task_init()
{
    _M_task_table = static_cast<session_slot*>(
        _M_kmem_alloc(1 | KLV_KM_ZERO, sizeof(session_slot) * static_cast<std::size_t>(_M_max_num_sessions),
                      KM_NOSLEEP));
}

// The size is worked out again from _M_max_num_sessions, so the tunable must not change after
// _M_task_init.
void _M_task_unload()
{
    if (_M_task_table)
        _M_kmem_free(1, _M_task_table, sizeof(session_slot) * static_cast<std::size_t>(_M_max_num_sessions));
    _M_task_table = nullptr;
}

// Claims slot n under the lock and only then allocates the VM, with the lock dropped. A second
// open of the same slot meanwhile gets EBUSY. Returns 0 or an errno value.
int _M_task_open(int n, const cred_t* cr)
{
    if (n >= _M_max_num_sessions || n < 0)
        return ENODEV;
    if (!_M_task_table)
        return ENOMEM;
    pl_t pl = _M_klvlock(_M_task_lock, plstr);
    if (_M_task_table[n].in_use) {
        _M_klvunlock(_M_task_lock, pl);
        return EBUSY;
    }
    _M_klvNewUser();
    _M_task_table[n].in_use = 1;
    _M_klvunlock(_M_task_lock, pl);

    vm86p* vm = _M_alloc_vm86p();
    if (!vm) {
        // Undoes the claim and the process count, so the slot can be opened again.
        pl = _M_klvlock(_M_task_lock, plstr);
        _M_task_table[n].in_use = 0;
        _M_klvunlock(_M_task_lock, pl);
        _M_klvFreeUser();
        return ENOMEM;
    }
    vm->task_id = n;
    vm->owner_uid = cr ? cr->cr_ruid : 0;
    pl = _M_klvlock(_M_task_lock, plstr);
    _M_task_table[n].vm = vm;
    _M_klvunlock(_M_task_lock, pl);
    vki_set_vm86p(vm);
    return 0;
}

void _M_task_close(int n)
{
    _M_klvFreeUser();
    if (!_M_task_table || n < 0 || n >= _M_max_num_sessions)
        return;
    pl_t pl = _M_klvlock(_M_task_lock, plstr);
    if (!_M_task_table[n].in_use) {
        _M_klvunlock(_M_task_lock, pl);
        return;
    }
    // The slot is emptied under the lock first, so _M_pid_to_vm86p no longer finds the VM while it
    // is being ended below.
    vm86p* vm = _M_task_table[n].vm;
    _M_task_table[n].in_use = 0;
    _M_task_table[n].vm = nullptr;
    _M_klvunlock(_M_task_lock, pl);

    // Nobody holds the node any more. Whoever still waits on this session
    // is woken and answered ESRCH; a VM still bound ends here.
    pl = _M_klvlock(vm->vm86lock, plhi);
    // Set under the VM lock and before the wakeups, so a waiter that wakes finds the session
    // closed.
    vm->closed = 1;
    bool vm_bound = vm->vm_lwp != nullptr;
    _M_klvunlock(vm->vm86lock, pl);
    for (klvcv* cv : vm->cv)
        _M_klvcv_wakeup(cv);
    if (vm_bound)
        _M_vm86_toe_exit(vm);
    proc_t* server = vm->server;
    // Cleared before the reference is dropped, so the VM does not keep a pointer to a process it
    // no longer holds.
    vm->server = nullptr;
    proc_unref(server);
    vki_unbind_all(vm);
    // The last use of vm here: it may be gone after this call.
    _M_release_vm86p(vm);
}

vm86p* _M_pid_to_vm86p(int n)
{
    // The unsigned comparison also refuses negative numbers: -1 becomes 4294967295.
    if (static_cast<unsigned>(n) >= static_cast<unsigned>(_M_max_num_sessions)) {
        cmn_err(CE_WARN, "_M_pid_to_vm86p: task_id out of range: %d\n", n);
        return nullptr;
    }
    if (!_M_task_table)
        return nullptr;
    pl_t pl = _M_klvlock(_M_task_lock, plstr);
    vm86p* vm = _M_task_table[n].in_use ? _M_task_table[n].vm : nullptr;
    _M_klvunlock(_M_task_lock, pl);
    if (!vm)
        cmn_err(CE_WARN, "_M_pid_to_vm86p: inconsistent task data\n");
    return vm;
}

// Query 0 tells whether the process count is above zero, query 1 answers 1, and other queries give
// -1.
int _M_in_use(int what)
{
    switch (what) {
    case 0: return __atomic_load_n(&_M_processCount, __ATOMIC_SEQ_CST) > 0 ? 1 : 0;
    case 1: return 1;
    default: return -1;
    }
}

int _M_getProcessCount() { return __atomic_load_n(&_M_processCount, __ATOMIC_SEQ_CST); }

std::uint8_t klv_cmos_floppy_byte() { return _M_get_cmosflop_info(); }

// ---- entry points --------------------------------------------------------------

int _M_klvopen(int minor, int, const cred_t* cr)
{
    if (minor < 0)
        return ENXIO;
    if (minor <= 3)
        return klv_serial_dev.open ? klv_serial_dev.open(minor) : 0;
    if (minor == 4)
        return 0;
    if (minor == 5)
        return ENODEV;
    if (minor == 6)
        return 0;
    // Opening the generic node clears the caller's VM binding.
    if (minor == KLV_GENERIC_MINOR) {
        vki_set_vm86p(nullptr);
        return 0;
    }
    if (minor < 64)
        return ENOENT;
    if (minor < KLV_SESSION_MINOR)
        return 0;
    if (pm_denied(cr, P_SESSION_NODE))
        return EPERM;
    // Session minors start at 128, so minor 130 is slot 2.
    return _M_task_open(minor - KLV_SESSION_MINOR, cr);
}

int klvopen(int minor, int flag, const cred_t* cr) { return _M_klvopen(minor, flag, cr); }

int klvclose(int minor, int)
{
    if (minor >= KLV_SESSION_MINOR)
        _M_task_close(minor - KLV_SESSION_MINOR);
    return 0;
}

int _M_ioctl(std::uint32_t cmd, std::uint64_t arg, int, int minor, std::int64_t* rval)
{
    const klv_minor_dev* dev = nullptr;
    int index = minor;
    if (minor <= 3)
        dev = &klv_serial_dev;
    else if (minor == 4)
        dev = &klv_cmos_dev;
    else if (minor == 5)
        return EIO;
    else if (minor == 6)
        dev = &klv_clock_dev;
    else if (minor >= 64 && minor < KLV_SESSION_MINOR) {
        dev = &klv_ems_dev;
        // EMS boards are numbered from 0: minor 70 is board 6.
        index = minor - 64;
    }
    // Minors 7 to 63 and 128 upwards match no case above and end here with a null device.
    if (!dev || !dev->ioctl)
        return EINVAL;
    return dev->ioctl(index, cmd, arg, rval);
}

int klvioctl(int minor, std::uint32_t cmd, std::uint64_t arg, int mode, const cred_t* cr, std::int64_t* rval)
{
    if (minor == KLV_GENERIC_MINOR || minor >= KLV_SESSION_MINOR) {
        // The generic and session minors know two commands, 0 and EM_START_IOC, and both need an
        // argument.
        if ((cmd != 0 && cmd != EM_START_IOC) || arg == 0)
            return EINVAL;
        // The start call with its exchange record for the emulator's host calls.
        std::uint64_t exchange = cmd == EM_START_IOC ? arg + offsetof(em_start_block, hc) : 0;
        return _M_vm86(arg, minor == KLV_GENERIC_MINOR, rval, cr, minor, exchange);
    }
    return _M_ioctl(cmd, arg, mode, minor, rval);
}

// Offset `off` of the node is a page of the caller's VM's device memory:
// kind 0 regions lie in kernel memory that can be handed to a process; a
// physical base (kind 1) has no pages on this host.
int klvmmap(int, std::uint64_t off, int, int* fd, std::int64_t* fdoff)
{
    // The VM comes with a reference, so the paths below all run on to the release at the end.
    vm86p* vm = _M_current_vm86p();
    if (!vm)
        return ENXIO;
    int err = ENXIO;
    if (off <= 0xFFFFFFFFu) {
        // The offset is rounded down to its page; offsets past 4 GB are refused before this.
        std::uint8_t* p = _M_vpg_devmem_host(vm, off & ~std::uint64_t(VKI_PAGE - 1));
        int kfd;
        std::int64_t koff;
        // The caller gets its own close-on-exec duplicate of the descriptor, so closing it leaves
        // the kernel's one open.
        if (p && vki_kvtofd(p, &kfd, &koff)) {
            *fd = fcntl(kfd, F_DUPFD_CLOEXEC, 0);
            *fdoff = koff;
            err = *fd < 0 ? ENOMEM : 0;
        }
    }
    _M_release_vm86p(vm);
    return err;
}

namespace {
int klv_d_close(int minor, int flag) { return klvclose(minor, flag); }

int session_minor_of(const char* suffix)
{
    // Decimal, no sign, no leading zero; installed nodes only.
    if (!suffix[0] || suffix[0] == '0' || std::strlen(suffix) > 6)
        return -1;
    for (const char* p = suffix; *p; ++p)
        if (*p < '0' || *p > '9')
            return -1;
    // The suffix has at most six digits here, so atoi cannot overflow.
    int m = std::atoi(suffix);
    // With the default 16 sessions, 128 to 143 are accepted.
    if (m < KLV_SESSION_MINOR || m >= KLV_SESSION_MINOR + _M_max_num_sessions)
        return -1;
    return m;
}

// /dev/vemsN, EMS board N (0-63): minor 64 + N.
int ems_minor_of(const char* suffix)
{
    std::size_t n = std::strlen(suffix);
    // Refusing "07" leaves each board a single name.
    if (n == 0 || n > 2 || (n == 2 && suffix[0] == '0'))
        return -1;
    for (const char* p = suffix; *p; ++p)
        if (*p < '0' || *p > '9')
            return -1;
    int board = std::atoi(suffix);
    // "63" gives minor 127; "64" to "99" are refused.
    return board < 64 ? 64 + board : -1;
}
} // namespace

const cdevsw klv_cdevsw = {
    "klv", klvopen, klv_d_close, klvioctl, nullptr, nullptr, klvmmap,
};

void klv_register_nodes(const char* generic_node, const char* node_dir, bool raw_minors)
{
    cdev_add_node(generic_node, &klv_cdevsw, KLV_GENERIC_MINOR);
    for (const klv_node_name& n : klv_device_node_names)
        cdev_add_node(n.name, &klv_cdevsw, n.minor);
    klv_register_kbd_nodes();
    // For a prefix node the parser turns the rest of the name into a minor, and -1 means there is
    // no such node.
    cdev_add_prefix((std::string(node_dir) + "/klv").c_str(), &klv_cdevsw, session_minor_of);
    cdev_add_prefix(klv_ems_prefix, &klv_cdevsw, ems_minor_of);
    if (raw_minors)
        cdev_set_raw(&klv_cdevsw);
}
