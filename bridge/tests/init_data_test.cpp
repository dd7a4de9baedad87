// The Windows 95 setup's system.ini hook on real files: when fromfunny
// copies the X display driver in, and how a failure leaves the files.
#include "bridge/bxp.h"
#include "bridge/init_data.h"

#include "fileserver/dxs_names.h"
#include "kelvo/program.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Binary mode keeps each CR LF as it is on disk. A file that cannot be opened reads as an empty
// string, so absence has to be tested separately, as the tests do with access().
std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}
// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next line runs. An existing file is replaced.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Gives each test its own directory tree in the state where the hook acts: X mode in use, the
// setting on and both driver files present. The tests then take one condition away at a time. The
// inputs, the log and the setting are process-wide, so TearDown puts them back for the tests that
// follow.
class Win95Install : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/win95-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // mkdir makes one level at a time, so parents stand before their children in this list.
        for (const char* d : {"/static", "/static/windrv", "/static/windrv/f", "/c", "/c/wininst0.400"})
            ASSERT_EQ(mkdir((dir + d).c_str(), 0755), 0);
        // More than one copy block, so the loop is seen.
        put(dir + "/static/windrv/f/vw.ver", "[vw]\r\n" + std::string(5000, 'v'));
        put(dir + "/static/windrv/f/vw.drv", std::string(9000, 'd'));
        ini = dir + "/c/wininst0.400/system.ini";
        put(ini, "[boot]\r\n");
        init_inputs.static_dir = dir + "/static";
        bridge_session.xwin_in_use = 1;
        setenv("KELVO_REDIRECT_VGADRV", "on", 1);
        log = open_memstream(&log_buf, &log_len);
        logFile = log;
        dbgEnable = 0x8;
    }
    void TearDown() override
    {
        // The log pointer is cleared before the stream is closed, so nothing can trace into a
        // closed stream. The buffer is freed only after fclose, which may still flush into it and
        // move it.
        logFile = nullptr;
        dbgEnable = 0;
        std::fclose(log);
        std::free(log_buf);
        unsetenv("KELVO_REDIRECT_VGADRV");
        bridge_session.xwin_in_use = 0;
        init_inputs = init_data_inputs{};
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    int hook(const std::string& path, const char* operation)
    {
        // The call gets a copy of the path, so whatever it does to the buffer leaves the test's
        // own string as it was.
        char p[NAME_PATH_MAX];
        std::snprintf(p, sizeof p, "%s", path.c_str());
        return fromfunny(p, 0, operation);
    }
    std::string log_text()
    {
        // A memory stream updates its buffer pointer and length only on a flush or close; without
        // this the string could miss the latest traces.
        std::fflush(log);
        return std::string(log_buf, log_len);
    }
    std::string dir, ini;
    std::FILE* log = nullptr;
    char* log_buf = nullptr;
    std::size_t log_len = 0;
};

TEST_F(Win95Install, AnOpenOfTheSetupsSystemIniCopiesTheDriverIn)
{
    EXPECT_EQ(hook(ini, "open"), 0) << "the path itself stays";
    // The version text is appended after what the file already held, while the driver arrives
    // under the new name vga.drv.
    EXPECT_EQ(slurp(ini), "[boot]\r\n[vw]\r\n" + std::string(5000, 'v'));
    EXPECT_EQ(slurp(dir + "/c/wininst0.400/vga.drv"), std::string(9000, 'd'));
    struct stat st;
    ASSERT_EQ(stat((dir + "/c/wininst0.400/vga.drv").c_str(), &st), 0);
    // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the expected mode is 0644.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_NE(log_text().find("hack_win95_install(" + ini + ")\n"), std::string::npos) << log_text();
}

TEST_F(Win95Install, NothingHappensOutsideItsCase)
{
    const struct {
        const char* why;
        std::string path;
        const char* operation;
        int xwin;
        const char* setting;
    } cases[] = {
        {"a search", ini, "search", 1, "on"},
        {"not in X mode", ini, "open", 0, "on"},
        {"the setting off", ini, "open", 1, "off"},
        {"the setting unset", ini, "open", 1, nullptr},
        {"another directory", dir + "/c/wininst0.401/system.ini", "open", 1, "on"},
        {"another file", dir + "/c/wininst0.400/win.ini", "open", 1, "on"},
        {"nothing before the directory", "wininst0.400/system.ini", "open", 1, "on"},
    };
    // Each row departs from the working case in one respect. X mode and the setting are written
    // anew on every pass, so no row inherits them from the one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        bridge_session.xwin_in_use = c.xwin;
        if (c.setting)
            setenv("KELVO_REDIRECT_VGADRV", c.setting, 1);
        else
            unsetenv("KELVO_REDIRECT_VGADRV");
        EXPECT_EQ(hook(c.path, c.operation), 0);
        EXPECT_EQ(slurp(ini), "[boot]\r\n");
        EXPECT_NE(access((dir + "/c/wininst0.400/vga.drv").c_str(), F_OK), 0);
    }
}

TEST_F(Win95Install, AMissingSourceStopsWithATraceAndChangesNothing)
{
    // Only the version file is removed. That vga.drv does not appear either, although its source
    // is still there, shows that the driver is not copied once this open has failed.
    unlink((dir + "/static/windrv/f/vw.ver").c_str());
    EXPECT_EQ(hook(ini, "open"), 0);
    EXPECT_EQ(slurp(ini), "[boot]\r\n");
    EXPECT_NE(access((dir + "/c/wininst0.400/vga.drv").c_str(), F_OK), 0);
    EXPECT_NE(log_text().find("hack_win95_install couldn't open " + dir + "/static/windrv/f/vw.ver for reading, errno 2\n"),
              std::string::npos)
        << log_text();

    // A static directory longer than 1,006 characters: only the trace.
    init_inputs.static_dir = "/" + std::string(1006, 's');
    // The slash and 1,006 letters make 1,007 characters, one over the limit, and that length is
    // the number in the trace.
    EXPECT_EQ(hook(ini, "open"), 0);
    EXPECT_NE(log_text().find("hack_win95_install statickelvo_path too long 1007\n"), std::string::npos) << log_text();
}

// The block from hand-made launcher state, in process.
class InitBlock : public ::testing::Test {
protected:
    // Static because the hooks are plain function pointers: a lambda without captures can reach
    // these members but not those of the fixture object.
    static inline std::vector<int> drives_set;
    static inline int current = 7;
    void SetUp() override
    {
        init_data_reset_for_tests();
        init_inputs = init_data_inputs{};
        drives_set.clear();
        saved_hook = bridge_drives.drivenum_set;
        bridge_drives.drivenum_set = [](int d) {
            drives_set.push_back(d);
            current = d;
        };
        init_inputs.current_drive = [] { return current; };
        init_inputs.drive_root = [](int) -> const char* { return "/"; };
        init_inputs.drive_cwd = [](int) -> const char* { return ""; };
        // The explicit lengths here and below keep the zero bytes; built from the bare literal,
        // this string would end before its first character.
        init_inputs.config_line = std::string("\0\r\0", 3);
        init_inputs.command_tail = std::string("\0\r", 2);
        init_inputs.shell = "C:\\COMMAND.COM";
        init_inputs.environment = std::string("A=1\0\0", 5);
        init_inputs.devload_path = "c:\\devload.exe";
        current = 7;
    }
    void TearDown() override
    {
        bridge_drives.drivenum_set = saved_hook;
        init_inputs = init_data_inputs{};
        init_data_reset_for_tests();
    }
    // Returns the whole buffer, not just the part filled. The 0xEE filler lets a test tell bytes
    // that were never written from zeros that were.
    std::vector<std::uint8_t> block(std::size_t room = 1024, dxs_frame* out = nullptr)
    {
        dxs_frame rq{}, reply{};
        rq.req = GET_INIT_DATA;
        std::vector<std::uint8_t> text(room, 0xEE);
        get_init(rq, reply, text);
        if (out)
            *out = reply;
        return text;
    }
    // Reads a 16-bit word with the low byte first: bytes 34 02 give 0x234.
    static unsigned u16(const std::vector<std::uint8_t>& b, std::size_t at) { return b[at] | b[at + 1] << 8; }
    void (*saved_hook)(int) = nullptr;
};

TEST_F(InitBlock, EmptyStringsKeepTheirStoredSizes)
{
    init_inputs.inside_drives[0] = 3;
    init_inputs.inside_drives[1] = 4;
    init_inputs.inside_drives[2] = 5;
    dxs_frame r{};
    const auto b = block(1024, &r);
    EXPECT_EQ(r.res, 0);
    EXPECT_EQ(u16(b, 2), 50u);
    EXPECT_EQ(u16(b, 6), 52u) << "string 1 empty: two zeros";
    EXPECT_EQ(u16(b, 10), 54u);
    EXPECT_EQ(u16(b, 12), 56u);
    EXPECT_EQ(u16(b, 14), 58u) << "a count of 0: no device loader";
    EXPECT_EQ(u16(b, 16), 61u) << "count, CR, zero";
    EXPECT_EQ(b[56], 0);
    EXPECT_EQ(b[57], 0);
    EXPECT_EQ(std::string(b.begin() + 58, b.begin() + 61), std::string("\0\r\0", 3));
    EXPECT_EQ(std::string(b.begin() + 61, b.begin() + 67), std::string("A=1\0\0\0", 6));
    // Drives are stored one lower than they are given, 3, 4 and 5 as 2, 3 and 4, and the first
    // drive comes after the other two.
    EXPECT_EQ(b[29], 3) << "the second drive";
    EXPECT_EQ(b[30], 4) << "the third";
    EXPECT_EQ(b[31], 2) << "the first";
    EXPECT_EQ(b[22], 0xFF) << "no personal drive";
    EXPECT_EQ(b[23], 0xFF);
    EXPECT_EQ(b[28], 0xFF);
    EXPECT_EQ(u16(b, 0), r.t_cnt);
    EXPECT_EQ(r.b_cnt, r.t_cnt);
    EXPECT_TRUE(drives_set.empty() || drives_set == std::vector<int>{7}) << "no directory to convert";
}

TEST_F(InitBlock, EachDirectoryIsConvertedOnItsDriveAndTheCurrentDriveComesBack)
{
    init_inputs.inside_drives[0] = 3;
    init_inputs.inside_drives[1] = 5;
    init_inputs.drive_cwd = [](int d) -> const char* { return d == 3 ? "/work" : d == 5 ? "/src" : ""; };
    const auto b = block();
    // Two drives with a directory are each made current in turn, then 7, the drive SetUp started
    // from, is restored.
    EXPECT_EQ(drives_set, (std::vector<int>{3, 5, 7}));
    // The block holds no lengths for these strings; each one ends where the next offset begins.
    const std::string first(b.begin() + u16(b, 2), b.begin() + u16(b, 6));
    const std::string second(b.begin() + u16(b, 6), b.begin() + u16(b, 10));
    // The DOS forms themselves are the name layer's (the probe's tests see
    // them for a real drive); here each is a text and two zeros.
    for (const std::string& s : {first, second}) {
        ASSERT_GE(s.size(), 3u);
        EXPECT_EQ(s[0], '/');
        EXPECT_EQ(s.substr(s.size() - 2), std::string(2, '\0'));
        // The first zero is also the start of the closing pair, so the text itself contains none.
        EXPECT_EQ(s.find('\0'), s.size() - 2);
    }
    EXPECT_EQ(u16(b, 12) - u16(b, 10), 2u) << "no third drive";
}

TEST_F(InitBlock, ABlockLargerThanTheReplyIsRefusedAndNothingIsWritten)
{
    init_inputs.environment = std::string(900, 'e');
    dxs_frame r{};
    // If the environment starts at 61, as it does with empty strings above, its 900 letters end at
    // 961. A room of 960 is then just too small, and 1024 is enough.
    for (std::size_t room : {std::size_t(100), std::size_t(960)}) {
        const auto b = block(room, &r);
        EXPECT_EQ(r.res, 20) << room;
        EXPECT_EQ(r.t_cnt, 0);
        EXPECT_EQ(r.b_cnt, 0);
        // Every filler byte is intact, so the size is checked before the first byte is stored.
        EXPECT_EQ(b, std::vector<std::uint8_t>(room, 0xEE)) << room;
    }
    const auto b = block(1024, &r);
    EXPECT_EQ(r.res, 0);
    EXPECT_EQ(r.t_cnt, u16(b, 0));
}

} // namespace
