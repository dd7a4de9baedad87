// The device ioctls of the driver's minors, served for the caller of the
// current request: its credentials, its memory and the session table.
#include "driver/core/klv_devnodes.h"

#include "driver/dev/devbind.h"
#include "driver/dev/vcmos.h"
#include "driver/core/klv_module.h"
#include "driver/core/klv_vm_hooks.h"
#include "driver/core/vm86p.h"

#include <cerrno>

namespace {

class caller_memory final : public user_memory {
public:
    bool copyin(std::uint64_t addr, void* dst, std::size_t len) override { return ::copyin(addr, dst, len) == 0; }
    bool copyout(std::uint64_t addr, const void* src, std::size_t len) override
    {
        return ::copyout(src, addr, len) == 0;
    }
};

class driver_sessions final : public session_table {
public:
    bool find(std::uint32_t task_id, vm_hooks** vm, std::uint32_t* owner_uid) override
    {
        if (task_id >= static_cast<std::uint32_t>(_M_max_num_sessions))
            return false;
        vm86p* rec = _vxdi_tid_to_vm86p(static_cast<int>(task_id));
        if (!rec)
            return false;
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
    out->uid = cr->cr_ruid;
    out->vm_process = vki_check_vm86();
    return true;
}

using node_ioctl = int (*)(const dev_caller&, user_memory&, session_table&, std::uint32_t, std::uint64_t,
                          std::int64_t*);

// A node's device ioctl for the caller of the current request.
int for_caller(dev_node node, node_ioctl fn, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval)
{
    if (devioctl_check(node, cmd) != 0)
        return EINVAL;
    dev_caller caller{};
    if (!caller_of_request(&caller))
        return EINVAL;
    caller_memory mem;
    driver_sessions sessions;
    return fn(caller, mem, sessions, cmd, arg, rval);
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
