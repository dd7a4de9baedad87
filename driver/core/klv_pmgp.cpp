/*
 * Emulates protected-mode guest instructions that fault on the CPU and delivers interrupts through
 * the guest's own IDT. _M_do_pmchecks decodes the instruction behind a #GP, and its klv_pm_result
 * tells the caller to resume, step, idle, stop or use the general path. _M_inv_tss carries out
 * IRETs, _M_pminvemu runs services coded as invalid opcodes, and int2win builds interrupt frames
 * for the others. The guest's view of its flags is split between vm->v_flags, written under the VM
 * lock, and the real flags in the trap frame. When _M_do_pmchecks chooses the general path, it
 * puts both back as they were.
 */
#include "driver/core/klv_pmgp.h"

#include "driver/core/klv_em_area.h"
#include "driver/core/klv_iobmap.h"
#include "driver/core/klv_ldt.h"
#include "driver/core/klv_trap.h"
#include "driver/core/klv_vmspace.h"
#include "driver/core/vm86p.h"
#include "driver/dev/io_monitor.h"
#include "driver/dev/vcmos.h"
#include "driver/dev/vpic.h"

#include <cstdio>
#include <cstring>

// When zero, an STI below level 3 resumes directly; otherwise it goes through finished, which
// looks at the trap flag.
int _M_sti_chk_ints = 1;
// The second port rep_string_io accepts besides 0x600. With this default the two are the same.
std::uint32_t _M_vne_dport = 0x600;

namespace {

constexpr std::uint32_t EFL_TF = 0x100, EFL_IF = 0x200, EFL_DF = 0x400, EFL_IOPL = 0x3000, EFL_NT = 0x4000,
                        EFL_RF = 0x10000, EFL_VM = 0x20000;
// The two masks share no bit and together cover the low 16, so each low flag comes either from the
// real flags or from the popped ones. IF, IOPL and NT are on the kept side; the arithmetic flags,
// TF and DF are on the popped side.
constexpr std::uint32_t REAL_KEEP = 0xF22A, POPPED_TAKE = 0x0DD5;

// Guest memory at a guest linear address; the emulator's images lie in its
// area. Every access is guarded: a miss is a failed emulation.
bool rd(vm86p* vm, std::uint32_t lin, void* dst, std::size_t n)
{
    // The emulator's area is tried only when the address is not readable as guest memory.
    return klv_vm_linear_read(vm, lin, dst, n) || klv_em_area_read(vm, lin, dst, n);
}
bool wr(vm86p* vm, std::uint32_t lin, const void* src, std::size_t n)
{
    return klv_vm_linear_write(vm, lin, src, n) || klv_em_area_write(vm, lin, src, n);
}
template <typename T>
bool rdv(vm86p* vm, std::uint32_t lin, T* v)
{
    return rd(vm, lin, v, sizeof *v);
}

// A guest segment of its LDT.
struct seg {
    std::uint32_t base = 0, limit = 0;
    std::uint8_t access = 0;
    // The D/B bit: 32-bit code, or a stack that uses all of ESP.
    bool big = false;
    bool present() const { return access & 0x80; }
    bool code() const { return (access & 0x18) == 0x18; }
    // An ordinary segment that is not code and has its write bit set. Expand-down data passes too.
    bool writable_data() const { return (access & 0x1A) == 0x12; }
    bool expand_down() const { return (access & 0x1C) == 0x14; }
    unsigned dpl() const { return access >> 5 & 3; }
    // Bytes [off, off + n) lie inside the segment.
    bool holds(std::uint32_t off, std::uint32_t n) const
    {
        // Computed in 64 bits so the end cannot wrap: offset 0xFFFFFFFE with 4 bytes ends at
        // 0x100000001 and is refused.
        const std::uint64_t last = std::uint64_t(off) + n - 1;
        // An expand-down segment is valid above its limit: with limit 0xFFF and 16-bit size,
        // offsets 0x1000 to 0xFFFF.
        if (expand_down())
            return off > limit && last <= (big ? 0xFFFFFFFFull : 0xFFFFull);
        return last <= limit;
    }
};

// Unpacks the LDT descriptor of a selector and fails when there is none. It does not check the
// present bit, so callers that need a present segment test that themselves.
bool seg_of(const vm86p* vm, std::uint32_t selector, seg* s)
{
    std::uint64_t d = 0;
    if (!klv_mldt_descriptor(vm, static_cast<std::uint16_t>(selector), &d))
        return false;
    // The base is split in the descriptor: bits 16-39 give its low 24 bits and bits 56-63 its top
    // 8.
    s->base = static_cast<std::uint32_t>((d >> 16 & 0xFFFFFF) | (d >> 56 & 0xFF) << 24);
    s->limit = static_cast<std::uint32_t>((d & 0xFFFF) | (d >> 48 & 0xF) << 16);
    // With the granularity bit the limit counts 4096-byte pages: 0 becomes 0xFFF and 0xFFFFF
    // becomes 0xFFFFFFFF.
    if (d >> 55 & 1)
        s->limit = s->limit << 12 | 0xFFF;
    s->access = static_cast<std::uint8_t>(d >> 40);
    s->big = (d >> 54 & 1) != 0;
    return true;
}

int level_of(const vm86p* vm, std::uint32_t cs) { return klv_mldt_level_of(vm, static_cast<std::uint16_t>(cs)); }
// The guest sees its own level in the low two bits, while the selector in the trap frame has 3
// there. For 0x2B at level 2 guest_sel gives 0x2A, and cpu_sel turns 0x2A back into 0x2B.
std::uint32_t guest_sel(std::uint32_t sel, int level) { return (sel & 0xFFFC) | std::uint32_t(level); }
std::uint32_t cpu_sel(std::uint32_t sel) { return (sel & 0xFFFC) | 3; }

// v_flags is read by the devices under the VM lock.
template <typename F>
void locked(vm86p* vm, F fn)
{
    // A VM without a lock runs fn directly; otherwise fn runs with the lock held at plhi.
    pl_t pl = plbase;
    if (vm->vm86lock)
        pl = _M_klvlock(vm->vm86lock, plhi);
    fn();
    if (vm->vm86lock)
        _M_klvunlock(vm->vm86lock, pl);
}
void set_vflags(vm86p* vm, std::uint32_t v)
{
    locked(vm, [&] { vm->v_flags = v; });
}

// The general register `r` of the ModRM encoding.
std::uint32_t get_reg(const trap_frame& f, unsigned r)
{
    // The ModRM order, which is not alphabetical: register 3 is EBX and 4 is ESP.
    const std::uint32_t v[8] = {f.tf_eax, f.tf_ecx, f.tf_edx, f.tf_ebx, f.tf_esp, f.tf_ebp, f.tf_esi, f.tf_edi};
    return v[r & 7];
}
void set_reg(trap_frame& f, unsigned r, std::uint32_t v)
{
    switch (r & 7) {
    case 0: f.tf_eax = v; break;
    case 1: f.tf_ecx = v; break;
    case 2: f.tf_edx = v; break;
    case 3: f.tf_ebx = v; break;
    case 4: f.tf_esp = v; break;
    case 5: f.tf_ebp = v; break;
    case 6: f.tf_esi = v; break;
    default: f.tf_edi = v; break;
    }
}

// The flags a guest PUSHF (or an interrupt frame) shows: the virtual bits over the real ones.
std::uint32_t shown_flags(const vm86p* vm, std::uint32_t real)
{
    return (vm->v_flags & PM_VFLAGS_MASK) | (real & PM_REAL_MASK);
}

// The IRET and POPF rules for popped flags at `level`; the real flags keep
// the forced NT.
void take_popped_flags(vm86p* vm, trap_frame& f, std::uint32_t popped, int level)
{
    std::uint32_t nv = popped & PM_VFLAGS_MASK;
    const std::uint32_t old = vm->v_flags;
    // Application code cannot change IOPL, and can change IF only when IOPL is 3. With old IOPL 0
    // and IF on, popping a word with IF clear leaves IF on. The system levels take both bits as
    // popped.
    if (level == 3) {
        nv = (nv & ~EFL_IOPL) | (old & EFL_IOPL);
        if ((old & EFL_IOPL) != EFL_IOPL)
            nv = (nv & ~EFL_IF) | (old & EFL_IF);
    }
    set_vflags(vm, (old & ~PM_VFLAGS_MASK) | nv);
    // Bits above 15 are not carried over, since both masks stay within the low 16. NT stays on so
    // that the guest's next IRET faults and reaches _M_inv_tss.
    f.tf_eflags = (f.tf_eflags & REAL_KEEP) | (popped & POPPED_TAKE) | EFL_NT;
}

// The code of the frame: its segment, level and the bytes at CS:EIP.
struct code_at {
    seg cs;
    int level = 0;
    bool big = false;
    // The offset used for reading: EIP, or its low 16 bits in a 16-bit segment.
    std::uint32_t ip = 0;
    std::uint8_t op[8] = {};
    // How many bytes of op were read. Forms longer than two bytes must check it first; bytes past
    // it are zero.
    unsigned have = 0;
};

// Finds the guest level and the code segment, then reads up to eight bytes at the instruction. It
// fails for a CS outside levels 1 to 3 or without a descriptor, or when the first two bytes cannot
// be read.
bool fetch(vm86p* vm, const trap_frame& f, code_at* c)
{
    c->level = level_of(vm, f.tf_cs);
    if (c->level < 1 || c->level > 3 || !seg_of(vm, f.tf_cs, &c->cs))
        return false;
    c->big = c->cs.big;
    c->ip = c->big ? f.tf_eip : (f.tf_eip & 0xFFFF);
    // Most instructions lie well inside their segment: one read for all.
    if (c->cs.holds(c->ip, sizeof c->op) && rd(vm, c->cs.base + c->ip, c->op, sizeof c->op)) {
        c->have = sizeof c->op;
        return true;
    }
    if (!rd(vm, c->cs.base + c->ip, c->op, 2))
        return false;
    // Reached near the end of a segment or of readable memory. The loop adds single bytes until
    // the limit or a failed read, so a short instruction there can still be emulated.
    c->have = 2;
    // The longer forms read what the segment holds of the rest.
    for (; c->have < sizeof c->op && c->cs.holds(c->ip + c->have, 1); ++c->have)
        if (!rd(vm, c->cs.base + c->ip + c->have, &c->op[c->have], 1))
            break;
    return true;
}

// In 16-bit code the offset wraps: 0xFFFF plus 1 gives 0.
void advance(trap_frame& f, const code_at& c, std::uint32_t n)
{
    f.tf_eip = c.big ? f.tf_eip + n : ((f.tf_eip + n) & 0xFFFF);
}

// After an emulated instruction the guest's own trap flag takes the single-step trap.
klv_pm_result finished(vm86p* vm, trap_frame& f, std::uint32_t flags_before)
{
    // Goes by the flags from before the instruction, so a POPF that turns TF on does not trap on
    // itself, only after the next instruction.
    if (!(flags_before & EFL_TF))
        return klv_pm_result::resume;
    // Vector 1 goes to the guest without the gate level check. If its IDT cannot take it, the step
    // is left to the caller.
    if (_M_pmenh_int2win(vm, f, 1 | PMI_NOCHECK) == 0)
        return klv_pm_result::resume;
    return klv_pm_result::step;
}

// The guest's #GP, error 0, at the instruction.
klv_pm_result guest_gp(vm86p* vm, trap_frame& f, const trap_frame& f0)
{
    // A fault's return address is the faulting instruction, so whatever the emulation changed in
    // the frame is undone first.
    f = f0;
    if (_M_pmflt_to_windows(vm, f, 13, 1, 0) == 0)
        return klv_pm_result::resume;
    f = f0;
    return klv_pm_result::general;
}

// A stack the guest gave: its segment, the offset and its width.
struct stack_at {
    seg s;
    // Already cut to 16 bits for a 16-bit stack. push_slots moves it; pop_slots does not.
    std::uint32_t sp = 0;
};

// Gives the stack of ss:esp only if the segment is present, writable data.
bool stack_of(const vm86p* vm, std::uint32_t ss, std::uint32_t esp, stack_at* st)
{
    if (!seg_of(vm, ss, &st->s) || !st->s.present() || !st->s.writable_data())
        return false;
    st->sp = st->s.big ? esp : (esp & 0xFFFF);
    return true;
}

// On a 16-bit stack the upper half of ESP is kept: old ESP 0x00121000 with sp 0x0FFE gives
// 0x00120FFE.
std::uint32_t with_sp(const stack_at& st, std::uint32_t old_esp, std::uint32_t sp)
{
    return st.s.big ? sp : ((old_esp & 0xFFFF0000) | (sp & 0xFFFF));
}

// Pushes `n` slots of `size` bytes (slots[0] lowest), false when the stack cannot hold them.
bool push_slots(vm86p* vm, stack_at& st, const std::uint32_t* slots, unsigned n, unsigned size)
{
    const std::uint32_t bytes = n * size;
    // On a 16-bit stack, sp 0 stands for a full 64 KB, as a push wraps to the top: 6 bytes from sp
    // 0 land at 0xFFFA.
    const std::uint32_t room = st.s.big ? st.sp : (st.sp ? st.sp : 0x10000);
    if (!st.s.expand_down() && room < bytes)
        return false;
    const std::uint32_t sp = st.s.big ? st.sp - bytes : ((st.sp - bytes) & 0xFFFF);
    if (!st.s.holds(sp, bytes))
        return false;
    // The largest frame pushed here is six 4-byte slots, 24 bytes. A caller with more than 64
    // bytes would overrun the buffer.
    std::uint8_t buf[64];
    for (unsigned i = 0; i < n; ++i)
        std::memcpy(buf + i * size, &slots[i], size);
    if (!wr(vm, st.s.base + sp, buf, bytes))
        return false;
    // Moved only after the write succeeded, so a failed push leaves the stack position as it was.
    st.sp = sp;
    return true;
}

// Reads n slots without moving st.sp, so a caller can read again with a larger n, as _M_inv_tss
// does, and then set ESP itself.
bool pop_slots(vm86p* vm, const stack_at& st, std::uint32_t* slots, unsigned n, unsigned size)
{
    if (!st.s.holds(st.sp, n * size))
        return false;
    std::uint8_t buf[64] = {};
    if (!rd(vm, st.s.base + st.sp, buf, n * size))
        return false;
    for (unsigned i = 0; i < n; ++i) {
        // Cleared first because a 2-byte slot fills only the low half.
        slots[i] = 0;
        std::memcpy(&slots[i], buf + i * size, size);
    }
    return true;
}

// ---- port I/O ----

klv_pm_result port_access(vm86p* vm, trap_frame& f, const trap_frame& f0, const code_at& c, std::uint32_t port,
                          std::uint32_t size, bool out, std::uint32_t length)
{
    // _M_pmenh_chkwinio: the guest's bitmap for its applications without IOPL 3, then the driver's.
    if (c.level == 3 && (vm->v_flags & EFL_IOPL) != EFL_IOPL && vm->v_winiobmap != WINIOBMAP_ALL) {
        // A port the guest's bitmap refuses, or a VM without hooks, gives the guest its own #GP at
        // the instruction.
        if (!vm->hooks || _M_chk_winiobmap(vm->hooks, vm->v_winiobmap, vm->v_winiobmap_ports, port, 1) != 0)
            return guest_gp(vm, f, f0);
    }
    const std::uint32_t mask = size == 1 ? 0xFF : 0xFFFF;
    // Inside the driver's bitmap and passed by its check, the access goes to the real bus. The
    // rest goes to the virtual device of the port.
    if (vm->v_iobmap && port < vm->v_iobmap_limit && _M_chk_klviobmap(vm, port, size) == 0) {
        port_bus* bus = direct_io_bus();
        if (out)
            bus->out(port, size, f.tf_eax & mask);
        else
            f.tf_eax = (f.tf_eax & ~mask) | (bus->in(port, size) & mask);
    } else {
        if (!vm->hooks)
            return klv_pm_result::stop;
        vpistr* dev = _M_lookup_vpi(vm->hooks, port);
        // The request carries the address of this copy, so a device's input arrives here and
        // reaches EAX only after the handler has succeeded.
        std::uint32_t value = f.tf_eax;
        vpi_request req{out ? VPI_OUT : VPI_IN, reinterpret_cast<std::uintptr_t>(&value), port, size, 1,
                        (f.tf_eflags & EFL_DF) ? VPI_DOWN : 0u, dev, vm->hooks};
        vm_regs r = klv_regs_of(f);
        // A port without a device or handler is answered by _M_vmnodev. A result of 0 stops the
        // VM.
        const int done = (dev && dev->handler) ? dev->handler(&req, &r) : _M_vmnodev(&req, &r);
        if (done == 0)
            return klv_pm_result::stop;
        // Only the accessed width changes: a byte input replaces AL and keeps the other 24 bits of
        // EAX.
        if (!out)
            f.tf_eax = (f.tf_eax & ~mask) | (value & mask);
    }
    advance(f, c, length);
    return finished(vm, f, f0.tf_eflags);
}

// REP INS/OUTS of the guest's string-I/O code (its code selector 0x2A, the
// data selector 0x30-0x37) to the string port: the restartable monitor,
// which works on linear addresses.
klv_pm_result rep_string_io(vm86p* vm, trap_frame& f, const trap_frame& f0, const code_at& c)
{
    if (!vm->hooks || c.have < 3 || guest_sel(f.tf_cs, c.level) != 0x2A)
        return klv_pm_result::general;
    // The operand-size prefix may stand between F3 and the opcode, which is why three bytes are
    // required above.
    const std::uint8_t op = c.op[1] == 0x66 ? c.op[2] : c.op[1];
    const bool wide = c.op[1] == 0x66;
    // With 0x66 the word forms 6D and 6F are taken, without it the byte forms 6C and 6E. Other
    // combinations go to the general path.
    if (wide ? (op != 0x6D && op != 0x6F) : (op != 0x6C && op != 0x6E))
        return klv_pm_result::general;
    const bool ins = op == 0x6C || op == 0x6D;
    const std::uint32_t port = f.tf_edx & 0xFFFF;
    const std::uint32_t data_sel = ins ? f.tf_es : f.tf_ds;
    const std::uint32_t gsel = guest_sel(data_sel, level_of(vm, data_sel));
    seg ds;
    if ((port != 0x600 && port != _M_vne_dport) || gsel < 0x30 || gsel > 0x37 || !seg_of(vm, data_sel, &ds) ||
        !ds.present())
        return klv_pm_result::general;
    vm_regs r{};
    r.eax = f.tf_eax;
    r.ecx = f.tf_ecx;
    r.edx = f.tf_edx;
    // Only the pointer the instruction uses is rebased: EDI for input, ESI for output. With an ES
    // base of 0x10000, EDI 0x20 is passed as 0x10020, and the base is taken off again afterwards.
    r.esi = f.tf_esi + (ins ? 0 : ds.base);
    r.edi = f.tf_edi + (ins ? ds.base : 0);
    r.eip = c.cs.base + c.ip;
    r.eflags = f.tf_eflags;
    r.cs = f.tf_cs & 0xFFFF;
    if (_M_pmiomon(vm->hooks, &r) == 0)
        return klv_pm_result::general;
    // The count and the pointer are written back even when the instruction did not finish, so the
    // restart goes on with the remaining elements.
    f.tf_ecx = r.ecx;
    if (ins)
        f.tf_edi = r.edi - ds.base;
    else
        f.tf_esi = r.esi - ds.base;
    // The distance the monitor moved EIP, which covers any prefix.
    const std::uint32_t moved = r.eip - (c.cs.base + c.ip);
    if (moved == 0)
        return klv_pm_result::resume;  // a guest page fault stopped it: posted, the instruction runs again
    advance(f, c, moved);
    return finished(vm, f, f0.tf_eflags);
}

// ---- HLT patches ----

struct hlt_patch {
    std::uint32_t next;
    std::uint32_t eip;
    std::uint8_t em[8];
    // The instruction the HLT stands for; hlt_patch_of handles 0x9C, 0x9D and 0xF4. It lies at
    // offset 16, so 17 bytes of a record are read and the padding after it is not needed.
    std::uint8_t opcode;
};
constexpr std::uint32_t HLT_SLOT = 20;
constexpr unsigned HLT_CHAIN_MAX = 4096;  // a chain the emulator made circular ends the search

klv_pm_result hlt_patch_of(vm86p* vm, trap_frame& f, const trap_frame& f0, const code_at& c)
{
    // A zero mask means there is no patch table.
    if (vm->v_hltmask == 0)
        return klv_pm_result::general;
    // The low EIP bits pick a chain: with mask 0xFF, EIP 0x1234 gives entry 0x34, which is 52, at
    // byte 1040 of the table.
    const std::uint32_t slot = vm->v_hlttable + (f.tf_eip & vm->v_hltmask) * HLT_SLOT;
    vm->v_hltslot = slot;
    std::uint32_t prev = slot, at = 0;
    if (!rdv(vm, slot, &at))
        return klv_pm_result::general;
    hlt_patch rec{};
    for (unsigned n = 0;; ++n) {
        // Three ways to miss: the end of the chain, the step limit, or a record that cannot be
        // read.
        if (at == 0 || n == HLT_CHAIN_MAX || !rd(vm, at, &rec, 17))
            return klv_pm_result::general;
        if (rec.eip == f.tf_eip)
            break;
        prev = at;
        at = rec.next;
    }
    // Moves a record found further down to the front, so the next HLT at this address finds it at
    // once. Since next is the first field, writing 4 bytes at a record's address replaces its
    // link. The record is unlinked from its predecessor before it becomes the head.
    if (prev != slot) {
        std::uint32_t head = 0;
        if (!rdv(vm, slot, &head) || !wr(vm, prev, &rec.next, 4) || !wr(vm, at, &head, 4) || !wr(vm, slot, &at, 4))
            return klv_pm_result::general;
    }
    const unsigned size = c.big ? 4 : 2;
    switch (rec.opcode) {
    case 0x9C: {
        stack_at st;
        if (!stack_of(vm, f.tf_ss, f.tf_esp, &st))
            return klv_pm_result::general;
        // Taken before a following CLI is folded in below, so the pushed word still shows the old
        // IF.
        const std::uint32_t v = shown_flags(vm, f0.tf_eflags);
        if (!push_slots(vm, st, &v, 1, size))
            return klv_pm_result::general;
        f.tf_esp = with_sp(st, f.tf_esp, st.sp);
        std::uint32_t n = 1;
        // PUSHF followed by CLI is done in one go, which saves a second fault. It needs 32-bit
        // code and a level that may clear IF.
        if (c.big && c.op[1] == 0xFA && (c.level < 3 || (vm->v_flags & EFL_IOPL) == EFL_IOPL)) {
            set_vflags(vm, vm->v_flags & ~EFL_IF);
            n = 2;
        }
        advance(f, c, n);
        return finished(vm, f, f0.tf_eflags);
    }
    case 0x9D: {
        stack_at st;
        std::uint32_t v = 0;
        if (!stack_of(vm, f.tf_ss, f.tf_esp, &st) || !pop_slots(vm, st, &v, 1, size))
            return klv_pm_result::general;
        // A 16-bit POPF supplies only the low half, so the upper half comes from the frame.
        if (size == 2)
            v |= f0.tf_eflags & 0xFFFF0000;
        // POPF cannot enter V86 mode, so VM is dropped from the popped word.
        v &= ~EFL_VM;
        take_popped_flags(vm, f, v, c.level);
        f.tf_esp = with_sp(st, f.tf_esp, st.sp + size);
        advance(f, c, 1);
        // A pending interrupt the new IF lets in is taken by the return check.
        return finished(vm, f, f0.tf_eflags);
    }
    case 0xF4:
        // Steps past the HLT before idling, so the guest wakes at the next instruction.
        advance(f, c, 1);
        return klv_pm_result::idle;
    default:
        return klv_pm_result::general;
    }
}

// ---- two-byte instructions ----

klv_pm_result two_byte(vm86p* vm, trap_frame& f, const trap_frame& f0, const code_at& c)
{
    const std::uint8_t op = c.op[1];
    if (op == 0x06) {
        // CLTS clears TS, bit 3, in the guest's virtual CR0.
        locked(vm, [&] { vm->v_wincr0 &= ~8u; });
        advance(f, c, 2);
        return finished(vm, f, f0.tf_eflags);
    }
    if (c.have < 3)
        return klv_pm_result::general;
    const std::uint8_t modrm = c.op[2];
    if (op == 0x20 || op == 0x22) {
        const unsigned cr = modrm >> 3 & 7, r = modrm & 7;
        // Takes register operands only and refuses register 4, ESP.
        if ((modrm & 0xC0) != 0xC0 || r == 4)
            return klv_pm_result::general;
        if (op == 0x20) {
            // Reads give the guest's virtual CR0, CR2 or CR3, not the values in the CPU.
            if (cr == 0)
                set_reg(f, r, vm->v_wincr0);
            else if (cr == 2)
                set_reg(f, r, vm->v_wincr2);
            else if (cr == 3)
                set_reg(f, r, vm->v_wincr3);
            else
                return klv_pm_result::general;
        } else if (cr == 0) {
            const std::uint32_t old = vm->v_wincr0, val = get_reg(f, r);
            // Only bits 1 to 3 (MP, EM and TS) may change here. A write that touches paging or
            // protection goes to the general path.
            if ((old ^ val) & ~0xEu)
                return klv_pm_result::general;
            // The emulator saves the FPU state before EM or TS go on for an FPU the VM owns.
            if (vm->fpu_granted && !(old & 0xC) && (val & 0xC))
                return klv_pm_result::general;
            locked(vm, [&] { vm->v_wincr0 = val; });
        } else if (cr == 3) {
            // Writing back the same CR3 is the guest's way to flush its TLB and is done here; a
            // new page directory goes to the general path.
            if (get_reg(f, r) != vm->v_wincr3)
                return klv_pm_result::general;
            (void)_M_flush_win_tlb(vm, 2);
        } else {
            return klv_pm_result::general;
        }
        advance(f, c, 3);
        return finished(vm, f, f0.tf_eflags);
    }
    if (op != 0x01)
        return klv_pm_result::general;
    seg ds;
    if (!seg_of(vm, f.tf_ds, &ds) || !ds.present())
        return klv_pm_result::general;
    if (modrm == 0x38) {  // INVLPG [EAX]
        (void)_M_unmap_winpg(vm, (ds.base + f.tf_eax) & ~0xFFFu, 1, 0);
        advance(f, c, 3);
        return finished(vm, f, f0.tf_eflags);
    }
    // The rest are LIDT forms, decoded for 32-bit code alone.
    if (!c.big)
        return klv_pm_result::general;
    std::uint32_t addr = 0, len = 0, d32 = 0;
    switch (modrm) {
    case 0x18: addr = f.tf_eax; len = 3; break;
    case 0x5B:
        if (c.have < 4)
            return klv_pm_result::general;
        // The 8-bit displacement is signed: 0xF8 means EBX minus 8.
        addr = f.tf_ebx + std::uint32_t(std::int32_t(std::int8_t(c.op[3])));
        len = 4;
        break;
    case 0x9B:
    case 0x1D:
        // A 4-byte displacement follows the ModRM byte, so seven bytes must have been read.
        if (c.have < 7)
            return klv_pm_result::general;
        std::memcpy(&d32, &c.op[3], 4);
        addr = modrm == 0x9B ? f.tf_ebx + d32 : d32;
        len = 7;
        break;
    default:
        return klv_pm_result::general;
    }
    std::uint8_t idt[6];
    const std::uint32_t image = vm->em_params[1];
    // The guest's six IDTR bytes, limit then base, are copied to the image int2win reads, so the
    // next reflected interrupt uses the new table.
    if (image == 0 || !ds.holds(addr, 6) || !rd(vm, ds.base + addr, idt, 6) || !wr(vm, image, idt, 6))
        return klv_pm_result::general;
    advance(f, c, len);
    return finished(vm, f, f0.tf_eflags);
}

} // namespace

// ---- reflection into the guest's IDT ----

namespace {

// Delivers a vector through the guest's IDT: checks the gate and the handler's segment, picks the
// stack, pushes the return frame and points the trap frame at the handler. Returns 0, or -1 when
// the guest cannot take it. The trap frame is changed only after the push succeeded.
int int2win(vm86p* vm, trap_frame& f, std::uint32_t vector, std::uint32_t error)
{
    const int level = level_of(vm, f.tf_cs);
    if (level != 2 && level != 3)
        return -1;
    const std::uint32_t n = vector & 0xFF;
    // An INT instruction comes without PMI_NOCHECK. Then the gate must be open to the caller's
    // level; otherwise the guest gets #GP instead, with error n * 8 + 2, so INT 0x21 gives 0x10A.
    // That nested call carries PMI_NOCHECK, so it cannot nest again.
    const bool software = !(vector & PMI_NOCHECK);
    std::uint8_t idtr[6];
    const std::uint32_t image = vm->em_params[1];
    if (image == 0 || !rd(vm, image, idtr, 6))
        return -1;
    std::uint16_t limit;
    std::uint32_t base;
    std::memcpy(&limit, idtr, 2);
    std::memcpy(&base, idtr + 2, 4);
    // The whole 8-byte gate must lie within the limit: vector 13 needs a limit of at least 111.
    if (n * 8 + 7 > limit)
        return -1;
    std::uint8_t g[8];
    if (!rd(vm, base + n * 8, g, 8))
        return -1;
    const std::uint8_t acc = g[5], type = acc & 0x1F;
    // Takes present interrupt and trap gates, 16-bit (6, 7) and 32-bit (0x0E, 0x0F). A task gate
    // is refused.
    if ((type != 0x06 && type != 0x07 && type != 0x0E && type != 0x0F) || !(acc & 0x80))
        return -1;
    // The gate's level as the guest's levels see it: 0 and 2 are its system level, 1 and 3 its applications.
    if (software && ((acc >> 5 & 3) | 2) < unsigned(level))
        return int2win(vm, f, 13 | PMI_NOCHECK | PMI_ERROR, n * 8 + 2);
    const bool gate32 = (type & 8) != 0;
    std::uint16_t tsel;
    std::memcpy(&tsel, g + 2, 2);
    std::uint32_t target = std::uint32_t(g[0]) | std::uint32_t(g[1]) << 8;
    if (gate32)
        target |= std::uint32_t(g[6]) << 16 | std::uint32_t(g[7]) << 24;
    seg ts;
    if (!seg_of(vm, guest_sel(tsel, 2), &ts) || !ts.present() || !ts.code())
        return -1;
    const bool conforming = (ts.access & 4) != 0;
    // Folds the segment's level onto the guest's two: 0 and 2 become 2, 1 and 3 become 3.
    const unsigned tlevel = ts.dpl() | 2;
    if (!conforming && tlevel > unsigned(level))
        return -1;  // no interrupt goes out to a less privileged level
    // True when level 3 code enters a level 2 handler, which then needs the stack from the guest's
    // TSS. A conforming handler stays on the current stack.
    const bool inner = !conforming && tlevel != unsigned(level);

    seg cs;
    if (!seg_of(vm, f.tf_cs, &cs))
        return -1;
    // An INT returns past its two bytes; an interrupt or fault returns to the instruction itself.
    const std::uint32_t ret = software ? (cs.big ? f.tf_eip + 2 : ((f.tf_eip + 2) & 0xFFFF)) : f.tf_eip;
    stack_at st;
    std::uint32_t new_ss = f.tf_ss, old_esp = f.tf_esp;
    if (inner) {
        const std::uint32_t tss_image = vm->em_params[2];
        std::uint8_t td[16];
        if (tss_image == 0 || !rd(vm, tss_image, td, 16))
            return -1;
        std::uint32_t tbase, tlimit;
        std::memcpy(&tbase, td + 4, 4);
        std::memcpy(&tlimit, td + 12, 4);
        if (tlimit <= 8)
            return -1;
        std::uint32_t esp0 = 0;
        std::uint16_t ss0 = 0;
        // The level 0 stack lies at offsets 4 and 8 in a 32-bit TSS, and at 2 and 4 in a 16-bit
        // one.
        if (td[2] & 8) {
            if (!rdv(vm, tbase + 4, &esp0) || !rdv(vm, tbase + 8, &ss0))
                return -1;
        } else {
            std::uint16_t sp0 = 0;
            if (!rdv(vm, tbase + 2, &sp0) || !rdv(vm, tbase + 4, &ss0))
                return -1;
            esp0 = sp0;
        }
        new_ss = guest_sel(ss0, 2);
        old_esp = esp0;
        if (!stack_of(vm, new_ss, esp0, &st))
            return -1;
    } else if (!stack_of(vm, f.tf_ss, f.tf_esp, &st)) {
        return -1;
    }
    // Filled from the lowest address up: error code if there is one, EIP, CS, flags, and for an
    // inner handler the old ESP and SS. Six is the largest case.
    std::uint32_t slots[6];
    unsigned k = 0;
    if (vector & PMI_ERROR)
        slots[k++] = error;
    slots[k++] = ret;
    slots[k++] = guest_sel(f.tf_cs, level);
    slots[k++] = shown_flags(vm, f.tf_eflags);
    if (inner) {
        slots[k++] = f.tf_esp;
        slots[k++] = guest_sel(f.tf_ss, level);
    }
    if (!push_slots(vm, st, slots, k, gate32 ? 4 : 2))
        return -1;
    // On a stack switch old_esp is the TSS value, otherwise the current ESP; a 16-bit stack keeps
    // its upper half.
    f.tf_esp = with_sp(st, old_esp, st.sp);
    if (inner)
        f.tf_ss = cpu_sel(new_ss);
    f.tf_cs = cpu_sel(tsel);
    f.tf_eip = ts.big ? target : (target & 0xFFFF);
    // TF and RF are cleared as on a CPU interrupt entry. NT is forced on so that the handler's
    // IRET faults into _M_inv_tss.
    f.tf_eflags = (f.tf_eflags & ~(EFL_TF | EFL_RF)) | EFL_NT;
    // Even types are interrupt gates and clear the virtual IF. Trap gates, 7 and 0x0F, leave it as
    // it is.
    if (!(type & 1))
        set_vflags(vm, vm->v_flags & ~EFL_IF);
    return 0;
}

} // namespace

// Reflects a vector without an error code, so PMI_ERROR is stripped, while PMI_NOCHECK passes
// through. If the guest cannot take it, the frame and v_flags are restored and the result is not
// 0.
int _M_pmenh_int2win(vm86p* vm, trap_frame& f, std::uint32_t vector)
{
    const trap_frame f0 = f;
    const std::uint32_t vf0 = vm->v_flags;
    const int r = int2win(vm, f, vector & ~PMI_ERROR, 0);
    if (r != 0) {
        f = f0;
        set_vflags(vm, vf0);
    }
    return r;
}

// Reflects a CPU fault: the gate level check is skipped, and the error code is pushed only if
// has_error is set. It undoes a failed try like _M_pmenh_int2win.
int _M_pmflt_to_windows(vm86p* vm, trap_frame& f, int vector, int has_error, std::uint32_t error)
{
    const trap_frame f0 = f;
    const std::uint32_t vf0 = vm->v_flags;
    const std::uint32_t v = std::uint32_t(vector & 0xFF) | PMI_NOCHECK | (has_error ? PMI_ERROR : 0u);
    const int r = int2win(vm, f, v, error);
    if (r != 0) {
        f = f0;
        set_vflags(vm, vf0);
    }
    return r;
}

// ---- the #GP fast path ----

klv_pm_result _M_do_pmchecks(vm86p* vm, trap_frame& f)
{
    // The frame as it faulted. Helpers take their flags from it, and the general path gets it back
    // unchanged.
    const trap_frame f0 = f;
    code_at c;
    if (trap_frame_is_v86(f) || !fetch(vm, f, &c))
        return klv_pm_result::general;
    // True for levels 2 and 3 but not 1. NT makes a later IRET fault, so that _M_inv_tss can apply
    // the virtual flags.
    if (c.level & 2)
        f.tf_eflags |= EFL_NT;
    const std::uint32_t vf = vm->v_flags;
    const bool iopl3 = (vf & EFL_IOPL) == EFL_IOPL;
    klv_pm_result r = klv_pm_result::general;
    switch (c.op[0]) {
    case 0xFA:  // CLI
        if (c.level == 3) {
            if (!iopl3)
                return guest_gp(vm, f, f0);
            set_vflags(vm, vf & ~EFL_IF);
            // PUSHF just before showed the real IF: the word it left shows the virtual one.
            std::uint8_t before = 0;
            stack_at st;
            // Applies only if the virtual IF was off before this CLI, the byte before it is a
            // PUSHF, and the top stack word equals the real flags. That match keeps an unrelated
            // word from being altered.
            if (!(vf & EFL_IF) && c.ip > 0 && rd(vm, c.cs.base + c.ip - 1, &before, 1) && before == 0x9C &&
                stack_of(vm, f.tf_ss, f.tf_esp, &st)) {
                std::uint16_t w = 0;
                if (st.s.holds(st.sp, 2) && rdv(vm, st.s.base + st.sp, &w) && w == (f0.tf_eflags & 0xFFFF)) {
                    w &= ~EFL_IF;
                    (void)wr(vm, st.s.base + st.sp, &w, 2);
                }
            }
        } else {
            set_vflags(vm, vf & ~EFL_IF);
        }
        advance(f, c, 1);
        r = finished(vm, f, f0.tf_eflags);
        break;
    case 0xFB:  // STI
        if (c.level == 3 && !iopl3)
            return guest_gp(vm, f, f0);
        set_vflags(vm, vf | EFL_IF);
        advance(f, c, 1);
        if (c.level == 3) {
            if (f0.tf_eflags & EFL_TF)
                return finished(vm, f, f0.tf_eflags);
            // Holds the offset of the instruction after the STI.
            locked(vm, [&] { vm->sti_ip = f.tf_eip; });
            return klv_pm_result::resume;
        }
        locked(vm, [&] { vm->sti_ip = f.tf_eip; });
        // STI followed by HLT is handled in one fault: both are passed and the VM idles with its
        // virtual IF on.
        if (c.op[1] == 0xF4) {
            advance(f, c, 1);
            return klv_pm_result::idle;
        }
        r = _M_sti_chk_ints ? finished(vm, f, f0.tf_eflags) : klv_pm_result::resume;
        break;
    case 0xF4:
        r = hlt_patch_of(vm, f, f0, c);
        break;
    case 0xCD: {
        const std::uint8_t n = c.op[1];
        // These three vectors are left to the general path.
        if (n == 0x22 || n == 0x41 || n == 0x68)
            break;
        // Without PMI_NOCHECK this counts as a software interrupt, so int2win checks the gate's
        // level and works out the return address itself. No advance is needed.
        if (int2win(vm, f, n, 0) == 0)
            return klv_pm_result::resume;
        break;
    }
    case 0xE4:
    case 0xE6:
        // The port number is the second instruction byte, so the length is 2. The DX forms below
        // are one byte long.
        r = port_access(vm, f, f0, c, c.op[1], 1, c.op[0] == 0xE6, 2);
        break;
    case 0xEC:
    case 0xEE:
        r = port_access(vm, f, f0, c, f.tf_edx & 0xFFFF, 1, c.op[0] == 0xEE, 1);
        break;
    case 0xE5:
    case 0xE7:
        // In 32-bit code these opcodes move four bytes, which port_access does not handle, so only
        // 16-bit code is taken.
        if (!c.big)
            r = port_access(vm, f, f0, c, c.op[1], 2, c.op[0] == 0xE7, 2);
        break;
    case 0xED:
    case 0xEF:
        if (!c.big)
            r = port_access(vm, f, f0, c, f.tf_edx & 0xFFFF, 2, c.op[0] == 0xEF, 1);
        break;
    case 0x66:
        // In 32-bit code the 0x66 prefix makes it a word access, and the prefix adds one byte to
        // the length.
        if (c.big && (c.op[1] == 0xED || c.op[1] == 0xEF))
            r = port_access(vm, f, f0, c, f.tf_edx & 0xFFFF, 2, c.op[1] == 0xEF, 2);
        break;
    case 0x0F:
        r = two_byte(vm, f, f0, c);
        break;
    case 0xF3:
        r = rep_string_io(vm, f, f0, c);
        break;
    default:
        break;
    }
    // Also takes back the NT forced above and whatever a helper did to the frame or v_flags before
    // it gave up.
    if (r == klv_pm_result::general) {
        f = f0;
        set_vflags(vm, vf);
    }
    return r;
}

// ---- IRET under the forced NT ----

klv_pm_result _M_inv_tss(vm86p* vm, trap_frame& f)
{
    // Carries out a guest IRET that faulted because NT is on: back to V86 mode, to the same level
    // or out to level 3. Other cases leave the frame as it was for the general path.
    const trap_frame f0 = f;
    const int level = level_of(vm, f.tf_cs);
    seg cs;
    stack_at st;
    if (trap_frame_is_v86(f) || level < 1 || level > 3 || !seg_of(vm, f.tf_cs, &cs) ||
        !stack_of(vm, f.tf_ss, f.tf_esp, &st))
        return klv_pm_result::general;
    std::uint8_t op = 0;
    const std::uint32_t ip = cs.big ? f.tf_eip : (f.tf_eip & 0xFFFF);
    // Takes a bare IRET only; a prefixed one goes to the general path.
    if (!rd(vm, cs.base + ip, &op, 1) || op != 0xCF)
        return klv_pm_result::general;
    const unsigned size = cs.big ? 4 : 2;
    std::uint32_t v[9] = {};
    // The three slots are EIP, CS and flags. More are read later, once they show which kind of
    // return it is.
    if (!pop_slots(vm, st, v, 3, size))
        return klv_pm_result::general;
    // A 16-bit frame has no upper flags, so these come from the trap frame, and VM is then cleared
    // so such a frame cannot lead to V86 mode.
    std::uint32_t popped = size == 4 ? v[2] : ((f0.tf_eflags & 0xFFFF0000) | v[2]);
    if (size == 2)
        popped &= ~EFL_VM;

    if (popped & EFL_VM) {
        // Back to V86 mode: only the guest's system level, from a 32-bit stack.
        if (level == 3 || !st.s.big || !pop_slots(vm, st, v, 9, 4) || v[0] > 0xFFFF)
            return klv_pm_result::general;
        // The system level may set its virtual flags freely, so this does without the level rules
        // of take_popped_flags.
        set_vflags(vm, (vm->v_flags & ~PM_VFLAGS_MASK) | (popped & PM_VFLAGS_MASK));
        f.tf_eip = v[0];
        f.tf_cs = v[1] & 0xFFFF;
        f.tf_eflags = (f0.tf_eflags & REAL_KEEP) | (popped & POPPED_TAKE) | EFL_NT | EFL_VM;
        // After the first three slots come ESP, SS, ES, DS, FS and GS, nine slots or 36 bytes in
        // all.
        f.tf_esp = v[3];
        f.tf_ss = v[4] & 0xFFFF;
        f.tf_v86_es = v[5] & 0xFFFF;
        f.tf_v86_ds = v[6] & 0xFFFF;
        f.tf_v86_fs = v[7] & 0xFFFF;
        f.tf_v86_gs = v[8] & 0xFFFF;
        // The V86 segments went into the tf_v86 fields, so the protected-mode selectors are
        // cleared.
        f.tf_es = f.tf_ds = 0;
        locked(vm, [&] { _M_klv_to_vm86_mode(vm); });
    } else {
        std::uint32_t rpl = v[1] & 3;
        // Return levels 0 and 1 count as the guest's system level 2.
        if (rpl < 2)
            rpl = 2;
        if (rpl < unsigned(level))
            return klv_pm_result::general;  // inward: the emulator's
        const std::uint32_t new_cs = guest_sel(v[1], int(rpl));
        seg ncs;
        // The target must be present code whose level is 2 or 3 and equals the return level, with
        // EIP inside its limit.
        if (!seg_of(vm, new_cs, &ncs) || !ncs.present() || !ncs.code() || (ncs.dpl() | 2) != rpl ||
            ncs.dpl() < 2 || v[0] > ncs.limit)
            return klv_pm_result::general;
        std::uint32_t new_esp = 0, new_ss = 0;
        // Going out from level 2 to 3, the frame also holds the application's ESP and SS.
        if (rpl > unsigned(level)) {
            if (!pop_slots(vm, st, v, 5, size))
                return klv_pm_result::general;
            new_ss = v[4] & 0xFFFF;
            new_esp = v[3];
            seg ss;
            if ((new_ss & 3) != rpl || !seg_of(vm, new_ss, &ss) || !ss.present() || !ss.writable_data() ||
                ss.dpl() != rpl)
                return klv_pm_result::general;
            // A 16-bit outer stack takes only SP from the frame and keeps the upper half of ESP.
            if (!ss.big)
                new_esp = (f0.tf_esp & 0xFFFF0000) | (new_esp & 0xFFFF);
        }
        // The rules go by the level the IRET was executed at, so system code can set IOPL and IF
        // for the application it returns to.
        take_popped_flags(vm, f, popped & ~EFL_VM, level);
        f.tf_eip = ncs.big ? v[0] : (v[0] & 0xFFFF);
        f.tf_cs = cpu_sel(new_cs);
        if (rpl > unsigned(level)) {
            f.tf_esp = new_esp;
            f.tf_ss = cpu_sel(new_ss);
            // As the CPU does: data segments of the inner level are not kept.
            auto inner_only = [&](std::uint32_t sel) {
                seg d;
                if ((sel & 0xFFFC) == 0)
                    return false;
                // A selector without a descriptor is dropped too, since it could not be loaded at
                // resume.
                if (!seg_of(vm, sel, &d))
                    return true;
                const bool conforming_code = d.code() && (d.access & 4);
                return !conforming_code && d.dpl() < rpl;
            };
            if (inner_only(f.tf_ds))
                f.tf_ds = 0;
            if (inner_only(f.tf_es))
                f.tf_es = 0;
        } else {
            // Same level: the three slots are released, 12 bytes in a 32-bit frame and 6 in a
            // 16-bit one.
            f.tf_esp = with_sp(st, f0.tf_esp, st.sp + 3 * size);
        }
    }
    if ((__atomic_load_n(&vm->irbits, __ATOMIC_SEQ_CST) & IR_REENABLE) && vm->hooks) {
        // Only the new CS, EIP and flags are filled in; the other registers are zero.
        vm_regs r{};
        r.eip = f.tf_eip;
        r.cs = f.tf_cs & 0xFFFF;
        r.eflags = f.tf_eflags;
        _M_reenable_ints(vm->hooks, &r);
    }
    return klv_pm_result::resume;
}

// ---- the invalid-opcode services ----

namespace {

enum svc_kind : std::uint8_t {
    SVC_NONE,
    SVC_RANGE_IMG,  // unmap a range, with its image below 0x110000
    SVC_RANGE,      // unmap a range
    SVC_ONE_AT,     // one page: the address at SS:ESP + a
    SVC_ONE_PAGE,   // one page: its number in register a
    SVC_ONE_ADDR,   // one page: the address in register a
    SVC_BASED,      // page x 4096 + base, and page x 4096 in all
    SVC_PTE,        // the page a page-table entry maps: entry at reg a + reg b x 4
    SVC_LOW_HIGH, SVC_HIGH, SVC_ALL,
    SVC_CTX_SWITCH, SVC_VM_SWITCH,
    SVC_REC_RANGE, SVC_UNMAP_REC_RANGE,
    SVC_REC_ENTRIES, SVC_UNMAP_ENTRIES,
    SVC_NEG_IDLE,
    SVC_PAIR_REC, SVC_PAIR_UNMAP,
};
enum arg_base : std::uint8_t { ON_ESP, ON_EBP, IN_REG };
enum pair_update : std::uint8_t { UPD_NONE, UPD_EAX_110, UPD_EAX_SHL12, UPD_EAX_EBPC, UPD_ESP_10, UPD_ESP_C, UPD_ESP_14 };

struct svc {
    svc_kind kind;
    arg_base on;
    std::uint8_t a, b, rec;  // offsets (or register numbers) of page, count and record address
    std::uint8_t pair;       // the record slot of a record/unmap pair
    pair_update upd;         // the register update of the instruction the pattern displaced
    // Set for the unmapping half of a pair: range, range with image, or based.
    svc_kind unmap = SVC_NONE;  // how a pair unmaps
};

constexpr std::uint32_t FIRST = 0x28, LAST = 0x6F;
constexpr std::uint8_t R_EAX = 0, R_ECX = 1, R_EDX = 2, R_EBX = 3, R_ESI = 6, R_EDI = 7;

struct svc_table {
    // One entry for each number from 0x28 to 0x6F, indexed by number minus 0x28. Entries the
    // constructor does not set stay SVC_NONE, which _M_pminvemu refuses.
    svc e[LAST - FIRST + 1] = {};
    constexpr svc_table()
    {
        auto set = [this](std::uint32_t n, svc s) { e[n - FIRST] = s; };
        set(0x3B, {SVC_RANGE_IMG, ON_ESP, 0x18, 0x1C, 0, 0, UPD_NONE});
        set(0x3C, {SVC_RANGE_IMG, ON_ESP, 0x1C, 0x20, 0, 0, UPD_NONE});
        set(0x3D, {SVC_RANGE_IMG, ON_ESP, 0x34, 0x38, 0, 0, UPD_NONE});
        set(0x3E, {SVC_RANGE_IMG, ON_ESP, 0x1C, 0x20, 0, 0, UPD_NONE});
        set(0x50, {SVC_RANGE_IMG, ON_ESP, 0x20, 0x24, 0, 0, UPD_NONE});
        set(0x52, {SVC_RANGE_IMG, ON_ESP, 0x20, 0x24, 0, 0, UPD_NONE});
        set(0x54, {SVC_RANGE_IMG, ON_EBP, 0x08, 0x0C, 0, 0, UPD_NONE});
        set(0x58, {SVC_RANGE_IMG, ON_EBP, 0x08, 0x0C, 0, 0, UPD_NONE});
        set(0x4A, {SVC_RANGE, ON_ESP, 0x18, 0x1C, 0, 0, UPD_NONE});
        set(0x4B, {SVC_RANGE, ON_ESP, 0x28, 0x2C, 0, 0, UPD_NONE});
        set(0x4D, {SVC_RANGE, ON_ESP, 0x24, 0x28, 0, 0, UPD_NONE});
        set(0x4E, {SVC_RANGE, ON_ESP, 0x4C, 0x50, 0, 0, UPD_NONE});
        set(0x51, {SVC_RANGE, ON_ESP, 0x28, 0x2C, 0, 0, UPD_NONE});
        set(0x28, {SVC_RANGE, ON_EBP, 0x08, 0x10, 0, 0, UPD_NONE});
        set(0x6D, {SVC_RANGE, ON_EBP, 0x08, 0x0C, 0, 0, UPD_NONE});
        set(0x42, {SVC_ONE_AT, ON_ESP, 0x04, 0, 0, 0, UPD_NONE});
        set(0x43, {SVC_ONE_PAGE, IN_REG, R_ESI, 0, 0, 0, UPD_NONE});
        set(0x29, {SVC_ONE_ADDR, IN_REG, R_EDX, 0, 0, 0, UPD_NONE});
        set(0x49, {SVC_BASED, ON_ESP, 0x28, 0x30, 0x2C, 0, UPD_NONE});
        set(0x4C, {SVC_BASED, ON_ESP, 0x18, 0x1C, 0x14, 0, UPD_NONE});
        set(0x56, {SVC_BASED, ON_EBP, 0x0C, 0x10, 0x08, 0, UPD_NONE});
        set(0x3A, {SVC_PTE, IN_REG, R_EAX, R_ECX, 0, 0, UPD_NONE});
        set(0x53, {SVC_PTE, IN_REG, R_ECX, R_EAX, 0, 0, UPD_NONE});
        set(0x2B, {SVC_LOW_HIGH, IN_REG, 0, 0, 0, 0, UPD_NONE});
        set(0x2D, {SVC_HIGH, IN_REG, 0, 0, 0, 0, UPD_NONE});
        set(0x2C, {SVC_ALL, IN_REG, 0, 0, 0, 0, UPD_NONE});
        set(0x38, {SVC_CTX_SWITCH, ON_ESP, 0x0C, R_EDI, 0, 0, UPD_NONE});
        set(0x48, {SVC_VM_SWITCH, IN_REG, R_EBX, 0, 0, 0, UPD_NONE});
        set(0x44, {SVC_REC_RANGE, IN_REG, R_EDI, R_ESI, 0, 0, UPD_NONE});
        set(0x55, {SVC_REC_RANGE, IN_REG, R_ESI, R_EDI, 0, 0, UPD_NONE});
        set(0x45, {SVC_UNMAP_REC_RANGE, IN_REG, 0, 0, 0, 0, UPD_NONE});
        set(0x46, {SVC_REC_ENTRIES, IN_REG, R_ESI, R_EDI, 0, 0, UPD_NONE});
        set(0x47, {SVC_UNMAP_ENTRIES, IN_REG, 0, 0, 0, 0, UPD_NONE});
        set(0x4F, {SVC_NEG_IDLE, IN_REG, 0, 0, 0, 0, UPD_NONE});
        set(0x62, {SVC_PAIR_REC, ON_EBP, 0x08, 0x10, 0x0C, 0, UPD_EAX_110});
        set(0x63, {SVC_PAIR_UNMAP, ON_EBP, 0, 0, 0, 0, UPD_NONE, SVC_BASED});
        set(0x64, {SVC_PAIR_REC, ON_EBP, 0x08, 0x0C, 0, 1, UPD_EAX_SHL12});
        set(0x65, {SVC_PAIR_UNMAP, ON_EBP, 0, 0, 0, 1, UPD_NONE, SVC_RANGE_IMG});
        set(0x66, {SVC_PAIR_REC, ON_EBP, 0x08, 0x0C, 0, 2, UPD_EAX_EBPC});
        set(0x67, {SVC_PAIR_UNMAP, ON_EBP, 0, 0, 0, 2, UPD_NONE, SVC_RANGE});
        set(0x68, {SVC_PAIR_REC, ON_EBP, 0x08, 0x0C, 0, 3, UPD_ESP_10});
        set(0x69, {SVC_PAIR_UNMAP, ON_EBP, 0, 0, 0, 3, UPD_NONE, SVC_RANGE});
        set(0x6A, {SVC_PAIR_REC, ON_EBP, 0x08, 0x0C, 0, 4, UPD_ESP_C});
        set(0x6B, {SVC_PAIR_UNMAP, ON_EBP, 0, 0, 0, 4, UPD_NONE, SVC_RANGE});
        set(0x6E, {SVC_PAIR_REC, ON_EBP, 0x0C, 0x10, 0, 5, UPD_ESP_14});
        set(0x6F, {SVC_PAIR_UNMAP, ON_EBP, 0, 0, 0, 5, UPD_NONE, SVC_RANGE_IMG});
    }
};
constexpr svc_table SERVICES;

constexpr std::uint32_t PG = 4096, MB4 = 0x400000, LOW_END = 0x110000, PT_WINDOW = 0xAF800000, HIGH_END = 0xB1000000;

void unmap(vm86p* vm, std::uint32_t addr, std::uint32_t pages, std::uint32_t sel)
{
    // A count of zero is dropped here, so callers need not test for it.
    if (pages)
        (void)_M_unmap_winpg(vm, addr & ~(PG - 1), pages, sel);
}

void unmap_range_img(vm86p* vm, std::uint32_t page, std::uint32_t count)
{
    const std::uint32_t addr = page * PG;
    unmap(vm, addr, count, 0);
    // The range is also unmapped at its address modulo 4 MB when that lies below 0x110000, clipped
    // there. Page 0x8010E with count 4 has its image at 0x10E000, where two pages remain, so two
    // are unmapped with selector 2.
    if (addr >= MB4) {
        const std::uint32_t img = addr % MB4;
        if (img < LOW_END) {
            const std::uint32_t room = (LOW_END - img) / PG;
            unmap(vm, img, count < room ? count : room, 2);
        }
    }
}

void unmap_based(vm86p* vm, std::uint32_t page, std::uint32_t count, std::uint32_t base)
{
    // The record's base is added for the first range; the second takes the bare page address with
    // selector 2.
    unmap(vm, page * PG + base, count, 0);
    unmap(vm, page * PG, count, 2);
}

// The page a page-table entry at `entry` maps in the guest's table window.
std::uint32_t mapped_by(std::uint32_t entry) { return ((entry - PT_WINDOW) & ~3u) << 10; }

} // namespace

// Runs a service the guest asks for with a marked invalid opcode. Returns 0 when it is not one or
// its arguments cannot be read, 1 when done, and 2 when done and the VM may idle.
int _M_pminvemu(vm86p* vm, trap_frame& f)
{
    code_at c;
    if (trap_frame_is_v86(f) || !fetch(vm, f, &c) || c.have < 3)
        return 0;
    if (c.op[0] != 0x0F && c.op[0] != 0xF0)
        return 0;
    seg ss;
    const bool have_ss = seg_of(vm, f.tf_ss, &ss);
    // Reads a dword at an offset from the guest's ESP or EBP, within the stack segment's limit. It
    // fails if SS has no descriptor.
    auto at = [&](arg_base on, std::uint32_t off, std::uint32_t* v) {
        if (!have_ss)
            return false;
        const std::uint32_t b = on == ON_EBP ? f.tf_ebp : f.tf_esp;
        const std::uint32_t o = (ss.big ? b : (b & 0xFFFF)) + off;
        return ss.holds(o, 4) && rdv(vm, ss.base + o, v);
    };
    // Stores the six bytes kept at em_params[3] at EBP - 8, the displacement 0xF8, and skips four
    // bytes.
    if (c.op[1] == 0x51) {  // the SIDT pattern
        if (c.have < 4 || c.op[2] != 0x45 || c.op[3] != 0xF8 || !have_ss || vm->em_params[3] == 0)
            return 0;
        std::uint8_t img[6];
        const std::uint32_t o = (ss.big ? f.tf_ebp : (f.tf_ebp & 0xFFFF)) - 8;
        if (!rd(vm, vm->em_params[3], img, 6) || !ss.holds(o, 6) || !wr(vm, ss.base + o, img, 6))
            return 0;
        advance(f, c, 4);
        return 1;
    }
    const std::uint32_t n = c.op[2];
    if (c.op[1] != 0x5F || n < FIRST || n > LAST)
        return 0;
    const svc& s = SERVICES.e[n - FIRST];
    std::uint32_t a = 0, b = 0, r = 0;
    auto args = [&](bool with_rec) {
        // Arguments come from registers or from the stack, as the table entry says. On the stack,
        // offset 0 for the count means there is none.
        if (s.on == IN_REG) {
            a = get_reg(f, s.a);
            b = get_reg(f, s.b);
            return true;
        }
        return at(s.on, s.a, &a) && (s.b == 0 || at(s.on, s.b, &b)) && (!with_rec || at(s.on, s.rec, &r));
    };
    auto record_base = [&](std::uint32_t rec, std::uint32_t* base) {
        // The second word of the record the guest names.
        return rdv(vm, rec + 4, base);
    };
    std::uint32_t base = 0;
    switch (s.kind) {
    case SVC_NONE:
        return 0;
    case SVC_RANGE_IMG:
        if (!args(false))
            return 0;
        unmap_range_img(vm, a, b);
        break;
    case SVC_RANGE:
        if (!args(false))
            return 0;
        unmap(vm, a * PG, b, 0);
        break;
    case SVC_ONE_AT:
        if (!at(s.on, s.a, &a))
            return 0;
        unmap(vm, a, 1, 0);
        break;
    case SVC_ONE_PAGE:
        unmap(vm, get_reg(f, s.a) * PG, 1, 0);
        break;
    case SVC_ONE_ADDR:
        unmap(vm, get_reg(f, s.a), 1, 0);
        break;
    case SVC_BASED:
        if (!args(true) || !record_base(r, &base))
            return 0;
        unmap_based(vm, a, b, base);
        break;
    case SVC_PTE:
        // The entry's address is a register plus four times an index. Entries are 4 bytes and map
        // 4096, so the distance into the window is multiplied by 1024: entry 0xAF800008 gives
        // address 0x2000.
        unmap(vm, mapped_by(get_reg(f, s.a) + get_reg(f, s.b) * 4), 1, 0);
        break;
    case SVC_LOW_HIGH:
        // 0x110 pages from address 0, then the pages from v_highvmbase up to HIGH_END.
        unmap(vm, 0, LOW_END / PG, 0);
        if (vm->v_highvmbase < HIGH_END)
            unmap(vm, vm->v_highvmbase, (HIGH_END - (vm->v_highvmbase & ~(PG - 1))) / PG, 0);
        break;
    case SVC_HIGH:
        if (vm->v_highvmbase < HIGH_END)
            unmap(vm, vm->v_highvmbase, (HIGH_END - (vm->v_highvmbase & ~(PG - 1))) / PG, 0);
        break;
    case SVC_ALL:
        (void)_M_flush_win_tlb(vm, 0);
        break;
    case SVC_CTX_SWITCH:
        if (!at(s.on, s.a, &a))
            return 0;
        (void)_M_win95_context_switch(vm, a, get_reg(f, s.b));
        break;
    case SVC_VM_SWITCH:
        (void)_M_win95_VM_switch(vm, get_reg(f, s.a));
        break;
    case SVC_REC_RANGE:
        // Kept for the SVC_UNMAP_REC_RANGE service, which takes no arguments of its own.
        vm->v_pgsvc[0] = get_reg(f, s.a);
        vm->v_pgsvc[1] = get_reg(f, s.b);
        f.tf_eax = n == 0x44 ? f.tf_esp + 0x1C : f.tf_ebp - 8;
        break;
    case SVC_UNMAP_REC_RANGE: {
        const std::uint32_t addr = vm->v_pgsvc[0] * PG, count = vm->v_pgsvc[1];
        unmap(vm, addr, count, 0);
        if (count) {
            // Also unmaps the table window pages of the range, one per 4 MB. Address 0x400000 with
            // 1024 pages gives first and last 1, a single page at the window plus 0x1000. The end
            // is computed in 64 bits so a range up to 4 GB does not wrap.
            const std::uint32_t first = addr >> 22, last = std::uint32_t((std::uint64_t(addr) + count * std::uint64_t(PG) - 1) >> 22);
            unmap(vm, PT_WINDOW + first * PG, last - first + 1, addr >= 0x80000000u ? 2 : 0);
        }
        break;
    }
    case SVC_REC_ENTRIES: {
        // Holds one pair of entries at a time. If a pair still waits for its unmap, everything is
        // flushed instead and the new pair is not recorded.
        if (vm->v_pgsvc[2] == 0 && vm->v_pgsvc[3] == 0) {
            vm->v_pgsvc[2] = get_reg(f, s.a);
            vm->v_pgsvc[3] = get_reg(f, s.b);
        } else {
            (void)_M_flush_win_tlb(vm, 0);
        }
        // The flags of CMP ECX, 0x100.
        const std::uint32_t x = f.tf_ecx, y = 0x100, d = x - y;
        std::uint32_t fl = 0;
        if (x < y) fl |= 0x1;
        if (__builtin_parity(d & 0xFF) == 0) fl |= 0x4;
        if (((x ^ y ^ d) & 0x10) != 0) fl |= 0x10;
        if (d == 0) fl |= 0x40;
        if (d & 0x80000000u) fl |= 0x80;
        if (((x ^ y) & (x ^ d)) & 0x80000000u) fl |= 0x800;
        f.tf_eflags = (f.tf_eflags & ~0x8D5u) | fl;
        break;
    }
    case SVC_UNMAP_ENTRIES:
        for (int i = 0; i < 2; ++i) {
            const std::uint32_t e = vm->v_pgsvc[2 + i];
            if (e == 0)
                continue;
            const std::uint32_t pg = mapped_by(e);
            // A page in the first 64 KB of its 4 MB region is also unmapped 1 MB higher.
            const bool low = (pg % MB4) < 0x10000;
            unmap(vm, pg, 1, 0);
            if (low)
                unmap(vm, pg + 0x100000, 1, 0);
            // Only the second entry also has its address modulo 4 MB unmapped, with selector 2.
            if (i == 1) {
                unmap(vm, pg % MB4, 1, 2);
                if (low)
                    unmap(vm, pg % MB4 + 0x100000, 1, 2);
            }
        }
        // Emptied so that the next SVC_REC_ENTRIES can record again.
        vm->v_pgsvc[2] = vm->v_pgsvc[3] = 0;
        break;
    case SVC_NEG_IDLE:
        f.tf_eax = f.tf_ecx = 0u - f.tf_eax;
        // Advances here because this case returns directly and does not reach the common advance
        // below.
        advance(f, c, 3);
        // The caller idles the VM when its virtual IF lets an interrupt wake it.
        return (vm->v_flags & EFL_IF) ? 2 : 1;
    case SVC_PAIR_REC: {
        if (!args(s.rec != 0))
            return 0;
        // Each record service shares its slot number with the unmap service that follows it in the
        // table: 0x62 and 0x63 use slot 0.
        std::uint32_t* slot = vm->v_pgsvc_pairs[s.pair];
        slot[0] = a;
        slot[1] = b;
        slot[2] = r;
        // The service stands in place of a guest instruction, so that instruction's effect on EAX
        // or ESP is applied here. Without it the guest would go on with a wrong register.
        switch (s.upd) {
        case UPD_EAX_110: f.tf_eax = 0x110; break;
        case UPD_EAX_SHL12: f.tf_eax <<= 12; break;
        case UPD_EAX_EBPC: f.tf_eax = f.tf_ebp + 0xC; break;
        case UPD_ESP_10: f.tf_esp -= 0x10; break;
        case UPD_ESP_C: f.tf_esp -= 0xC; break;
        case UPD_ESP_14: f.tf_esp -= 0x14; break;
        case UPD_NONE: break;
        }
        break;
    }
    case SVC_PAIR_UNMAP: {
        const std::uint32_t* slot = vm->v_pgsvc_pairs[s.pair];
        if (s.unmap == SVC_BASED) {
            // The base is read from the guest's record now, at unmap time, not when the pair was
            // recorded.
            if (!record_base(slot[2], &base))
                return 0;
            unmap_based(vm, slot[0], slot[1], base);
        } else if (s.unmap == SVC_RANGE_IMG) {
            unmap_range_img(vm, slot[0], slot[1]);
        } else {
            unmap(vm, slot[0] * PG, slot[1], 0);
        }
        break;
    }
    }
    // The service code is three bytes: the lead byte, 0x5F and the number.
    advance(f, c, 3);
    return 1;
}

// ---- the resume of a frame ----

int _M_km_gptrap(vm86p* vm, trap_frame& f, int at, char* reason, std::size_t reason_len)
{
    // An external event in the error code would be a debug trap the back end
    // cannot tell apart (it reports no DR6/DR7): it stops the VM as below.
    if ((at == KLV_RESUME_ES || at == KLV_RESUME_DS) && !(f.tf_err & 1)) {
        // Resuming failed on ES or DS. The selector is replaced by 0, which the CPU can load, and
        // the result 0 lets the resume go on.
        const bool es = at == KLV_RESUME_ES;
        cmn_err(CE_NOTE, "klv: VM %d: resuming with %s %04x it cannot load, 0 instead\n", vm->task_id,
                es ? "ES" : "DS", (es ? f.tf_es : f.tf_ds) & 0xFFFF);
        if (es)
            f.tf_es = 0;
        else
            f.tf_ds = 0;
        return 0;
    }
    const std::uint32_t error = f.tf_err;
    // Saved before tf_trapno is overwritten with 13, so the message can still name the original
    // fault.
    const std::uint32_t vector = f.tf_trapno;
    f.tf_trapno = 13;
    std::snprintf(reason, reason_len, "trap 13, error %#x: the guest frame at %04x:%08x cannot be resumed (fault %u)",
                  error, f.tf_cs & 0xFFFF, f.tf_eip, vector);
    cmn_err(CE_WARN, "klv: VM %d stopping: %s\n", vm->task_id, reason);
    return -1;
}

// ---- selector checks ----

std::uint32_t _M_get_access(vm86p* vm, std::uint16_t selector)
{
    std::uint64_t d = 0;
    if (!klv_mldt_descriptor(vm, selector, &d))
        return 0;
    // Keeps the access byte and the flag nibble of the descriptor's upper half and masks out base
    // and limit bits: 0x00CFFB00 gives 0x00C0FB00. A result of 0 also stands for a selector
    // without a descriptor.
    return static_cast<std::uint32_t>(d >> 32) & 0x00F0FF00;
}

// Returns 1 for a present, writable data segment. Selectors with privilege bits 0 are refused.
int _M_validss(vm86p* vm, std::uint16_t ss)
{
    seg s;
    return (ss & 3) != 0 && seg_of(vm, ss, &s) && s.present() && s.writable_data() ? 1 : 0;
}

// Checks both halves of a pair: CS must be present code with nonzero privilege bits, and SS must
// pass _M_validss.
int _M_validcsss(vm86p* vm, std::uint16_t cs, std::uint16_t ss)
{
    seg s;
    return (cs & 3) != 0 && seg_of(vm, cs, &s) && s.present() && s.code() && _M_validss(vm, ss) ? 1 : 0;
}

std::uint8_t _M_read_cmos(int reg) { return klv_host_cmos_read(reg); }
