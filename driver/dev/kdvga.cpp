// The display's command function of a VM holding the real console: the VGA
// state save (switch away) and load (switch to), CGA and monochrome shown on
// the VGA in the nearest mode, the guest's port writes while it holds the
// screen, and the register, colour-table, plane and font routines behind them.
#include "driver/dev/kdcons.h"

#include "driver/core/klv_iobmap.h"
#include "driver/core/vm86p.h"
#include "driver/dev/vadapter.h"
#include "host/kernel/vga_model.h"

#include <cstring>

namespace {

// One adapter register block: the layout of the saved registers and of the
// mode tables.
struct __attribute__((packed)) vga_regs {
    // Packed, so the tables and the saved block share one byte layout: 4+1+25+20+1+9 = 60, which
    // the assertion below holds. _M_copy_adapter_regs takes the block as a void pointer and casts
    // it, so a changed field order would go unnoticed there.
    std::uint8_t seq[4];   // 1-4
    std::uint8_t misc;
    std::uint8_t crtc[25];
    std::uint8_t attr[20];
    // Attribute register 20, copied only for display types 5 and 8; the other types stop at
    // register 19.
    std::uint8_t attr20;
    std::uint8_t gc[9];
};
static_assert(sizeof(vga_regs) == 60);

// 40-column text: crtc[1] is 0x27, the last column, so 39 + 1 = 40. All six tables set bit 0 of
// misc, which puts the CRTC at 0x3D0, and choose the 0xB8000 window in gc[6].
constexpr vga_regs _M_d_vgamode1 = {
    {0x08, 0x03, 0x00, 0x02}, 0x67,
    {0x2D, 0x27, 0x28, 0x90, 0x2B, 0xA0, 0xBF, 0x1F, 0x00, 0x4F, 0x0D, 0x0E, 0x00,
     0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x14, 0x1F, 0x96, 0xB9, 0xA3, 0xFF},
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x0C, 0x00,
     0x0F, 0x08},
    0x00, {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF}};
constexpr vga_regs _M_d_vgamode3 = {
    {0x00, 0x03, 0x00, 0x02}, 0x67,
    {0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F, 0x00, 0x4F, 0x0D, 0x0E, 0x00,
     0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF},
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x0C, 0x00,
     0x0F, 0x08},
    0x00, {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF}};
// 320x200. Bit 0 of crtc[0x17] is clear, so odd scan lines are fetched 0x2000 further on, as CGA
// graphics memory is laid out. attr[18] is 3: two planes, hence pixel values 0 to 3.
constexpr vga_regs _M_d_vgamode5 = {
    {0x09, 0x03, 0x00, 0x02}, 0x63,
    {0x2D, 0x27, 0x28, 0x90, 0x2B, 0x80, 0xBF, 0x1F, 0x00, 0xC1, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x14, 0x00, 0x96, 0xB9, 0xA2, 0xFF},
    {0x00, 0x13, 0x15, 0x17, 0x02, 0x04, 0x06, 0x07, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x01, 0x00,
     0x03, 0x00},
    0x00, {0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x0F, 0x00, 0xFF}};
constexpr vga_regs _M_d_vgamode6 = {
    {0x01, 0x01, 0x00, 0x06}, 0x63,
    {0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0xBF, 0x1F, 0x00, 0xC1, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x00, 0x96, 0xB9, 0xC2, 0xFF},
    {0x00, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x01, 0x00,
     0x01, 0x00},
    0x00, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x00, 0xFF}};
// Text for a console with MCON_MONITOR: crtc[9] is 0x4D, whose low five bits give 13 + 1 = 14 scan
// lines a character, matching the 8x14 font _M_vgamodeinit loads for it.
constexpr vga_regs _M_d_vgamodeE1 = {
    {0x0B, 0x03, 0x00, 0x02}, 0xA3,
    {0x2D, 0x27, 0x28, 0x90, 0x2B, 0xA0, 0xBF, 0x1F, 0x00, 0x4D, 0x0B, 0x0C, 0x00,
     0x00, 0x00, 0x00, 0x83, 0x85, 0x5D, 0x14, 0x1F, 0x63, 0xBA, 0xA3, 0xFF},
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x08, 0x00,
     0x0F, 0x00},
    0x00, {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF}};
constexpr vga_regs _M_d_vgamodeE3 = {
    {0x01, 0x03, 0x00, 0x02}, 0xA3,
    {0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F, 0x00, 0x4D, 0x0B, 0x0C, 0x00,
     0x00, 0x00, 0x00, 0x83, 0x85, 0x5D, 0x28, 0x1F, 0x63, 0xBA, 0xA3, 0xFF},
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x08, 0x00,
     0x0F, 0x00},
    0x00, {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF}};
// The order is fixed by _M_vga_modeindex: 40 and 80 column text, 320x200, 640x200, then the two
// text modes again for MCON_MONITOR.
constexpr const vga_regs* _M_vga_inital_mode[6] = {&_M_d_vgamode1, &_M_d_vgamode3, &_M_d_vgamode5,
                                                   &_M_d_vgamode6, &_M_d_vgamodeE1, &_M_d_vgamodeE3};

constexpr std::uint8_t cga_to_palette[16] = {0, 1, 2, 3, 4, 5, 0x14, 7, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};

constexpr std::uint32_t PLANE_BYTES = 0x10000, TEXT_BYTES = 0x8000, FONT_BYTES = 0x2000;
constexpr std::uint32_t DAC_ENTRIES = 256;
// A bit of kd_vga_state::flags, updated by save_vga and tested when a VGA guest writes a port.
constexpr std::uint32_t VGA_GRAPHICS_SAVED = 0x20000;

// What the display keeps of the real adapter while the VM does not hold it.
struct kd_vga_state {
    std::uint32_t flags;
    // The index registers as the guest left them. They are kept apart from regs because reading
    // any indexed register moves them.
    std::uint8_t seq_index, crtc_index, gc_index, attr_index;
    std::uint32_t plane_save[4]; // guest addresses; 0: the host buffer below
    std::uint8_t* plane_buf[4];
    vga_regs regs;
    std::uint8_t lut[DAC_ENTRIES * 3];
    // Index into _M_vga_inital_mode of the mode last programmed, or -1 for none; _M_docgamode
    // compares it to avoid a needless mode set.
    int last_mode;
    bool saved; // a save has filled the registers
};

port_bus* bus() { return direct_io_bus(); }
std::uint8_t inb(std::uint32_t port) { return static_cast<std::uint8_t>(bus()->in(port, 1)); }
void outb(std::uint32_t port, std::uint8_t v) { bus()->out(port, 1, v); }

// This and the helpers below leave the adapter's index register at i, so a guest's own index has
// to be read before the first of them runs.
std::uint8_t seq_read(std::uint8_t i) { outb(0x3C4, i); return inb(0x3C5); }
void seq_write(std::uint8_t i, std::uint8_t v) { outb(0x3C4, i); outb(0x3C5, v); }
void gc_write(std::uint8_t i, std::uint8_t v) { outb(0x3CE, i); outb(0x3CF, v); }
std::uint8_t gc_read(std::uint8_t i) { outb(0x3CE, i); return inb(0x3CF); }
// Port 0x3C0 takes index and data in turn. Reading the status port, 0x3DA for base 0x3D0, makes
// the next write an index. With bit 5 of the index clear the palette is open to the CPU and the
// picture is blank, so a caller ends with attr_index(base, 0x20) to show it.
void attr_write(std::uint32_t base, std::uint8_t i, std::uint8_t v)
{
    (void)inb(base + 0xA);
    outb(0x3C0, i);
    outb(0x3C0, v);
}
void attr_index(std::uint32_t base, std::uint8_t v)
{
    (void)inb(base + 0xA);
    outb(0x3C0, v);
}

kd_vga_state* state_of(ch_mcon* r) { return r ? static_cast<kd_vga_state*>(r->vga) : nullptr; }
vdsp_adapter* adapter_of(ch_mcon* r) { return r && r->display ? static_cast<vdsp_adapter*>(r->display->state) : nullptr; }

// The console's own screen memory takes precedence over the global one; both may be null, which
// the plane copies and _M_font_copy check.
real_screen_memory* screen_of(ch_mcon* r) { return r->screen ? r->screen : _M_real_screen; }

// Copies the 64 KB window at 0xA0000 out to plane p's store. _M_vga_map(p) must have run first,
// since the window shows whichever plane is mapped.
bool plane_to_save(ch_mcon* r, kd_vga_state* s, int p)
{
    real_screen_memory* scr = screen_of(r);
    if (!scr)
        return false;
    if (s->plane_save[p] == 0)
        return scr->read(0, s->plane_buf[p], PLANE_BYTES);
    return kd_screen_copy(r, s->plane_save[p], 0, PLANE_BYTES, true);
}

bool plane_from_save(ch_mcon* r, kd_vga_state* s, int p)
{
    real_screen_memory* scr = screen_of(r);
    if (!scr)
        return false;
    if (s->plane_save[p] == 0)
        return scr->write(0, s->plane_buf[p], PLANE_BYTES);
    return kd_screen_copy(r, s->plane_save[p], 0, PLANE_BYTES, false);
}

void note_dirty(ch_mcon* r, std::uint32_t bits)
{
    if (vdsp_adapter* a = adapter_of(r))
        if (a->record)
            vdsp_set_changed(a, bits);
}

void irbits_or(vm86p* vm, std::uint32_t bits)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    _M_atomic_orui(&vm->irbits, bits);
    _M_klvunlock(vm->vm86lock, pl);
}

} // namespace

// ---- registers --------------------------------------------------------------------------

void _M_copyregs(std::uint32_t index_port, std::uint32_t data_port, std::uint8_t* buf, int count, bool save,
                 int first = 0)
{
    for (int i = 0; i < count; ++i) {
        outb(index_port, static_cast<std::uint8_t>(first + i));
        if (save)
            buf[i] = inb(data_port);
        else
            outb(data_port, buf[i]);
    }
}

// Moves the whole register set between adapter and block. On load the passed base is replaced by
// the one that the new misc value selects. The attribute index is left with bit 5 clear, so the
// picture stays blank until the caller turns it on.
void _M_copy_adapter_regs(void* block, ch_mcon* r, std::uint32_t base, bool save)
{
    auto* b = static_cast<vga_regs*>(block);
    const bool vga_type = r->disp_type == 5 || r->disp_type == 8;
    // The clocks change only with the sequencer held in reset.
    seq_write(0, 0x01);
    _M_copyregs(0x3C4, 0x3C5, b->seq, 4, save, 1);
    // The miscellaneous output register is read at 0x3CC but written at 0x3C2.
    if (save)
        b->misc = inb(0x3CC);
    else
        outb(0x3C2, b->misc);
    seq_write(0, 0x03);
    // The miscellaneous output may have moved the CRTC.
    if (!save)
        base = (b->misc & 1) ? 0x3D0 : 0x3B0;
    std::uint8_t protect = 0;
    // Bit 7 of CRTC register 0x11 write-protects registers 0 to 7. It is cleared before the copy,
    // or a load would leave the old horizontal timing in place.
    if (vga_type) {
        outb(base + 4, 0x11);
        protect = inb(base + 5);
        outb(base + 5, protect & 0x7F);
    }
    _M_copyregs(base + 4, base + 5, b->crtc, 25, save);
    if (vga_type) {
        // The loop read register 0x11 with the protect bit already cleared, so the value read
        // earlier goes into the block and back to the adapter.
        if (save)
            b->crtc[0x11] = protect;
        outb(base + 4, 0x11);
        outb(base + 5, save ? protect : b->crtc[0x11]);
    }
    const int attrs = vga_type ? 21 : 20;
    for (int i = 0; i < attrs; ++i) {
        std::uint8_t* v = i < 20 ? &b->attr[i] : &b->attr20;
        (void)inb(base + 0xA);
        outb(0x3C0, static_cast<std::uint8_t>(i));
        if (save)
            *v = inb(0x3C1);
        else
            outb(0x3C0, *v);
    }
    _M_copyregs(0x3CE, 0x3CF, b->gc, 9, save);
}

// Copies count colours of three bytes each, starting at entry 0. The DAC steps through red, green
// and blue by itself, so only the start index is written: 0x3C7 for reading, 0x3C8 for writing. A
// screen switched off in the clocking register is switched on for the copy and off again after it.
void _M_copy_vga_lut(std::uint8_t* table, int count, bool save)
{
    outb(0x3C6, 0xFF);
    const std::uint8_t clocking = seq_read(1);
    const bool off = clocking & 0x20;
    if (off)
        seq_write(1, clocking & ~0x20);
    outb(save ? 0x3C7 : 0x3C8, 0);
    for (int i = 0; i < count * 3; ++i) {
        if (save)
            table[i] = inb(0x3C9);
        else
            outb(0x3C9, table[i]);
    }
    if (off)
        seq_write(1, clocking);
}

// Blanks the picture by clearing bit 5 of the attribute index and returns the old bit, 0x20 or 0,
// for _M_vid_restore.
int _M_vid_off(std::uint32_t base)
{
    (void)inb(base + 0xA);
    const int was = inb(0x3C0) & 0x20;
    outb(0x3C0, 0);
    return was;
}

void _M_vid_restore(std::uint32_t base, int was) { attr_index(base, was ? 0x20 : 0); }

// Plane n (0-3) alone for the CPU, or planes 0 and 1 in odd/even (n 4), at
// 0xA0000 for 64 KB.
void _M_vga_map(int n)
{
    // Sequencer and graphics registers are overwritten and the screen is left off, so the guest's
    // registers must be saved before and loaded after. For n = 2 the write mask is 1 << 2 = 4 and
    // the read plane 2; for n = 4 the mask is 3, and even and odd addresses go to planes 0 and 1.
    seq_write(0, 0x01);
    seq_write(1, 0x20);
    seq_write(2, static_cast<std::uint8_t>(n < 4 ? 1 << n : 3));
    seq_write(4, n < 4 ? 6 : 2);
    seq_write(0, 0x03);
    gc_write(1, 0);
    gc_write(3, 0);
    gc_write(4, static_cast<std::uint8_t>(n < 4 ? n : 0));
    gc_write(5, n < 4 ? 0 : 0x10);
    gc_write(6, n < 4 ? 4 : 6);
    gc_write(8, 0xFF);
}

// ---- fonts -----------------------------------------------------------------------------

void _M_font_switch(std::uint8_t* dst, const std::uint8_t* font, int height, int count)
{
    for (int c = 0; c < count; ++c) {
        std::memcpy(dst + c * 32, font + c * height, static_cast<std::size_t>(height));
        std::memset(dst + c * 32 + height, 0, static_cast<std::size_t>(32 - height));
    }
}

// Each fix-up is a character code followed by height bytes of glyph. Code 0 ends the list, so
// character 0 cannot be replaced.
void _M_font_fudge(std::uint8_t* dst, const std::uint8_t* fixups, int height)
{
    for (const std::uint8_t* f = fixups; *f; f += 1 + height) {
        std::memcpy(dst + *f * 32, f + 1, static_cast<std::size_t>(height));
        std::memset(dst + *f * 32 + height, 0, static_cast<std::size_t>(32 - height));
    }
}

// The host font `which` (0 8x8, 1 8x14, 2 8x14 with fix-ups, 3 8x16, 4 8x16
// with fix-ups) into plane 2 at `dst`; without the host's fonts nothing.
void _M_font_copy(ch_mcon* r, int which, std::uint32_t dst, bool map)
{
    static constexpr int heights[5] = {8, 14, 14, 16, 16};
    static constexpr int font_of[5] = {0, 1, 1, 3, 3};
    const std::uint8_t* font = r->fonts[font_of[which]];
    real_screen_memory* scr = screen_of(r);
    if (!font || !scr)
        return;
    if (map)
        _M_vga_map(2);
    static std::uint8_t glyphs[256 * 32];
    _M_font_switch(glyphs, font, heights[which], 256);
    // Fonts 2 and 4 are built from fonts 1 and 3 of the same height, and their own entries in
    // r->fonts hold just the replaced glyphs. Without these the plain font is used.
    if ((which == 2 || which == 4) && r->fonts[which])
        _M_font_fudge(glyphs, r->fonts[which], heights[which]);
    (void)scr->write(dst, glyphs, sizeof glyphs);
}

// ---- CGA and monochrome on the VGA ------------------------------------------------------------

int _M_vga_modeindex(std::uint8_t mode, ch_mcon* r)
{
    int index = (mode & 0x10) ? 3 : (mode & 0x02) ? 2 : (mode & 0x01) ? 1 : 0;
    if ((mcon_flags(r) & MCON_MONITOR) && index < 2)
        index += 4;
    return index;
}

// Programs one of the six modes with its font and colours, leaving the picture blank. The font
// goes first because _M_vga_map spoils sequencer and graphics registers, which the table load then
// sets. The graphics modes load no font.
void _M_vgamodeinit(int index, ch_mcon* r)
{
    kd_vga_state* s = state_of(r);
    attr_index(0x3D0, 0);
    if (index == 0 || index == 1)
        _M_font_copy(r, 0, 0, true);
    else if (index == 4 || index == 5)
        _M_font_copy(r, 1, 0, true);
    // The 64 EGA colours.
    std::uint8_t lut[64 * 3];
    for (int c = 0; c < 64; ++c)
        ega_dac_colour(c, lut + c * 3);
    _M_copy_vga_lut(lut, 64, false);
    vga_regs regs = *_M_vga_inital_mode[index];
    _M_copy_adapter_regs(&regs, r, 0x3D0, false);
    if (s)
        s->last_mode = index;
}

// Turns the CGA colour register into VGA palette entries. Each attr_write blanks the picture, so
// the caller must turn it on again.
void _M_cgacolor(std::uint8_t mode, std::uint8_t colour, ch_mcon* r)
{
    // CGA intensity, bit 3, becomes bit 4 of the palette value: colour 9 gives 1 | 0x10 = 0x11.
    std::uint8_t c = static_cast<std::uint8_t>((colour & 7) | ((colour & 8) << 1));
    if (mode & 0x10) { // 640x200
        attr_write(0x3D0, 0, 0);
        attr_write(0x3D0, 1, c);
    } else if (mode & 0x02) { // 320x200
        // Palette values for pixels 1 to 3, chosen by mode bit 0x04 and colour bit 0x20, with
        // colour bit 0x10 adding intensity. Mode 0x0A with colour 0x30 picks {3, 5, 7} and writes
        // 0x13, 0x15, 0x17.
        static constexpr std::uint8_t sets[2][2][3] = {{{2, 4, 6}, {3, 5, 7}}, {{2, 4, 6}, {3, 4, 7}}};
        const auto& set = sets[(mode & 0x04) ? 1 : 0][(colour & 0x20) ? 1 : 0];
        for (int i = 0; i < 3; ++i)
            attr_write(0x3D0, static_cast<std::uint8_t>(1 + i),
                       static_cast<std::uint8_t>(set[i] | ((colour & 0x10) ? 0x10 : 0)));
        attr_write(0x3D0, 0, c);
        attr_write(0x3D0, 0x11, c);
    } else {
        if (mcon_flags(r) & MCON_MONITOR)
            c = cga_to_palette[colour & 15];
        if (colour & 0x10)
            attr_write(0x3D0, 0, c);
        attr_write(0x3D0, 0x10, (mode & 0x20) ? 8 : 0);
        attr_write(0x3D0, 0x11, c);
    }
}

namespace {

// Returns the guest's 6845 registers and, through index, where its selected register number is
// kept, so that CGA and monochrome can share code. The adapter must have a record.
std::uint8_t* crtc_regs(vdsp_adapter* a, std::uint8_t** index)
{
    if (a->kind == VPI_KIND_CGA) {
        auto* c = static_cast<vcga_record*>(a->record);
        *index = &c->crtc_index;
        return c->crtc;
    }
    auto* m = static_cast<vmono_record*>(a->record);
    *index = &m->crtc_index;
    return m->crtc;
}

// Registers 12 to 15, display start and cursor position, mean the same on the VGA and are passed
// on. The timing registers do not fit and come from the mode table. Monochrome goes to 0x3D4 too,
// because it is shown in a colour text mode.
void write_6845_12_15(vdsp_adapter* a)
{
    std::uint8_t* index = nullptr;
    std::uint8_t* regs = crtc_regs(a, &index);
    for (std::uint8_t i = 12; i <= 15; ++i) {
        outb(0x3D4, i);
        outb(0x3D5, regs[i]);
    }
}

} // namespace

// Brings the VGA to the mode nearest the guest's. Monochrome is treated as CGA mode 0x29,
// 80-column text. Unless forced, nothing is written if that mode is already set.
void _M_docgamode(vdsp_adapter* a, ch_mcon* r, bool force)
{
    kd_vga_state* s = state_of(r);
    const bool mono = a->kind != VPI_KIND_CGA;
    const std::uint8_t mode = mono ? 0x29 : static_cast<vcga_record*>(a->record)->mode;
    const int index = _M_vga_modeindex(mode, r);
    if (!force && s && s->last_mode == index)
        return;
    _M_vgamodeinit(index, r);
    // This must follow the mode set, whose table load zeroes registers 12 to 15 and replaces the
    // palette.
    write_6845_12_15(a);
    if (!mono)
        _M_cgacolor(mode, static_cast<vcga_record*>(a->record)->color, r);
}

namespace {

int save_cga(ch_mcon* r, vdsp_adapter* a)
{
    const bool mono = a->kind != VPI_KIND_CGA;
    note_dirty(r, mono ? 0x1 : 0xF);
    const std::uint32_t pages = mono ? 1 : 4;
    // Offset 0x18000 is counted from 0xA0000, so it is 0xB8000. Monochrome text is there as well,
    // since its VGA mode opens that window, though the guest sees it at 0xB0000.
    if (_M_scr_save(r, mono ? 0xB0000 : 0xB8000, 0x18000, pages) == 0) {
        _M_asgnspkr(r, 0);
        irbits_or(r->vm, IR_EGA_ON);
        return 1;
    }
    // The contents could not be saved, so the guest's mode is set again and the speaker stays with
    // it. The return value is 1 either way; just the warning tells of the failure.
    _M_docgamode(a, r, true);
    const std::uint8_t mode = mono ? static_cast<vmono_record*>(a->record)->mode : static_cast<vcga_record*>(a->record)->mode;
    if (mode & 0x08)
        attr_index(0x3D0, 0x20);
    cmn_err(CE_WARN, mono ? "_M_vga_save_mono: scr_cpy failed\n" : "_M_vga_save_cga: _M_vga_save_cga failed\n");
    return 1;
}

// Mode first, contents second: the mode set loads a font through a different memory mapping. The
// picture comes on last, and only if the guest's mode has its video enable bit, 0x08.
int load_cga(ch_mcon* r, vdsp_adapter* a)
{
    const bool mono = a->kind != VPI_KIND_CGA;
    _M_docgamode(a, r, true);
    (void)_M_scr_restore(r, mono ? 0xB0000 : 0xB8000, 0x18000, mono ? 1 : 4);
    const std::uint8_t mode = mono ? static_cast<vmono_record*>(a->record)->mode : static_cast<vcga_record*>(a->record)->mode;
    if (mode & 0x08)
        attr_index(0x3D0, 0x20);
    _M_asgnspkr(r, 1);
    return 1;
}

// Passes a guest's port write on to the VGA while it holds the screen. Mode and colour are read
// from the record, not from v, so the record must be up to date before this is called.
void cga_port_write(ch_mcon* r, vdsp_adapter* a, std::uint32_t port, std::uint8_t v)
{
    if (!(mcon_flags(r) & MCON_SCREEN))
        return;
    std::uint8_t* index = nullptr;
    std::uint8_t* regs = crtc_regs(a, &index);
    (void)regs;
    if (a->kind == VPI_KIND_CGA) {
        auto* c = static_cast<vcga_record*>(a->record);
        const bool on = c->mode & 0x08;
        switch (port) {
        case 0x3D5:
            // The other CRTC registers carry CGA timing and are dropped.
            if (*index >= 12 && *index <= 15) {
                outb(0x3D4, *index);
                outb(0x3D5, v);
            }
            return;
        case 0x3D8:
            if (on)
                _M_docgamode(a, r, false);
            break;
        case 0x3D9:
            if (on)
                _M_cgacolor(c->mode, c->color, r);
            break;
        default:
            return;
        }
        // Needed after each mode or colour write, because the palette writes above clear bit 5 and
        // blank the picture. While video is disabled the mode set is put off until the guest
        // enables it.
        attr_index(0x3D0, on ? 0x20 : 0);
        return;
    }
    auto* m = static_cast<vmono_record*>(a->record);
    if (port == 0x3B5 && *index >= 12 && *index <= 15) {
        outb(0x3D4, *index);
        outb(0x3D5, v);
    } else if (port == 0x3B8) {
        attr_index(0x3D0, (m->mode & 0x08) ? 0x20 : 0);
    }
}

// ---- VGA --------------------------------------------------------------------------------------

void restore_all(ch_mcon* r, kd_vga_state* s, std::uint32_t base)
{
    _M_copy_adapter_regs(&s->regs, r, base, false);
    _M_copy_vga_lut(s->lut, DAC_ENTRIES, false);
    base = (s->regs.misc & 1) ? 0x3D0 : 0x3B0;
    outb(0x3C4, s->seq_index);
    outb(base + 4, s->crtc_index);
    outb(0x3CE, s->gc_index);
    attr_index(base, s->attr_index);
}

// Saves index registers, registers, colours and memory, in that order, as each step disturbs what
// came before it. Returns 1 on failure too, after putting the adapter back as it was.
int save_vga(ch_mcon* r, kd_vga_state* s)
{
    note_dirty(r, 0xFFFF);
    s->seq_index = inb(0x3C4);
    const std::uint8_t misc = inb(0x3CC);
    std::uint32_t base = (misc & 1) ? 0x3D0 : 0x3B0;
    s->crtc_index = inb(base + 4);
    s->gc_index = inb(0x3CE);
    const std::uint8_t gc6 = gc_read(6);
    (void)inb(base + 0xA);
    s->attr_index = inb(0x3C0);
    outb(0x3C0, 0);
    _M_copy_adapter_regs(&s->regs, r, base, true);
    _M_copy_vga_lut(s->lut, DAC_ENTRIES, true);
    s->saved = true;
    _M_detachscr(r);
    bool ok = true;
    // Bits 2 and 3 of graphics register 6 give the guest's memory window: 0 and 4 start at 0xA0000
    // and need all four planes, 8 is text at 0xB0000 and 0xC text at 0xB8000.
    switch (gc6 & 0x0C) {
    case 0x0:
    case 0x4:
        for (int p = 0; p < 4 && ok; ++p) {
            _M_vga_map(p);
            ok = plane_to_save(r, s, p);
        }
        if (gc6 & 1)
            s->flags |= VGA_GRAPHICS_SAVED;
        else
            s->flags &= ~VGA_GRAPHICS_SAVED;
        if (ok)
            _M_vm86_suspend(r->vm);
        break;
    default: {
        const bool mono = (gc6 & 0x0C) == 0x8;
        s->flags &= ~VGA_GRAPHICS_SAVED;
        // Text is copied through the guest's own mapping, before _M_vga_map changes it. The font
        // in plane 2 then goes to guest address 0xA0000, which a text window does not cover.
        ok = kd_screen_copy(r, mono ? 0xB0000 : 0xB8000, mono ? 0x10000 : 0x18000, TEXT_BYTES, true);
        if (ok) {
            _M_vga_map(2);
            ok = kd_screen_copy(r, 0xA0000, 0, FONT_BYTES, true);
        }
        break;
    }
    }
    if (!ok) {
        // Attaches the screen again at 0xA0000 in 32 pages, 128 KB at 4 KB each, as load_vga does,
        // undoing _M_detachscr.
        _M_attachscr(r, 0xA0000, 0, 32);
        restore_all(r, s, base);
        cmn_err(CE_WARN, "_M_vga_save: Screen save failed");
        return 1;
    }
    irbits_or(r->vm, IR_EGA_ON);
    _M_asgnspkr(r, 0);
    return 1;
}

// The reverse of save_vga: memory is written first under mappings of its own, then restore_all
// puts back the registers and shows the picture.
int load_vga(ch_mcon* r, kd_vga_state* s)
{
    std::uint32_t base = (inb(0x3CC) & 1) ? 0x3D0 : 0x3B0;
    if (!s->saved) {
        // Nothing saved yet: the adapter's registers stand, the guest's
        // memory is loaded into it.
        s->seq_index = inb(0x3C4);
        s->crtc_index = inb(base + 4);
        s->gc_index = inb(0x3CE);
        (void)inb(base + 0xA);
        s->attr_index = inb(0x3C0);
        _M_copy_adapter_regs(&s->regs, r, base, true);
        _M_copy_vga_lut(s->lut, DAC_ENTRIES, true);
        s->saved = true;
    }
    attr_index(base, 0);
    const std::uint8_t gc6 = s->regs.gc[6];
    switch (gc6 & 0x0C) {
    case 0x0:
    case 0x4:
        for (int p = 0; p < 4; ++p) {
            _M_vga_map(p);
            (void)plane_from_save(r, s, p);
        }
        base = 0x3D0;
        break;
    case 0x8:
        _M_vga_map(2);
        (void)kd_screen_copy(r, 0xA0000, 0, FONT_BYTES, false);
        // The mapping puts the text planes at 0xA0000, so the text goes to offset 0, although
        // save_vga read it through the guest's window at 0x10000 or 0x18000. Both reach the same
        // plane bytes.
        _M_vga_map(4);
        (void)kd_screen_copy(r, 0xB0000, 0, TEXT_BYTES, false);
        base = 0x3B0;
        break;
    default:
        _M_vga_map(2);
        (void)kd_screen_copy(r, 0xA0000, 0, FONT_BYTES, false);
        _M_vga_map((gc6 & 0x02) ? 4 : 0);
        (void)kd_screen_copy(r, 0xB8000, 0, TEXT_BYTES, false);
        base = 0x3D0;
        break;
    }
    restore_all(r, s, base);
    _M_attachscr(r, 0xA0000, 0, 32);
    _M_asgnspkr(r, 1);
    irbits_or(r->vm, IR_EGA_OFF);
    return 1;
}

} // namespace

// Sets up the console's VGA state once; later calls find it and return 1. Returns 0 without a VM
// or adapter, or when memory runs out.
int _M_vga_init(ch_mcon* r, vpistr* vpi)
{
    vm86p* vm = r ? r->vm : nullptr;
    if (!vm || !vpi)
        return 0;
    if (!r->vga) {
        auto* s = static_cast<kd_vga_state*>(_M_kmem_alloc(1, sizeof(kd_vga_state), KM_NOSLEEP));
        if (!s)
            return 0;
        std::memset(s, 0, sizeof *s);
        // Matches no mode index, so the first _M_docgamode sets the mode even if not forced.
        s->last_mode = -1;
        // Planes 0 and 1 fill guest addresses 0xA0000 to 0xBFFFF. Planes 2 and 3 lie outside that
        // range, at v_dspvirtbase and 0x10000 above it.
        s->plane_save[0] = 0xA0000;
        s->plane_save[1] = 0xB0000;
        for (int p = 2; p < 4; ++p) {
            if (vm->v_dspvirtbase != 0) {
                s->plane_save[p] = vm->v_dspvirtbase + static_cast<std::uint32_t>(p - 2) * PLANE_BYTES;
            } else {
                // No video area in the image: the planes wait in the driver.
                s->plane_buf[p] = static_cast<std::uint8_t*>(_M_kmem_alloc(1, PLANE_BYTES, KM_NOSLEEP));
                if (!s->plane_buf[p])
                    return 0;
            }
        }
        r->vga = s;
    }
    return 1;
}

// Buffers exist only for planes without a guest address; the others are null and skipped. Clearing
// r->vga makes a second call do nothing.
void kd_vga_free(ch_mcon* r)
{
    auto* s = state_of(r);
    if (!s)
        return;
    for (std::uint8_t* b : s->plane_buf)
        if (b)
            _M_kmem_free(1, b, PLANE_BYTES);
    _M_kmem_free(1, s, sizeof *s);
    r->vga = nullptr;
}

// Dispatches by command: 16 saves, 17 loads, 18 takes a guest port write, 20 gives the CRTC index
// port or 0 when the screen is not held. Save and load return 1 without an adapter, or without VGA
// state for a VGA.
int _M_kd_vga_ppi(ch_mcon* r, int command, vpistr* vpi, std::uint32_t port, std::uint32_t value)
{
    vdsp_adapter* a = vpi ? static_cast<vdsp_adapter*>(vpi->state) : nullptr;
    kd_vga_state* s = state_of(r);
    const bool vga = vpi && (vpi->flags & VPI_KIND_VGA);
    switch (command) {
    case 1:
        return _M_kd_ppi_exit(r);
    case 16:
        if (!a)
            return 1;
        if (vga)
            return s ? save_vga(r, s) : 1;
        return save_cga(r, a);
    case 17:
        if (!a)
            return 1;
        if (vga)
            return s ? load_vga(r, s) : 1;
        return load_cga(r, a);
    case 18:
        if (!a)
            return 1;
        if (vga) {
            // The flags are read under the lock, which is released before _M_vm86_suspend is
            // called. Nothing is forwarded for a VGA guest.
            pl_t pl = _M_klvlock(r->vm->vm86lock, plhi);
            const bool tracking = r->vm->vm86_flags & VM86F_DSPTRACK;
            _M_klvunlock(r->vm->vm86lock, pl);
            if (s && (s->flags & VGA_GRAPHICS_SAVED) && tracking)
                _M_vm86_suspend(r->vm);
        } else {
            cga_port_write(r, a, port, static_cast<std::uint8_t>(value));
        }
        return 1;
    case 19:
        if (a && a->kind == VPI_KIND_CGA && (mcon_flags(r) & MCON_SCREEN) && port == 0x3DA)
            (void)klv_vmiobmap_for(r->vm, 0x3DA, 0x3DA, 0);
        return 1;
    case 20:
        return (mcon_flags(r) & MCON_SCREEN) ? static_cast<int>(r->crtc_base + 4) : 0;
    default:
        return 1;
    }
}
