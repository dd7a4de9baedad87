// The VGA and speaker models through their ports and the screen window, as
// the driver's display save and load and a guest holding the screen reach them.
#include "host/kernel/vga_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

class VgaModel : public ::testing::Test {
protected:
    void out(std::uint32_t port, std::uint8_t v) { vga.out(port, 1, v); }
    std::uint8_t in(std::uint32_t port) { return static_cast<std::uint8_t>(vga.in(port, 1)); }
    void seq(std::uint8_t i, std::uint8_t v) { out(0x3C4, i); out(0x3C5, v); }
    void gc(std::uint8_t i, std::uint8_t v) { out(0x3CE, i); out(0x3CF, v); }
    std::unique_ptr<vga_state> state()
    {
        auto s = std::make_unique<vga_state>();
        vga.snapshot(s.get());
        return s;
    }
    // Planar 16-colour graphics at 0xA0000 as a mode set leaves it.
    void planar()
    {
        seq(4, 0x06);
        gc(5, 0x00);
        gc(6, 0x05);
    }
    vga_model vga;
};

TEST_F(VgaModel, AttributeFlipFlopAlternatesAndResetsOnStatusRead)
{
    in(0x3DA);
    out(0x3C0, 0x02);
    out(0x3C0, 0x3F); // data of register 2
    out(0x3C0, 0x11);
    out(0x3C0, 0x05); // overscan
    auto s = state();
    EXPECT_EQ(s->attr[2], 0x3F);
    EXPECT_EQ(s->attr[0x11], 0x05);
    // An index written and left half-done: the status read starts again at the index.
    out(0x3C0, 0x03);
    in(0x3DA);
    out(0x3C0, 0x24); // index 4 with the display enabled
    out(0x3C0, 0x15);
    s = state();
    EXPECT_EQ(s->attr[3], 0x03) << "the half-done write never reached register 3";
    EXPECT_EQ(s->attr[4], 0x15);
    EXPECT_EQ(in(0x3C0), 0x24);
    EXPECT_TRUE(vga.display_on());
    out(0x3C0, 0x00); // index without the display bit: the screen goes dark
    EXPECT_FALSE(vga.display_on());
}

TEST_F(VgaModel, CrtcFollowsMiscellaneousOutputAndObeysProtect)
{
    out(0x3D4, 0x11);
    out(0x3D5, 0x8E); // protect on
    for (std::uint8_t i = 0; i <= 7; ++i) {
        out(0x3D4, i);
        out(0x3D5, 0x00);
    }
    auto s = state();
    EXPECT_EQ(s->crtc[0], 0x5F) << "register 0 is protected";
    EXPECT_EQ(s->crtc[7], 0x0F) << "only the line compare bit of register 7 is writable";
    out(0x3D4, 0x0E);
    out(0x3D5, 0x12);
    EXPECT_EQ(state()->crtc[0x0E], 0x12);
    out(0x3D4, 0x11);
    out(0x3D5, 0x0E);
    out(0x3D4, 0x00);
    out(0x3D5, 0x2D);
    EXPECT_EQ(state()->crtc[0], 0x2D) << "protect off";
    // Monochrome addressing: the CRTC moves to 0x3B4 and 0x3D4 answers nothing.
    out(0x3C2, 0x66);
    out(0x3D4, 0x0F);
    out(0x3D5, 0x77);
    EXPECT_NE(state()->crtc[0x0F], 0x77);
    out(0x3B4, 0x0F);
    out(0x3B5, 0x77);
    EXPECT_EQ(state()->crtc[0x0F], 0x77);
    EXPECT_EQ(in(0x3B5), 0x77);
}

TEST_F(VgaModel, DacCountersStepThroughComponentsAndEntries)
{
    out(0x3C8, 254);
    const std::uint8_t rgb[6] = {0x01, 0x02, 0x03, 0x7F, 0x3E, 0x3D};
    for (std::uint8_t v : rgb)
        out(0x3C9, v);
    EXPECT_EQ(in(0x3C8), 0) << "the write index wrapped past 255";
    auto s = state();
    EXPECT_EQ(s->dac[254][2], 0x03);
    EXPECT_EQ(s->dac[255][0], 0x3F) << "six bits a component";
    out(0x3C7, 254);
    EXPECT_EQ(in(0x3C7), 3);
    std::uint8_t back[6];
    for (auto& b : back)
        b = in(0x3C9);
    EXPECT_EQ(back[0], 0x01);
    EXPECT_EQ(back[4], 0x3E);
    // A new write index drops a half-written entry.
    out(0x3C8, 10);
    out(0x3C9, 0x11);
    out(0x3C8, 11);
    out(0x3C9, 0x21);
    out(0x3C9, 0x22);
    out(0x3C9, 0x23);
    s = state();
    EXPECT_NE(s->dac[10][0], 0x11);
    EXPECT_EQ(s->dac[11][2], 0x23);
}

TEST_F(VgaModel, MapMaskAndReadMapChoosePlanes)
{
    planar();
    seq(2, 0x05); // planes 0 and 2
    const std::uint8_t b = 0xA5;
    ASSERT_TRUE(vga.write(0x100, &b, 1));
    auto s = state();
    EXPECT_EQ(s->planes[0][0x100], 0xA5);
    EXPECT_EQ(s->planes[1][0x100], 0x00);
    EXPECT_EQ(s->planes[2][0x100], 0xA5);
    EXPECT_EQ(s->planes[3][0x100], 0x00);
    for (std::uint8_t plane = 0; plane < 4; ++plane) {
        gc(4, plane);
        std::uint8_t r = 0;
        ASSERT_TRUE(vga.read(0x100, &r, 1));
        EXPECT_EQ(r, plane % 2 == 0 ? 0xA5 : 0x00) << "plane " << int(plane);
    }
    // Set/reset fills planes whatever the data; the bit mask keeps the latches.
    seq(2, 0x0F);
    gc(1, 0x0F);
    gc(0, 0x02);
    gc(8, 0xF0);
    std::uint8_t r;
    vga.read(0x200, &r, 1); // latches of a cleared byte
    ASSERT_TRUE(vga.write(0x200, &b, 1));
    s = state();
    EXPECT_EQ(s->planes[1][0x200], 0xF0);
    EXPECT_EQ(s->planes[0][0x200], 0x00);
}

TEST_F(VgaModel, TextModeIsOddEvenAtB8000AndMemoryMapBoundsTheWindow)
{
    // Power-on is 80x25 colour text: memory map 3, odd/even.
    const std::uint8_t text[4] = {'A', 0x07, 'B', 0x1E};
    ASSERT_TRUE(vga.write(0x18000, text, 4));
    auto s = state();
    EXPECT_EQ(s->planes[0][0], 'A');
    EXPECT_EQ(s->planes[1][0], 0x07);
    EXPECT_EQ(s->planes[0][2], 'B');
    EXPECT_EQ(s->planes[1][2], 0x1E);
    std::uint8_t back[4] = {};
    ASSERT_TRUE(vga.read(0x18000, back, 4));
    EXPECT_EQ(std::memcmp(back, text, 4), 0);
    // 0xA0000 is outside memory map 3: reads float, writes vanish.
    std::uint8_t r = 0;
    ASSERT_TRUE(vga.read(0, &r, 1));
    EXPECT_EQ(r, 0xFF);
    ASSERT_TRUE(vga.write(0, text, 1));
    EXPECT_EQ(state()->planes[0][0], 'A');
    EXPECT_FALSE(vga.read(0x1FFFF, back, 2)) << "past the window";
}

// The window a guest holding the screen stores into: loaded from the planes
// when mapped, the guest's changed bytes taken through the plane logic when
// the driver reads or the mapping goes, the driver's writes shown to it.
TEST_F(VgaModel, MappedWindowTakesTheGuestsStoresThroughThePlanes)
{
    std::uint8_t* w = vga.window();
    ASSERT_NE(w, nullptr);
    const std::uint8_t cell[2] = {'A', 0x07};
    ASSERT_TRUE(vga.write(0x18000, cell, 2));
    ASSERT_TRUE(vga.map_window(0x18000, 2));
    EXPECT_EQ(vga.window_pages_mapped(), 2u);
    EXPECT_EQ(w[0x18000], 'A') << "loaded from the planes";
    EXPECT_EQ(w[0x18001], 0x07);
    w[0x18002] = 'B';
    w[0x18003] = 0x1F;
    std::uint8_t got[2] = {};
    ASSERT_TRUE(vga.read(0x18002, got, 2));
    EXPECT_EQ(got[0], 'B');
    EXPECT_EQ(got[1], 0x1F);
    auto s = state();
    EXPECT_EQ(s->planes[0][2], 'B') << "odd/even: characters in plane 0";
    EXPECT_EQ(s->planes[1][2], 0x1F) << "attributes in plane 1";
    const std::uint8_t by_driver[2] = {'C', 0x70};
    ASSERT_TRUE(vga.write(0x19000, by_driver, 2));
    EXPECT_EQ(w[0x19000], 'C') << "the guest sees the driver's write";
    w[0x18004] = 'D';
    vga.unmap_window(0x18000, 2);
    EXPECT_EQ(vga.window_pages_mapped(), 0u);
    w[0x18006] = 'E';  // no longer mapped: not the screen's
    s = state();
    EXPECT_EQ(s->planes[0][4], 'D') << "taken in at the unmap";
    EXPECT_EQ(s->planes[0][6], 0);
    EXPECT_FALSE(vga.map_window(0x1F000, 2)) << "past the window";
    EXPECT_FALSE(vga.map_window(0x18001, 1)) << "not a page";
}

// In planar graphics a plain byte stands for no single plane: the bytes the
// guest left alone leave every plane as it was.
TEST_F(VgaModel, MappedWindowInPlanarModeWritesBackOnlyChangedBytes)
{
    planar();
    for (std::uint8_t p = 0; p < 4; ++p) {
        seq(2, static_cast<std::uint8_t>(1u << p));
        const std::uint8_t v = static_cast<std::uint8_t>(0x11 * (p + 1));
        ASSERT_TRUE(vga.write(0x10, &v, 1));
    }
    seq(2, 0x0F);
    ASSERT_TRUE(vga.map_window(0, 1));
    vga.window()[0x20] = 0x5A;
    vga.unmap_window(0, 1);
    auto s = state();
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(s->planes[p][0x10], 0x11 * (p + 1)) << "plane " << p << " untouched";
        EXPECT_EQ(s->planes[p][0x20], 0x5A) << "plane " << p << ": the guest's store, all planes enabled";
    }
}

TEST_F(VgaModel, DotClockChangesCountOnlyOutsideSequencerReset)
{
    out(0x3C2, 0x63); // clock select 0
    seq(1, 0x01);
    EXPECT_EQ(vga.clock_changes_running(), 2u);
    seq(0, 0x01);
    out(0x3C2, 0x67);
    seq(1, 0x00);
    seq(0, 0x03);
    EXPECT_EQ(vga.clock_changes_running(), 2u);
    out(0x3C2, 0x67);
    EXPECT_EQ(vga.clock_changes_running(), 2u) << "no change of the clock bits";
}

TEST(SpeakerModel, CounterTwoTakesLowThenHighAndPortBKeepsItsBits)
{
    speaker_model spk;
    spk.out(0x43, 1, 0xB6);
    spk.out(0x42, 1, 0x34);
    spk.out(0x42, 1, 0x12);
    EXPECT_EQ(spk.divisor(), 0x1234);
    spk.out(0x43, 1, 0x36); // counter 0: not the speaker's
    spk.out(0x42, 1, 0x99);
    spk.out(0x42, 1, 0x88);
    EXPECT_EQ(spk.divisor(), 0x8899) << "counter 2 keeps its own access mode";
    spk.out(0x61, 1, 0x33);
    EXPECT_EQ(spk.in(0x61, 1), 0x33u);
}

TEST(MachinePorts, BusReachesTheVgaAndTheSpeaker)
{
    machine_ports().out(0x43, 1, 0xB6);
    machine_ports().out(0x42, 1, 0x00);
    machine_ports().out(0x42, 1, 0x10);
    EXPECT_EQ(host_speaker().divisor(), 0x1000);
    machine_ports().out(0x3CE, 1, 0x06);
    EXPECT_EQ(machine_ports().in(0x3CF, 1), 0x0Eu);
}

} // namespace
