// The emulator image in its three layouts: the area at the load address in
// a shared memory file, the zero tail, the parameter block, the call 21
// argument list, and the refusals.
#include "launcher/images.h"

#include "kelvo/settings.h"
#include "launcher/memimg.h"
#include "launcher_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using launcher_test::in_child;
using launcher_test::read_file;
using launcher_test::scratch_dir;

const std::string images = KELVO_TEST_IMAGES;

// Offsets count from the load address as well as from the start of the file, because the area's
// first byte is the file's first byte. From mapped up to total the area must read as zeros.
struct layout_case {
    const char* file;
    std::uintptr_t load;
    std::uint32_t header_offset;   // in the file and the area
    std::uint32_t mapped;          // bytes of the file in the area
    std::uint32_t total;
};

// For em_elf.bin the header is expected at 0x5E000100, file bytes run up to 0x5E0006FF, and zeros
// fill 0x5E000700 to 0x5E0027FF.
const layout_case layouts[] = {
    {"em_old.bin", 0xBF000000, 0, 0x600, 0x3000},
    {"em_elf.bin", 0x5E000000, 0x100, 0x700, 0x2800},
    {"em_coff.bin", 0x5F000000, 128, 0x500, 0x5000},
};

// Probes by mapping an inaccessible range at exactly this address and removing it again. The
// answer holds for that moment only. The final comparison covers kernels that take
// MAP_FIXED_NOREPLACE as a mere hint and put the mapping elsewhere.
bool address_free(std::uintptr_t a, std::size_t len)
{
    void* p = mmap(reinterpret_cast<void*>(a), len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED)
        return false;
    munmap(p, len);
    return p == reinterpret_cast<void*>(a);
}

std::uint32_t recorded[5];
// Starts at -2 so that a call that was never made differs from a descriptor of -1.
int recorded_fd = -2;
// Takes the place of the driver call through em_setup_call: it keeps the five words and the
// descriptor for later checks and reports success with 0.
int record_setup(const std::uint32_t words[5], int fd)
{
    std::memcpy(recorded, words, sizeof recorded);
    recorded_fd = fd;
    return 0;
}

class EmLayouts : public ::testing::TestWithParam<layout_case> {};

TEST_P(EmLayouts, AreaHeaderAndParameterBlock)
{
    const layout_case& c = GetParam();
    if (!address_free(c.load, c.total))
        GTEST_SKIP() << "the load address 0x" << std::hex << c.load << " is taken in this process";
    std::string path = images + "/" + c.file;
    std::string file = read_file(path);
    scratch_dir home;
    // Each check appends one word to the result, so the one comparison at the end names every
    // check that failed instead of stopping at the first.
    std::string got = in_child([&] {
        setenv("HOME", home.path.c_str(), 1);
        setenv("KELVO_ROOT_HOME", home.path.c_str(), 1);
        // The mask is given as hexadecimal text; 1f must come out as 0x1F both in the parameter
        // block and in the fourth word of the setup call.
        setenv("KLVWIN_LOG", "1f", 1);
        unsetenv("EM_LOG");
        kelvo::settings_reset_for_tests();
        em_setup_call = record_setup;
        em_opts.dos_mem_kb = 4096;
        em_opts.windowspaging = false;
        em_opts.swapfile = "/home/emtest/swap";
        wphysmapsize = 0x527000;
        std::string r;
        r += std::to_string(em_load_image(path.c_str()));
        const em_area& a = emulator_area();
        r += a.address == c.load ? " at-load" : " elsewhere";
        r += a.header_address == c.load + c.header_offset ? " header" : " header-misplaced";
        auto* p = reinterpret_cast<const char*>(c.load);
        // Only the first 24 header bytes can match the file, since the parameter block starts
        // there and the loader fills it in. The comparison resumes after the whole em_header.
        r += std::memcmp(p, file.data(), c.header_offset + 24) == 0 ? " head" : " head-differs";
        std::size_t after = c.header_offset + sizeof(em_header);
        r += std::memcmp(p + after, file.data() + after, c.mapped - after) == 0 ? " code" : " code-differs";
        bool zero = true;
        for (std::uint32_t i = c.mapped; i < c.total; ++i)
            zero = zero && p[i] == 0;
        r += zero ? " zero-tail" : " dirty-tail";
        const auto* h = reinterpret_cast<const em_header*>(a.header_address);
        const em_param_block& pb = h->params;
        r += pb.length == 320 && pb.one == 1 && pb.zero == 0 ? " block" : " bad-block";
        r += pb.flags == (0x10 | EM_FLAG_NO_WINPAGING) ? " flags" : " flags=" + std::to_string(pb.flags);
        // The option is in KB and the block in bytes: 4096 KB becomes 4194304, while wphysmapsize
        // goes through unchanged.
        r += pb.dos_mem_bytes == 4096 * 1024 && pb.wphysmapsize == 0x527000 ? " sizes" : " bad-sizes";
        r += std::string(pb.em_log_path) == home.path + "/.kelvo/em.log" ? " log" : " log=" + std::string(pb.em_log_path);
        r += pb.klvwin_log_mask == 0x1F ? " klvwin" : " no-klvwin";
        r += std::string(pb.swapfile) == "/home/emtest/swap" ? " swap" : " no-swap";
        r += recorded[0] == 0x17 && recorded[1] == h->entry && recorded[2] == h->entry + 16 && recorded[3] == 0x1F &&
                     recorded[4] == h->stack
                 ? " call21"
                 : " bad-call21";
        // The area is a shared memory file the driver gets: the same pages.
        std::uint16_t one = 0;
        // Reads the block's second 16-bit field through the descriptor, not through the mapping.
        // The value 1 shows up there only if the loader's writes reached the shared file; a failed
        // read leaves the 0 set above.
        pread(recorded_fd, &one, 2, c.header_offset + 24 + 2);
        r += recorded_fd == a.fd && one == 1 ? " shared" : " not-shared";
        return r;
    });
    EXPECT_EQ(got, "0 at-load header head code zero-tail block flags sizes log klvwin swap call21 shared");
    EXPECT_EQ(read_file(path), file) << "the image file itself is never written";
}

INSTANTIATE_TEST_SUITE_P(Layouts, EmLayouts, ::testing::ValuesIn(layouts),
                         [](const auto& info) {
                             // Cuts the prefix and the extension, as test names may not contain a
                             // dot: in em_old.bin the dot is at 6, so three characters from
                             // position 3 give "old".
                             std::string f = info.param.file;
                             return f.substr(3, f.find('.') - 3);
                         });

// An empty path, a missing file and a file of 100 bytes give -1 and let the caller go on, unlike
// the refusals below, which end the process with code 10.
TEST(EmLoad, MissingOrShortImageOnlyReturns)
{
    scratch_dir d;
    std::string got = in_child([&] {
        std::string r = std::to_string(em_load_image(""));
        r += " " + std::to_string(em_load_image((d.path + "/em.rom").c_str()));
        r += " " + std::to_string(em_load_image(d.file("short.rom", std::string(100, 'x')).c_str()));
        return r;
    });
    EXPECT_EQ(got, "-1 -1 -1");
}

// Works on a copy and keeps its length, so at + n must not go past the end of the file.
std::string patched(const std::string& file, std::size_t at, const void* bytes, std::size_t n)
{
    std::string s = file;
    std::memcpy(s.data() + at, bytes, n);
    return s;
}

TEST(EmLoadDeathTest, WrongVersion)
{
    scratch_dir d;
    std::string elf = read_file(images + "/em_elf.bin");
    // The block's length field must be 300 here to be refused, since the layouts above expect 320.
    // The second half spoils the 16-bit word at the very start of the header instead.
    std::uint16_t len = 300;
    std::string bad = d.file("em.rom", patched(elf, 0x100 + 24, &len, 2));
    em_setup_call = record_setup;
    EXPECT_EXIT(em_load_image(bad.c_str()), ::testing::ExitedWithCode(10), "wrong version");
    std::uint16_t hlen = 20;
    bad = d.file("em2.rom", patched(elf, 0x100, &hlen, 2));
    EXPECT_EXIT(em_load_image(bad.c_str()), ::testing::ExitedWithCode(10), "wrong version");
}

TEST(EmLoadDeathTest, NeverOverAnExistingMapping)
{
    // Asks for 0x3000 bytes because the area of 0x2800 takes up three whole pages.
    if (!address_free(0x5E000000, 0x3000))
        GTEST_SKIP() << "the load address is taken in this process";
    em_setup_call = record_setup;
    std::string path = images + "/em_elf.bin";
    // The statement runs in a child process, so the blocking page does not stay behind in this
    // one. It sits at 0x5E001000, the area's second page, and error 17 is EEXIST.
    EXPECT_EXIT(
        {
            auto* p = static_cast<char*>(mmap(reinterpret_cast<void*>(0x5E001000), 4096, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0));
            p[0] = 'k';
            em_load_image(path.c_str());
        },
        ::testing::ExitedWithCode(10), "em_elf.bin cannot be mapped into memory \\(error 17");
}

TEST(EmLoadDeathTest, HeaderOutsideTheArea)
{
    if (!address_free(0x5E000000, 0x3000))
        GTEST_SKIP() << "the load address is taken in this process";
    scratch_dir d;
    std::uint32_t vaddr = 0x5E000000 + 0x3000;   // past the area
    // In a 32-bit ELF file the first program header commonly follows the 52-byte file header, and
    // its virtual address is 8 bytes in. The patched address 0x5E003000 gives error 34, ERANGE.
    std::string bad = d.file("em.rom", patched(read_file(images + "/em_elf.bin"), 52 + 8, &vaddr, 4));
    em_setup_call = record_setup;
    EXPECT_EXIT(em_load_image(bad.c_str()), ::testing::ExitedWithCode(10), "em.rom cannot be loaded \\(error 34");
    std::uint32_t maplen = 0x10000;   // more than the file holds
    bad = d.file("em2.rom", patched(read_file(images + "/em_elf.bin"), 0x100 + 8, &maplen, 4));
    EXPECT_EXIT(em_load_image(bad.c_str()), ::testing::ExitedWithCode(10), "em2.rom cannot be loaded \\(error 27");
}

TEST(EmLoadDeathTest, DriverRefusal)
{
    if (!address_free(0x5F000000, 0x5000))
        GTEST_SKIP() << "the load address is taken in this process";
    // The image loads normally here; it is the -1 from the setup call that must end the process.
    em_setup_call = [](const std::uint32_t*, int) { return -1; };
    std::string path = images + "/em_coff.bin";
    EXPECT_EXIT(em_load_image(path.c_str()), ::testing::ExitedWithCode(10), "emulator image cannot be started");
    // Puts the accepting stub back, since em_setup_call is global and outlives this test.
    em_setup_call = record_setup;
}

} // namespace

namespace {

// The parameter block's swap file is a new file of the session's own,
// made in the swap directory when the name is chosen.
TEST(EmulatorImage, SwapFileNameIsMadeForTheParameterBlock)
{
    scratch_dir d;
    std::string got = in_child([&] {
        setenv("KELVO_WINDOWS_SWAPDIR", d.path.c_str(), 1);
        const char* name = init_swapfile_name();
        struct stat st;
        // The mode test requires that group and others have no access at all to the swap file.
        bool made = stat(name, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
        bool kept = std::strcmp(em_opts.swapfile, name) == 0;
        // Only the directory and the four characters "/swp" are compared, leaving the rest of the
        // name free to vary.
        return std::string(name).substr(0, d.path.size() + 4) + (made ? " made" : " missing") +
               (kept ? " kept" : " not kept");
    });
    EXPECT_EQ(got, d.path + "/swp made kept");
}

} // namespace
