// Device binding: which node serves which device ioctl, the steps every DINIT
// shares, the clock node's DINIT and the DEVINFO record.
#include "driver/dev/devbind.h"

#include "driver/dev/vtimer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace {

// Decides by table which ioctls a node answers, and supplies the steps a DINIT is built from. The
// clock's ioctl runs them in order: copy the block in, look up the VM with a reference held, bind,
// then give the reference back. For a block that names a real device, dinit_ppi validates the
// request and dinit_ppi_attach calls the host function by its handle, resolved in one
// mutex-guarded vector. The DEVINFO helpers format a bounded resource string and hand it to
// devinfo_fill.
struct served {
    std::uint32_t cmd;
    std::initializer_list<dev_node> nodes;
};

using N = dev_node;
const served k_served[] = {
    {0xAF01, {N::clock, N::serial, N::ems, N::mouse, N::display, N::keyboard, N::stream_kbd}},
    {0xAF02, {N::serial}},
    {0xAF03, {N::serial}},
    {0xAF04, {N::keyboard}},
    {0xAF05, {N::display}},
    {0xAF06, {N::display}},
    {0xAF08, {N::cmos}},
    {0xAF09, {N::cmos}},
    {0xAF0A, {N::console_hook, N::serial_hook, N::ems}},
    {0xAF0B, {N::console_hook, N::serial_hook}},
    {0xAF0C, {N::console_hook}},
    {0xAF0D, {N::mouse}},
    {0xAF0E, {N::mouse}},
    {0xAF11, {N::display}},
    {0xAF12, {N::display}},
    {0xAF13, {N::display}},
    {0xAF14, {N::keyboard}},
    {0xAF15, {N::display}},
    {0xAF16, {N::display}},
    {0xAF1C, {N::keyboard, N::mouse}},
    {0xAF1D, {N::keyboard, N::mouse}},
    {0xAF1E, {N::console_hook}},
    {0xAF20, {N::keyboard, N::mouse, N::display}},
    {0xAF21, {N::mouse}},
    {0xAF22, {N::keyboard}},
    {0xAF24, {N::serial, N::ems, N::mouse}},
    {0xAF25, {N::display}},
    {0xAF26, {N::display}},
    {0xAF27, {N::keyboard}},
};

bool serves(const served& s, dev_node node) {
    return std::find(s.nodes.begin(), s.nodes.end(), node) != s.nodes.end();
}

} // namespace

// For the serial node 0x5402 finds the 0xAF02 row and passes, while for other nodes it matches no
// row. A matching code still needs the node in its row: 0xAF04 on the serial node gives EINVAL.
int devioctl_check(dev_node node, std::uint32_t cmd) {
    for (const served& s : k_served) {
        bool same = node == dev_node::serial ? (s.cmd & 0xFF) == (cmd & 0xFF) : s.cmd == cmd;
        if (same && serves(s, node))
            return 0;
    }
    return EINVAL;
}

int dinit_copyin(user_memory& mem, std::uint64_t addr, dinit_block* out) {
    return mem.copyin(addr, out, sizeof *out) ? 0 : EFAULT;
}

int dinit_find_vm(session_table& sessions, const dev_caller& caller, std::uint32_t task_id, int not_found,
                  vm_hooks** vm) {
    std::uint32_t owner = 0;
    vm_hooks* found = nullptr;
    if (!sessions.find(task_id, &found, &owner) || found == nullptr)
        return not_found;
    // A task id naming another user's session is answered as if there were none.
    if (caller.uid != 0 && caller.uid != owner) {
        // find took a reference, so a refusal has to drop it here; *vm stays unwritten and the
        // caller has nothing to release.
        sessions.release(found);
        return not_found;
    }
    *vm = found;
    return 0;
}

// Magic 0 means the block names no real device, and ppi_func is then not looked at. On EINVAL
// *present keeps its old value, so test the return first.
int dinit_ppi(const dinit_block& block, bool* present) {
    switch (block.ppi.ppi_magic) {
    case 0:
        *present = false;
        return 0;
    case PPI_MAGIC:
        if (block.ppi.ppi_func == 0)
            return EINVAL;
        *present = true;
        return 0;
    default:
        return EINVAL;
    }
}

int dinit_ppi_attach(ppi_registry& registry, const ppistruct& ppi, void* vpi) {
    int answer = 0;
    if (!registry.call(ppi.ppi_func, ppi.ppi_data, 0, vpi, &answer) || answer == 0)
        return ENOENT;
    return 0;
}

int _M_vclkioctl(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint32_t cmd,
                 std::uint64_t arg, std::int64_t* rval) {
    if (cmd != DINIT)
        return EINVAL;
    dinit_block block{};
    if (int e = dinit_copyin(mem, arg, &block))
        return e;
    vm_hooks* vm = nullptr;
    if (int e = dinit_find_vm(sessions, caller, block.task_id, ESRCH, &vm))
        return e;
    int e = _M_vclk_bind(vm);
    // Dropped before e is tested, so that a failed bind gives the reference back as well; vm must
    // not be used after this.
    sessions.release(vm);
    if (e != 0)
        return e;
    *rval = 1;
    return 0;
}

void devinfo_fill(devinfo_record* rec, std::string_view type, std::string_view resources) {
    std::memset(rec, 0, sizeof *rec);
    // Copying at most size minus one bytes leaves the last zero from the memset in place, so an
    // overlong string is cut but still terminated.
    std::memcpy(rec->type, type.data(), std::min(type.size(), sizeof rec->type - 1));
    std::memcpy(rec->resources, resources.data(), std::min(resources.size(), sizeof rec->resources - 1));
}

void _M_devinfo_port_irq(char* buffer, std::uint32_t base, std::uint32_t span, std::uint32_t irq) {
    // Masking both ends to 12 bits keeps them at three hex digits, which is what makes the text
    // fit 26 bytes. The end wraps too: base 0xFFC with span 7 prints 0xffc-0x003.
    std::uint32_t b = base & 0xFFF;
    std::snprintf(buffer, 26, "port=0x%03x-0x%03x;irq=0x%02x", b, (b + span) & 0xFFF, irq & 0xFF);
}

void devinfo_serial(devinfo_record* rec, int n, std::uint32_t port, std::uint32_t irq) {
    char type[10], res[26];
    std::snprintf(type, sizeof type, "COM%d", n);
    _M_devinfo_port_irq(res, port, 7, irq);
    devinfo_fill(rec, type, res);
}

void _M_ems_devinfo_string(char* buffer, std::uint32_t base, std::uint32_t span, int size_index) {
    std::uint32_t b = base & 0xFFF;
    std::snprintf(buffer, 26, "port=0x%03x-0x%03x;msize=%dM", b, (b + span) & 0xFFF, (size_index & 7) + 1);
}

void devinfo_ems(devinfo_record* rec, std::uint32_t port, std::uint32_t megabytes) {
    char res[26];
    // The size index counts from 0: 4 MB is passed as 3 and printed as msize=4M.
    _M_ems_devinfo_string(res, port, 1, static_cast<int>(megabytes) - 1);
    devinfo_fill(rec, "EMS", res);
}

namespace {
std::mutex ppi_mtx;
std::vector<ppi_fn> ppi_fns; // handle = index + 1
} // namespace

std::uint32_t ppi_register(ppi_fn fn) {
    std::lock_guard<std::mutex> g(ppi_mtx);
    for (std::size_t i = 0; i < ppi_fns.size(); ++i)
        if (ppi_fns[i] == nullptr || ppi_fns[i] == fn) {
            ppi_fns[i] = fn;
            return static_cast<std::uint32_t>(i + 1);
        }
    ppi_fns.push_back(fn);
    return static_cast<std::uint32_t>(ppi_fns.size());
}

// The slot is emptied, not erased, because erasing would shift later functions and change the
// handles already given out. ppi_register may hand the freed handle to another function.
void ppi_unregister(std::uint32_t handle) {
    std::lock_guard<std::mutex> g(ppi_mtx);
    if (handle != 0 && handle <= ppi_fns.size())
        ppi_fns[handle - 1] = nullptr;
}

ppi_fn ppi_lookup(std::uint32_t handle) {
    std::lock_guard<std::mutex> g(ppi_mtx);
    return handle != 0 && handle <= ppi_fns.size() ? ppi_fns[handle - 1] : nullptr;
}

bool ppi_table::call(std::uint32_t ppi_func, std::uint32_t ppi_data, int op, void* vpi, int* answer) {
    ppi_fn fn = ppi_lookup(ppi_func);
    if (fn == nullptr)
        return false;
    *answer = fn(ppi_data, op, static_cast<vpistr*>(vpi), nullptr);
    return true;
}
