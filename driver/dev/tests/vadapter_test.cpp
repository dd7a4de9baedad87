// The display adapters' register files at their ports: presets, the MDA,
// Hercules and CGA toggles and masks, the VGA's addressing, DAC, attribute
// flip-flop and graphics-register side effects (font and text moves, the
// graphics suspend), the cursor hooks and the exit.
#include "driver/dev/vadapter.h"
#include "driver/dev/tests/fake_vm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// What the adapters told the display device.
struct link_log {
    std::vector<int> codes;
    int suspends = 0;
    int shutdowns = 0;
    int shutdown_index = -1;
    bool graphics_suspends = true;
};
link_log* g_log = nullptr;

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(_M_add_default(&vm), 1);
        g_log = &log;
        _M_vdsp_link.report = [](vdsp_adapter*, int code, std::uint32_t, std::uint32_t) {
            g_log->codes.push_back(code);
        };
        _M_vdsp_link.graphics_suspends = [](vm_hooks*) { return g_log->graphics_suspends; };
        _M_vdsp_link.suspend = [](vm_hooks*) { ++g_log->suspends; };
        _M_vdsp_link.shutdown = [](vm_hooks*, int index) {
            ++g_log->shutdowns;
            g_log->shutdown_index = index;
        };
    }
    void TearDown() override
    {
        _M_vdsp_link = vdsp_link{};
        g_log = nullptr;
    }

    // The adapter with its ports claimed as the display DINIT does.
    vdsp_adapter* bind(vdsp_adapter* a, std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges)
    {
        EXPECT_NE(a, nullptr);
        if (a == nullptr)
            return nullptr;
        for (auto [lo, hi] : ranges) {
            io_range r{lo, hi, a->dev};
            EXPECT_NE(_vxdi_add_vpi(&vm, &r), nullptr);
        }
        return a;
    }
    vdsp_adapter* mono(bool hercules) { return bind(_M_getvmono(&vm, hercules), {{0x3B0, 0x3BB}, {0x3BF, 0x3BF}}); }
    vdsp_adapter* cga() { return bind(_M_getvcga(&vm), {{0x3D4, 0x3DA}}); }
    vdsp_adapter* vga() { return bind(_M_getvvga(&vm), {{0x3B4, 0x3BA}, {0x3C0, 0x3CF}, {0x3D4, 0x3DA}}); }

    static std::uint32_t changed(vdsp_adapter* a) { return vdsp_changed(a).load(); }
    static void clear(vdsp_adapter* a) { vdsp_changed(a).store(0); }

    fake_vm vm;
    link_log log;
};

TEST_F(AdapterTest, RecordsStartWithTheirPresets)
{
    auto* m = static_cast<vmono_record*>(mono(false)->record);
    const std::uint8_t mono_crtc[18] = {0x61, 0x50, 0x52, 0x0F, 0x19, 0x06, 0x19, 0x19, 0x02,
                                        0x0D, 0x0B, 0x0C, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(m->crtc, mono_crtc, 18), 0);
    EXPECT_EQ(m->mode, 0x29);

    fake_vm vm2;
    ASSERT_EQ(_M_add_default(&vm2), 1);
    auto* c = static_cast<vcga_record*>(_M_getvcga(&vm2)->record);
    EXPECT_EQ(c->mode, 0x29);
    EXPECT_EQ(c->color, 0x30);
    EXPECT_EQ(c->crtc[0], 0x71);
    EXPECT_EQ(c->crtc[9], 0x07);

    vdsp_adapter* a = _M_getvvga(&vm2);
    auto* v = static_cast<vvga_record*>(a->record);
    EXPECT_EQ(a->dev->flags, VPI_KIND_VGA) << "the type word";
    EXPECT_EQ(v->seq_index, 4);
    EXPECT_EQ(v->crtc_index, 0x18);
    EXPECT_EQ(v->gc_index, 8);
    EXPECT_EQ(v->gc6_before, 0x0E);
    EXPECT_EQ(v->attr_index, 0x34);
    EXPECT_EQ(v->dac_windex, 64);
    EXPECT_EQ(v->dac_count, 64);
    EXPECT_EQ(v->pel_mask, 0xFF);
    EXPECT_EQ(v->misc, 0x67);
    EXPECT_EQ(v->crtc[24], 0xFF);
    EXPECT_EQ(v->attr[6], 0x14);
    EXPECT_EQ(v->gc[8], 0xFF);
    // The EGA rule: red 42 x bit 2 + 21 x bit 5, green bits 1/4, blue bits 0/3.
    struct { int c; std::uint8_t r, g, b; } colours[] = {
        {0x00, 0, 0, 0}, {0x04, 42, 0, 0}, {0x20, 21, 0, 0}, {0x3F, 63, 63, 63}, {0x12, 0, 63, 0}, {0x09, 0, 0, 63},
    };
    for (auto k : colours) {
        SCOPED_TRACE(k.c);
        EXPECT_EQ(v->dac[k.c][0], k.r);
        EXPECT_EQ(v->dac[k.c][1], k.g);
        EXPECT_EQ(v->dac[k.c][2], k.b);
    }
    EXPECT_EQ(v->dac[64][0] | v->dac[255][2], 0) << "the rest 0";
}

TEST_F(AdapterTest, MonochromeAndHerculesRegisters)
{
    for (bool herc : {false, true}) {
        SCOPED_TRACE(herc ? "Hercules" : "MDA");
        fake_vm v;
        ASSERT_EQ(_M_add_default(&v), 1);
        vdsp_adapter* a = _M_getvmono(&v, herc);
        io_range r1{0x3B0, 0x3BB, a->dev}, r2{0x3BF, 0x3BF, a->dev};
        _vxdi_add_vpi(&v, &r1);
        _vxdi_add_vpi(&v, &r2);
        auto* m = static_cast<vmono_record*>(a->record);
        port_out(v, 0x3B4, 0x010E, 2); // index 14, then 0x01 to 0x3B5
        EXPECT_EQ(m->crtc[14], 0x01);
        EXPECT_NE(changed(a) & VDSP_REGS_CHANGED, 0u);
        port_out(v, 0x3B4, 20);
        EXPECT_EQ(m->crtc_index, 14) << "index 20 refused";
        EXPECT_EQ(port_in(v, 0x3BA), herc ? 0x81u : 0x01u);
        EXPECT_EQ(port_in(v, 0x3BA), 0x00u);
        // Mode control loses bits 1 and 6 without graphics allowed, 7 without page 1.
        port_out(v, 0x3B8, 0xFF);
        EXPECT_EQ(m->mode, 0x3D);
        port_out(v, 0x3BF, 0x03);
        EXPECT_EQ(m->config, herc ? 0x03 : 0x00) << "the switch is the Hercules card's";
        port_out(v, 0x3B8, 0xFF);
        EXPECT_EQ(m->mode, herc ? 0xFF : 0x3D);
        EXPECT_EQ(port_in(v, 0x3BF), herc ? 0x03u : 0xFFu);
        EXPECT_EQ(vdsp_pages(a), herc ? 16 : 1) << "page 1 doubles the Hercules pages";
    }
}

TEST_F(AdapterTest, CgaRegisters)
{
    vdsp_adapter* a = cga();
    auto* c = static_cast<vcga_record*>(a->record);
    port_out(vm, 0x3D4, 20);
    EXPECT_EQ(c->crtc_index, 0) << "index 20 refused";
    port_out(vm, 0x3D4, 0x050F, 2); // bytes only: the index alone
    EXPECT_EQ(c->crtc_index, 0x0F);
    EXPECT_EQ(c->crtc[0x0F], 0x00);
    port_out(vm, 0x3D5, 0x42);
    EXPECT_EQ(c->crtc[0x0F], 0x42);
    port_out(vm, 0x3DA, 0x10);
    EXPECT_EQ(port_in(vm, 0x3DA), 0x19u) << "the stored status XOR 9";
    EXPECT_EQ(port_in(vm, 0x3DA), 0x10u) << "then the stored status";
    EXPECT_EQ(port_in(vm, 0x3D8), 0xFFu) << "mode control does not answer";
    // 0x3DB and 0x3DC lie past the range DINIT claims: only a direct request stores them.
    port_out(vm, 0x3DB, 0x11);
    EXPECT_EQ(c->port_3db, 0x00);
    std::uint32_t value = 0x22;
    vpi_request r{VPI_OUT, reinterpret_cast<std::uintptr_t>(&value), 0x3DC, 1, 1, 0, a->dev, &vm};
    EXPECT_EQ(_M_vircga(&r, nullptr), 1);
    EXPECT_EQ(c->port_3dc, 0x22);
    EXPECT_EQ(changed(a), VDSP_REGS_CHANGED);
    EXPECT_EQ(vdsp_clear_mask(a), 0x1000Fu);
}

TEST_F(AdapterTest, VgaAnswersAtTheAddressMiscellaneousOutputSelects)
{
    vdsp_adapter* a = vga();
    auto* v = static_cast<vvga_record*>(a->record);
    port_out(vm, 0x3D4, 0x0A);
    port_out(vm, 0x3D5, 0x1F);
    EXPECT_EQ(v->crtc[10], 0x1F);
    EXPECT_EQ(port_in(vm, 0x3B4), 0u) << "0x3Bx is silent with bit 0 set";
    port_out(vm, 0x3C2, 0x66);
    EXPECT_EQ(port_in(vm, 0x3CC), 0x66u);
    port_out(vm, 0x3D4, 0x0B);
    EXPECT_EQ(v->crtc_index, 0x0A) << "0x3D4 does nothing now";
    port_out(vm, 0x3B4, 0x0B);
    port_out(vm, 0x3B5, 0x33);
    EXPECT_EQ(v->crtc[11], 0x33);
    port_out(vm, 0x3B4, 23);
    port_out(vm, 0x3B5, 0x01);
    EXPECT_EQ(v->crtc[23], 0x81) << "register 23 keeps bit 7";
    // Indexes past a table read 0 and store nothing.
    const std::vector<std::uint8_t> before(v->crtc, v->crtc + 25);
    port_out(vm, 0x3B4, 25);
    port_out(vm, 0x3B5, 0x55);
    EXPECT_EQ(port_in(vm, 0x3B5), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(v->crtc, v->crtc + 25), before);
    port_out(vm, 0x3C4, 5);
    port_out(vm, 0x3C5, 0x55);
    EXPECT_EQ(port_in(vm, 0x3C5), 0u);
    port_out(vm, 0x3CE, 9);
    port_out(vm, 0x3CF, 0x55);
    EXPECT_EQ(port_in(vm, 0x3CF), 0u);
    EXPECT_EQ(std::memcmp(v->seq, "\x00\x03\x00\x02", 4), 0);
    // A word is two byte accesses: index, then register.
    port_out(vm, 0x3C4, 0x0F02, 2);
    EXPECT_EQ(v->seq_index, 2);
    EXPECT_EQ(v->seq[1], 0x0F);
    EXPECT_EQ(port_in(vm, 0x3C4, 2), 0x0F02u) << "and a word read reads both";
    EXPECT_EQ(changed(a), VDSP_PAGE_BITS) << "writes mark the screen; only 14 and 15 the registers";
}

TEST_F(AdapterTest, VgaAttributeFlipFlopAndInputStatus)
{
    vdsp_adapter* a = vga();
    auto* v = static_cast<vvga_record*>(a->record);
    port_out(vm, 0x3C0, 0x01);
    port_out(vm, 0x3C0, 0x3F);
    EXPECT_EQ(v->attr[1], 0x3F);
    EXPECT_EQ(v->attr_flipflop, 0);
    port_out(vm, 0x3C0, 0x14); // index 20: the data phase stores nothing
    port_out(vm, 0x3C1, 0x77);
    EXPECT_EQ(port_in(vm, 0x3C1), 0u);
    port_out(vm, 0x3C0, 0x02);
    EXPECT_EQ(v->attr_flipflop, 1);
    v->in_stat1 = 0x01;
    EXPECT_EQ(port_in(vm, 0x3DA), 0x01u);
    EXPECT_EQ(v->in_stat1, 0x08) << "bits 0 and 3 toggle";
    EXPECT_EQ(v->attr_flipflop, 0) << "the read resets the flip-flop";
    port_out(vm, 0x3DA, 0x05);
    EXPECT_EQ(port_in(vm, 0x3CA), 0x05u) << "feature control";
}

// The DAC: three components per entry, the index advancing after blue; a
// counter past blue (the preset 64 or a torn value) starts at red again, so
// an access never leaves its entry.
TEST_F(AdapterTest, VgaDacStaysInsideItsEntry)
{
    vdsp_adapter* a = vga();
    auto* v = static_cast<vvga_record*>(a->record);
    const std::vector<std::uint8_t> palette(&v->dac[0][0], &v->dac[0][0] + 768);
    port_out(vm, 0x3C9, 0x15); // the preset write index 64 and counter 64
    EXPECT_EQ(v->dac[64][0], 0x15);
    EXPECT_EQ(v->dac[63][2], palette[63 * 3 + 2]);
    EXPECT_EQ(v->dac[64][1], 0);
    EXPECT_EQ(v->dac_count, 1);
    port_out(vm, 0x3C8, 0x00);
    EXPECT_EQ(port_in(vm, 0x3C7), 3u);
    for (std::uint8_t c : {63, 0, 0})
        port_out(vm, 0x3C9, c);
    EXPECT_EQ(v->dac[0][0], 63);
    EXPECT_EQ(v->dac[0][1], 0);
    EXPECT_EQ(v->dac[0][2], 0);
    EXPECT_EQ(port_in(vm, 0x3C8), 1u) << "write index 1";
    EXPECT_EQ(port_in(vm, 0x3C7), 1u) << "state after the third component";
    port_out(vm, 0x3C7, 0x00);
    EXPECT_EQ(port_in(vm, 0x3C7), 0u);
    EXPECT_EQ(port_in(vm, 0x3C9), 63u);
    EXPECT_EQ(port_in(vm, 0x3C7), 3u) << "between components";
    EXPECT_EQ(port_in(vm, 0x3C9), 0u);
    EXPECT_EQ(port_in(vm, 0x3C9), 0u);
    EXPECT_EQ(v->dac_rindex, 1);
    v->dac_count = 200;
    port_out(vm, 0x3C8, 255);
    v->dac_count = 7;
    port_out(vm, 0x3C9, 0x2A);
    EXPECT_EQ(v->dac[255][0], 0x2A) << "a torn counter counts as red";
    v->dac_windex = 255;
    v->dac_count = 2;
    port_out(vm, 0x3C9, 0x01);
    EXPECT_EQ(v->dac_windex, 0) << "the index wraps inside the table";
    EXPECT_EQ(v->dac[255][2], 0x01);
}

// Memory-map changes of graphics registers 4 and 6 move the font between
// 0xA0000 and the font save area and copy the text; graphics modes set
// change bit 17 and suspend the VM when the display device says so.
TEST_F(AdapterTest, VgaGraphicsRegisterSideEffects)
{
    vdsp_adapter* a = vga();
    auto* v = static_cast<vvga_record*>(a->record);
    constexpr std::uint32_t SAVE = 0x100000;
    ASSERT_EQ(_M_font_save_init(a, SAVE), 1);
    auto fill = [&](std::uint32_t at, std::uint32_t len, std::uint8_t b) { std::memset(&vm.mem[at], b, len); };
    auto all = [&](std::uint32_t at, std::uint32_t len, std::uint8_t b) {
        for (std::uint32_t i = 0; i < len; ++i)
            if (vm.mem[at + i] != b)
                return false;
        return true;
    };
    auto gc = [&](std::uint8_t index, std::uint8_t value) {
        port_out(vm, 0x3CE, index);
        port_out(vm, 0x3CF, value);
    };
    // Map 3 (text at 0xB8000) to map 1 with read map 0: font saved, text copied.
    gc(6, 0x0C);
    fill(0xA0000, 0x2000, 0xF0);
    fill(0xB8000, 0x8000, 0x7E);
    gc(6, 0x04);
    EXPECT_TRUE(all(SAVE, 0x2000, 0xF0)) << "the font in the save area";
    EXPECT_TRUE(all(0xA0000, 0x8000, 0x7E)) << "the text at 0xA0000";
    EXPECT_EQ(v->gc6_before, 0x0C);
    // Register 4 with map 1: read map 0 -> 2 restores the font, 2 -> 0 saves it and copies the text.
    gc(4, 0x02);
    EXPECT_TRUE(all(0xA0000, 0x2000, 0xF0)) << "the font back";
    fill(0xA0000, 0x2000, 0x5A);
    gc(4, 0x00);
    EXPECT_TRUE(all(SAVE, 0x2000, 0x5A));
    EXPECT_TRUE(all(0xA0000, 0x8000, 0x7E));
    // Leaving map 1 with read map 0 brings the font back.
    fill(SAVE, 0x2000, 0x33);
    gc(6, 0x0C);
    EXPECT_TRUE(all(0xA0000, 0x2000, 0x33));
    EXPECT_EQ(log.suspends, 0);

    gc(6, 0x01); // graphics, map 0
    EXPECT_NE(changed(a) & VDSP_GRAPHICS, 0u);
    EXPECT_EQ(log.suspends, 1);
    log.graphics_suspends = false; // tracking off, or 0xAF25
    gc(6, 0x05);
    EXPECT_EQ(log.suspends, 1);
    EXPECT_NE(changed(a) & VDSP_GRAPHICS, 0u);
    gc(6, 0x09); // graphics at map 2: not a graphics screen of ours
    EXPECT_EQ(changed(a) & VDSP_GRAPHICS, 0u);
    EXPECT_EQ(v->gc[6], 0x09);
}

TEST_F(AdapterTest, FontMovesFailWithoutASaveArea)
{
    vdsp_adapter* a = vga();
    EXPECT_EQ(_M_font_move(a, 1), 1);
    ASSERT_EQ(_M_font_save_init(a, 0x10F000), 1);
    EXPECT_EQ(_M_font_move(a, 1), 1) << "the area runs past the image";
    ASSERT_EQ(_M_font_save_init(a, 0x100000), 1);
    EXPECT_EQ(_M_font_move(a, 1), 0);
    EXPECT_EQ(_M_scrcopy_text(a), 0);
    EXPECT_EQ(_M_font_save_init(nullptr, 0x100000), 0);
}

TEST_F(AdapterTest, CursorHooksAndReports)
{
    vdsp_adapter* a = vga();
    auto* v = static_cast<vvga_record*>(a->record);
    EXPECT_EQ(_M_virvgacur(a, 0x0150), 0x3D4);
    EXPECT_EQ(v->crtc[14], 0x01);
    EXPECT_EQ(v->crtc[15], 0x50);
    EXPECT_EQ(changed(a), VDSP_REGS_CHANGED);
    ASSERT_FALSE(log.codes.empty());
    EXPECT_EQ(log.codes.back(), 20);
    v->misc = 0x66;
    EXPECT_EQ(_M_virvgacur(a, 0), 0x3B4);
    EXPECT_EQ(_M_virmonocur(nullptr, 5), 0);
    EXPECT_EQ(_M_vircgacur(nullptr, 5), 0);
    EXPECT_EQ(_M_virvgacur(nullptr, 5), 0);
    log.codes.clear();
    port_in(vm, 0x3C4);
    port_out(vm, 0x3C4, 1);
    EXPECT_EQ(log.codes, (std::vector<int>{19, 18})) << "a read, then a write";
}

// The exit comes once per port range: the real device hears 1 and the display
// shuts down once, with the adapter's device index.
TEST_F(AdapterTest, ExitShutsTheDisplayDownOnce)
{
    vdsp_adapter* a = vga();
    a->index = 3;
    log.codes.clear();
    _M_call_vpi_exits(&vm);
    EXPECT_EQ(log.shutdowns, 1);
    EXPECT_EQ(log.shutdown_index, 3);
    EXPECT_EQ(log.codes, (std::vector<int>{1}));
}

TEST_F(AdapterTest, HandlersWithoutARecord)
{
    vpistr none{};
    for (vpi_handler h : {_M_virmono, _M_vircga, _M_virvga}) {
        std::uint32_t value = 0xDEAD;
        vpi_request r{VPI_IN, reinterpret_cast<std::uintptr_t>(&value), 0x3D4, 1, 1, 0, &none, &vm};
        EXPECT_EQ(h(&r, nullptr), 1);
        EXPECT_EQ(value & 0xFF, 0u) << "a read returns 0";
        r.type = VPI_OUT;
        EXPECT_EQ(h(&r, nullptr), 1) << "a write is ignored";
    }
}

} // namespace
