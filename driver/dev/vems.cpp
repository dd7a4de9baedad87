// The virtual EMS boards. The port handler runs on the VM's own thread and
// is the only writer of a bound board's record.
#include "driver/dev/vems.h"

#include <cerrno>
#include <cstring>

// Gives a VM an expanded memory board whose page registers sit on I/O ports. The board number
// alone fixes its port base and its size. DINIT creates the record, checks its size against the
// VM's memory and claims the ports; after that the port handler maps pages into frames and keeps
// the page map in step with what is mapped.
const std::uint16_t _M_emsio[8] = {0x208, 0x218, 0x248, 0x258, 0x2A8, 0x2B8, 0x2E8, 0x2F8};
const std::uint16_t _M_maxemspages[8] = {64, 128, 192, 256, 320, 384, 448, 512};

namespace {

// The page register of a port (0-3), or -1 for the board's B + 1.
int register_of(std::uint32_t port) { return (port & 1) ? -1 : static_cast<int>((port >> 14) & 3); }

int vems_dinit(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint64_t arg, int board,
               std::int64_t* rval) {
    dinit_block b{};
    if (int e = dinit_copyin(mem, arg, &b))
        return e;
    vm_hooks* vm = nullptr;
    if (int e = dinit_find_vm(sessions, caller, b.task_id, EBADF, &vm))
        return e;
    // Holds the session found above for the rest of the call, so the returns below need no release
    // of their own.
    session_ref rel(sessions, vm);
    vems* r = _M_getvems(vm, board);
    if (r == nullptr)
        return ENOMEM;
    vpistr* v = _vxdi_alloc_vpistr(vm);
    if (v == nullptr)
        return ENOMEM;
    // The size of the board's own VM, whoever binds it.
    if (int e = _M_alloc_ems(vm, r))
        return e;
    v->handler = _M_virems;
    v->flags = 0;
    v->vm = vm;
    v->state = r;
    std::uint32_t base = vems_base(board);
    // Four page registers 0x4000 apart, as register_of decodes them; the first range also covers B
    // + 1.
    const io_range ranges[] = {
        {base, base + 1, v}, {base + 0x4000, base + 0x4000, v}, {base + 0x8000, base + 0x8000, v},
        {base + 0xC000, base + 0xC000, v}};
    io_range* claimed[4] = {};
    for (int i = 0; i < 4; ++i) {
        claimed[i] = _vxdi_add_vpi(vm, &ranges[i]);
        if (claimed[i] == nullptr) {
            for (int j = 0; j < i; ++j)
                _vxdi_delete_vpi(claimed[j]);
            return ENFILE;
        }
    }
    *rval = 1;
    return 0;
}

} // namespace

// Bits 0-2 of the board number choose the port and bits 3-5 the size: board 13 has port 0x2B8 (13
// & 7 = 5) and 128 pages (13 >> 3 = 1).
std::uint32_t vems_base(int board) { return _M_emsio[board & 7]; }
std::uint32_t vems_pages(int board) { return _M_maxemspages[(board >> 3) & 7]; }

vems* _M_getvems(vm_hooks* vm, int board) {
    auto* r = static_cast<vems*>(vm->getmem(sizeof(vems), nullptr));
    if (r == nullptr)
        return nullptr;
    for (auto& p : r->page_map)
        p = VEMS_NONE;
    // Until the guest writes B + 1, the four page registers stand for map entries 52 to 55.
    r->frame_base = 52;
    r->last_page = static_cast<std::uint16_t>(vems_pages(board) - 1);
    return r;
}

int _M_alloc_ems(vm_hooks* vm, const vems* board) {
    // The size must match exactly; a 128-page board needs 128 * VEMS_PAGE bytes, and a larger VM
    // is refused as well.
    std::uint64_t bytes = (std::uint64_t(board->last_page) + 1) * VEMS_PAGE;
    return bytes == vm->ems_size() ? 0 : EINVAL;
}

int _M_pagemap(vm_hooks* vm, vems* board, std::uint32_t frame, std::uint16_t page) {
    if (vm == nullptr || frame >= VEMS_FRAMES)
        return 0;
    // VEMS_NONE means no page, so it is exempt from the limit.
    if (page != VEMS_NONE && page > board->last_page)
        return 0;
    return vm->map_ems_frame(frame, page) ? 1 : 0;
}

int _M_virems(vpi_request* req, vm_regs*) {
    vpistr* v = req->device;
    auto* r = v != nullptr ? static_cast<vems*>(v->state) : nullptr;
    if (r == nullptr)
        return 0;
    if (req->type != VPI_IN && req->type != VPI_OUT)
        return 1;
    // Every access moves 16 bits, whatever its size.
    vpi_request word = *req;
    word.size = 2;
    int k = register_of(req->port);
    if (req->type == VPI_IN) {
        std::uint32_t value;
        // B + 1 is not symmetric: a read gives the number of pages, a write sets the frame base.
        if (k < 0) {
            value = std::uint32_t(r->last_page) + 1;
        } else {
            std::uint32_t index = std::uint32_t(r->frame_base) + std::uint32_t(k);
            // A register past the map (the guest chose the frame base) shows no page.
            value = index < VEMS_FRAMES ? r->page_map[index] : VEMS_NONE;
        }
        vpi_store(&word, 0, value & 0xFFFF);
        return 1;
    }
    std::uint32_t value = 0;
    if (!vpi_load(&word, 0, &value))
        return 1;
    if (k < 0) {
        r->frame_base = static_cast<std::uint16_t>(value);
        return 1;
    }
    // Added in 32 bits, so a base of 0xFFFF with register 3 gives 0x10002 and fails the limit
    // instead of wrapping to entry 2.
    std::uint32_t index = std::uint32_t(r->frame_base) + std::uint32_t(k);
    if (index >= VEMS_FRAMES)
        return 1; // nothing is mapped at an address the guest chose
    auto page = static_cast<std::uint16_t>(value);
    if (page == r->page_map[index])
        return 1;
    if (!_M_pagemap(v->vm, r, index, page))
        return 0;
    // Changed only after the mapping succeeded, so a read never shows a page that was refused.
    r->page_map[index] = page;
    return 1;
}

int _M_vemsioctl(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint32_t cmd,
                 std::uint64_t arg, int board, std::int64_t* rval) {
    if (board < 0 || board >= VEMS_BOARDS)
        return ENODEV;
    switch (cmd) {
    case DINIT:
        return vems_dinit(caller, mem, sessions, arg, board, rval);
    case QIOC_GETPPIFUNC:
        *rval = 1;
        return 0;
    case DEVINFO: {
        devinfo_record rec;
        // The size is given in units of 64 pages: 128 pages are reported as 2.
        devinfo_ems(&rec, vems_base(board), vems_pages(board) / 64);
        if (!mem.copyout(arg, &rec, sizeof rec))
            return EFAULT;
        *rval = 1;
        return 0;
    }
    default:
        return EINVAL;
    }
}
