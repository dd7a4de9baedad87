// The real screen over a guest's pages: the console pass-through's attach
// maps the VGA model's window (device memory in the arena the CPU back end
// holds) over the guest's screen pages, so the guest's stores land in the
// adapter's memory; the detach gives the guest its own pages back and the
// adapter takes in what the guest drew.
#include "host/klvd/screen_map.h"

#include "driver/core/klv_vmspace.h"
#include "driver/core/vm86p.h"
#include "driver/dev/kdcons.h"
#include "host/kernel/ksvc.h"
#include "host/kernel/vga_model.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace klvd {
namespace {

// Where each VM has the screen mapped (a VM's exit may have dropped its
// device-memory records before the console gives the screen back).
struct mapping {
    vm86p* vm;
    std::uint32_t guest, screen_off, pages;
};
std::mutex maps_mtx;
std::vector<mapping> maps;

bool mapped_at(vm86p* vm, std::uint32_t guest, std::uint32_t pages)
{
    std::lock_guard<std::mutex> g(maps_mtx);
    return std::any_of(maps.begin(), maps.end(),
                       [&](const mapping& x) { return x.vm == vm && x.guest == guest && x.pages == pages; });
}

bool map_screen(vm86p* vm, std::uint32_t guest, std::uint32_t screen_off, std::uint32_t pages)
{
    // An attach again before the detach took effect finds it still there.
    if (mapped_at(vm, guest, pages))
        return true;
    vga_model& vga = host_vga();
    if (!vga.map_window(screen_off, pages))
        return false;
    const auto base = reinterpret_cast<std::uintptr_t>(vga.window() + screen_off);
    if (_M_attachmem(vm, guest, base, pages, 0) != 0) {
        cmn_err(CE_WARN, "klv: VM %d: the screen could not be mapped at %#x\n", vm->task_id, guest);
        (void)_M_detachmem(vm, guest, pages);
        vga.unmap_window(screen_off, pages);
        return false;
    }
    std::lock_guard<std::mutex> g(maps_mtx);
    maps.push_back({vm, guest, screen_off, pages});
    return true;
}

// Only a range the screen was mapped at is given back (a detach of an attach
// that never took effect finds none).
void unmap_screen(vm86p* vm, std::uint32_t guest, std::uint32_t pages)
{
    mapping m{};
    {
        std::lock_guard<std::mutex> g(maps_mtx);
        auto it = std::find_if(maps.begin(), maps.end(),
                               [&](const mapping& x) { return x.vm == vm && x.guest == guest && x.pages == pages; });
        if (it == maps.end())
            return;
        m = *it;
        maps.erase(it);
    }
    if (_M_vpg_find_devmem(vm, guest))
        (void)_M_detachmem(vm, guest, pages);
    host_vga().unmap_window(m.screen_off, m.pages);
}

} // namespace

void screen_map_install()
{
    if (!host_vga().window()) {
        cmn_err(CE_WARN, "klvd: no device memory for the screen: a guest holding it draws into its own pages");
        return;
    }
    klv_screen_map = map_screen;
    klv_screen_unmap = unmap_screen;
}

} // namespace klvd
