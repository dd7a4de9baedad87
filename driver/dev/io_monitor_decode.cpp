// Decoding of the guest's trapped port instructions: IN and OUT, INS and OUTS
// in V86 mode (with 64 KB chunking of string runs), and restartable REP string
// I/O of a flat protected-mode guest.
#include "driver/dev/io_monitor.h"

#include <cstdio>

// Goes up on each result 2 in _M_pmiomon, before the paging mode is looked at, so faults that end
// in a refusal count too.
std::uint32_t _M_cnt_pmiomon_restart = 0;

namespace {

bool has_prefix(const iomon_prefix* p, std::uint8_t b) {
    if (p == nullptr)
        return false;
    for (std::uint32_t i = 0; i < p->count && i < sizeof p->bytes; ++i)
        if (p->bytes[i] == b)
            return true;
    return false;
}

bool has_rep(const iomon_prefix* p) { return has_prefix(p, 0xF3) || has_prefix(p, 0xF2); }

// The segment of OUTS: the last override prefix, else DS.
std::uint32_t outs_segment(const vm_regs* f, const iomon_prefix* p) {
    std::uint32_t seg = f->ds;
    if (p == nullptr)
        return seg;
    for (std::uint32_t i = 0; i < p->count && i < sizeof p->bytes; ++i) {
        switch (p->bytes[i]) {
        case 0x26: seg = f->es; break;
        case 0x2E: seg = f->cs; break;
        case 0x36: seg = f->ss; break;
        case 0x3E: seg = f->ds; break;
        case 0x64: seg = f->fs; break;
        case 0x65: seg = f->gs; break;
        default: break;
        }
    }
    return seg;
}

// V86 code runs in a 64 KB segment, so IP wraps: 0xFFFF plus 2 gives 1, and the upper half of EIP
// is cleared.
void advance_ip(vm_regs* f, std::uint32_t n) { f->eip = (f->eip + n) & 0xFFFF; }

void set_low16(std::uint32_t& reg, std::uint32_t v) { reg = (reg & 0xFFFF0000u) | (v & 0xFFFF); }

vpi_handler device_handler(vpistr* dev) {
    return (dev != nullptr && dev->handler != nullptr) ? dev->handler : _M_vmnodev;
}

// One IN or OUT. The request points at the frame's EAX, so an IN handler writes its result
// straight into the guest's registers. EIP stands on the opcode, past the prefixes, and moves only
// when the access was not refused.
int single_io(vm_hooks* vm, int mode, std::uint8_t opcode, std::uint32_t linear, vm_regs* f,
              const iomon_prefix* prefix) {
    const bool immediate = opcode <= 0xE7;
    std::uint32_t port;
    if (immediate) {
        std::uint8_t b = 0;
        if (!vm->guest_read(linear + 1, &b, 1))
            return _M_vm86_insfetch_fault(vm, f, prefix, linear + 1);
        port = b;
    } else {
        port = f->edx & 0xFFFF;
    }
    // Bit 1 of the opcode is the direction: clear in E4, E5, EC and ED (IN), set in E6, E7, EE and
    // EF (OUT).
    vpi_request req{(opcode & 2) ? VPI_OUT : VPI_IN, reinterpret_cast<std::uintptr_t>(&f->eax), port,
                    iomon_operand_size(opcode, prefix), 1, 0, nullptr, vm};
    int r;
    if (mode == 2) {
        r = _M_direct_io(&req, f);
    } else {
        req.device = _M_lookup_vpi(vm, port);
        r = device_handler(req.device)(&req, f);
    }
    if (r == 0)
        return 0;
    advance_ip(f, immediate ? 2 : 1);
    return 1;
}

// Elements of size bytes from offset that stay inside the 64 KB segment, or 0
// when the run would wrap in the middle of an element.
std::uint32_t chunk_in_segment(std::uint32_t offset, std::uint32_t size, std::uint32_t count, bool down) {
    // count must be at least 1, since the descending case takes count - 1. Ascending from offset
    // 0xFFF0 with size 2 and count 20, the result is (0x10000 - 0xFFF0) / 2 = 8, and the caller
    // does the other 12 from offset 0.
    if (!down) {
        if (std::uint64_t(count) * size + offset <= 0xFFFF)
            return count;
        if (size > 1 && offset % size != 0)
            return 0;
        return (0x10000 - offset) / size;
    }
    // Descending: the last element may start no lower than offset 0.
    if (std::uint64_t(count - 1) * size <= offset)
        return count;
    if (size > 1 && offset % size != 0)
        return 0;
    // Offset 6 with size 2 gives 4 elements, at 6, 4, 2 and 0; the next run then starts at 0xFFFE.
    return offset / size + 1;
}

// Runs INS or OUTS as a loop of chunks that do not wrap. After each chunk the index register, and
// CX under REP, are written back, so a fault leaves the guest at the first element still to be
// moved.
int string_io(vm_hooks* vm, int mode, std::uint8_t opcode, vm_regs* f, const iomon_prefix* prefix) {
    const bool ins = opcode <= 0x6D;
    const bool rep = has_rep(prefix);
    const bool down = (f->eflags & VMR_DF) != 0;
    const std::uint32_t size = iomon_operand_size(opcode, prefix);
    // INS writes through ES whatever the overrides say; only OUTS honours them.
    const std::uint32_t base = (ins ? f->es : outs_segment(f, prefix)) << 4;
    const std::uint32_t port = f->edx & 0xFFFF;
    std::uint32_t remaining = rep ? (prefix->rep_count & 0xFFFF) : 1;
    if (remaining == 0) {
        advance_ip(f, 1);
        return 1;
    }

    vpi_request req{ins ? VPI_IN : VPI_OUT, 0, port, size, 0, VPI_USER | (down ? VPI_DOWN : 0u), nullptr, vm};
    vpi_handler handler = _M_direct_io;
    bool through_compat = true;
    if (mode != 2) {
        req.device = _M_lookup_vpi(vm, port);
        handler = device_handler(req.device);
        // The real port, the missing-device handler and a device without VPI_STRING_CAPABLE are
        // driven through _M_vpi_compat instead of being handed the string request.
        through_compat = req.device == nullptr || !(req.device->flags & VPI_STRING_CAPABLE);
    }

    std::uint32_t& index = ins ? f->edi : f->esi;
    while (remaining > 0) {
        std::uint32_t offset = index & 0xFFFF;
        std::uint32_t chunk = chunk_in_segment(offset, size, remaining, down);
        if (chunk == 0) {
            _M_iomon_wrap_fail(vm, f, port);
            return 0;
        }
        req.data = base + offset;
        req.count = chunk;
        int r = through_compat ? _M_vpi_compat(handler, &req, f) : handler(&req, f);
        if (r == 0)
            return 0;
        // On a stop the handler has put the number moved in req.count; the clamp keeps a larger
        // value from running past the chunk.
        std::uint32_t done = r == 1 ? chunk : (req.count < chunk ? req.count : chunk);
        std::uint32_t moved = done * size;
        set_low16(index, down ? offset - moved : offset + moved);
        if (rep)
            set_low16(f->ecx, (f->ecx & 0xFFFF) - done);
        remaining -= done;
        if (r == 2)
            return _M_vm86_ioaddr_fault(vm, f, prefix, base + (index & 0xFFFF), &req);
    }
    advance_ip(f, 1);
    return 1;
}

} // namespace

int _M_iomon(vm_hooks* vm, int mode, std::uint8_t opcode, std::uint32_t linear, vm_regs* frame,
             const iomon_prefix* prefix) {
    if (mode != 2 && mode != 3)
        return 0;
    switch (opcode) {
    case 0xE4: case 0xE5: case 0xE6: case 0xE7:
    case 0xEC: case 0xED: case 0xEE: case 0xEF:
        return single_io(vm, mode, opcode, linear, frame, prefix);
    case 0x6C: case 0x6D: case 0x6E: case 0x6F:
        return string_io(vm, mode, opcode, frame, prefix);
    default:
        return 0;
    }
}

void _M_iomon_wrap_fail(vm_hooks* vm, const vm_regs* frame, std::uint32_t port) {
    char line[80];
    vm->cmn_err(VMLOG_WARN, "Kelvo _M_iomon wrap failure.\n");
    std::snprintf(line, sizeof line, "  cs:ip = %x:%x, port=%x\n", frame->cs, frame->eip, port);
    vm->cmn_err(VMLOG_CONT, line);
}

int _M_vm86_insfetch_fault(vm_hooks* vm, vm_regs* frame, const iomon_prefix* prefix, std::uint32_t addr) {
    if (!(vm->v_modeflags() & VMF_WINPAGING))
        return 0;
    // The guest has to fetch the whole instruction again, prefixes included: EIP 0x102 with two
    // prefixes goes back to 0x100.
    frame->eip = (frame->eip - (prefix != nullptr ? prefix->count : 0)) & 0xFFFF;
    vm->win_page_fault(addr, false, true);
    return 1;
}

int _M_vm86_ioaddr_fault(vm_hooks* vm, vm_regs* frame, const iomon_prefix* prefix, std::uint32_t addr,
                         const vpi_request* req) {
    if (!(vm->v_modeflags() & VMF_WINPAGING))
        return 0;
    frame->eip = (frame->eip - (prefix != nullptr ? prefix->count : 0)) & 0xFFFF;
    // INS stores into guest memory, so a VPI_IN fault is reported as a write.
    vm->win_page_fault(addr, req->type == VPI_IN, true);
    return 1;
}

// Takes only REP forms, with EIP used directly as the linear address and with ECX and the index
// register at full width. An instruction or port it does not accept returns 0 with the registers
// untouched.
int _M_pmiomon(vm_hooks* vm, vm_regs* f) {
    std::uint8_t code[3] = {};
    if (!vm->guest_read(f->eip, code, 2))
        return 0;
    if (code[0] != 0xF3 && code[0] != 0xF2)
        return 0;
    std::uint8_t op = code[1];
    std::uint32_t size = 1, length = 2;
    // In 32-bit code 66 narrows 6D and 6F to two bytes. Without it they move four, and that form
    // is refused here.
    if (op == 0x66) {
        if (!vm->guest_read(f->eip + 2, &code[2], 1))
            return 0;
        op = code[2];
        if (op != 0x6D && op != 0x6F)
            return 0;
        size = 2;
        length = 3;
    } else if (op != 0x6C && op != 0x6E) {
        return 0;
    }
    const bool ins = op == 0x6C || op == 0x6D;
    const std::uint32_t port = f->edx & 0xFFFF;
    vpistr* dev = _M_lookup_vpi(vm, port);
    if (dev == nullptr || dev->handler == nullptr)
        return 0;
    std::uint32_t& index = ins ? f->edi : f->esi;
    const std::uint32_t count = f->ecx;
    if (count == 0) {
        f->eip += length;
        return 1;
    }
    vpi_request req{ins ? VPI_IN : VPI_OUT, index, port, size, count, VPI_USER, dev, vm};
    int r = (dev->flags & VPI_STRING_CAPABLE) ? dev->handler(&req, f) : _M_vpi_compat(dev->handler, &req, f);
    if (r == 0)
        return 0;
    std::uint32_t done = r == 1 ? count : (req.count < count ? req.count : count);
    // With ECX 100, size 2 and a stop after 40, the index gains 80 and ECX falls to 60. EIP stays
    // on the REP prefix, so the guest's retry moves the other 60.
    index += done * size;
    f->ecx -= done;
    if (r == 1) {
        f->eip += length;
        return 1;
    }
    ++_M_cnt_pmiomon_restart;
    if (!(vm->v_modeflags() & VMF_WINPAGING))
        return 0;
    vm->win_page_fault(index, ins, true);
    return 1;
}

// Bytes one transfer of the port instruction moves: 1 for the byte forms,
// else 2, or 4 with an odd number of operand-size prefixes.
std::uint32_t iomon_operand_size(std::uint8_t opcode, const iomon_prefix* p) {
    switch (opcode) {
    case 0xE4: case 0xE6: case 0xEC: case 0xEE: case 0x6C: case 0x6E:
        return 1;
    default:
        break;
    }
    // Two bytes is the 16-bit default of V86 code. _M_pmiomon decodes flat code, where 66 has the
    // opposite effect, and so sets its size itself.
    std::uint32_t n66 = 0;
    if (p != nullptr)
        for (std::uint32_t i = 0; i < p->count && i < sizeof p->bytes; ++i)
            n66 += p->bytes[i] == 0x66;
    return (n66 & 1) ? 4 : 2;
}
