// The image loaders over a guest-memory buffer with the nasm images, the
// free upper-memory table, the boot table and the MCB chain.
#include "launcher/images.h"
#include "launcher/drives.h"

#include "kelvo/config.h"
#include "kelvo/klvcall.h"
#include "kelvo/settings.h"
#include "launcher/dos.h"
#include "launcher/launch.h"
#include "launcher/screen.h"
#include "launcher/launch_seams.h"
#include "launcher/memimg.h"
#include "launcher/options.h"
#include "launcher/prepare.h"
#include "launcher_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>
#include <string>
#include <vector>

namespace {

using launcher_test::read_file;
using launcher_test::scratch_dir;

const std::string images = KELVO_TEST_IMAGES;
// Large enough for the images placed at 0x100000, and a multiple of 4096, so the guard page can
// start exactly at its end.
constexpr std::size_t GUEST = 0x120000;   // 1 MB, the HMA and a little more

// A read outside guest memory marks the test as failed but does not stop it; the caller still gets
// a string of n bytes.
std::string bytes_at(std::uint32_t addr, std::size_t n)
{
    std::string s(n, '\0');
    EXPECT_TRUE(guest_memory().read(addr, s.data(), n));
    return s;
}

// A first segment of 0 ends the table. An emptied range such as C800-C7FF still has a first
// segment, so it is listed and does not hide the ranges after it.
std::vector<umb_range> free_ranges()
{
    std::vector<umb_range> v;
    for (int i = 0; i < UMB_SLOTS && umb_free_table[i].first; ++i)
        v.push_back(umb_free_table[i]);
    return v;
}

// Each range is followed by a space, the last one too, which is why the expected strings end in
// one. An empty table gives an empty string.
std::string show(const std::vector<umb_range>& v)
{
    std::string s;
    char buf[32];
    for (const umb_range& r : v) {
        std::snprintf(buf, sizeof buf, "%04X-%04X ", r.first, r.last);
        s += buf;
    }
    return s;
}

// Clearing the whole table first leaves a zero entry behind the last range as terminator, so v may
// hold at most UMB_SLOTS - 1 ranges.
void set_table(const std::vector<umb_range>& v)
{
    std::memset(umb_free_table, 0, sizeof umb_free_table);
    for (std::size_t i = 0; i < v.size(); ++i)
        umb_free_table[i] = v[i];
}

// Guest memory with an inaccessible page right after it, so that a write
// past the end would crash rather than pass unseen.
class GuestBuffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        void* p = mmap(nullptr, GUEST + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        mprotect(static_cast<char*>(p) + GUEST, 4096, PROT_NONE);
        mem = static_cast<std::uint8_t*>(p);
        set_guest_memory(memimg_view(mem, GUEST));
        // The free table and the image options are global, so each test starts again from
        // A000-FFFF free and default options.
        umb_reset();
        image_opts = {};
    }
    void TearDown() override
    {
        // The view is dropped before the memory is unmapped, so that no loader can reach the old
        // buffer through it.
        set_guest_memory({});
        munmap(mem, GUEST + 4096);
    }
    std::uint8_t* mem = nullptr;
};

TEST_F(GuestBuffer, DosImageVideoRomAndBiosLandWhereTheyBelong)
{
    std::uint32_t start = 0;
    load_images((images + "/dos_image.bin").c_str(), (images + "/bios.bin").c_str(), &start,
                (images + "/vga_rom.bin").c_str(), 0xC0000);
    // The start follows from the file size: 0x100000 - 0x8000 = 0xF8000.
    EXPECT_EQ(start, 0xF8000u) << "a 32 KB BIOS ends at 1 MB";
    EXPECT_EQ(bytes_at(0, 0x8000), read_file(images + "/dos_image.bin"));
    EXPECT_EQ(bytes_at(0xC0000, 4096), read_file(images + "/vga_rom.bin"));
    EXPECT_EQ(bytes_at(0xC0000, 3), std::string("\x55\xAA\x08", 3));
    EXPECT_EQ(bytes_at(0xF8000, 0x8000), read_file(images + "/bios.bin"));
    // The five bytes are a far jump to F800:0000, which is linear 0xF8000, the same address that
    // start reports.
    EXPECT_EQ(bytes_at(0xFFFF0, 5), std::string("\xEA\x00\x00\x00\xF8", 5)) << "reset vector at F000:FFF0";
}

TEST_F(GuestBuffer, WithoutDosImageOnlyAZeroByteAtZero)
{
    // Both bytes start out non-zero, so the test can tell a cleared byte 0 from untouched memory
    // and see that byte 1 is left alone.
    mem[0] = 0x99;
    mem[1] = 0x98;
    std::uint32_t start = 0;
    load_images("", (images + "/bios.bin").c_str(), &start, "", 0xC0000);
    EXPECT_EQ(mem[0], 0);
    EXPECT_EQ(mem[1], 0x98);
}

TEST_F(GuestBuffer, BootHeaderThroughTheFarPointer)
{
    // The header is read from guest memory, not from the named file, so the image must be loaded
    // first; "img" is just a label here.
    image_load((images + "/dos_image.bin").c_str(), 0);
    std::string msg(120, 'm');
    image_opts.spcl_msg = msg.c_str();
    std::uint32_t sssp = 0, csip = 0;
    std::uint16_t type = 0;
    get_image_boot_info("img", &sssp, &csip, &type);
    // Far pointers carry the segment in the high half: 0x09000FFE is 0900:0FFE, and 0x07000100 is
    // 0700:0100.
    EXPECT_EQ(sssp, 0x09000FFEu);
    EXPECT_EQ(csip, 0x07000100u);
    EXPECT_EQ(type, IMGTYPE_VGA);
    EXPECT_EQ(bytes_at(0x7000 + 10, 84), std::string(83, 'm') + '\0') << "at most 83 characters and a NUL";
}

TEST_F(GuestBuffer, HmaMemAndUmbImagesFromTheImageDirectory)
{
    scratch_dir d;
    d.file("vga.img", "x");
    d.file("hma.img", std::string(0x100, 'h'));
    d.file("mem_2000", std::string(0x20, 'q'));
    // The file is a 16-byte block header followed by 0x1800 bytes. The size sits at offset 3 in
    // little-endian order, so 0x80 0x01 means 0x180 paragraphs.
    std::string umb(0x1810, 'u');
    umb[0] = 'M';
    umb[1] = 8;
    umb[2] = 0;
    umb[3] = static_cast<char>(0x80);
    umb[4] = 0x01;   // 0x180 paragraphs
    d.file("umb_C800", umb);
    std::string img = d.path + "/vga.img";
    // The path serves to find the directory; the companion images are picked up from there by
    // name. The hexadecimal suffix is the segment, so mem_2000 lands at 0x20000.
    load_hma_image(img.c_str());
    umb_load_images(img.c_str());
    mem_load_images(img.c_str());
    EXPECT_EQ(bytes_at(0x100000, 0x100), std::string(0x100, 'h'));
    EXPECT_EQ(bytes_at(0x20000, 0x20), std::string(0x20, 'q'));
    EXPECT_EQ(bytes_at(0xC8000, 0x1810), umb);
    EXPECT_EQ(show(free_ranges()), "A000-C7FF C982-FFFF ") << "C800-C981 reserved: the block and one paragraph";
    EXPECT_EQ(umb_loaded_segs[0], 0xC800u);
}

TEST_F(GuestBuffer, NoImageMeansNoHmaUmbOrMemImages)
{
    scratch_dir d;
    d.file("hma.img", std::string(0x10, 'h'));
    d.file("mem_2000", std::string(0x10, 'q'));
    // The files exist and would load, yet this option makes both loaders leave guest memory alone.
    // The buffer is fresh from mmap, so untouched bytes read as 0.
    image_opts.no_dos_image = true;
    std::string img = d.path + "/vga.img";
    load_hma_image(img.c_str());
    mem_load_images(img.c_str());
    EXPECT_EQ(mem[0x100000], 0);
    EXPECT_EQ(mem[0x20000], 0);
}

// Every loader refuses what would reach beyond guest memory or the tables.
TEST_F(GuestBuffer, OverrunsAreRefused)
{
    scratch_dir d;
    std::string big = d.file("big.img", std::string(GUEST + 1, 'b'));
    EXPECT_EXIT(image_load(big.c_str(), 0), ::testing::ExitedWithCode(10), "big.img cannot be loaded \\(error 27");
    std::string small = d.file("small", std::string(0x200, 's'));
    // The file is 0x200 bytes long and only 0x100 bytes are left, so it fits guest memory by size
    // but not at this address.
    EXPECT_EXIT(image_load(small.c_str(), GUEST - 0x100), ::testing::ExitedWithCode(10), "cannot be loaded");
    // In 32 bits 0xFFFFFFF0 + 0x200 wraps to 0x1F0, which would pass a plain comparison with the
    // end of memory.
    EXPECT_EXIT(image_load(small.c_str(), 0xFFFFFFF0u), ::testing::ExitedWithCode(10), "cannot be loaded");

    std::string huge_rom = d.file("huge.rom", "");
    // Makes a sparse file one byte larger than 1 MB. A BIOS is placed to end at 1 MB, so this one
    // would have to start below address 0.
    ASSERT_EQ(truncate(huge_rom.c_str(), 0x100001), 0);
    std::uint32_t start = 0;
    EXPECT_EXIT(load_images("", huge_rom.c_str(), &start, "", 0xC0000), ::testing::ExitedWithCode(10),
                "huge.rom cannot be loaded");
    // An empty DOS image path is accepted, but a BIOS that cannot be read ends the launch.
    EXPECT_EXIT(load_images("", "/nonexistent/bios.rom", &start, "", 0xC0000), ::testing::ExitedWithCode(10),
                "/nonexistent/bios.rom cannot be read");
}

TEST_F(GuestBuffer, BadUmbAndMemImageNames)
{
    struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"umb_0", "umb_0 cannot be loaded"},
        {"umb_zz", "umb_zz cannot be loaded"},
        {"umb_10000", "umb_10000 cannot be loaded"},
        {"mem_0", "mem_0 cannot be loaded"},
    };
    // Each name gets a directory of its own, so the refusal can come from that file alone. Segment
    // 0, a suffix that is not hexadecimal and a segment above FFFF are all refused; mem_0 gets
    // past the upper-memory loader and fails in the second call.
    for (const auto& c : cases) {
        scratch_dir d;
        // The length is passed explicitly because the header contains NUL bytes, at which a plain
        // C string would end.
        std::string mcb("M\x08\x00\x01\x00", 5);
        d.file(c.file, mcb);
        std::string img = d.path + "/vga.img";
        EXPECT_EXIT(
            {
                umb_load_images(img.c_str());
                mem_load_images(img.c_str());
            },
            ::testing::ExitedWithCode(10), c.message)
            << c.file;
    }
    // An image over upper memory already taken.
    scratch_dir d;
    // A size of one paragraph reserves three: the header at B000, the block at B001 and the next
    // header at B002. That is the range named in the message.
    d.file("umb_B000", std::string("M\x08\x00\x01\x00", 5));
    std::string img = d.path + "/vga.img";
    EXPECT_EXIT(
        {
            umb_alloc(0xA0000, 0xBFFFF);
            umb_load_images(img.c_str());
        },
        ::testing::ExitedWithCode(10), "upper memory range b000-b002 is not free");
}

TEST_F(GuestBuffer, SeventeenthUpperMemoryImageIsRefused)
{
    scratch_dir d;
    char name[16];
    // Steps of three paragraphs make the images adjoin without overlap, so space in upper memory
    // is not what runs out. The last is 0xC000 + 16 * 3 = C030, and error 28 is ENOSPC, for the
    // seventeenth image.
    for (std::uint32_t i = 0; i < 17; ++i) {
        std::snprintf(name, sizeof name, "umb_%04X", 0xC000 + i * 3);
        d.file(name, std::string("M\x08\x00\x01\x00", 5));   // one paragraph and the next header
    }
    std::string img = d.path + "/vga.img";
    EXPECT_EXIT(umb_load_images(img.c_str()), ::testing::ExitedWithCode(10), "umb_C030 cannot be loaded \\(error 28");
}

// The ranges before and after are in segments, while first and last are byte addresses, both
// inclusive: 0xA0000 to 0xBFFFF stands for A000-BFFF.
struct alloc_case {
    const char* name;
    std::vector<umb_range> before;
    std::uint32_t first, last;   // byte addresses
    bool exclude;                // exclude_umb (no DOS image) instead of umb_alloc
    const char* after;
};

// The two operations differ on a fully used range: umb_alloc leaves it in its slot as C800-C7FF,
// while exclude_umb removes it and moves the later ones down. exclude_umb may also span gaps
// between ranges, and ignores a request that starts below A000 even where it overlaps free memory.
const alloc_case alloc_cases[] = {
    {"front", {{0xA000, 0xFFFF}}, 0xA0000, 0xBFFFF, false, "C000-FFFF "},
    {"back", {{0xC000, 0xFFFF}}, 0xF0000, 0xFFFFF, false, "C000-EFFF "},
    {"split", {{0xA000, 0xFFFF}}, 0xC8000, 0xCFFFF, false, "A000-C7FF D000-FFFF "},
    {"split_moves_the_rest_up", {{0xA000, 0xBFFF}, {0xC000, 0xEFFF}, {0xF100, 0xF1FF}}, 0xD0000, 0xD7FFF, false,
     "A000-BFFF C000-CFFF D800-EFFF F100-F1FF "},
    {"whole_range_leaves_it_empty", {{0xC000, 0xC7FF}, {0xD000, 0xEFFF}}, 0xC0000, 0xC7FFF, false,
     "C800-C7FF D000-EFFF "},
    {"umb_C800_block", {{0xA000, 0xFFFF}}, 0xC8000, 0xC9810, false, "A000-C7FF C982-FFFF "},
    {"exclude_split", {{0xC000, 0xEFFF}}, 0xC8000, 0xCFFFF, true, "C000-C7FF D000-EFFF "},
    {"exclude_removes_and_moves_down", {{0xC000, 0xEFFF}, {0xF100, 0xF1FF}}, 0xC0000, 0xEFFFF, true, "F100-F1FF "},
    {"exclude_over_two_ranges", {{0xC000, 0xC7FF}, {0xD000, 0xEFFF}}, 0xC4000, 0xD3FFF, true,
     "C000-C3FF D400-EFFF "},
    {"exclude_below_A000_ignored", {{0xC000, 0xEFFF}}, 0x90000, 0xCFFFF, true, "C000-EFFF "},
    {"exclude_passes_ranges_before", {{0xA000, 0xAFFF}, {0xC000, 0xEFFF}}, 0xE0000, 0xEFFFF, true,
     "A000-AFFF C000-DFFF "},
};

// The parameter interface is added separately because GuestBuffer already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class UmbTable : public GuestBuffer, public ::testing::WithParamInterface<alloc_case> {};

TEST_P(UmbTable, Operation)
{
    const alloc_case& c = GetParam();
    set_table(c.before);
    // exclude_umb does nothing unless this option is set, so the cases for it would leave the
    // table unchanged.
    image_opts.no_dos_image = c.exclude;
    if (c.exclude)
        exclude_umb(c.first, c.last);
    else
        umb_alloc(c.first, c.last);
    EXPECT_EQ(show(free_ranges()), c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, UmbTable, ::testing::ValuesIn(alloc_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuestBuffer, ExcludeOnlyWithoutDosImage)
{
    // SetUp leaves no_dos_image off, so the call must return with the whole of upper memory still
    // free.
    exclude_umb(0xC8000, 0xCFFFF);
    EXPECT_EQ(show(free_ranges()), "A000-FFFF ");
}

TEST_F(GuestBuffer, UmbAllocOutsideFreeMemoryConflicts)
{
    set_table({{0xC000, 0xC7FF}});
    // The request begins inside the free range but ends at C8FF, past C7FF. umb_alloc takes a
    // range whole or not at all.
    EXPECT_EXIT(umb_alloc(0xC7000, 0xC8FFF), ::testing::ExitedWithCode(10), "range c700-c8ff is not free");
}

TEST_F(GuestBuffer, SplitBeyondTheTableIsRefused)
{
    // Fifteen ranges fill the table up to its terminator.
    std::vector<umb_range> full;
    // The ranges are 0x300 paragraphs long and 0x400 apart, from A000-A2FF to D800-DAFF, so none
    // of them touch.
    for (std::uint32_t i = 0; i < 15; ++i)
        full.push_back({0xA000 + i * 0x400, 0xA000 + i * 0x400 + 0x2FF});
    set_table(full);
    EXPECT_EQ(umb_free_table[UMB_SLOTS - 1].first, 0u);
    // Cutting A100-A1FF out of A000-A2FF would leave two pieces and so need a sixteenth range, in
    // the slot the terminator holds. Both operations must refuse this.
    EXPECT_EXIT(umb_alloc(0xA1000, 0xA1FFF), ::testing::ExitedWithCode(10), "range a100-a1ff is not free");
    image_opts.no_dos_image = true;
    EXPECT_EXIT(exclude_umb(0xA1000, 0xA1FFF), ::testing::ExitedWithCode(10), "range a100-a1ff is not free");
    // A cut at a range's end needs no new slot.
    umb_alloc(0xA0000, 0xA0FFF);
    EXPECT_EQ(umb_free_table[0].first, 0xA100u);
}

TEST_F(GuestBuffer, BootTableAtF000)
{
    image_opts.no_dos_image = true;
    set_table({{0xC000, 0xC7FF}, {0xD000, 0xEFFF}});
    // Without a DOS image the builder writes a plain table at F000:0 in place of the chain of
    // memory blocks.
    umb_build_chain();
    // Pairs of first segment and length in paragraphs, closed by a zero pair: C000-C7FF gives
    // 0xC7FF - 0xC000 + 1 = 0x800.
    const std::uint16_t want[] = {0xC000, 0x0800, 0xD000, 0x2000, 0, 0};
    EXPECT_EQ(bytes_at(0xF0000, sizeof want), std::string(reinterpret_cast<const char*>(want), sizeof want));
}

// seg is the segment of the header itself; the block's size paragraphs begin one segment later.
struct mcb {
    std::uint32_t seg;
    char type;
    std::uint16_t owner, size;
};

// Follows the chain from the header just below A000. The limit of 32 blocks ends the walk if a bad
// size makes the chain loop, and the block that is not 'M' is still recorded.
std::vector<mcb> walk_chain(std::uint32_t seg = 0x9FFF)
{
    std::vector<mcb> v;
    for (int n = 0; n < 32; ++n) {
        std::uint8_t t = 0;
        std::uint16_t owner = 0, size = 0;
        guest_memory().get(seg * 16, &t);
        guest_memory().get(seg * 16 + 1, &owner);
        guest_memory().get(seg * 16 + 3, &size);
        v.push_back({seg, static_cast<char>(t), owner, size});
        if (t != 'M')
            break;
        // One more than the size skips the header too: 0x9FFF + 0x2800 + 1 = 0xC800.
        seg += size + 1u;
    }
    return v;
}

std::string show(const std::vector<mcb>& v)
{
    std::string s;
    char buf[48];
    for (const mcb& m : v) {
        std::snprintf(buf, sizeof buf, "%04X:%c/%u/%X ", m.seg, m.type, m.owner, m.size);
        s += buf;
    }
    return s;
}

TEST_F(GuestBuffer, McbChainReservedAndFreeBlocks)
{
    set_table({{0xC800, 0xEFFF}});
    umb_build_chain();
    // The first block covers A000-C7FF as reserved. The free range has 0x2800 paragraphs; one goes
    // to its header and one more stays unused at the end, leaving 27FE.
    EXPECT_EQ(show(walk_chain()), "9FFF:M/8/2800 C800:Z/0/27FE ");
    EXPECT_EQ(bytes_at(0x9FFF0 + 8, 8), std::string("SC\0\0\0\0\0\0", 8));
}

TEST_F(GuestBuffer, McbChainKeepsALoadedBlock)
{
    scratch_dir d;
    std::string umb(0x1800, 'u');
    std::memcpy(umb.data(), "M\x08\x00\x80\x01", 5);
    d.file("umb_C800", umb);
    std::string img = d.path + "/vga.img";
    // The three reservations cut free memory down to C800-EFFF, so that the loaded image sits at
    // the very start of it.
    umb_alloc(0xA0000, 0xBFFFF);
    umb_alloc(0xC0000, 0xC7FFF);
    umb_alloc(0xF0000, 0xFFFFF);
    umb_load_images(img.c_str());
    EXPECT_EQ(show(free_ranges()), "C982-EFFF ");
    umb_build_chain();
    // The paragraph reserved behind the image now holds the next header: 0xC800 + 0x180 + 1 =
    // 0xC981. The free block there ends at EFFE, as 0xC981 + 0x267D shows.
    EXPECT_EQ(show(walk_chain()), "9FFF:M/8/2800 C800:M/8/180 C981:Z/0/267D ");
    EXPECT_EQ(bytes_at(0xC8010, 4), "uuuu") << "the loaded block's contents stay";
}

TEST_F(GuestBuffer, McbChainExtraParagraphWhenTheNextBlockTouches)
{
    set_table({{0xC000, 0xC7FF}});
    // The block is written by hand, and its entry in umb_loaded_segs tells the builder about it.
    // It begins right after the free range, so that range keeps its last paragraph: 0xC000 + 0x7FF
    // + 1 = 0xC800.
    std::memcpy(mem + 0xC8000, "M\x08\x00\x00\x01", 5);   // a loaded block of 0x100 paragraphs
    umb_loaded_segs[0] = 0xC800;
    umb_build_chain();
    EXPECT_EQ(show(walk_chain()), "9FFF:M/8/2000 C000:M/0/7FF C800:Z/8/100 ") << "the last block is 'Z'";
}

TEST_F(GuestBuffer, McbChainWalksPastAnEmptyRange)
{
    set_table({{0xC000, 0xC7FF}, {0xD000, 0xEFFF}});
    // Using up the first range leaves an empty entry in front of D000-EFFF. The builder must step
    // over it and stretch the reserved block to 0x3000 paragraphs.
    umb_alloc(0xC0000, 0xC7FFF);
    umb_build_chain();
    EXPECT_EQ(show(walk_chain()), "9FFF:M/8/3000 D000:Z/0/1FFE ");
}

TEST_F(GuestBuffer, McbChainWithNothingFreeMarksNothing)
{
    set_table({});
    // A marker where the first header would go: with no free range and no loaded block it must
    // survive.
    mem[0x9FFF0] = 0x42;
    umb_build_chain();
    EXPECT_EQ(mem[0x9FFF0], 0x42);
}

TEST_F(GuestBuffer, McbChainBeyondGuestMemoryIsRefused)
{
    // The shortened view still holds the header at 0x9FFF0 but not the one at 0xC8000, so the
    // refusal must come from the builder's own range check.
    set_guest_memory(memimg_view(mem, 0xA0000));
    set_table({{0xC800, 0xEFFF}});
    EXPECT_EXIT(umb_build_chain(), ::testing::ExitedWithCode(10), "umb_build_image cannot be loaded");
}

// setupvm: the image kind by screen type, the ROM directory, the BIOS at
// the top of the first megabyte with all of it reserved, the VGA ROM's
// blocks reserved.
class SetupVm : public GuestBuffer {
protected:
    // Builds an image directory with a vga subdirectory and a separate ROM directory, then points
    // the environment and the launch inputs at them. The base SetUp comes first, because setupvm
    // loads into the guest memory it provides.
    void SetUp() override
    {
        GuestBuffer::SetUp();
        d.dir("img", 0755);
        d.dir("img/vga", 0755);
        d.dir("static", 0755);
        d.file("img/vga/vga.img", read_file(images + "/dos_image.bin"));
        d.file("img/vga/vga.rom", read_file(images + "/vga_rom.bin"));
        d.file("static/bios.rom", read_file(images + "/bios.bin"));
        setenv("STATICKELVO", (d.path + "/static").c_str(), 1);
        setenv("VARKELVO", (d.path + "/var").c_str(), 1);
        kelvo::settings_reset_for_tests();
        drives_reset_for_tests();
        launch_in() = launch_inputs{};
        launch_in().screen_type = 'v';
        launch_in().opt_l = d.path + "/img";
    }
    void TearDown() override
    {
        unsetenv("STATICKELVO");
        unsetenv("VARKELVO");
        kelvo::settings_reset_for_tests();
        GuestBuffer::TearDown();
    }
    scratch_dir d;
};

TEST_F(SetupVm, VgaFromADirectoryWith32KBios)
{
    char path[1024];
    setupvm(path);
    EXPECT_EQ(std::string(path), d.path + "/img/vga/vga.img");
    EXPECT_EQ(bytes_at(0, 0x8000), read_file(images + "/dos_image.bin"));
    EXPECT_EQ(bytes_at(0xC0000, 3), std::string("\x55\xAA\x08", 3));
    EXPECT_EQ(bytes_at(0xFFFF0, 1), "\xEA");
    // The 4 KB video ROM takes C000-C0FF and the 32 KB BIOS takes F800-FFFF. A000-BFFF is gone
    // from the free table as well.
    EXPECT_EQ(show(free_ranges()), "C100-F7FF ");
}

TEST_F(SetupVm, A64KBiosIsReservedWhole)
{
    // The padding goes in front, so the real code keeps its place at the end of the file and the
    // reset vector still falls at 0xFFFF0. Free memory now stops at EFFF instead of F7FF.
    d.file("static/bios.rom", std::string(0x8000, '\0') + read_file(images + "/bios.bin"));
    char path[1024];
    setupvm(path);
    EXPECT_EQ(show(free_ranges()), "C100-EFFF ");
    EXPECT_EQ(bytes_at(0xFFFF0, 1), "\xEA");
}

TEST_F(SetupVm, OptionDashLoadsNoDosImage)
{
    // The ROMs come from the standard image directory.
    for (const char* sub : {"var", "var/image", "var/image/std", "var/image/std/vga"})
        d.dir(sub, 0755);
    d.file("var/image/std/vga/vga.rom", read_file(images + "/vga_rom.bin"));
    launch_in().opt_l = "-";
    image_opts.no_dos_image = true;
    // A non-zero byte makes the clearing of address 0 visible, which is all that is written there
    // without a DOS image.
    mem[0] = 0x55;
    char path[1024];
    setupvm(path);
    EXPECT_EQ(std::string(path), "");
    EXPECT_EQ(mem[0], 0);
    EXPECT_EQ(mem[0x4A2], 0) << "the DOS image was not loaded";
    EXPECT_EQ(bytes_at(0xFFFF0, 1), "\xEA");
}

TEST_F(SetupVm, StandardDirectoryAndMissingFile)
{
    // With option l empty the path comes from the standard directory, and screen type 'c' selects
    // cga for both the subdirectory and the file name.
    launch_in().opt_l = "";
    launch_in().screen_type = 'c';
    d.dir("var", 0755);
    d.dir("var/image", 0755);
    d.dir("var/image/std", 0755);
    d.dir("var/image/std/cga", 0755);
    d.file("var/image/std/cga/cga.img", "C");
    char path[1024];
    setupvm(path);
    EXPECT_EQ(std::string(path), d.path + "/var/image/std/cga/cga.img");
    EXPECT_EQ(mem[0], 'C');
    // The first setupvm call has already reserved upper memory. Starting afresh keeps the next
    // calls from failing on those ranges rather than for the expected reason.
    umb_reset();
    launch_in().opt_l = d.path + "/nothing-here";
    EXPECT_EXIT(setupvm(path), ::testing::ExitedWithCode(10), "nothing-here cannot be read");
    launch_in().screen_type = 'q';
    EXPECT_EXIT(setupvm(path), ::testing::ExitedWithCode(10), "Internal error in setupvm \\(screen");
}

TEST_F(SetupVm, ImageTypeMustMatchTheScreen)
{
    // The calls outside EXPECT_EXIT must simply return; a mismatch there would end the whole test
    // program.
    check_image_type("x.img", IMGTYPE_VGA);
    launch_in().screen_type = 'h';
    check_image_type("x.img", IMGTYPE_MONO);
    EXPECT_EXIT(check_image_type("x.img", IMGTYPE_VGA), ::testing::ExitedWithCode(10),
                "x.img does not match the screen type \\(image type 32886");
    // For screen type 't' even an arbitrary type is accepted, and with option l as "-" a VGA type
    // passes on a CGA screen.
    launch_in().screen_type = 't';
    check_image_type("x.img", 0x1234);
    launch_in().screen_type = 'c';
    launch_in().opt_l = "-";
    check_image_type("x.img", IMGTYPE_VGA);
}

TEST(AgeParams, NeededSize)
{
    // Both samples come to one and a half times the DOS memory: 640 + 320 = 960.
    EXPECT_EQ(age_needed_kb(640), 960);
    EXPECT_EQ(age_needed_kb(16384), 24576);
}

} // namespace

namespace {

// The launch takes the prepared session's values and option l.
TEST(LaunchInputs, FromThePreparationAndTheOptions)
{
    // A minus turns into "-", while a plus with no value is the same as leaving the option out.
    struct {
        char sign;   // 0: option l not given
        const char* value;
        const char* opt_l;
    } cases[] = {
        {0, "", ""},
        {'-', "", "-"},
        {'+', "/images/mine.img", "/images/mine.img"},
        {'+', "", ""},
    };
    for (const auto& c : cases) {
        reset_options();
        if (c.sign)
            store_option(find_option('l', dos_options), c.sign, c.value, 0, dos_options, 0);
        set_dosmemsize_k(4096);
        no_display = 1;
        no_command_mode = 0;
        std::strcpy(kbuf, "kbd-list");
        std::strcpy(sbuf, "serial-list");
        std::strcpy(mbuf, ",w,mouse");
        // Cleared for every case, so that a value left by the case before cannot satisfy the
        // checks.
        launch_in() = launch_inputs{};
        fill_launch_inputs();
        const launch_inputs& in = launch_in();
        EXPECT_EQ(in.opt_l, c.opt_l) << c.sign << c.value;
        EXPECT_EQ(in.dos_mem_kb, 4096u);
        EXPECT_EQ(in.no_display, 1);
        EXPECT_EQ(in.no_command_mode, 0);
        EXPECT_EQ(in.kbuf, "kbd-list");
        EXPECT_EQ(in.sbuf, "serial-list");
        EXPECT_EQ(in.mbuf, ",w,mouse");
    }
    // The options, the device lists and the launch inputs are globals shared with the other tests,
    // so they are emptied again here.
    reset_options();
    launch_in() = launch_inputs{};
    kbuf[0] = sbuf[0] = mbuf[0] = '\0';
    no_display = 0;
}

// The session type, Windows paging and EMS size come from the session's
// configuration; option i given either way ignores the device failures.
TEST(LaunchInputs, FromTheConfiguration)
{
    // Covers each session kind once. An ems of -1 must become 0 MB rather than a huge unsigned
    // number, and option i counts as set with either sign.
    struct {
        std::uint32_t session;
        std::int32_t windowspaging, ems;
        char opt_i;   // 0: not given
        int session_type, paging;
        std::uint32_t ems_mb;
        int ignore;
    } cases[] = {
        {SESSION_DOS, 1, 0, 0, 1, 1, 0, 0},
        {SESSION_WIN3X, 0, 4, '+', 2, 0, 4, 1},
        {SESSION_WIN9X, 1, -1, '-', 3, 1, 0, 1},
    };
    for (const auto& c : cases) {
        session_config* cfg = KelvoConfigNew(nullptr);
        cfg->session = c.session;
        cfg->windowspaging = c.windowspaging;
        cfg->ems = c.ems;
        // fill_launch_inputs takes the configuration from this global, so it is set before the
        // call. It is cleared again before the object is freed, so that it does not point at
        // released memory.
        session_cfg = cfg;
        reset_options();
        if (c.opt_i)
            store_option(find_option('i', dos_options), c.opt_i, "", 0, dos_options, 0);
        set_dosmemsize_k(4096);
        launch_in() = launch_inputs{};
        fill_launch_inputs();
        const launch_inputs& in = launch_in();
        EXPECT_EQ(in.session_type, c.session_type) << c.session;
        EXPECT_EQ(in.windowspaging, c.paging) << c.session;
        EXPECT_EQ(in.ems_mb, c.ems_mb) << c.session;
        EXPECT_EQ(in.opt_i, c.ignore) << c.session;
        EXPECT_EQ(in.screen_type, screen_type) << "the selected screen";
        session_cfg = nullptr;
        KelvoConfigFree(cfg);
    }
    reset_options();
    launch_in() = launch_inputs{};
}

TEST(LaunchDeathTest, SyncWordOfTheVmStart)
{
    // The quiet flag alone is no failure, so both plain calls return. Together with the failure
    // flag it means exit code 1 with nothing on standard error, while the failure flag alone gives
    // code 10 and a message.
    check_vm_sync(SYNC_VM_INIT);
    check_vm_sync(SYNC_VM_INIT | SYNC_QUIET_FAIL);
    EXPECT_EXIT(check_vm_sync(SYNC_VM_INIT | SYNC_INIT_FAILED | SYNC_QUIET_FAIL), ::testing::ExitedWithCode(1),
                "^$");
    EXPECT_EXIT(check_vm_sync(SYNC_VM_INIT | SYNC_INIT_FAILED), ::testing::ExitedWithCode(10),
                "Internal error in vminit");
}

// A session without X or no-display mode may not run in the background
// while a terminal is its standard input or output.
TEST(LaunchDeathTest, BackgroundRunOnATerminal)
{
    // A pseudo-terminal supplies a real terminal even when the tests run without one. O_NOCTTY
    // keeps it from becoming the controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal";
    std::string slave = ptsname(master);
    launch_in() = launch_inputs{};
    foreground = 0;
    // Points descriptors 0 and 1 at /dev/null first and then puts the terminal on the chosen one,
    // so that at most one of the two is a terminal. It runs inside EXPECT_EXIT, so the test
    // program's own descriptors stay as they are.
    auto on_tty = [&](int fd, int no_command) {
        int s = open(slave.c_str(), O_RDWR | O_NOCTTY);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(s, fd);
        launch_in().no_command_mode = no_command;
        check_background(0);
    };
    // The flag passed as second argument selects the wording: 1 speaks of a session, 0 of a
    // command.
    EXPECT_EXIT(on_tty(0, 1), ::testing::ExitedWithCode(10), "DOS session without a display cannot run");
    EXPECT_EXIT(on_tty(1, 0), ::testing::ExitedWithCode(10), "DOS command without a display cannot run");
    EXPECT_EXIT(
        {
            on_tty(2, 1);   // neither 0 nor 1 is a terminal
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Standard input stays a terminal for both calls. The first is let through by the running X
    // screen, the second by no-display mode.
    EXPECT_EXIT(
        {
            launch_in().xwinscreen_running = 'v';
            int s = open(slave.c_str(), O_RDWR | O_NOCTTY);
            dup2(s, 0);
            check_background('v');
            launch_in().xwinscreen_running = 0;
            launch_in().no_display = 1;
            check_background(0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    close(master);
}

} // namespace

namespace {

// The letters a, w and g give 0, 1 and 2. Where g is followed by a the result is 0, and a list
// without a letter gives -1.
TEST(MouseAttach, FailureActionFromTheDeviceList)
{
    struct {
        const char* mbuf;
        int action;
    } cases[] = {
        {"/dev/mouse,a,", 0}, {"/dev/mouse,w,", 1}, {"/dev/mouse,g,", 2}, {"/dev/mouse,g,,a,", 0},
        {"/dev/mouse", -1},   {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mouse_fail_action(c.mbuf), c.action) << c.mbuf;
}

TEST(MouseAttachDeathTest, ReportByAction)
{
    // The reported name is the part between '=' and ';', while the parentheses hold the list up to
    // its first comma. Action 0 ends the process with code 10.
    EXPECT_EXIT(mouse_attach_error("TOKEN1=busmouse;x,a,", 0), ::testing::ExitedWithCode(10),
                "ERROR: The mouse busmouse \\(TOKEN1=busmouse;x\\) cannot be attached");
    // Actions 1 and 2 must both return, or the exit with code 0 would not be reached; the pattern
    // checks the text of the warning for action 1.
    EXPECT_EXIT(
        {
            mouse_attach_error("/dev/ps2,w,", 1);
            mouse_attach_error("/dev/ps2,g,", 2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "WARNING: The mouse /dev/ps2,w, \\(/dev/ps2\\) cannot be attached");
}

} // namespace
