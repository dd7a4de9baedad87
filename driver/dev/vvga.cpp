// The VGA: sequencer, CRTC, graphics controller, attribute controller, DAC
// and the status and miscellaneous registers at 0x3B4-0x3BA, 0x3C0-0x3CF
// and 0x3D4-0x3DA, with the font and text moves of memory-map changes.
#include "driver/dev/vadapter.h"

#include <cstring>

namespace {

// Serves the guest's VGA port accesses from a register record kept with the adapter. _M_virvga
// splits an access into bytes and hands them to write_byte or read_byte, where index ports choose
// the register that the next data access reaches. Writes to the graphics registers pass through
// graphics_write, which moves font and text through the image at 0xA0000 before the new value is
// stored. _M_getvvga must create the record first, and font moves copy nothing until
// _M_font_save_init has set a non-zero save offset.
constexpr std::uint8_t SEQ[4] = {0x00, 0x03, 0x00, 0x02};
constexpr std::uint8_t CRTC[25] = {0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F, 0x00, 0x4F, 0x0D, 0x0E, 0x00,
                                   0x00, 0x00, 0x82, 0x9C, 0x0E, 0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF};
constexpr std::uint8_t ATTR[20] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39,
                                   0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x08, 0x00, 0x0F, 0x08};
constexpr std::uint8_t GC[9] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF};

constexpr std::uint32_t FONT_BYTES = 0x2000;
constexpr std::uint32_t TEXT_BYTES = 0x8000;
constexpr std::uint32_t PIECE = 0x400;

vvga_record* rec_of(vdsp_adapter* a) { return static_cast<vvga_record*>(a->record); }

// The CRTC and status ports answer at the address miscellaneous output selects.
bool selected(const vvga_record* r, std::uint32_t port)
{
    // Bit 0 of miscellaneous output picks the block: the preset 0x67 has it set, so 0x3D4 answers
    // (0x3D4 & 0xFF0 is 0x3D0) and 0x3B4 does not.
    bool colour = (r->misc & 0x1) != 0;
    return colour ? (port & 0xFF0) == 0x3D0 : (port & 0xFF0) == 0x3B0;
}

// A component counter past blue (the preset 64, or anything a torn update
// left) starts again at red: an access never leaves its entry.
std::uint8_t dac_component(vvga_record* r)
{
    if (r->dac_count >= 3)
        r->dac_count = 0;
    return r->dac_count;
}

void dac_advance(vvga_record* r, std::uint8_t* index)
{
    // Reads and writes share this counter but pass their own index. After 0x3C8 takes 5, three
    // bytes at 0x3C9 fill entry 5 and leave the index at 6; the 8-bit index wraps from 255 to 0.
    if (++r->dac_count >= 3) {
        r->dac_count = 0;
        r->dac_state = 1;
        ++*index;
    } else {
        r->dac_state = 3;
    }
}

void graphics_write(vdsp_adapter* a, std::uint8_t index, std::uint8_t v)
{
    vvga_record* r = rec_of(a);
    const unsigned map = (r->gc[6] >> 2) & 3, read_map = r->gc[4] & 7;
    if (index == 6) {
        const unsigned new_map = (v >> 2) & 3;
        // Going from map 3 (0xB8000) to map 1 (0xA0000), the font must be saved before the text
        // copy, whose 32 KB overwrite the same bytes at 0xA0000.
        if (new_map == 1 && map == 3 && read_map == 0) {
            _M_font_move(a, 1);
            _M_scrcopy_text(a);
        }
        // On leaving map 1, read map 2 means the window holds the font, which is saved; read map 0
        // means it holds text, so the saved font is put back.
        if (map == 1 && new_map != 1) {
            if (read_map == 2)
                _M_font_move(a, 1);
            else if (read_map == 0)
                _M_font_move(a, 2);
        }
        r->gc6_before = r->gc[6];
        // Graphics counts only with bit 0 set and map 0 or 1: 0x05 sets the flag, while 0x0E and
        // 0x0D (both map 3) clear it. The suspend hook runs before the new value is stored below.
        if ((v & 1) && new_map <= 1) {
            vdsp_set_changed(a, VDSP_GRAPHICS);
            if (_M_vdsp_link.graphics_suspends != nullptr && _M_vdsp_link.graphics_suspends(a->vm) &&
                _M_vdsp_link.suspend != nullptr)
                _M_vdsp_link.suspend(a->vm);
        } else {
            vdsp_changed(a).fetch_and(~VDSP_GRAPHICS);
        }
    } else if (index == 4 && map == 1) {
        const unsigned new_read = v & 7u;
        // Within map 1 the read map decides what the window shows: going from 2 to 0 saves the
        // font and then brings in the text, going from 0 to another map writes the font back.
        if (read_map == 2 && new_read != 2) {
            _M_font_move(a, 1);
            if (new_read == 0)
                _M_scrcopy_text(a);
        } else if (read_map == 0 && new_read != 0) {
            _M_font_move(a, 2);
        }
    }
    r->gc[index] = v;
}

void write_byte(vdsp_adapter* a, std::uint32_t port, std::uint8_t v)
{
    vvga_record* r = rec_of(a);
    switch (port) {
    case 0x3B4:
    case 0x3D4:
        if (selected(r, port))
            r->crtc_index = v;
        break;
    case 0x3B5:
    case 0x3D5:
        if (selected(r, port) && r->crtc_index < 25) {
            // Register 23 keeps bit 7 set whatever the guest writes, so 0x23 is stored and read
            // back as 0xA3.
            r->crtc[r->crtc_index] = r->crtc_index == 23 ? static_cast<std::uint8_t>(v | 0x80) : v;
            if (r->crtc_index == 14 || r->crtc_index == 15)
                vdsp_set_changed(a, VDSP_REGS_CHANGED);
        }
        break;
    case 0x3BA:
    case 0x3DA:
        if (selected(r, port))
            r->feature = v;
        break;
    case 0x3C0:
    case 0x3C1:
        // The flip-flop sends alternate writes to index and data; a status read at the selected
        // 0x3BA or 0x3DA resets it to index. A data byte for an index of 20 or more is dropped,
        // yet still turns the flip-flop.
        if (r->attr_flipflop == 0)
            r->attr_index = v;
        else if (r->attr_index < 20)
            r->attr[r->attr_index] = v;
        r->attr_flipflop ^= 1;
        break;
    case 0x3C2:
        r->misc = v;
        break;
    case 0x3C3:
        r->port_3c3 = v;
        break;
    case 0x3C4:
        r->seq_index = v;
        break;
    case 0x3C5:
        // Index 0 has no slot in seq, so indexes 1 to 4 map to elements 0 to 3; a write to index 0
        // is dropped and a read of it returns seq0.
        if (r->seq_index >= 1 && r->seq_index <= 4)
            r->seq[r->seq_index - 1] = v;
        break;
    case 0x3C7:
        r->dac_rindex = v;
        r->dac_count = 0;
        r->dac_state = 0;
        break;
    case 0x3C8:
        r->dac_windex = v;
        r->dac_count = 0;
        r->dac_state = 3;
        break;
    case 0x3C9:
        r->dac[r->dac_windex][dac_component(r)] = v & 0x3F;
        dac_advance(r, &r->dac_windex);
        break;
    case 0x3CE:
        r->gc_index = v;
        break;
    case 0x3CF:
        if (r->gc_index < 9)
            graphics_write(a, r->gc_index, v);
        break;
    default:
        break;
    }
}

std::uint8_t read_byte(vdsp_adapter* a, std::uint32_t port)
{
    vvga_record* r = rec_of(a);
    switch (port) {
    case 0x3B4:
    case 0x3D4:
        return selected(r, port) ? r->crtc_index : 0;
    case 0x3B5:
    case 0x3D5:
        return selected(r, port) && r->crtc_index < 25 ? r->crtc[r->crtc_index] : 0;
    case 0x3BA:
    case 0x3DA: {
        if (!selected(r, port))
            return 0;
        std::uint8_t v = r->in_stat1;
        // Bits 0 and 3 flip after each read, so a guest loop polling for either level of one of
        // them ends instead of spinning on a constant.
        r->in_stat1 ^= 0x09;
        r->attr_flipflop = 0;
        return v;
    }
    case 0x3C0:
        return r->attr_index;
    case 0x3C1:
        return r->attr_index < 20 ? r->attr[r->attr_index] : 0;
    case 0x3C2:
        return r->in_stat0;
    case 0x3C3:
        return r->port_3c3;
    case 0x3C4:
        return r->seq_index;
    case 0x3C5:
        if (r->seq_index == 0)
            return r->seq0;
        return r->seq_index <= 4 ? r->seq[r->seq_index - 1] : 0;
    case 0x3C7:
        return r->dac_state;
    case 0x3C8:
        return r->dac_windex;
    case 0x3C9: {
        std::uint8_t v = r->dac[r->dac_rindex][dac_component(r)];
        dac_advance(r, &r->dac_rindex);
        return v;
    }
    case 0x3CA:
        return r->feature;
    case 0x3CC:
        return r->misc;
    case 0x3CE:
        return r->gc_index;
    case 0x3CF:
        return r->gc_index < 9 ? r->gc[r->gc_index] : 0;
    default:
        return 0;
    }
}

} // namespace

vdsp_adapter* _M_getvvga(vm_hooks* vm)
{
    vdsp_adapter* a = vdsp_new_adapter(vm, VPI_KIND_VGA, sizeof(vvga_record), _M_virvga, 0xB8000);
    if (a == nullptr)
        return nullptr;
    vvga_record* r = rec_of(a);
    r->seq_index = 4;
    r->crtc_index = 0x18;
    r->gc_index = 8;
    r->gc6_before = 0x0E;
    r->attr_index = 0x34;
    r->dac_windex = 64;
    r->dac_count = 64;
    r->pel_mask = 0xFF;
    // The 64 colours of the EGA rule: bits 2/5 red, 1/4 green, 0/3 blue.
    for (int c = 0; c < 64; ++c)
        ega_dac_colour(c, r->dac[c]);
    std::memcpy(r->seq, SEQ, sizeof r->seq);
    r->misc = 0x67;
    std::memcpy(r->crtc, CRTC, sizeof r->crtc);
    std::memcpy(r->attr, ATTR, sizeof r->attr);
    std::memcpy(r->gc, GC, sizeof r->gc);
    return a;
}

int _M_virvga(vpi_request* req, vm_regs*)
{
    vdsp_adapter* a = vdsp_request_adapter(req);
    if (a == nullptr)
        return 1;
    const std::uint32_t bytes = (req->size == 2 || req->size == 4) ? req->size : 1;
    if (req->type == VPI_OUT) {
        std::uint32_t w = 0;
        if (!vpi_load(req, 0, &w))
            return 1;
        // n bytes are n accesses at consecutive ports.
        for (std::uint32_t i = 0; i < bytes; ++i) {
            const std::uint32_t port = req->port + i;
            // Low byte first: a 16-bit write of 0x0E06 to 0x3CE puts 6 in the graphics index and
            // then 0x0E in register 6 through 0x3CF.
            const auto v = static_cast<std::uint8_t>(w >> (8 * i));
            vdsp_set_changed(a, VDSP_PAGE_BITS);
            write_byte(a, port, v);
            vdsp_report(a, 18, port, v);
        }
        return 1;
    }
    std::uint32_t w = 0;
    for (std::uint32_t i = 0; i < bytes; ++i) {
        vdsp_report(a, 19, req->port + i, 0);
        w |= std::uint32_t(read_byte(a, req->port + i)) << (8 * i);
    }
    vpi_store(req, 0, w);
    return 1;
}

int _M_virvgacur(vdsp_adapter* a, int position)
{
    if (a == nullptr)
        return 0;
    vvga_record* r = rec_of(a);
    return vdsp_cursor_moved(a, r->crtc, position, (r->misc & 1) ? 0x3D4 : 0x3B4);
}

int _M_font_save_init(vdsp_adapter* a, std::uint32_t image_offset)
{
    if (a == nullptr || a->vm == nullptr)
        return 0;
    // An offset of 0 reads as no save area, and _M_font_move then returns 1 without copying.
    a->font_save = image_offset;
    return 1;
}

int _M_font_move(vdsp_adapter* a, int direction)
{
    if (a == nullptr || a->vm == nullptr || a->font_save == 0)
        return 1;
    std::uint8_t buf[PIECE];
    for (std::uint32_t off = 0; off < FONT_BYTES; off += PIECE) {
        // Direction 1 saves from 0xA0000 to the save area; other values restore. The 8 KB go in
        // eight 1 KB pieces, and a failure midway returns 1 with the earlier pieces already
        // copied.
        const std::uint32_t from = direction == 1 ? 0xA0000 + off : a->font_save + off;
        const std::uint32_t to = direction == 1 ? a->font_save + off : 0xA0000 + off;
        if (!a->vm->image_read(from, buf, PIECE) || !a->vm->image_write(to, buf, PIECE))
            return 1;
    }
    return 0;
}

int _M_scrcopy_text(vdsp_adapter* a)
{
    if (a == nullptr || a->vm == nullptr)
        return 1;
    std::uint8_t buf[PIECE];
    // The text lands on 0xA0000 to 0xA7FFF, and so on the 8 KB that _M_font_move saves; this copy
    // runs even when no save area is set.
    for (std::uint32_t off = 0; off < TEXT_BYTES; off += PIECE)
        if (!a->vm->image_read(0xB8000 + off, buf, PIECE) || !a->vm->image_write(0xA0000 + off, buf, PIECE))
            return 1;
    return 0;
}
