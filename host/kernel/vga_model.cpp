/*
 * Emulates a VGA adapter and a PC speaker as register state behind port reads and writes. Port
 * writes change the registers in s_, and those registers decide how cpu_read and cpu_write map
 * each window byte onto the four planes. Guests that map the window use a second route: load_page
 * copies the planes' view into window_ and shadow_, and fold_page later feeds the bytes that
 * differ through cpu_write. Driver reads, writes and snapshots fold mapped pages first, so they
 * see guest stores. Each model has one mutex, and the private helpers expect it to be held
 * already.
 */
#include "host/kernel/vga_model.h"
#include "host/kernel/vki_context.h"

#include <cstring>

namespace {

// The first entry has both low bits set, so in_reset() is false right after reset() and clock
// changes count from the start.
constexpr std::uint8_t SEQ3[5] = {0x03, 0x00, 0x03, 0x00, 0x02};
// Entry 0x11 is 0x8E with its top bit set, so registers 0-7 start out locked and a mode set has to
// clear that bit first.
constexpr std::uint8_t CRTC3[25] = {0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F, 0x00, 0x4F, 0x0D, 0x0E, 0x00,
                                    0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF};
constexpr std::uint8_t ATTR3[21] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A,
                                    0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x0C, 0x00, 0x0F, 0x08, 0x00};
constexpr std::uint8_t GC3[9] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF};

// Miscellaneous output clock select, clocking mode dot-clock bits.
constexpr std::uint8_t MISC_CLOCK = 0x0C, SEQ1_CLOCK = 0x09;

// Rotates right by the low three bits of n, so the whole of gc[3] can be passed although its bits
// 3-4 mean something else. For example, 0x81 rotated by 1 gives 0xC0.
std::uint8_t ror(std::uint8_t v, unsigned n)
{
    n &= 7;
    return n ? static_cast<std::uint8_t>((v >> n) | (v << (8 - n))) : v;
}

} // namespace

vga_model::vga_model()
{
    reset();
    // On failure window_ stays null: map_window then refuses, while the ports, read() and write()
    // go on working.
    window_ = static_cast<std::uint8_t*>(vki_kmem_alloc_device(VGA_WINDOW));
}

vga_model::~vga_model()
{
    if (window_)
        vki_kmem_free_mappable(window_);
}

void vga_model::reset()
{
    std::lock_guard<std::mutex> g(mtx_);
    // The planes are part of s_, so this clears the screen memory as well as the registers.
    std::memset(&s_, 0, sizeof s_);
    std::memcpy(s_.seq, SEQ3, sizeof SEQ3);
    // Bit 0 is set, so the CRTC answers at 0x3D4/0x3D5 and input status 1 at 0x3DA.
    s_.misc = 0x67;
    std::memcpy(s_.crtc, CRTC3, sizeof CRTC3);
    std::memcpy(s_.attr, ATTR3, sizeof ATTR3);
    s_.attr_index = 0x20;
    std::memcpy(s_.gc, GC3, sizeof GC3);
    s_.pel_mask = 0xFF;
    // Sixty-four colours repeated four times. Bits 0-2 of the index add 0x2A to blue, green and
    // red, and bits 3-5 add 0x15 in the same order. Index 0x14 has bits 2 and 4 set, giving red
    // 0x2A, green 0x15, blue 0.
    for (int i = 0; i < 256; ++i) {
        const int c = i & 63;
        s_.dac[i][0] = static_cast<std::uint8_t>(((c >> 2) & 1) * 0x2A + ((c >> 5) & 1) * 0x15);
        s_.dac[i][1] = static_cast<std::uint8_t>(((c >> 1) & 1) * 0x2A + ((c >> 4) & 1) * 0x15);
        s_.dac[i][2] = static_cast<std::uint8_t>((c & 1) * 0x2A + ((c >> 3) & 1) * 0x15);
    }
    clock_changes_ = 0;
}

std::uint32_t vga_model::in(std::uint32_t port, std::uint32_t)
{
    std::lock_guard<std::mutex> g(mtx_);
    const std::uint32_t base = crtc_base();
    switch (port) {
    case 0x3C0:
        return s_.attr_index;
    case 0x3C1:
        // The index field can hold 0-31 but there are 21 registers; the rest read as 0xFF.
        return (s_.attr_index & 0x1F) < 21 ? s_.attr[s_.attr_index & 0x1F] : 0xFF;
    case 0x3C2:
        return 0x10;
    case 0x3C4:
        return s_.seq_index;
    case 0x3C5:
        return s_.seq_index < 5 ? s_.seq[s_.seq_index] : 0xFF;
    case 0x3C6:
        return s_.pel_mask;
    case 0x3C7:
        return s_.dac_mode;
    case 0x3C8:
        return s_.dac_write;
    case 0x3C9: {
        // Three reads return one entry, then the index moves on and wraps from 255 to 0. The
        // component count is shared with the write side, so selecting either index restarts it.
        std::uint8_t v = s_.dac[s_.dac_read][s_.dac_count];
        if (++s_.dac_count == 3) {
            s_.dac_count = 0;
            ++s_.dac_read;
        }
        return v;
    }
    case 0x3CA:
        return s_.feature;
    case 0x3CC:
        return s_.misc;
    case 0x3CE:
        return s_.gc_index;
    case 0x3CF:
        return s_.gc_index < 9 ? s_.gc[s_.gc_index] : 0xFF;
    default:
        break;
    }
    if (port == base + 4)
        return s_.crtc_index;
    if (port == base + 5)
        return s_.crtc_index < 25 ? s_.crtc[s_.crtc_index] : 0xFF;
    if (port == base + 0xA) {
        s_.attr_flipflop = 0;
        // The status flips on each read, so a loop polling for either retrace state ends within
        // two reads.
        retrace_ = !retrace_;
        return retrace_ ? 0x09 : 0x00;
    }
    return 0xFF;
}

void vga_model::out(std::uint32_t port, std::uint32_t size, std::uint32_t value)
{
    // This split comes before the lock because the byte calls take the mutex themselves and it is
    // not recursive. A word 0x0F02 to 0x3C4 selects register 2, then stores 0x0F in it.
    if (size == 2) { // index and data in one word
        out(port, 1, value & 0xFF);
        out(port + 1, 1, (value >> 8) & 0xFF);
        return;
    }
    std::lock_guard<std::mutex> g(mtx_);
    const auto v = static_cast<std::uint8_t>(value);
    const std::uint32_t base = crtc_base();
    switch (port) {
    case 0x3C0:
        if (s_.attr_flipflop == 0)
            s_.attr_index = v & 0x3F;
        else if ((s_.attr_index & 0x1F) < 21)
            s_.attr[s_.attr_index & 0x1F] = v;
        // The flip-flop turns even when the index names no register, so index and data writes stay
        // in step.
        s_.attr_flipflop ^= 1;
        return;
    case 0x3C2:
        // The XOR leaves the bits that differ. Rewriting the same clock, or changing it while the
        // sequencer is held in reset, is not counted.
        if (!in_reset() && ((s_.misc ^ v) & MISC_CLOCK))
            ++clock_changes_;
        s_.misc = v;
        return;
    case 0x3C4:
        s_.seq_index = v & 7;
        return;
    case 0x3C5:
        // The comparison needs the old register value, so it has to stay ahead of the store below.
        if (s_.seq_index == 1 && !in_reset() && ((s_.seq[1] ^ v) & SEQ1_CLOCK))
            ++clock_changes_;
        if (s_.seq_index < 5)
            s_.seq[s_.seq_index] = v;
        return;
    case 0x3C6:
        s_.pel_mask = v;
        return;
    case 0x3C7:
        s_.dac_read = v;
        s_.dac_count = 0;
        s_.dac_mode = 3;
        return;
    case 0x3C8:
        s_.dac_write = v;
        s_.dac_count = 0;
        s_.dac_mode = 0;
        return;
    case 0x3C9:
        // Components wait in the staging buffer until the third arrives, so an entry never holds a
        // half-written colour. Writing an index in between drops the partial one.
        dac_stage_[s_.dac_count] = v & 0x3F;
        if (++s_.dac_count == 3) {
            std::memcpy(s_.dac[s_.dac_write], dac_stage_, 3);
            s_.dac_count = 0;
            ++s_.dac_write;
        }
        return;
    case 0x3CE:
        s_.gc_index = v & 0xF;
        return;
    case 0x3CF:
        if (s_.gc_index < 9)
            s_.gc[s_.gc_index] = v;
        return;
    default:
        break;
    }
    if (port == base + 4) {
        s_.crtc_index = v & 0x1F;
    } else if (port == base + 5 && s_.crtc_index < 25) {
        // The protect bit of register 0x11 locks registers 0-7, all but the
        // line compare bit of register 7.
        if ((s_.crtc[0x11] & 0x80) && s_.crtc_index <= 7) {
            // With register 7 at 0x1F, a locked write of 0x00 leaves 0x0F: bit 0x10 follows the
            // new value and the others stay.
            if (s_.crtc_index == 7)
                s_.crtc[7] = static_cast<std::uint8_t>((s_.crtc[7] & ~0x10) | (v & 0x10));
            return;
        }
        s_.crtc[s_.crtc_index] = v;
    } else if (port == base + 0xA) {
        s_.feature = v;
    }
}

// Reads one window byte and loads all four latches from the same plane address. Later cpu_write
// calls combine with those latches, so a read here is not free of side effects.
std::uint8_t vga_model::cpu_read(std::uint32_t offset)
{
    static constexpr std::uint32_t start[4] = {0, 0, 0x10000, 0x18000};
    static constexpr std::uint32_t span[4] = {0x20000, 0x10000, 0x8000, 0x8000};
    // Bits 2-3 of gc[6] choose which part of the window answers. The reset value 0x0E gives map 3,
    // so offset 0x18000 becomes plane address 0 and anything below it reads 0xFF without touching
    // the latches.
    const unsigned map = (s_.gc[6] >> 2) & 3;
    if (offset < start[map] || offset >= start[map] + span[map])
        return 0xFF;
    std::uint32_t a = offset - start[map];
    unsigned plane = s_.gc[4] & 3;
    // Chain 4 takes the plane from the low two address bits, so address 6 reads plane 2 at 4.
    // Odd/even replaces only the low bit of the plane select, so address 5 with select 2 reads
    // plane 3 at 4.
    if (s_.seq[4] & 0x08) {
        plane = a & 3;
        a &= ~3u;
    } else if (s_.gc[5] & 0x10) {
        plane = (plane & 2) | (a & 1);
        a &= ~1u;
    }
    // Map 0 spans 128 KB but a plane holds 64 KB, so the upper half wraps onto the lower.
    a &= VGA_PLANE - 1;
    for (int p = 0; p < 4; ++p)
        latch_[p] = s_.planes[p][a];
    if (s_.gc[5] & 0x08) { // read mode 1: colour compare
        // A result bit stays 1 where each plane enabled in gc[7] matches its colour bit in gc[2].
        // With no plane enabled the result is 0xFF.
        std::uint8_t r = 0xFF;
        for (int p = 0; p < 4; ++p) {
            if (!(s_.gc[7] & (1 << p)))
                continue;
            const std::uint8_t want = (s_.gc[2] & (1 << p)) ? 0xFF : 0x00;
            r &= static_cast<std::uint8_t>(~(latch_[p] ^ want));
        }
        return r;
    }
    return latch_[plane];
}

void vga_model::cpu_write(std::uint32_t offset, std::uint8_t v)
{
    static constexpr std::uint32_t start[4] = {0, 0, 0x10000, 0x18000};
    static constexpr std::uint32_t span[4] = {0x20000, 0x10000, 0x8000, 0x8000};
    const unsigned map = (s_.gc[6] >> 2) & 3;
    if (offset < start[map] || offset >= start[map] + span[map])
        return;
    std::uint32_t a = offset - start[map];
    unsigned mask = s_.seq[2] & 0xF;
    // Writes take odd/even from seq[4], whereas cpu_read takes it from gc[5], so a mode set has to
    // program both. With map mask 3, address 3 gives 3 & 0xA = 2, which is plane 1 at address 2.
    if (s_.seq[4] & 0x08) {
        mask &= 1u << (a & 3);
        a &= ~3u;
    } else if (!(s_.seq[4] & 0x04)) { // odd/even: the address's low bit picks the plane pair
        mask &= (a & 1) ? 0xA : 0x5;
        a &= ~1u;
    }
    a &= VGA_PLANE - 1;
    const unsigned mode = s_.gc[5] & 3;
    const std::uint8_t bitmask = s_.gc[8];
    const std::uint8_t rotated = ror(v, s_.gc[3]);
    for (unsigned p = 0; p < 4; ++p) {
        if (!(mask & (1u << p)))
            continue;
        std::uint8_t d = 0;
        std::uint8_t bm = bitmask;
        switch (mode) {
        case 0:
            // Planes enabled in gc[1] take a solid 0x00 or 0xFF from gc[0]; the others take the
            // rotated CPU byte.
            d = (s_.gc[1] & (1u << p)) ? ((s_.gc[0] & (1u << p)) ? 0xFF : 0x00) : rotated;
            break;
        case 1:
            // Mode 1 copies the latches as they are; the continue skips the logic function and the
            // bit mask.
            s_.planes[p][a] = latch_[p];
            continue;
        case 2:
            d = (v & (1u << p)) ? 0xFF : 0x00;
            break;
        default:
            // In mode 3 the colour comes from gc[0] alone, and the CPU byte only narrows the bit
            // mask.
            d = (s_.gc[0] & (1u << p)) ? 0xFF : 0x00;
            bm = static_cast<std::uint8_t>(bitmask & rotated);
            break;
        }
        if (mode != 1) {
            switch ((s_.gc[3] >> 3) & 3) {
            case 1: d &= latch_[p]; break;
            case 2: d |= latch_[p]; break;
            case 3: d ^= latch_[p]; break;
            default: break;
            }
        }
        // Masked-off bits come from the latch, not from the plane, so they survive only if the
        // same address was read first. With d 0xFF, mask 0x0F and latch 0xA0 the plane gets 0xAF.
        s_.planes[p][a] = static_cast<std::uint8_t>((d & bm) | (latch_[p] & ~bm));
    }
}

bool vga_model::read(std::uint32_t offset, void* dst, std::size_t len)
{
    // Subtracting after the first test keeps a huge len from wrapping the sum.
    if (offset > VGA_WINDOW || len > VGA_WINDOW - offset)
        return false;
    std::lock_guard<std::mutex> g(mtx_);
    fold_range(offset, len);
    auto* d = static_cast<std::uint8_t*>(dst);
    for (std::size_t i = 0; i < len; ++i)
        d[i] = cpu_read(offset + static_cast<std::uint32_t>(i));
    return true;
}

bool vga_model::write(std::uint32_t offset, const void* src, std::size_t len)
{
    if (offset > VGA_WINDOW || len > VGA_WINDOW - offset)
        return false;
    std::lock_guard<std::mutex> g(mtx_);
    // Guest stores go in first so that the driver's bytes land on top of them; the reload below
    // would otherwise overwrite stores not yet folded.
    fold_range(offset, len);
    const auto* s = static_cast<const std::uint8_t*>(src);
    for (std::size_t i = 0; i < len; ++i)
        cpu_write(offset + static_cast<std::uint32_t>(i), s[i]);
    // A guest that has these pages mapped sees what the driver wrote.
    for (std::uint32_t pg = offset / 4096; len && pg <= (offset + len - 1) / 4096; ++pg)
        if (mapped_[pg])
            load_page(pg);
    return true;
}

void vga_model::snapshot(vga_state* out)
{
    std::lock_guard<std::mutex> g(mtx_);
    fold_range(0, VGA_WINDOW);
    std::memcpy(out, &s_, sizeof s_);
}

// The page as a plain read of the planes gives it (the latches stay).
void vga_model::load_page(std::uint32_t page)
{
    std::uint8_t latch[4];
    std::memcpy(latch, latch_, sizeof latch);
    const std::uint32_t base = page * 4096;
    for (std::uint32_t i = 0; i < 4096; ++i)
        shadow_[base + i] = cpu_read(base + i);
    // Window and shadow start out equal, so the next fold finds only what the guest stored since.
    std::memcpy(window_ + base, shadow_ + base, 4096);
    std::memcpy(latch_, latch, sizeof latch);
}

// The bytes a guest changed in a mapped page, into the planes as its stores
// would have gone; bytes it left alone are not written back (in a planar
// mode a plain byte stands for no single plane).
void vga_model::fold_page(std::uint32_t page)
{
    const std::uint32_t base = page * 4096;
    for (std::uint32_t i = base; i < base + 4096; ++i) {
        // The guest may be storing at the same moment. The byte is loaded once so that the planes
        // and the shadow receive the same value.
        const std::uint8_t v = __atomic_load_n(&window_[i], __ATOMIC_RELAXED);
        if (v != shadow_[i]) {
            cpu_write(i, v);
            // The shadow keeps the guest's byte, so the next fold does not send the same store
            // through the plane logic again.
            shadow_[i] = v;
        }
    }
}

void vga_model::fold_range(std::uint32_t offset, std::size_t len)
{
    // An empty range has to stop here, since offset + len - 1 would wrap at offset 0.
    if (!window_ || !len)
        return;
    for (std::uint32_t pg = offset / 4096; pg <= (offset + len - 1) / 4096 && pg < WIN_PAGES; ++pg)
        if (mapped_[pg])
            fold_page(pg);
}

bool vga_model::map_window(std::uint32_t offset, std::uint32_t pages)
{
    // The page count is checked before WIN_PAGES - pages is formed, so that difference cannot
    // wrap.
    if (!window_ || offset % 4096 || pages == 0 || pages > WIN_PAGES || offset / 4096 > WIN_PAGES - pages)
        return false;
    std::lock_guard<std::mutex> g(mtx_);
    // Only the first mapping loads a page; loading again for a second one would wipe guest stores
    // not yet folded.
    for (std::uint32_t pg = offset / 4096; pg < offset / 4096 + pages; ++pg)
        if (mapped_[pg]++ == 0)
            load_page(pg);
    return true;
}

void vga_model::unmap_window(std::uint32_t offset, std::uint32_t pages)
{
    if (!window_ || offset % 4096 || pages > WIN_PAGES || offset / 4096 > WIN_PAGES - pages)
        return;
    std::lock_guard<std::mutex> g(mtx_);
    // A page with a zero count is skipped, so a surplus unmap cannot wrap the counter.
    for (std::uint32_t pg = offset / 4096; pg < offset / 4096 + pages; ++pg)
        if (mapped_[pg] && --mapped_[pg] == 0)
            fold_page(pg);
}

unsigned vga_model::window_pages_mapped()
{
    std::lock_guard<std::mutex> g(mtx_);
    unsigned n = 0;
    // Counts pages, not mappings: a page mapped twice adds one.
    for (std::uint16_t m : mapped_)
        n += m != 0;
    return n;
}

unsigned vga_model::clock_changes_running()
{
    std::lock_guard<std::mutex> g(mtx_);
    return clock_changes_;
}

bool vga_model::display_on()
{
    std::lock_guard<std::mutex> g(mtx_);
    return (s_.attr_index & 0x20) && !(s_.seq[1] & 0x20);
}

std::uint32_t speaker_model::in(std::uint32_t port, std::uint32_t)
{
    std::lock_guard<std::mutex> g(mtx_);
    return port == 0x61 ? portb_ : 0xFF;
}

void speaker_model::out(std::uint32_t port, std::uint32_t, std::uint32_t value)
{
    std::lock_guard<std::mutex> g(mtx_);
    const auto v = static_cast<std::uint8_t>(value);
    if (port == 0x61) {
        portb_ = v;
        ++control_writes_;
    } else if (port == 0x43) {
        // The top two bits of a control word name the counter; words for the others are ignored. A
        // new word also restarts the low/high byte pair.
        if ((v >> 6) == 2) { // counter 2
            mode_ = v;
            high_next_ = false;
        }
    } else if (port == 0x42) {
        // Control word 0xB6 gives access mode 3: bytes 0xA9 then 0x04 make divisor 0x04A9, and the
        // old divisor stands until the second arrives. Modes 1 and 2 set one byte and zero the
        // other.
        switch ((mode_ >> 4) & 3) {
        case 1: divisor_ = v; break;
        case 2: divisor_ = static_cast<std::uint16_t>(v << 8); break;
        default:
            if (!high_next_)
                pending_low_ = v;
            else
                divisor_ = static_cast<std::uint16_t>(pending_low_ | (v << 8));
            high_next_ = !high_next_;
            break;
        }
    }
}

std::uint8_t speaker_model::portb()
{
    std::lock_guard<std::mutex> g(mtx_);
    return portb_;
}

std::uint16_t speaker_model::divisor()
{
    std::lock_guard<std::mutex> g(mtx_);
    return divisor_;
}

unsigned speaker_model::control_writes()
{
    std::lock_guard<std::mutex> g(mtx_);
    return control_writes_;
}

vga_model& host_vga()
{
    // Built on the first call, which also allocates the screen window.
    static vga_model vga;
    return vga;
}

speaker_model& host_speaker()
{
    static speaker_model spk;
    return spk;
}
