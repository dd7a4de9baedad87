#include "host/klvd/cpu_invalidate.h"

#include "driver/core/vm86p.h"
#include "host/cpu/backend.h"
#include "host/kernel/ddi.h"

#define KLVD_DLNK_INTERNAL
#include "host/klvd/dlnk.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace klvd {
namespace {

using host::GuestRange;

std::mutex queue_lock;
// Ranges waiting for each VM's next run. An entry goes when its ranges are
// applied; one left by a VM that ended unrun is at most CPU_INV_MAX ranges.
std::map<vm86p*, std::vector<GuestRange>> queued;

// The VM whose trap loop runs on this thread: its own writes need no kick.
thread_local vm86p* loop_vm = nullptr;

std::uint64_t range_end(const GuestRange& r) { return std::uint64_t(r.addr) + r.len; }

void join_ranges(std::vector<GuestRange>& ranges)
{
    std::sort(ranges.begin(), ranges.end(), [](const GuestRange& a, const GuestRange& b) { return a.addr < b.addr; });
    std::vector<GuestRange> joined;
    for (const GuestRange& r : ranges) {
        if (!joined.empty() && r.addr <= range_end(joined.back()))
            joined.back().len = static_cast<std::uint32_t>(std::max(range_end(joined.back()), range_end(r)) - joined.back().addr);
        else
            joined.push_back(r);
    }
    ranges.swap(joined);
}

// [addr, addr + len) inside the VM's image; false when nothing of it is.
bool clip(const vm86p* vm, GuestRange& r)
{
    if (r.len == 0 || r.addr >= vm->image_size)
        return false;
    r.len = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.len, vm->image_size - r.addr));
    return true;
}

void dlnk_seam(vm86p* vm, std::uint32_t addr, std::uint32_t len) { cpu_invalidate(vm, addr, len); }

void vm_written(vm86p* vm, std::uint32_t addr, std::size_t len)
{
    cpu_invalidate(vm, addr, static_cast<std::uint32_t>(std::min<std::size_t>(len, 0xFFFFFFFFu)));
}

} // namespace

void cpu_bound_invalidations(std::vector<GuestRange>& ranges)
{
    join_ranges(ranges);
    if (ranges.size() > CPU_INV_MAX) {
        GuestRange all{ranges.front().addr, static_cast<std::uint32_t>(range_end(ranges.back()) - ranges.front().addr)};
        ranges.assign(1, all);
    }
}

void cpu_invalidate(vm86p* vm, const GuestRange* ranges, std::size_t count)
{
    if (!vm)
        return;
    bool any = false;
    {
        std::lock_guard<std::mutex> g(queue_lock);
        std::vector<GuestRange>& q = queued[vm];
        for (std::size_t i = 0; i < count; ++i) {
            GuestRange r = ranges[i];
            if (!clip(vm, r))
                continue;
            q.push_back(r);
            any = true;
            if (q.size() > CPU_INV_MAX)
                cpu_bound_invalidations(q);
        }
        if (q.empty())
            queued.erase(vm);
    }
    // A guest running now would go on with the stale code until its next
    // trap: stop it so that the loop applies the ranges first.
    if (any && loop_vm != vm)
        vki_post_event(vm);
}

void cpu_invalidate(vm86p* vm, std::uint32_t addr, std::uint32_t len)
{
    GuestRange r{addr, len};
    cpu_invalidate(vm, &r, 1);
}

void cpu_apply_invalidations(vm86p* vm, host::cpu::Backend& cpu)
{
    loop_vm = vm;
    std::vector<GuestRange> ranges;
    {
        std::lock_guard<std::mutex> g(queue_lock);
        auto it = queued.find(vm);
        if (it == queued.end())
            return;
        ranges.swap(it->second);
        queued.erase(it);
    }
    for (const GuestRange& r : ranges)
        cpu.invalidate_code(r.addr, r.len);
}

std::vector<GuestRange> cpu_queued_invalidations(vm86p* vm)
{
    std::lock_guard<std::mutex> g(queue_lock);
    auto it = queued.find(vm);
    return it == queued.end() ? std::vector<GuestRange>{} : it->second;
}

void cpu_invalidate_install()
{
    dlnk_invalidate_code = dlnk_seam;
    klv_vm_written = vm_written;
}

} // namespace klvd
