// The main dialog's logic without widgets: window-size limits, device
// conflicts and their message list, the special-key fallback, and the
// hand-over of a session to a stand-in launcher.
#include <gtest/gtest.h>

#include "labels.h"
#include "mainutil.h"
#include "sessconf.h"

#include "kelvo/config.h"
#include "kelvo/msgtext.h"
#include "kelvo/settings.h"
#include "kelvo/tokens.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The order matters: the window-limit test uses one index for this array, the row's input values
// and its expected results, so reordering the names would pair values with the wrong variable.
const char* const limit_keys[] = {"KELVO_MIN_WINDOWS_WIDTH", "KELVO_MIN_WINDOWS_HEIGHT",
                                  "KELVO_MAX_WINDOWS_WIDTH", "KELVO_MAX_WINDOWS_HEIGHT"};

TEST(WindowLimits, SettingsDefaultsAndInvertedAxes)
{
    struct row {
        const char* values[4];  // nullptr: unset
        int want[4];            // min w, min h, max w, max h
    } rows[] = {
        {{nullptr, nullptr, nullptr, nullptr}, {400, 400, 1920, 1920}},
        {{"640", "480", "1024", "768"}, {640, 480, 1024, 768}},
        {{"", "abc", "0", nullptr}, {400, 400, 1920, 1920}},
        // Each axis falls back on its own when its maximum is below its minimum.
        {{"900", "300", "800", "700"}, {400, 300, 1920, 700}},
        {{"500", "800", "600", "700"}, {500, 400, 600, 1920}},
    };
    // In the fourth row the width minimum 900 exceeds its maximum 800, so both width limits return
    // to 400 and 1920, while the valid heights 300 and 700 stay. The fifth row does the same for
    // the height alone. Empty, non-numeric and zero texts count as unset.
    for (const row& r : rows) {
        for (int i = 0; i < 4; ++i) {
            // Variables stay set in the process from one row to the next, so a null entry has to
            // remove its variable explicitly.
            if (r.values[i])
                setenv(limit_keys[i], r.values[i], 1);
            else
                unsetenv(limit_keys[i]);
        }
        // The environment must be complete before this reset, and the reset must come before
        // get_window_limits, which leaves its results in the four variables read below.
        kelvo::settings_reset_for_tests();
        get_window_limits();
        const int got[4] = {min_windows_width, min_windows_height, max_windows_width, max_windows_height};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(got[i], r.want[i]) << limit_keys[i] << " row " << (&r - rows);
    }
    // The clamp checks below and any later test in this process need the default limits back, so
    // the last row's values are removed and the limits fetched again.
    for (const char* k : limit_keys)
        unsetenv(k);
    kelvo::settings_reset_for_tests();
    get_window_limits();
    // The size is adjusted in place, each axis on its own: 300 rises to the minimum 400 and 5000
    // drops to the maximum 1920. A size already within the limits comes back unchanged.
    int w = 300, h = 5000;
    clamp_windows_size(&w, &h);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 1920);
    w = 800, h = 600;
    clamp_windows_size(&w, &h);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 600);
}

TEST(DeviceConflicts, RangesAreInclusive)
{
    struct row {
        adm_range a, b;
        int overlap;
    } rows[] = {
        {{0x300, 0x31F}, {0x310, 0x33F}, 1},
        {{0x310, 0x33F}, {0x300, 0x31F}, 1},
        {{0x300, 0x30F}, {0x310, 0x31F}, 0},
        {{0x300, 0x310}, {0x310, 0x31F}, 1},  // a shared end point
        {{0x300, 0x3FF}, {0x340, 0x35F}, 1},
        {{0x340, 0x35F}, {0x300, 0x3FF}, 1},
    };
    for (const row& r : rows)
        EXPECT_EQ(ranges_overlap(1, &r.a, 1, &r.b), r.overlap) << std::hex << r.a.start << "-" << r.a.end;
    // The shared 5 sits at index 1 in both x and y, while z has nothing in common with x. In the
    // last check the count 0 makes x an empty list, whatever the array holds.
    const std::int32_t x[] = {3, 5}, y[] = {7, 5}, z[] = {4};
    EXPECT_EQ(values_shared(2, x, 2, y), 1);
    EXPECT_EQ(values_shared(2, x, 1, z), 0);
    EXPECT_EQ(values_shared(0, x, 2, y), 0);
}

// Builds a dev_info for the tests. The vectors own the ranges and info only points into them, so a
// device must outlive each use of its info, and a copy's info would still point into the
// original's vectors.
struct device {
    dev_info info{};
    std::vector<adm_range> io, mem, umb;
    // Appends at the current count and returns the device so that calls can be chained. The caller
    // keeps the number of values within the array in dev_info; the tests here add at most two.
    device& irq(std::int32_t v)
    {
        info.irq[info.irq_count++] = v;
        return *this;
    }
    device& phys_irq(std::int32_t v)
    {
        info.phys_irq[info.phys_irq_count++] = v;
        return *this;
    }
    device& dma(std::int32_t v)
    {
        info.dma[info.dma_count++] = v;
        return *this;
    }
    // Publishes the current vector addresses and sizes, so it has to be called again after a
    // vector changes, since growth can move the elements. The IRQ and DMA lists need no such step
    // because they live inside info.
    const dev_info* done()
    {
        info.io_list = io.data();
        info.io_count = static_cast<std::int32_t>(io.size());
        info.mem_list = mem.data();
        info.mem_count = static_cast<std::int32_t>(mem.size());
        info.umb_list = umb.data();
        info.umb_count = static_cast<std::int32_t>(umb.size());
        return &info;
    }
};

TEST(DeviceConflicts, SessionSideListsOnly)
{
    device sound, net, mouse, direct, card, rom1, rom2, buf1, buf2;
    sound.irq(5).dma(1);
    net.irq(5);
    mouse.irq(12);
    mouse.io = {{0x60, 0x64}};
    // A direct device remapped from physical IRQ 12 to session IRQ 9.
    direct.irq(9).phys_irq(12);
    // Shares session IRQ 9 with the direct device, whose physical IRQ 12 in turn equals the
    // mouse's session IRQ. Only the first of these matches may count as a conflict.
    card.irq(9);
    rom1.umb = {{0xD0000, 0xD7FFF}};
    rom2.umb = {{0xD4000, 0xD4FFF}};
    // This range ends at 0xAFFFF, one below the start of buf2, so the two are adjacent without
    // overlapping. The UMB range of rom2, by contrast, lies wholly inside that of rom1.
    buf1.mem = {{0xA0000, 0xAFFFF}};
    buf2.mem = {{0xB0000, 0xB7FFF}};
    EXPECT_EQ(devices_conflict(sound.done(), net.done()), 1);
    EXPECT_EQ(devices_conflict(sound.done(), mouse.done()), 0);
    // The trailing text prints only on failure and names the cause to suspect: physical IRQ 12
    // being matched against the mouse's 12.
    EXPECT_EQ(devices_conflict(direct.done(), mouse.done()), 0) << "the physical twin is compared";
    EXPECT_EQ(devices_conflict(direct.done(), card.done()), 1);
    EXPECT_EQ(devices_conflict(rom1.done(), rom2.done()), 1) << "UMB reservations";
    EXPECT_EQ(devices_conflict(buf1.done(), buf2.done()), 0);

    // Names are matched to devices by position, so both lists must have the same order. The result
    // keeps that order and leaves out the mouse, which clashes with neither of the others.
    const std::vector<std::string> names = {"sound", "mouse", "net"};
    EXPECT_EQ(conflicting_devices({sound.done(), mouse.done(), net.done()}, names),
              (std::vector<std::string>{"sound", "net"}));
    EXPECT_TRUE(conflicting_devices({mouse.done()}, {"mouse"}).empty());
}

TEST(DeviceConflicts, TheStatusNamesTheOnePairOrSaysSeveral)
{
    // Every catalogue lookup fails from here on, so the labels set next come from the built-in
    // English texts that the expected strings repeat.
    set_catalogue_lookup([](const char*, int* err) -> const char* {
        *err = -5;
        return nullptr;
    });
    set_main_labels();
    // The clashes form a chain: a and b share IRQ 5, b and c share DMA 3, and d shares nothing.
    // All three together therefore give two pairs, not three.
    device a, b, c, d;
    a.irq(5);
    b.irq(5).dma(3);
    c.dma(3);
    d.irq(9);
    // Starts at a value no count can have, which shows that the call writes the 0 itself.
    int pairs = -1;
    EXPECT_EQ(conflict_status({a.done(), d.done()}, {"a", "d"}, &pairs), "");
    EXPECT_EQ(pairs, 0);
    EXPECT_EQ(conflict_status({a.done(), d.done(), b.done()}, {"a", "d", "b"}, &pairs),
              "There is a conflict between\na and\nb.");
    EXPECT_EQ(pairs, 1);
    EXPECT_EQ(conflict_status({a.done(), b.done(), c.done()}, {"a", "b", "c"}, &pairs),
              "Multiple device conflicts\ndetected.");
    EXPECT_EQ(pairs, 2);
    // Removes the failing lookup so that it does not reach later tests.
    set_catalogue_lookup(nullptr);
}

TEST(DeviceConflicts, ListTextBreaksLinesAndStopsAt255)
{
    EXPECT_EQ(conflict_list_text({"sound", "net"}), "sound, net");
    EXPECT_EQ(conflict_list_text({}), "");
    // A line passing 40 characters ends after its separator.
    const std::string n20(20, 'a'), m20(20, 'b');
    // The first name and its separator take 22 characters, and the second name brings the line to
    // 42. That passes 40, so the line ends after the second separator and "c" starts a new one.
    EXPECT_EQ(conflict_list_text({n20, m20, "c"}), n20 + ", " + m20 + ", \nc");

    std::vector<std::string> many;
    for (char c = 'a'; c <= 'z'; ++c)
        many.push_back(std::string(30, c));
    // Two names fit on a line, taking 65 characters with separators and line end. Three lines make
    // 195 and g ends at 225; h would end at 257, beyond the limit, so neither h nor i can appear
    // whole.
    const std::string text = conflict_list_text(many);
    EXPECT_LE(text.size(), 252u);
    EXPECT_NE(text.find(std::string(30, 'g')), std::string::npos);
    EXPECT_EQ(text.find(std::string(30, 'i')), std::string::npos) << text;
}

TEST(DeviceDetail, DirectDevicesShowTheirRemappingsAndLongListsFit)
{
    device d;
    d.irq(5).irq(7).phys_irq(10).phys_irq(11);
    d.io = {{0x300, 0x31F}};
    std::vector<adm_range> phys_io = {{0x2F8, 0x2FF}};
    // Called for its effect on info alone. The physical port list is set by hand afterwards
    // because the helper has no vector for it and done() leaves those fields untouched.
    d.done();
    d.info.phys_io_list = phys_io.data();
    d.info.phys_io_count = 1;
    d.info.attach_type = ADM_ATTACH_DIRECT;
    d.info.failure_action = 1;
    // Labels are right-aligned in 16 columns before the colon. IRQs print in decimal, port ranges
    // in lower-case hexadecimal without a prefix, and a user_access of 0 reads "All User".
    EXPECT_EQ(device_detail_text("sound", &d.info),
              "           Token: sound\n"
              "     Attach Type: Direct\n"
              "          Access: All User\n"
              "  Failure Action: Warning\n"
              "             IRQ: 5, 7\n"
              "    Remapped IRQ: 10, 11\n"
              "          IOPort: 300-31f\n"
              " Remapped IOPort: 2f8-2ff\n");

    // A virtual device shows no remapped lines; an unknown failure action
    // has no line end of its own.
    d.info.attach_type = ADM_ATTACH_VPIPPI;
    d.info.failure_action = 9;
    d.info.user_access = 1;
    // The physical IRQ and port lists are still filled in here, so the attach type alone decides
    // that the remapped lines disappear.
    const std::string v = device_detail_text("sound", &d.info);
    EXPECT_EQ(v.find("Remapped"), std::string::npos);
    EXPECT_NE(v.find("  Failure Action: Invalid             IRQ: 5, 7\n"), std::string::npos) << v;
    EXPECT_NE(v.find("Root Only"), std::string::npos);

    // Range lists have no bound the text could overrun.
    std::vector<adm_range> many(2000, adm_range{0x10000, 0x1ffff});
    std::string text;
    append_range_line(text, "Memory", many.data(), static_cast<int>(many.size()));
    // The terms are the label (16), the colon and space (2), the first range (11), then 13 for
    // each of the other 1999 ranges with its separator, and the line end: 26017 characters.
    EXPECT_EQ(text.size(), 16 + 2 + 11 + (many.size() - 1) * 13 + 1);
    EXPECT_EQ(text.substr(0, 29), "          Memory: 10000-1ffff");
}

TEST(DrivePaths, OnlyTheHomeFormIsExpanded)
{
    struct row {
        const char* typed;
        const char* want;
    } rows[] = {
        {"home", "/u/ann"},           {"HOME/dos", "/u/ann/dos"},
        {"homework", "homework"},     {"HOMEWORK/x", "HOMEWORK/x"},
        {"Home/dos", "Home/dos"},     {"/home/ann", "/home/ann"},
        {"", ""},
    };
    // The word counts in all lower or all upper case, and only when it is the whole text or a
    // slash follows. "homework" and "Home/dos" therefore pass through unchanged.
    for (const row& r : rows)
        EXPECT_EQ(expand_home_form(r.typed, "/u/ann"), r.want) << r.typed;

    struct image_row {
        const char* drivename;
        const char* home;
        const char* want;
    } images[] = {
        {"H/disks/c.img,c", "/u/ann", "/u/ann/disks/c.img"},
        {"H/disks/c.img", "/u/ann/", "/u/ann/disks/c.img"},
        {"/var/disks/d.img,d", "/u/ann", "/var/disks/d.img"},
        {"Hdisks/e.img", "/u/ann", "Hdisks/e.img"},  // not the home form
        {"H/x.img", "", ""},
    };
    // The part from the comma on is dropped, and a leading "H/" is replaced by the home directory
    // without doubling its trailing slash. With an empty home the result is empty rather than a
    // path from the root.
    for (const image_row& r : images)
        EXPECT_EQ(drive_image_path(r.drivename, r.home), r.want) << r.drivename;
}

TEST(SpecialKeys, UnparsableTextsFallBackToShiftF12)
{
    struct row {
        std::string text;
        const char* key;
        const char* modifier;
    } rows[] = {
        {"ctrl F11", "F11", "ctrl"},
        {std::string(30, 'x'), "F12", "shift"},
        {"shift", "F12", "shift"},
        {"", "F12", "shift"},
    };
    // The failing texts are an overlong word, a modifier with no key after it, and an empty
    // string. Key and modifier fall back together.
    for (const row& r : rows) {
        key_state st{};
        special_key_state(&st, r.text.c_str(), "showmenukey");
        EXPECT_STREQ(st.key_name, r.key) << r.text;
        const char* m = modifier_name(st.scan_mask);
        // A null name must end the test here, before the string comparison.
        ASSERT_NE(m, nullptr) << r.text;
        EXPECT_STREQ(m, r.modifier) << r.text;
    }
}

TEST(SpecialKeys, TextsInModifierOrderAndNothingWhenUnchanged)
{
    // The rows fix the mask bits as 0x1 for shift, 0x4 for ctrl and 0x10 for alt. The text lists
    // them as ctrl, alt, shift, which is not the order of their bit values.
    struct row {
        const char* key;
        std::uint32_t mask;
        const char* want;
    } rows[] = {
        {"Home", 0x4 | 0x10, "ctrl alt Home"},
        {"Scroll_Lock", 0, "Scroll_Lock"},
        {"Print", 0x1 | 0x4, "ctrl shift Print"},
        {"F12", 0x1 | 0x4 | 0x10, "ctrl alt shift F12"},
        {"F12", 0x1, ""},  // the parsed key itself
    };
    // The last two arguments are the key and mask parsed earlier, here shift F12. Both must match
    // for an empty result: F12 with mask 0x15 still gives a text.
    for (const row& r : rows)
        EXPECT_EQ(speckey_text(r.key, r.mask, "F12", 0x1), r.want) << r.key;
    // What is stored parses back to the same key and mask.
    key_state st{};
    // The temporary string lives until the end of this statement, so its c_str() stays valid
    // throughout the call.
    special_key_state(&st, speckey_text("Home", 0x4 | 0x10, "F12", 0x1).c_str(), "ShowMenu");
    EXPECT_STREQ(st.key_name, "Home");
    EXPECT_EQ(st.scan_mask, 0x14u);
}

// Start in a child with a fixture home and a stand-in launcher that records
// its program name and argument.
class start_test : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/sessconf-start-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/home");
        fs::create_directories(dir_ + "/static/publicbin");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void launcher(const char* name)
    {
        const std::string path = dir_ + "/static/publicbin/" + name;
        // The stream is a temporary that closes at the end of this statement; a script still open
        // for writing could not be executed. The single ">" makes each launch replace the previous
        // record.
        std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" > \"" << dir_ << "/record\"\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    // Runs exec_launcher in a child; its pid and exit status (the return
    // value, or errno + 100 for -1, when the exec failed).
    std::pair<pid_t, int> start(std::uint32_t session, int memory)
    {
        // The environment changes below happen in the child only, so the test process keeps its
        // own home and settings. An exec keeps the pid, so the parent waits for the launcher
        // itself.
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("HOME", (dir_ + "/home").c_str(), 1);
            setenv("KELVO_ROOT_HOME", (dir_ + "/home").c_str(), 1);
            setenv("STATICKELVO", (dir_ + "/static").c_str(), 1);
            kelvo::settings_reset_for_tests();
            session_config* cfg = KelvoConfigNew(nullptr);
            cfg->session = session;
            cfg->memory = memory;
            const int rc = exec_launcher(cfg);
            // _exit skips the exit handlers and buffered output inherited from the test process.
            // An exit status holds only eight bits, so 100 plus errno has to stay below 256;
            // ENOENT, which is 2 on Linux, arrives as 102.
            _exit(rc == -1 ? 100 + errno : rc);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal has no exit status and is reported as -1.
        return {pid, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }
    // Yields an empty string when no launcher has written the file.
    std::string record()
    {
        std::ifstream f(dir_ + "/record");
        std::string line;
        std::getline(f, line);
        return line;
    }
    // The memory line of the temporary configuration a pid wrote.
    std::string temp_memory(pid_t pid)
    {
        for (const auto& e : fs::recursive_directory_iterator(dir_ + "/home")) {
            const std::string name = e.path().filename().string();
            // A prefix match. The dot after the pid keeps pid 47 from matching a file of pid 471.
            if (name.rfind(".tmp" + std::to_string(pid) + ".", 0) == 0) {
                std::ifstream f(e.path());
                for (std::string l; std::getline(f, l);)
                    if (l.rfind("memory=", 0) == 0)
                        return l;
            }
        }
        // Covers both a missing file and one without a memory line.
        return "(none)";
    }
    std::string dir_;
};

TEST_F(start_test, LauncherByTypeWithTheTemporaryConfiguration)
{
    launcher("dos");
    launcher("win");
    EXPECT_EQ(launcher_argument(4711), "+k.tmp4711");
    struct row {
        std::uint32_t session;
        const char* program;
    } rows[] = {{SESSION_DOS, "dos"}, {SESSION_WIN3X, "win"}, {SESSION_WIN9X, "win"}};
    // All rows share one directory, so temporary configurations pile up; looking them up by pid
    // keeps the runs apart.
    for (const row& r : rows) {
        const auto [pid, status] = start(r.session, 24);
        EXPECT_EQ(status, 0) << r.program;
        // The script's $0 gives the full path, which shows which launcher ran. The pid in the
        // argument is that of the forked child, tying the launch to the configuration checked
        // next.
        EXPECT_EQ(record(), dir_ + "/static/publicbin/" + r.program + " +k.tmp" + std::to_string(pid));
        EXPECT_EQ(temp_memory(pid), "memory=24");
    }
}

TEST_F(start_test, MissingLauncherReportsTheSystemError)
{
    // No launcher was created, so publicbin is empty and the exec fails. The configuration is
    // written before that attempt, which is why it can still be found by the child's pid.
    const auto [pid, status] = start(SESSION_WIN9X, 32);
    EXPECT_EQ(status, 100 + ENOENT);
    EXPECT_EQ(temp_memory(pid), "memory=32") << "the temporary configuration stays";
}

} // namespace
