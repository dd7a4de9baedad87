/*
 * Connects a VM's virtual keyboard, mouse and display to a console channel. A record ties one
 * channel to one VM and its devices; the records form a circular chain, and the console driver
 * names them by handle. Device commands come in through _M_kd_ppi, and _M_klvputmsg tells the
 * console which input the record wants. That input returns through kd_console_callback and is
 * delivered at once or through the VM's queue. Screen mappings asked for on another thread are
 * noted for the VM's own. A release detaches the screen, sends its message, leaves the chain and
 * then waits for running callbacks.
 */
#include "driver/dev/kdcons.h"

#include "driver/core/klv_trap.h"
#include "driver/core/klv_vm_hooks.h"
#include "driver/core/vm86p.h"
#include "driver/dev/devbind.h"
#include "driver/dev/vdsp.h"
#include "driver/dev/vkbd.h"
#include "driver/dev/vmse.h"
#include "driver/dev/vxdi.h"
#include "host/kernel/vga_model.h"
#include "klv/devices.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// Nonzero sends input through the queue even when that is empty. While it is 0 the two input
// callbacks deliver directly and queue only behind elements that are already there.
int _M_force_ppiintq = 0;
// Input that was dropped: the vpi counters for a record without that device, the alloc counters
// for a full queue or a failed allocation.
std::atomic<std::uint32_t> _M_kbd_vpi_toss{0}, _M_kbd_alloc_toss{0}, _M_mse_vpi_toss{0}, _M_mse_alloc_toss{0};
real_screen_memory* _M_real_screen = nullptr;
// Both hooks may be null. Without the map hook an attach only records the range; without the unmap
// hook a detach copies the guest's text to the screen instead.
bool (*klv_screen_map)(vm86p*, std::uint32_t, std::uint32_t, std::uint32_t) = nullptr;
void (*klv_screen_unmap)(vm86p*, std::uint32_t, std::uint32_t) = nullptr;

namespace {

// ---- channels and records --------------------------------------------------

std::mutex chan_mtx;
std::vector<queue_t*> channels; // handle = index + 1

// Null for handle 0, for one past the table and for a slot whose channel was unregistered.
queue_t* channel_queue(std::uint32_t channel)
{
    std::lock_guard<std::mutex> g(chan_mtx);
    return channel != 0 && channel <= channels.size() ? channels[channel - 1] : nullptr;
}

// _M_mcon_lock: the chain and the record handles.
std::mutex mcon_mtx;
ch_mcon* _M_mc_chain = nullptr;
std::vector<ch_mcon*> record_handles; // handle = index + 1

// A callback in progress holds the record: its removal waits for it.
void wait_idle(ch_mcon* r)
{
    // The record must have left the chain first: record_locked then refuses new callbacks, and
    // busy can only fall. A callback must not release its own record, since it would wait here for
    // itself.
    while (std::atomic_ref<std::uint32_t>(r->busy).load() != 0)
        std::this_thread::yield();
}

// Needs mcon_mtx, for lookups as well: a match becomes the new head of the chain, so that repeated
// lookups of one channel end at the first record.
ch_mcon* chain_find_locked(std::uint32_t channel)
{
    ch_mcon* r = _M_mc_chain;
    if (!r)
        return nullptr;
    do {
        if (r->channel == channel) {
            _M_mc_chain = r;
            return r;
        }
        r = r->next;
    } while (r != _M_mc_chain);
    return nullptr;
}

// Keeps the chain circular: a sole record points to itself, otherwise the last record is found by
// walking and linked to the new one, which becomes the head.
void chain_insert_locked(ch_mcon* r)
{
    if (!_M_mc_chain) {
        r->next = r;
    } else {
        ch_mcon* last = _M_mc_chain;
        while (last->next != _M_mc_chain)
            last = last->next;
        r->next = _M_mc_chain;
        last->next = r;
    }
    _M_mc_chain = r;
    r->in_chain = 1;
}

bool chain_remove_locked(ch_mcon* r)
{
    // The walk below ends only at a record that really is in the circle, so the in_chain test is
    // what keeps it from running for ever.
    if (!r->in_chain || !_M_mc_chain)
        return false;
    ch_mcon* prev = _M_mc_chain;
    while (prev->next != r)
        prev = prev->next;
    // A record that is its own predecessor was the only one, and the chain becomes empty.
    if (prev == r)
        _M_mc_chain = nullptr;
    else {
        prev->next = r->next;
        if (_M_mc_chain == r)
            _M_mc_chain = r->next;
    }
    r->next = nullptr;
    r->in_chain = 0;
    // With the slot cleared the old handle finds nothing, and new_handle_locked may give the same
    // number to a later record.
    if (r->handle != 0 && r->handle <= record_handles.size())
        record_handles[r->handle - 1] = nullptr;
    return true;
}

// The record of a handle while it is in the chain.
ch_mcon* record_locked(std::uint32_t handle)
{
    if (handle == 0 || handle > record_handles.size())
        return nullptr;
    ch_mcon* r = record_handles[handle - 1];
    return r && r->in_chain ? r : nullptr;
}

std::uint32_t new_handle_locked(ch_mcon* r)
{
    for (std::size_t i = 0; i < record_handles.size(); ++i)
        if (!record_handles[i]) {
            record_handles[i] = r;
            return static_cast<std::uint32_t>(i + 1);
        }
    record_handles.push_back(r);
    return static_cast<std::uint32_t>(record_handles.size());
}

// The console's hold call and the device commands can change different bits of one record at once,
// so the new value goes in by compare and exchange; a failed try reloads old and computes again. A
// bit in both masks ends up clear.
void flags_change(ch_mcon* r, std::uint16_t set, std::uint16_t clear)
{
    std::atomic_ref<std::uint16_t> f(r->flags);
    std::uint16_t old = f.load();
    while (!f.compare_exchange_weak(old, static_cast<std::uint16_t>((old | set) & ~clear))) {
    }
}

vm86p* vm_of(vpistr* vpi)
{
    return vpi && vpi->vm ? static_cast<vm86p_hooks*>(vpi->vm)->record() : nullptr;
}

const std::uint8_t* const* egafont_p = kelvo_host_fonts;

// ---- the console-information table ----------------------------------------

std::mutex con_indx_mtx;
// Functions of further display adapters. An adapter's index is its position plus 1, because index
// 0 in a record stands for the machine's own console.
cons_info_fn _M_console_func[4] = {};
int _M_console_index = 0;

std::uint32_t ppi_handle = 0;
std::once_flag ppi_once;

// The data word that comes with the call is the channel handle, so one registered function serves
// the devices of every channel.
int console_ppi(std::uint32_t data, int code, vpistr* vpi, const void* arg) { return _M_kd_ppi(data, code, vpi, arg); }

// ---- the PPI queue ---------------------------------------------------------

struct ppi_intq_element {
    ppi_intq_element* next;
    ppi_intq_element* prev;
    std::uint32_t key1, key2;
    void (*fn)(ppi_intq_element*);
    // Words used in args, the two for the record pointer included: 3 for a scan code, 6 for a
    // mouse packet, which fills the array.
    std::uint32_t count;
    std::uint32_t args[6];
};

int queue_length_locked(vm86p* vm)
{
    int n = 0;
    for (auto* e = static_cast<ppi_intq_element*>(vm->ppiq_first); e; e = e->next)
        ++n;
    return n;
}

// Under the PPI queue lock. The first element into an empty queue raises
// irbits 0x200 and wakes the VM.
void ppiintq_append(vm86p* vm, ppi_intq_element* e)
{
    auto* last = static_cast<ppi_intq_element*>(vm->ppiq_last);
    // Ordered by the two keys: behind every element with equal keys.
    while (last && (last->key1 > e->key1 || (last->key1 == e->key1 && last->key2 > e->key2)))
        last = last->prev;
    e->prev = last;
    e->next = last ? last->next : static_cast<ppi_intq_element*>(vm->ppiq_first);
    if (e->next)
        e->next->prev = e;
    else
        vm->ppiq_last = e;
    if (last)
        last->next = e;
    else
        vm->ppiq_first = e;
    // Only a first element needs the event. Later ones are picked up by the same pass, as
    // _M_run_ppi_queue goes on until the queue is empty.
    if (e == vm->ppiq_first && e->next == nullptr) {
        _M_atomic_orui(&vm->irbits, IR_PPIQ);
        klv_idle_wake(vm);
        vki_post_event(vm);
    }
}

void kbd_deliver(ch_mcon* r, std::uint8_t scan)
{
    vpistr* k = r->keyboard;
    if (k && k->state)
        _M_vkbd_physintr(static_cast<vkbd_record*>(k->state), 4, scan);
}

// Collects movement and buttons in the record until _M_vmseintr returns nonzero; after a zero they
// stay and go out with the next packet. Moves of 3 and then -5 are thus reported as -2.
void mse_deliver(ch_mcon* r, const std::uint8_t p[4])
{
    vpistr* m = r->mouse;
    if (!m)
        return;
    r->mouse_buttons = static_cast<std::uint8_t>(((p[1] & 7) << 5) | r->mouse_buttons);
    if (p[0] == 1) {
        r->mouse_dx += static_cast<std::int8_t>(p[2]);
        r->mouse_dy += static_cast<std::int8_t>(p[3]);
    }
    // Buttons are in bits 5 to 7 of the low byte, then come dx and dy as signed bytes: button bits
    // 1, dx -2 and dy 3 make 0x0003FE20.
    const std::uint32_t event = r->mouse_buttons | (static_cast<std::uint32_t>(r->mouse_dx & 0xFF) << 8) |
                                (static_cast<std::uint32_t>(r->mouse_dy & 0xFF) << 16);
    if (_M_vmseintr(4, m, event) != 0) {
        r->mouse_buttons = 0;
        r->mouse_dx = r->mouse_dy = 0;
    }
}

ch_mcon* element_record(const ppi_intq_element* e)
{
    std::uintptr_t p = 0;
    // The pointer may be wider than one word and lies at a word boundary only, so it is copied
    // rather than read in place. store_record puts it at the same index, count - 2.
    std::memcpy(&p, &e->args[e->count - 2], sizeof p);
    return reinterpret_cast<ch_mcon*>(p);
}

void store_record(ppi_intq_element* e, ch_mcon* r)
{
    auto p = reinterpret_cast<std::uintptr_t>(r);
    std::memcpy(&e->args[e->count - 2], &p, sizeof p);
}

void _M_mpintq_kbdint(ppi_intq_element* e) { kbd_deliver(element_record(e), static_cast<std::uint8_t>(e->args[0])); }

void _M_mpintq_mseint(ppi_intq_element* e)
{
    const std::uint8_t p[4] = {static_cast<std::uint8_t>(e->args[0]), static_cast<std::uint8_t>(e->args[1]),
                               static_cast<std::uint8_t>(e->args[2]), static_cast<std::uint8_t>(e->args[3])};
    mse_deliver(element_record(e), p);
}

// An element of `n` arguments, the record taking the last two words.
ppi_intq_element* new_element(std::uint32_t n)
{
    // KM_NOSLEEP because the callers hold the PPI queue lock; they must be ready for null and then
    // count the input as dropped.
    auto* e = static_cast<ppi_intq_element*>(_M_kmem_alloc(1, sizeof(ppi_intq_element), KM_NOSLEEP));
    if (e) {
        std::memset(e, 0, sizeof *e);
        e->count = n + 2;
    }
    return e;
}

// ---- screen ---------------------------------------------------------------

} // namespace

// Screen memory ranges are offsets from the screen base inside the 128 KB
// window; guest addresses inside the memory image.
bool kd_screen_copy(ch_mcon* r, std::uint32_t guest, std::uint32_t screen_off, std::uint32_t len, bool to_guest)
{
    // A record without its own screen memory uses the machine's. That is also how _M_scr_copy
    // works, with a temporary record that has only its VM set.
    real_screen_memory* s = r->screen ? r->screen : _M_real_screen;
    if (!s || !r->vm)
        return false;
    std::uint8_t buf[1024];
    // Goes through the stack buffer in pieces: 2500 bytes are moved as 1024, 1024 and 452. A
    // failure returns at once and leaves the earlier pieces copied.
    for (std::uint32_t done = 0; done < len; done += sizeof buf) {
        const std::uint32_t n = len - done < sizeof buf ? len - done : static_cast<std::uint32_t>(sizeof buf);
        if (to_guest) {
            if (!s->read(screen_off + done, buf, n) || !klv_vm_write(r->vm, guest + done, buf, n))
                return false;
        } else if (!klv_vm_read(r->vm, guest + done, buf, n) || !s->write(screen_off + done, buf, n)) {
            return false;
        }
    }
    return true;
}

namespace {

// The machine's adapter shows graphics (graphics register 6, bit 0).
bool graphics_map()
{
    port_bus* bus = direct_io_bus();
    // Reading graphics register 6 means changing the adapter's index register, so the old index is
    // saved here and put back before returning.
    const std::uint32_t index = bus->in(0x3CE, 1);
    bus->out(0x3CE, 1, 6);
    const bool graphics = bus->in(0x3CF, 1) & 1;
    bus->out(0x3CE, 1, index);
    return graphics;
}

void attach_now(ch_mcon* r)
{
    if (klv_screen_map && r->pages)
        (void)klv_screen_map(r->vm, r->guest_addr, r->offset, r->pages);
}

void detach_now(ch_mcon* r)
{
    if (!r->pages)
        return;
    if (klv_screen_unmap)
        klv_screen_unmap(r->vm, r->guest_addr, r->pages);
    else if (r->cons_index == 0 && !graphics_map())
        // Without a mapping the guest drew its text into its own pages: the
        // screen takes them before it is read back. (Planar graphics has no
        // such plain copy.)
        (void)kd_screen_copy(r, r->guest_addr, r->offset, r->pages * 4096, false);
    // A page count of zero is the mark of a detached record and turns a further detach_now into a
    // no-op.
    r->guest_addr = r->pages = r->offset = 0;
}

// Noted for the VM's own thread (irbits 0x8000 / 0x10000).
std::mutex defer_mtx;
// guest, offset and pages are copies. An unmap works from them, so it does not depend on what the
// record holds by then; a map goes by the record itself.
struct deferred {
    vm86p* vm;
    ch_mcon* record;
    std::uint32_t guest, offset, pages;
};
std::vector<deferred> pending_map, pending_unmap;

// The VM's entries of a list of noted attaches or detaches, taken off it.
std::vector<deferred> take_noted(std::vector<deferred>& list, vm86p* vm)
{
    // The entries are moved out under the lock and handled by the caller after it is released, so
    // the screen hooks run without defer_mtx.
    std::vector<deferred> todo;
    std::lock_guard<std::mutex> g(defer_mtx);
    for (auto it = list.begin(); it != list.end();)
        if (it->vm == vm) {
            todo.push_back(*it);
            it = list.erase(it);
        } else {
            ++it;
        }
    return todo;
}

bool in_vm_thread(vm86p* vm) { return vki_check_vm86() && vm86_idtp == vm; }

void post_vm(vm86p* vm, std::uint32_t bit)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    // The bit is set before the VM is woken, so the woken thread finds its reason.
    _M_atomic_orui(&vm->irbits, bit);
    _M_klvunlock(vm->vm86lock, pl);
    klv_idle_wake(vm);
    vki_post_event(vm);
}

void release_locked_out(ch_mcon* r)
{
    if (r->pages)
        _M_detachscr(r);
}

} // namespace

// ---- channels ---------------------------------------------------------------

std::uint32_t kd_channel_register(queue_t* queue)
{
    // The lowest free slot is used again, so a handle can come back for another queue. The table
    // grows to 64 entries; with those taken the result is 0, which is no valid handle.
    std::lock_guard<std::mutex> g(chan_mtx);
    for (std::size_t i = 0; i < channels.size(); ++i)
        if (!channels[i]) {
            channels[i] = queue;
            return static_cast<std::uint32_t>(i + 1);
        }
    if (channels.size() >= 64)
        return 0;
    channels.push_back(queue);
    return static_cast<std::uint32_t>(channels.size());
}

void kd_channel_unregister(std::uint32_t channel)
{
    {
        std::lock_guard<std::mutex> g(chan_mtx);
        if (channel != 0 && channel <= channels.size())
            channels[channel - 1] = nullptr;
    }
    // The two locks are taken one after the other, never together. The record stays in the chain,
    // but without a queue its later messages fail with 0.
    std::lock_guard<std::mutex> g(mcon_mtx);
    if (ch_mcon* r = chain_find_locked(channel))
        r->queue = nullptr;
}

void _M_kdcons_init()
{
    // Static, because _M_vdsp_ppi keeps pointing at the table after this function returns.
    static ppi_table displays;
    _M_vdsp_ppi = &displays;
    (void)kd_ppi_handle();
}

std::uint32_t kd_ppi_handle()
{
    // Registered once, whoever asks first; later calls return the same handle.
    std::call_once(ppi_once, [] { ppi_handle = ppi_register(console_ppi); });
    return ppi_handle;
}

// ---- hook 9 -------------------------------------------------------------------

namespace {

void answer_nak(kdppi_hook_args* a, int err)
{
    str_ioc_nak(a->queue, a->message, err);
    a->answered = 1;
}

void answer_ack(kdppi_hook_args* a, std::uint32_t count)
{
    str_ioc_ack(a->queue, a->message, count);
    a->answered = 1;
}

} // namespace

void _M_kdppi_ioctl(void* args)
{
    auto* a = static_cast<kdppi_hook_args*>(args);
    // An unknown command returns with answered still 0, which tells the caller that neither an ACK
    // nor a NAK was sent.
    a->answered = 0;
    switch (static_cast<std::uint32_t>(a->ioc->ioc_cmd)) {
    case KDPPI_GETPPIFUNC:
    case KDPPI_GETKBPPIFUNC:
    case KDPPI_GETPPIFUNC2: {
        // The reply block is allocated before the old data is freed, so on ENOMEM the message is
        // refused in the form it came.
        mblk_t* dp = allocb(sizeof(ppistruct), 1);
        if (!dp)
            return answer_nak(a, ENOMEM);
        const ppistruct p{PPI_MAGIC, kd_ppi_handle(), a->channel};
        std::memcpy(dp->b_wptr, &p, sizeof p);
        dp->b_wptr += sizeof p;
        freemsg(a->message->b_cont);
        a->message->b_cont = dp;
        return answer_ack(a, sizeof p);
    }
    case KDPPI_HOTKEY: {
        vkbd_record* k = nullptr;
        vm86p* vm = nullptr;
        {
            std::lock_guard<std::mutex> g(mcon_mtx);
            ch_mcon* r = chain_find_locked(a->channel);
            if (r && r->keyboard && r->keyboard->state) {
                k = static_cast<vkbd_record*>(r->keyboard->state);
                vm = r->vm;
                // The reference is taken while mcon_mtx still holds the record in place. It keeps
                // the VM for the work on its keyboard after the lock is dropped; if the VM cannot
                // be referenced, the answer is EIO as without a keyboard.
                if (!_M_tryref_vm86p(vm))
                    k = nullptr;
            }
        }
        if (!k)
            return answer_nak(a, EIO);
        std::uint8_t words[8];
        mblk_t* dp = a->message->b_cont;
        // Both the count in the request and the bytes really present in the block must reach 8: a
        // word of modifiers, then a word of which the low byte is the key.
        bool enough = dp && a->ioc->ioc_count >= 8 && dp->b_wptr - dp->b_rptr >= 8;
        if (enough)
            std::memcpy(words, dp->b_rptr, 8);
        if (enough) {
            std::uint32_t mods = 0, key = 0;
            std::memcpy(&mods, words, 4);
            std::memcpy(&key, words + 4, 4);
            // Modifiers and key change together under the keyboard lock, so a reader holding it
            // sees a matching pair.
            k->vm->kbd_lock();
            k->hot_mods = mods;
            k->hot_key = static_cast<std::uint8_t>(key);
            k->vm->kbd_unlock();
        }
        _vxdi_release_vm86p(vm);
        if (!enough)
            return answer_nak(a, EFAULT);
        freemsg(a->message->b_cont);
        a->message->b_cont = nullptr;
        return answer_ack(a, 0);
    }
    default:
        return;
    }
}

// ---- messages ------------------------------------------------------------------

int _M_klvputmsg(ch_mcon* r, int bits)
{
    if (!r)
        return 0;
    if (bits & 2)
        flags_change(r, 0, MCON_KBD);
    if (bits & 1)
        flags_change(r, MCON_KBD, 0);
    if (bits & 8)
        flags_change(r, 0, MCON_MOUSE);
    if (bits & 4)
        flags_change(r, MCON_MOUSE, 0);
    mblk_t* head = allocb(sizeof(kd_msg_head), 1);
    mblk_t* cb = head ? allocb(sizeof(kd_msg_callbacks), 1) : nullptr;
    if (!cb) {
        if (head)
            freeb(head);
        return 0;
    }
    kd_msg_head h{};
    h.kind = 2;
    h.tag = KD_MSG_TAG;
    std::memcpy(h.name, bits == 10 ? "M683" : "683M", 4);
    std::memcpy(head->b_wptr, &h, sizeof h);
    head->b_wptr += sizeof h;
    head->db_type = M_PROTO;
    // Built after the flag changes: the release carries two zeros.
    const std::uint16_t f = mcon_flags(r);
    // Carries the state after the change, not the change itself: giving up the keyboard while the
    // mouse is held sends 0 for the first callback and the mouse callback as second. The handle is
    // what kd_console_callback later gets back.
    const kd_msg_callbacks c{(f & MCON_KBD) ? r->kbd_callback : 0u, (f & MCON_MOUSE) ? r->mouse_callback : 0u,
                             r->handle};
    std::memcpy(cb->b_wptr, &c, sizeof c);
    cb->b_wptr += sizeof c;
    cb->db_type = M_DATA;
    head->b_cont = cb;
    // The channel's slot may have been cleared or given to another queue since the record was
    // made, so the message goes out only if the table still holds the record's own queue.
    queue_t* q = r->queue ? channel_queue(r->channel) : nullptr;
    if (!q || q != r->queue) {
        freemsg(head);
        return 0;
    }
    str_locked lk;
    putnext(q, head);
    return 1;
}

// ---- the physical-device functions ---------------------------------------------------

ch_mcon* kd_record_of(vpistr* vpi)
{
    if (!vpi)
        return nullptr;
    // Looks at the three device pointers of each record and, unlike chain_find_locked, leaves the
    // head of the chain where it is.
    std::lock_guard<std::mutex> g(mcon_mtx);
    ch_mcon* r = _M_mc_chain;
    if (!r)
        return nullptr;
    do {
        if (r->keyboard == vpi || r->mouse == vpi || r->display == vpi)
            return r;
        r = r->next;
    } while (r != _M_mc_chain);
    return nullptr;
}

namespace {

constexpr std::uint32_t ATTACHABLE = 0x12C70;
constexpr std::uint32_t VPI_ATTACHED = 0x1000;

// Binds one device to the channel's record, which the first device creates and later devices of
// the same VM share. A keyboard or mouse is asked for from the console at once; a display only
// fills in the record. Returns 1 when attached, else 0.
int attach(std::uint32_t channel, vpistr* vpi, const void* arg)
{
    if (!vpi || !(vpi->flags & ATTACHABLE))
        return 0;
    vm86p* vm = vm_of(vpi);
    queue_t* q = channel_queue(channel);
    if (!vm || !q)
        return 0; // an unknown channel handle
    const bool display = !(vpi->flags & (VPI_KIND_KEYBOARD | VPI_KIND_BUSMOUSE));
    // The display's checks come before a record is made for it.
    const auto* info = static_cast<const std::uint8_t*>(arg);
    std::uint16_t disp_type = 0, mon_type = 0;
    std::uint32_t cons_index = 0, cons_arg = 0;
    real_screen_memory* screen = _M_real_screen;
    if (display) {
        if (!info)
            return 0;
        std::memcpy(&disp_type, info + 2, 2);
        std::memcpy(&mon_type, info + 4, 2);
        std::memcpy(&cons_index, info + 8, 4);
        std::memcpy(&cons_arg, info + 12, 4);
        // Another adapter brings its own screen memory, which its registered function returns for
        // request 1. -1 means an unknown adapter or a refusal.
        if (cons_index != 0) {
            std::intptr_t base = _M_console_getinfo(1, static_cast<int>(cons_index), cons_arg);
            if (base == -1)
                return 0;
            screen = reinterpret_cast<real_screen_memory*>(base);
        }
        if (disp_type != 5 && disp_type != 8)
            return 0;
        if (vpi->flags & VPI_KIND_HERCULES)
            return 0;
        if (mon_type == 0) {
            mon_type = 4;
            // The default goes back into the caller's block as well, so for a display the block
            // behind arg must be writable although it is passed as const.
            std::memcpy(const_cast<std::uint8_t*>(info) + 4, &mon_type, 2);
        }
    }
    ch_mcon* r = nullptr;
    {
        std::lock_guard<std::mutex> g(mcon_mtx);
        r = chain_find_locked(channel);
        // A channel serves one VM at a time; the other's record has to be released first.
        if (r && r->vm != vm)
            return 0; // the channel is another VM's
        if (!r) {
            r = static_cast<ch_mcon*>(_vxdi_getmem(vm, sizeof(ch_mcon), nullptr));
            if (!r)
                return 0;
            r->vm = vm;
            r->channel = channel;
            r->queue = q;
            std::memcpy(r->fonts, egafont_p, sizeof r->fonts);
            r->handle = new_handle_locked(r);
            chain_insert_locked(r);
        }
    }
    if (vpi->flags & VPI_KIND_KEYBOARD) {
        // Callback and device are set before the message, because _M_klvputmsg sends the callback
        // and input may follow as soon as the console has it.
        r->kbd_callback = KD_CB_KBD;
        r->keyboard = vpi;
        if (!_M_klvputmsg(r, 1))
            return 0;
    } else if (vpi->flags & VPI_KIND_BUSMOUSE) {
        r->mouse_callback = KD_CB_MOUSE;
        r->mouse = vpi;
        if (!_M_klvputmsg(r, 4))
            return 0;
    } else {
        // VPI_ATTACHED is set at the end of the first attach, so attaching the same VGA again
        // skips its initialisation.
        if ((vpi->flags & VPI_KIND_VGA) && !(vpi->flags & VPI_ATTACHED) && !_M_vga_init(r, vpi))
            return 0;
        r->display = vpi;
        r->disp_type = disp_type;
        if (mon_type == 3 || mon_type == 4)
            flags_change(r, MCON_MONITOR, 0);
        r->crtc_base = 0x3D0;
        r->screen = screen;
        r->cons_index = cons_index;
        r->cons_arg = cons_arg;
    }
    vpi->flags |= VPI_ATTACHED;
    return 1;
}

} // namespace

// Entry for all device commands. 9 succeeds without looking at the device, and 0 and 10 attach;
// anything else needs a device that is already in a record of this same channel and goes on to the
// function for its kind.
int _M_kd_ppi(std::uint32_t channel, int command, vpistr* vpi, const void* arg)
{
    switch (command) {
    case 9:
        return 1;
    case 0:
    case 10:
        return attach(channel, vpi, arg);
    default:
        break;
    }
    // The devices keep calling the console's handle: the command goes to the
    // function of the device's kind.
    ch_mcon* r = kd_record_of(vpi);
    if (!r || r->channel != channel)
        return 0;
    if (vpi == r->keyboard) {
        std::uint32_t value = 0;
        // The argument's width depends on the command: a byte for speaker control (33), a 16-bit
        // word for the divisor (34). Without an argument the value is 0.
        if (command == 33 && arg)
            value = *static_cast<const std::uint8_t*>(arg);
        else if (command == 34 && arg)
            value = *static_cast<const std::uint16_t*>(arg);
        return _M_kd_kbd_ppi(r, command, vpi, value);
    }
    if (vpi == r->mouse)
        return _M_kd_mse_ppi(r, command);
    std::uint32_t port = 0, value = 0;
    if (arg) {
        std::memcpy(&port, arg, 4);
        std::memcpy(&value, static_cast<const std::uint8_t*>(arg) + 4, 4);
    }
    return _M_kd_vga_ppi(r, command, vpi, port, value);
}

int _M_kd_kbd_ppi(ch_mcon* r, int command, vpistr*, std::uint32_t value)
{
    if (!r)
        return 0;
    switch (command) {
    case 1:
        // The speaker is turned off while the record is still complete; otherwise a tone the guest
        // had started would go on after the release.
        _M_asgnspkr(r, 0);
        return _M_kd_ppi_exit(r);
    case 11:
        vdsp_tracking(r->vm, false);
        return _M_klvputmsg(r, 1);
    case 12:
        vdsp_tracking(r->vm, true);
        return _M_klvputmsg(r, 2);
    case 32:
        if (r->vm->hooks)
            r->vm->hooks->leds_changed();
        return 1;
    case 33:
        _M_speaker_ctl(r, static_cast<int>(value));
        return 1;
    case 34:
        _M_speaker_freq(r, value);
        return 1;
    default:
        cmn_err(CE_NOTE, "Bad PPI command _M_kd_kbd_ppi\n");
        return 1;
    }
}

int _M_kd_mse_ppi(ch_mcon* r, int command)
{
    if (!r)
        return ENODEV;
    switch (command) {
    case 1:
        return _M_kd_ppi_exit(r);
    case 11:
        return _M_klvputmsg(r, 4);
    case 12:
        return _M_klvputmsg(r, 8);
    default:
        cmn_err(CE_NOTE, "Bad PPI command _M_kd_mse_ppi\n");
        return 1;
    }
}

// Releases a record; one that has already left the chain returns 1 and sends nothing. The message
// needs the record's channel, so that is cleared last, and the wait comes after the removal so
// that no new callback can start meanwhile.
int _M_kd_ppi_exit(ch_mcon* r)
{
    if (!r)
        return 1;
    {
        std::lock_guard<std::mutex> g(mcon_mtx);
        if (!r->in_chain)
            return 1;
    }
    release_locked_out(r);
    int ok = _M_klvputmsg(r, 10);
    {
        std::lock_guard<std::mutex> g(mcon_mtx);
        chain_remove_locked(r);
    }
    wait_idle(r);
    r->channel = 0;
    return ok;
}

void _M_kd_vm_exit(vm86p* vm)
{
    // Each release drops the lock and changes the chain, so the search starts again from the head
    // until no record of this VM is left.
    for (;;) {
        ch_mcon* found = nullptr;
        {
            std::lock_guard<std::mutex> g(mcon_mtx);
            ch_mcon* r = _M_mc_chain;
            if (r) {
                do {
                    if (r->vm == vm) {
                        found = r;
                        break;
                    }
                    r = r->next;
                } while (r != _M_mc_chain);
            }
        }
        if (!found)
            break;
        const int sent = _M_kd_ppi_exit(found);
        kd_vga_free(found);
        if (sent == 0) {
            // The message could not go: the record leaves the chain anyway,
            // so no callback reaches it.
            {
                std::lock_guard<std::mutex> g(mcon_mtx);
                chain_remove_locked(found);
            }
            wait_idle(found);
        }
    }
    // Queued elements point at records. The releases above have waited for their callbacks, so
    // none of those adds to the queue any more.
    _M_ppiintq_free(vm);
    {
        std::lock_guard<std::mutex> g(defer_mtx);
        std::erase_if(pending_map, [vm](const deferred& d) { return d.vm == vm; });
    }
    // Includes the unmaps that the releases above may just have noted for the VM's thread.
    const std::vector<deferred> unmaps = take_noted(pending_unmap, vm);
    // The VM's thread will not come back for them: the screen is given back
    // here, so the adapter keeps what the guest drew.
    if (klv_screen_unmap)
        for (const deferred& d : unmaps)
            klv_screen_unmap(vm, d.guest, d.pages);
}

// ---- the console driver's callbacks ------------------------------------------------

void _M_mpkd_ppi_kbdint(std::uint8_t scan, ch_mcon* r)
{
    vm86p* vm = r->vm;
    pl_t pl = _M_klvlock(vm->ppiqlock, plhi);
    if (!r->keyboard) {
        ++_M_kbd_vpi_toss;
    } else if (!vm->ppiq_first && _M_force_ppiintq == 0) {
        kbd_deliver(r, scan);
    } else if (queue_length_locked(vm) >= KD_PPIQ_CAP) {
        ++_M_kbd_alloc_toss;
    } else if (ppi_intq_element* e = new_element(1)) {
        e->fn = _M_mpintq_kbdint;
        e->args[0] = scan;
        store_record(e, r);
        ppiintq_append(vm, e);
    } else {
        ++_M_kbd_alloc_toss;
    }
    _M_klvunlock(vm->ppiqlock, pl);
}

void _M_mpkd_ppi_mseint(const std::uint8_t packet[4], ch_mcon* r)
{
    vm86p* vm = r->vm;
    pl_t pl = _M_klvlock(vm->ppiqlock, plhi);
    if (!r->mouse) {
        ++_M_mse_vpi_toss;
    } else if (!vm->ppiq_first && _M_force_ppiintq == 0) {
        mse_deliver(r, packet);
    } else if (queue_length_locked(vm) >= KD_PPIQ_CAP) {
        ++_M_mse_alloc_toss;
    } else if (ppi_intq_element* e = new_element(4)) {
        e->fn = _M_mpintq_mseint;
        // Each packet byte takes a word of its own, and _M_mpintq_mseint puts the four bytes
        // together again.
        for (int i = 0; i < 4; ++i)
            e->args[i] = packet[i];
        store_record(e, r);
        ppiintq_append(vm, e);
    } else {
        ++_M_mse_alloc_toss;
    }
    _M_klvunlock(vm->ppiqlock, pl);
}

bool kd_console_callback(std::uint32_t callback, std::uint32_t value, std::uint32_t record)
{
    if (callback != KD_CB_KBD && callback != KD_CB_MOUSE)
        return false;
    ch_mcon* r = nullptr;
    {
        // A release waits for the callback: the record outlives it.
        std::lock_guard<std::mutex> g(mcon_mtx);
        r = record_locked(record);
        if (!r)
            return false;
        // Raised under mcon_mtx, so a release either sees the count and waits, or has already
        // removed the record and the lookup above fails.
        std::atomic_ref<std::uint32_t>(r->busy).fetch_add(1);
    }
    if (callback == KD_CB_KBD) {
        _M_mpkd_ppi_kbdint(static_cast<std::uint8_t>(value), r);
    } else {
        std::uint8_t p[4];
        // The packet is the value's bytes in memory order: on x86 0x03FE0101 becomes 1, 1, -2, 3,
        // which is a move by -2 and 3 with button bit 1.
        std::memcpy(p, &value, 4);
        _M_mpkd_ppi_mseint(p, r);
    }
    std::atomic_ref<std::uint32_t>(r->busy).fetch_sub(1);
    return true;
}

void kd_console_hold_screen(std::uint32_t record, bool held)
{
    // An unknown or released handle is ignored. The flag decides in speaker_of whether the VM's
    // sound reaches the real speaker.
    std::lock_guard<std::mutex> g(mcon_mtx);
    if (ch_mcon* r = record_locked(record))
        flags_change(r, held ? MCON_SCREEN : 0, held ? 0 : MCON_SCREEN);
}

std::uint16_t kd_console_record_flags(std::uint32_t record)
{
    std::lock_guard<std::mutex> g(mcon_mtx);
    ch_mcon* r = record_locked(record);
    return r ? mcon_flags(r) : 0;
}

void _M_run_ppi_queue(vm86p* vm)
{
    // A record made without its queue (its lock) has nothing queued.
    if (!vm->ppiqlock) {
        _M_atomic_andui(&vm->irbits, ~IR_PPIQ);
        return;
    }
    pl_t pl = _M_klvlock(vm->ppiqlock, plhi);
    _M_atomic_andui(&vm->irbits, ~IR_PPIQ);
    // Delivered in order, under the queue lock as the direct path is: a
    // scan code arriving meanwhile queues behind these.
    while (auto* e = static_cast<ppi_intq_element*>(vm->ppiq_first)) {
        vm->ppiq_first = e->next;
        if (e->next)
            e->next->prev = nullptr;
        else
            vm->ppiq_last = nullptr;
        // Unlinked before the call and freed after it. The function runs with the queue lock held,
        // so it must not append to the queue or run it.
        e->fn(e);
        _M_kmem_free(1, e, sizeof *e);
    }
    _M_klvunlock(vm->ppiqlock, pl);
}

void _M_ppiintq_free(vm86p* vm)
{
    if (!vm->ppiqlock)
        return;
    pl_t pl = _M_klvlock(vm->ppiqlock, plhi);
    // What is still queued is freed without being delivered, and the pending bit is cleared with
    // it.
    while (auto* e = static_cast<ppi_intq_element*>(vm->ppiq_first)) {
        vm->ppiq_first = e->next;
        _M_kmem_free(1, e, sizeof *e);
    }
    vm->ppiq_last = nullptr;
    _M_atomic_andui(&vm->irbits, ~IR_PPIQ);
    _M_klvunlock(vm->ppiqlock, pl);
}

int kd_ppiq_length(vm86p* vm)
{
    pl_t pl = _M_klvlock(vm->ppiqlock, plhi);
    int n = queue_length_locked(vm);
    _M_klvunlock(vm->ppiqlock, pl);
    return n;
}

// ---- screen -----------------------------------------------------------------------

int _M_attachscr(ch_mcon* r, std::uint32_t guest, std::uint32_t offset, std::uint32_t pages)
{
    if (!r || !r->vm)
        return 0;
    // On the VM's own thread the mapping is made before returning. From elsewhere 1 only means
    // that it was noted and the VM was told.
    if (in_vm_thread(r->vm)) {
        r->guest_addr = guest;
        r->offset = offset;
        r->pages = pages;
        attach_now(r);
        return 1;
    }
    {
        std::lock_guard<std::mutex> g(defer_mtx);
        std::erase_if(pending_unmap, [r](const deferred& d) { return d.record == r; });
        pending_map.push_back({r->vm, r, guest, offset, pages});
    }
    // Noted now, mapped by the VM's thread: a detach before then undoes it.
    r->guest_addr = guest;
    r->offset = offset;
    r->pages = pages;
    // Told last: attach_now takes the range from the record's fields, which are set by now.
    post_vm(r->vm, IR_MAPSCR);
    return 1;
}

int _M_detachscr(ch_mcon* r)
{
    if (!r || !r->vm)
        return 0;
    bool was_pending = false;
    {
        std::lock_guard<std::mutex> g(defer_mtx);
        // A nonzero count of erased entries means the VM's thread had not yet come to the attach,
        // so there is no mapping for it to undo.
        was_pending = std::erase_if(pending_map, [r](const deferred& d) { return d.record == r; }) != 0;
    }
    if (was_pending || in_vm_thread(r->vm) || !klv_screen_unmap) {
        // Never mapped yet, or no mapping at all: done here.
        detach_now(r);
        return 1;
    }
    {
        std::lock_guard<std::mutex> g(defer_mtx);
        pending_unmap.push_back({r->vm, r, r->guest_addr, r->offset, r->pages});
    }
    post_vm(r->vm, IR_UNMAPSCR);
    return 1;
}

void _M_map_screen(vm86p* vm)
{
    for (const deferred& d : take_noted(pending_map, vm))
        attach_now(d.record);
}

void _M_unmap_screen(vm86p* vm)
{
    for (const deferred& d : take_noted(pending_unmap, vm))
        if (klv_screen_unmap)
            klv_screen_unmap(vm, d.guest, d.pages);
}

bool _M_scr_copy(vm86p* vm, std::uint32_t guest, std::uint32_t screen_off, std::uint32_t pages, bool to_guest)
{
    ch_mcon r{};
    r.vm = vm;
    return kd_screen_copy(&r, guest, screen_off, pages * 4096, to_guest);
}

int _M_scr_save(ch_mcon* r, std::uint32_t guest, std::uint32_t offset, std::uint32_t pages)
{
    // Detached first: on the VM's thread the guest range is no longer the screen window when the
    // copy starts, so the text can land in the guest's own pages. Returns 0, or 3 when the copy
    // failed.
    _M_detachscr(r);
    return kd_screen_copy(r, guest, offset, pages * 4096, true) ? 0 : 3;
}

int _M_scr_restore(ch_mcon* r, std::uint32_t guest, std::uint32_t offset, std::uint32_t pages)
{
    // The reverse order of _M_scr_save: the guest's pages are read before the mapping covers them.
    // A failed copy returns 3 and attaches nothing.
    if (!kd_screen_copy(r, guest, offset, pages * 4096, false))
        return 3;
    _M_attachscr(r, guest, offset, pages);
    return 0;
}

// ---- speaker and the console-information table ---------------------------------------------

namespace {

using speaker_fn = std::intptr_t (*)(int operation, std::uint32_t value, std::uint32_t argument);

// Who plays the speaker: false when the VM does not hold the screen (its own
// sound hook hears of it), else *fn the other adapter's function or null for
// the machine's own speaker.
bool speaker_of(ch_mcon* r, speaker_fn* fn)
{
    *fn = nullptr;
    if (!r)
        return false;
    if (!(mcon_flags(r) & MCON_SCREEN)) {
        // A VM without the screen stays silent on the machine; its own hook is told of the change
        // instead.
        if (r->vm && r->vm->hooks)
            r->vm->hooks->sound_changed();
        return false;
    }
    if (r->cons_index != 0) {
        std::intptr_t f = _M_console_getinfo(2, static_cast<int>(r->cons_index), r->cons_arg);
        if (f == -1 || f == 0)
            return false;
        *fn = reinterpret_cast<speaker_fn>(f);
    }
    return true;
}

} // namespace

void _M_speaker_ctl(ch_mcon* r, int on)
{
    speaker_fn fn;
    if (!speaker_of(r, &fn))
        return;
    if (fn) {
        // Operation 0 of another adapter's function is control, operation 1 in _M_speaker_freq the
        // divisor.
        fn(0, static_cast<std::uint32_t>(on), r->cons_arg);
        return;
    }
    port_bus* bus = direct_io_bus();
    const std::uint32_t b = bus->in(0x61, 1);
    // Only bits 0 and 1 of port 0x61 follow the argument and the rest are kept: 0x30 with on = 3
    // becomes 0x33.
    bus->out(0x61, 1, (b & ~3u) | (static_cast<std::uint32_t>(on) & 3));
}

void _M_speaker_freq(ch_mcon* r, std::uint32_t divisor)
{
    speaker_fn fn;
    if (!speaker_of(r, &fn))
        return;
    if (fn) {
        fn(1, divisor, r->cons_arg);
        return;
    }
    port_bus* bus = direct_io_bus();
    // The timer takes its command first and then the divisor, low byte before high: 0x04A9 goes
    // out as 0xA9, then 0x04.
    bus->out(0x43, 1, 0xB6);
    bus->out(0x42, 1, divisor & 0xFF);
    bus->out(0x42, 1, (divisor >> 8) & 0xFF);
}

void _M_asgnspkr(ch_mcon* r, int on)
{
    if (!r)
        return;
    vpistr* kv = r->keyboard;
    if (on && kv && kv->state) {
        auto* k = static_cast<vkbd_record*>(kv->state);
        // The divisor is loaded before the speaker is opened, so it does not start on the previous
        // pitch. Without keyboard state there is nothing to restore, and the speaker is turned
        // off.
        _M_speaker_freq(r, k->speaker.tone);
        _M_speaker_ctl(r, k->kbd_portb);
    } else {
        _M_speaker_ctl(r, 0);
    }
}

int _M_mdhi_cons_info(int kind, cons_info_fn fn)
{
    std::lock_guard<std::mutex> g(con_indx_mtx);
    // Accepts kind 0 only, and at most four functions. The result is the adapter's index, counted
    // from 1, or -1.
    if (kind != 0 || !fn || _M_console_index >= 4)
        return -1;
    _M_console_func[_M_console_index] = fn;
    return ++_M_console_index;
}

std::intptr_t _M_console_getinfo(int what, int index, std::uint32_t argument)
{
    cons_info_fn fn = nullptr;
    {
        std::lock_guard<std::mutex> g(con_indx_mtx);
        if (index < 1 || index > _M_console_index)
            return -1;
        fn = _M_console_func[index - 1];
    }
    // Called after the lock is released, so the function may itself use this table. Index 0 and
    // indexes not handed out return -1 above.
    return fn ? fn(what, argument) : -1;
}

void kd_console_info_reset()
{
    std::lock_guard<std::mutex> g(con_indx_mtx);
    std::memset(_M_console_func, 0, sizeof _M_console_func);
    _M_console_index = 0;
}
