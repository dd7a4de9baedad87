// The device ioctls of the driver's minors, served for the caller of the
// current request: its credentials, its memory and the session table.
#include "driver/core/klv_devnodes.h"

#include "driver/dev/devbind.h"
#include "driver/dev/vcmos.h"
#include "driver/dev/vkbd.h"
#include "driver/dev/v8250.h"
#include "driver/dev/vems.h"
#include "driver/dev/vmse.h"
#include "host/devnode/klv_node_names.h"
#include "host/kernel/cdev.h"
#include "driver/core/klv_module.h"
#include "driver/core/klv_vm_hooks.h"
#include "driver/core/vm86p.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the 0-for-success results of copyin and copyout into the bool of user_memory. The global
// copyout takes the source first, so the arguments change places.
class caller_memory final : public user_memory {
public:
    bool copyin(std::uint64_t addr, void* dst, std::size_t len) override { return ::copyin(addr, dst, len) == 0; }
    bool copyout(std::uint64_t addr, const void* src, std::size_t len) override
    {
        return ::copyout(src, addr, len) == 0;
    }
};

// Looks up VMs by task id. A successful find leaves the caller holding a reference to the record,
// which must be given back through release.
class driver_sessions final : public session_table {
public:
    bool find(std::uint32_t task_id, vm_hooks** vm, std::uint32_t* owner_uid) override
    {
        // The unsigned comparison also turns away ids above INT_MAX, which would become negative
        // in the cast below.
        if (task_id >= static_cast<std::uint32_t>(_M_max_num_sessions))
            return false;
        vm86p* rec = _vxdi_tid_to_vm86p(static_cast<int>(task_id));
        if (!rec)
            return false;
        // A record without hooks or already closed counts as not found. Its reference is dropped
        // here because a caller that gets false has nothing to release.
        if (!rec->hooks || rec->closed) {
            _vxdi_release_vm86p(rec);
            return false;
        }
        *vm = rec->hooks;
        *owner_uid = rec->owner_uid;
        return true;
    }
    void release(vm_hooks* vm) override
    {
        // The downcast relies on the hooks having come from find, where they belong to a vm86p
        // record.
        if (vm)
            _vxdi_release_vm86p(static_cast<vm86p_hooks*>(vm)->record());
    }
};

bool caller_of_request(dev_caller* out)
{
    const cred_t* cr = current_cred();
    if (!cr)
        return false;
    out->pid = cr->cr_pid;
    // This is the real uid, not the effective one.
    out->uid = cr->cr_ruid;
    out->vm_process = vki_check_vm86();
    return true;
}

// A device ioctl the node serves, for the caller of the current request.
template <typename F>
int device_ioctl(dev_node node, std::uint32_t cmd, F serve)
{
    // The command is checked before the caller is identified, and both failures give EINVAL. The
    // memory and session objects live on this stack frame, so serve must not keep references to
    // them after it returns.
    if (devioctl_check(node, cmd) != 0)
        return EINVAL;
    dev_caller caller{};
    if (!caller_of_request(&caller))
        return EINVAL;
    caller_memory mem;
    driver_sessions sessions;
    return serve(caller, mem, sessions);
}

using node_ioctl = int (*)(const dev_caller&, user_memory&, session_table&, std::uint32_t, std::uint64_t,
                          std::int64_t*);

// For nodes whose handler takes no minor index; the others call device_ioctl with their own lambda
// to pass it on.
int for_caller(dev_node node, node_ioctl fn, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval)
{
    return device_ioctl(node, cmd, [&](const dev_caller& c, user_memory& m, session_table& s) {
        return fn(c, m, s, cmd, arg, rval);
    });
}

} // namespace

int klv_clock_ioctl(int, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval)
{
    return for_caller(dev_node::clock, _M_vclkioctl, cmd, arg, rval);
}

int klv_cmos_ioctl(int, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval)
{
    return for_caller(dev_node::cmos, _M_vcmosioctl, cmd, arg, rval);
}

int klv_serial_open(int index) { return _M_v8250open(index); }

int klv_serial_ioctl(int index, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval)
{
    return device_ioctl(dev_node::serial, cmd, [&](const dev_caller& c, user_memory& m, session_table& s) {
        // The caller's VM: it is that VM's process or its server (both are bound to the record).
        vm86p* own = _M_current_vm86p();
        // A closed record is treated as having no VM. The hooks belong to the record, so its
        // reference is held until the ioctl has returned.
        vm_hooks* vm = own && !own->closed ? own->hooks : nullptr;
        int err = _M_v8250ioctl(c, vm, m, s, cmd, arg, index, rval);
        if (own)
            _M_release_vm86p(own);
        return err;
    });
}

int klv_ems_ioctl(int index, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval)
{
    return device_ioctl(dev_node::ems, cmd, [&](const dev_caller& c, user_memory& m, session_table& s) {
        return _M_vemsioctl(c, m, s, cmd, arg, index, rval);
    });
}

// Blocks the calling thread until a one-tick timeout has fired. The wait state is on this stack,
// so the function may not return while the callback can still touch it.
void klv_com_delay(vm_hooks*)
{
    struct tick_wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    } w;
    toid_t id = timeout(
        [](void* arg) {
            auto* t = static_cast<tick_wait*>(arg);
            // Notifying under the lock keeps the waiter from returning and destroying the
            // condition variable in the middle of the call.
            std::lock_guard<std::mutex> g(t->m);
            t->done = true;
            t->cv.notify_all();
        },
        &w, 1);
    // No timeout was scheduled, so nothing would ever set done; return without a delay.
    if (id == 0)
        return;
    std::unique_lock<std::mutex> l(w.m);
    // The predicate covers a callback that ran before the wait began, as well as spurious wakeups.
    w.cv.wait(l, [&] { return w.done; });
}

vm_hooks* klv_session_for(std::uint32_t task_id, std::uint32_t uid)
{
    // The table object has no state of its own, so it can go out of scope while the reference it
    // took lives on.
    driver_sessions sessions;
    // The lookup is made in the name of the given uid, with pid 0 and not as a VM process. Any
    // error becomes a null result.
    dev_caller caller{0, uid, false};
    vm_hooks* vm = nullptr;
    if (dinit_find_vm(sessions, caller, task_id, ESRCH, &vm) != 0)
        return nullptr;
    return vm; // the session table's reference, given back by vm->release()
}

int klv_vkbd_open(int index) { return _M_openVirtKbd(index); }
int klv_vkbd_close(int index) { return _M_closeVirtKbd(index); }

int klv_vkbd_ioctl(int index, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval)
{
    return device_ioctl(dev_node::keyboard, cmd, [&](const dev_caller& c, user_memory& m, session_table& s) {
        return _M_ioctlVirtKbd(c, m, s, cmd, arg, index, rval);
    });
}

int klv_vkbd_write(int index, std::uint64_t addr, std::uint64_t len, std::int64_t* done)
{
    caller_memory mem;
    std::uint64_t n = 0;
    // If 40 of 100 bytes are taken before a failure, the result is 0 with 40 in *done. EINTR is
    // returned even then, and a failure with nothing taken returns its own error.
    int err = _M_writeVirtKbd(index, mem, addr, len, &n);
    *done = static_cast<std::int64_t>(n);
    // Bytes taken before a failure count as written.
    return n > 0 && err != EINTR ? 0 : err;
}

namespace {

int vkbd_d_open(int minor, int, const cred_t*) { return klv_vkbd_open(minor); }
int vkbd_d_close(int minor, int) { return klv_vkbd_close(minor); }
// The credentials argument is dropped because device_ioctl takes them from the current request.
int vkbd_d_ioctl(int minor, std::uint32_t cmd, std::uint64_t arg, int, const cred_t*, std::int64_t* rval)
{
    return klv_vkbd_ioctl(minor, cmd, arg, rval);
}
int vkbd_d_write(int minor, std::uint64_t addr, std::uint64_t len, std::int64_t* done)
{
    return klv_vkbd_write(minor, addr, len, done);
}

// The bus mouse: the line as minor, every open a clone minor 16 + index
// owned by the opener's VM (its process or its server, which binds the
// mouse in X mode); closing leaves the entry with its VM.
int vmse_d_clone(int* minor, int, const cred_t*)
{
    // The opener may have no VM, in which case the open gets null hooks. *minor goes in as the
    // line and is replaced by the clone minor; the record's reference is needed only for the open
    // itself.
    vm86p* vm = _M_current_vm86p();
    int err = _M_vmse_open(*minor, vm ? vm->hooks : nullptr, minor);
    _M_release_vm86p(vm);
    return err;
}
int vmse_d_close(int, int) { return 0; }
int vmse_d_ioctl(int minor, std::uint32_t cmd, std::uint64_t arg, int, const cred_t*, std::int64_t* rval)
{
    return device_ioctl(dev_node::mouse, cmd, [&](const dev_caller& c, user_memory& m, session_table& s) {
        return _M_vmse_ioctl(c, m, s, cmd, arg, minor, rval);
    });
}
// The clone operations need stream entries, but the mouse is no stream, so these two refuse with
// ENOSTR.
int no_stream(int, std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t*) { return ENOSTR; }
int no_putmsg(int, std::uint64_t, std::uint64_t, int, std::int64_t*) { return ENOSTR; }
// Nothing here keeps the descriptor, so it is closed at once or it would leak.
void no_attach(int, int fd) { close(fd); }
void no_drained(int) {}

// The open slot is null because opens go through vmse_d_clone in the table below.
const cdevsw vmse_cdevsw = {"vbmse", nullptr, vmse_d_close, vmse_d_ioctl, nullptr, nullptr, nullptr};
const cdev_stream_ops vmse_clone_ops = {vmse_d_clone, no_stream, no_putmsg, no_attach, no_drained};

// "L": one or two decimal digits; the device refuses a line outside 2-5.
int vmse_minor_of(const char* suffix)
{
    std::size_t n = std::strlen(suffix);
    // "5" gives 5 and "12" gives 12, while "05" and an empty suffix give -1. A lone "0" passes
    // here.
    if (n == 0 || n > 2 || (n == 2 && suffix[0] == '0'))
        return -1;
    for (const char* p = suffix; *p; ++p)
        if (*p < '0' || *p > '9')
            return -1;
    return std::atoi(suffix);
}

const cdevsw vkbd_cdevsw = {"vkbd", vkbd_d_open, vkbd_d_close, vkbd_d_ioctl, nullptr, vkbd_d_write, nullptr};

// "vkbdN": decimal N without sign or leading zero; any N reaches the device,
// which refuses an index past its table.
int vkbd_minor_of(const char* suffix)
{
    if (std::strncmp(suffix, "vkbd", 4) != 0)
        return -1;
    const char* n = suffix + 4;
    // "vkbd0" gives 0, while "vkbd" and "vkbd07" give -1. The limit of six digits keeps the value
    // within what atoi can convert.
    if (!n[0] || (n[0] == '0' && n[1]) || std::strlen(n) > 6)
        return -1;
    for (const char* p = n; *p; ++p)
        if (*p < '0' || *p > '9')
            return -1;
    return std::atoi(n);
}

} // namespace

void klv_register_kbd_nodes()
{
    cdev_add_prefix(klv_vkbd_dir, &vkbd_cdevsw, vkbd_minor_of);
    cdev_add_prefix(klv_mouse_prefix, &vmse_cdevsw, vmse_minor_of);
    // The stream operations are tied to the address of vmse_cdevsw, so this call and the prefix
    // registration must name the same object.
    cdev_set_stream_ops(&vmse_cdevsw, &vmse_clone_ops);
    klv_register_feed_node();
}
