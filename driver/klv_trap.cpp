#include "driver/klv_trap.h"

#include "driver/vm86p.h"

#include <cerrno>
#include <cstdio>

namespace {

// Guest linear address of seg:off in V86 mode. Without memory contexts the
// linear map is the flat image.
std::uint32_t v86_linear(std::uint32_t seg, std::uint32_t off) { return ((seg & 0xFFFF) << 4) + off; }

bool is_f86_opcode(vm86p* vm, const trap_frame& f)
{
    std::uint8_t op[3];
    if (!klv_vm_read(vm, v86_linear(f.tf_cs, f.tf_eip & 0xFFFF), op, sizeof op))
        return false;
    return op[0] == 0x0F && op[1] == 0x00 && op[2] == 0x00;
}

// The request word at DX:EAX; a word outside the VM's memory is no request.
std::uint16_t f86_request_word(vm86p* vm, const trap_frame& f)
{
    std::uint16_t word = 0;
    if (!klv_vm_read(vm, v86_linear(f.tf_edx, f.tf_eax), &word, sizeof word))
        return 0;
    return word;
}

klv_trap_action f86_request(vm86p* vm, trap_frame& f)
{
    std::uint16_t word = f86_request_word(vm, f);
    f.tf_eip = (f.tf_eip + 3) & 0xFFFF;   // in every case past the instruction
    if (word == F86_REQ_IDLE)
        return klv_trap_action::idle;
    // 0x0101 (wait for the display server) needs display tracking, which
    // nothing turns on yet; other requests do nothing.
    return klv_trap_action::resume;
}

} // namespace

klv_trap_action klv_dispatch_trap(vm86p* vm, trap_frame& f, char* reason, std::size_t reason_len)
{
    bool v86 = trap_frame_is_v86(f);
    if (v86 && f.tf_trapno == 6 && (f.tf_ebx & 0xFFFF) == F86_MARKER && is_f86_opcode(vm, f))
        return f86_request(vm, f);
    std::snprintf(reason, reason_len, "trap %u, error %#x, at %s %04x:%08x", f.tf_trapno, f.tf_err,
                  v86 ? "V86" : "protected mode", f.tf_cs & 0xFFFF, f.tf_eip);
    return klv_trap_action::end_vm;
}

int klv_idle_sleep(vm86p* vm)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    int err = 0;
    if (vm->v_state == VM_RUNNING && !vm->cpu_stop) {
        vm->v_state = VM_SLEEPING;
        while (vm->v_state == VM_SLEEPING && !vm->cpu_stop) {
            if (_M_klvcv_wait_sig(vm->cv[CV_START], vm->vm86lock)) {
                err = EINTR;
                break;
            }
        }
        if (vm->v_state == VM_SLEEPING)
            vm->v_state = VM_RUNNING;
    }
    _M_klvunlock(vm->vm86lock, pl);
    return err;
}

void klv_idle_wake(vm86p* vm)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    bool sleeping = vm->v_state == VM_SLEEPING;
    if (sleeping)
        vm->v_state = VM_RUNNING;
    _M_klvunlock(vm->vm86lock, pl);
    if (sleeping)
        _M_klvcv_wakeup(vm->cv[CV_START]);
}
