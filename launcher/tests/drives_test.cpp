// Drive letters and the drive-table set-up on real directory trees; the
// guest's drive records; the host drive table with chdir tracking.
#include "fileserver/dxs_drive.h"
#include "fileserver/dxs_names.h"
#include "prep_test_support.h"


#include "fileserver/rlock/rlock.h"

#include "host/privs.h"

#include <gtest/gtest.h>

#include <climits>

using namespace prep_test;

namespace {

// A fixture installation: VARKELVO with its shared DOS root, a home, and a
// configuration whose drives tests fill.
struct drive_fixture {
    // Every path below lies under this tree's root. The members are filled in the constructor
    // body, in the test process, so a test can add drives to f before it starts a child.
    tree t;
    std::string var, dosroot, home;
    fixture_config f;
    drive_fixture()
    {
        var = t.dir("var");
        dosroot = t.dir("var/dosroot");
        home = t.dir("home/u");
        // Both home variables name the fixture's own home directory, so home lookups land in the
        // tree and not in the account running the tests.
        setenv("HOME", home.c_str(), 1);
        setenv("KELVO_ROOT_HOME", home.c_str(), 1);
    }
    // Makes the fixture the session's and starts in `start`.
    void install(const std::string& start)
    {
        // The reset comes first because the lines after it set the very globals the code under
        // test reads. session_cfg points into this fixture, which must therefore outlive all use
        // of the session. The text in working_dir and the real current directory are set to the
        // same place, since the drive code relies on the two agreeing; a failed chdir aborts, as
        // nothing after it would mean anything.
        reset_all();
        varkelvo_dir = var.c_str();
        session_cfg = &f.cfg;
        std::strcpy(working_dir, start.c_str());
        if (chdir(start.c_str()) != 0)
            std::abort();
    }
};

// Renders the table as one string, so that a single comparison covers which drives exist, their
// roots and their directories. Drive numbers start at 1 for A, hence '@' + d: number 3 gives 'C'
// and an entry such as "C=/root>/root/sub;". An empty root marks an unused number and is left out.
std::string table_text()
{
    std::string s;
    for (int d = 1; d <= 26; ++d)
        if (*get_drive_root(d))
            s += std::string(1, static_cast<char>('@' + d)) + "=" + get_drive_root(d) + ">" + get_drive_cwd(d) + ";";
    return s;
}

// Several Unix drives may point at the same place, and the cases fix which letter is then chosen.
// For the shared DOS root J is preferred; without a J the last matching letter is taken, so D and
// K give K. The personal letter follows the configuration, except that session type 3 yields C
// even where H is configured.
TEST(Drives, LettersOfSharedPersonalAndRootDrives)
{
    struct {
        const char* name;
        std::vector<std::pair<char, std::string>> unix_drives;  // "@dosroot", "@home" replaced
        std::uint32_t session_type;
        char personal;
        std::string expected;  // sdos letter, personal letter, root letter
    } cases[] = {
        {"J wins over D", {{'c', "@home"}, {'d', "@dosroot"}, {'j', "@dosroot"}}, 1, 'c', "j c 0"},
        {"last wins without J", {{'c', "@home"}, {'d', "@dosroot"}, {'k', "@dosroot"}}, 1, 'c', "k c 0"},
        {"J first, K later", {{'c', "@home"}, {'j', "@dosroot"}, {'k', "@dosroot"}}, 1, 'c', "j c 0"},
        {"D wins as root", {{'c', "@home"}, {'d', "/"}, {'h', "/"}, {'j', "@dosroot"}}, 1, 'c', "j c d"},
        {"last root drive", {{'c', "@home"}, {'e', "/"}, {'h', "/"}, {'j', "@dosroot"}}, 1, 'c', "j c h"},
        {"DOS personal H", {{'c', "@home"}, {'h', "@home"}, {'j', "@dosroot"}}, 1, 'h', "j h 0"},
        {"Windows always C", {{'c', "@home"}, {'h', "@home"}, {'j', "@dosroot"}}, 3, 'h', "j c 0"},
    };
    for (const auto& c : cases) {
        drive_fixture fx;
        // The case table is built before any fixture exists, so it holds placeholders that are
        // swapped here for this fixture's real directories.
        for (const auto& [letter, loc] : c.unix_drives)
            fx.f.unix_drive(letter, loc == "@home" ? fx.home : loc == "@dosroot" ? fx.dosroot : loc);
        fx.f.cfg.session = c.session_type;
        fx.f.cfg.personaldrive = c.personal;
        child_end r = run_in_child([&] {
            fx.install(fx.home);
            setup_drive_letters();
            char root = 0;
            for (int d = 0; d < 26; ++d)
                if (fx.f.drives[d].kind == DRIVE_UNIX && std::strcmp(fx.f.drives[d].location, "/") == 0)
                    root = static_cast<char>('a' + d);
            (void)root;
            return std::string(1, get_sdos_drive_letter()) + " " + get_personal_drive_letter() + " " +
                   get_klvtsr_path() + " " + get_default_dos_path() + " " + get_quit_path();
        });
        // The DOS paths are all built on the shared drive's letter. For "j c 0" the first four
        // characters "j c " are kept, and j is put in front of each path: j:\kelvo\lib\klvtsr.exe,
        // then j:\dos;j:\kelvo, then j:\kelvo\quit.
        std::string sd(1, c.expected[0]);
        EXPECT_EQ(r.fatal, "") << c.name;
        EXPECT_EQ(r.out, c.expected.substr(0, 4) + sd + ":\\kelvo\\lib\\klvtsr.exe " + sd + ":\\dos;" + sd +
                             ":\\kelvo " + sd + ":\\kelvo\\quit")
            << c.name;
    }
}

// setup_drive_letters rewrites the location in each drive record, which is why the results are
// read back from fx.f.drives after the call. A leading name is replaced by the directory it stands
// for, repeated slashes become one and a trailing slash is dropped: "//home///u//" after the
// tree's root ends up as exactly fx.home.
TEST(Drives, LocationsAreExpandedCollapsedAndChecked)
{
    drive_fixture fx;
    fx.t.dir("home/u/dos");
    fx.t.dir("other/x");
    setenv("KELVO_TEST_OTHER", (fx.t.root + "/other").c_str(), 1);
    fx.f.unix_drive('c', "home/dos");
    fx.f.unix_drive('e', "KELVO_TEST_OTHER/x/");
    fx.f.unix_drive('f', fx.t.root + "//home///u//");
    fx.f.unix_drive('j', fx.dosroot);
    captured_log* logp = nullptr;
    child_end r = run_in_child([&] {
        // Capturing starts before the set-up, as the messages checked below are written while
        // setup_drive_letters runs.
        captured_log log;
        logp = &log;
        fx.install(fx.home);
        setup_drive_letters();
        // The drives array is indexed from 0 for a, so 2, 4 and 5 are c, e and f. This differs
        // from the table's drive numbers, which start at 1.
        return std::string(fx.f.drives[2].location) + "|" + fx.f.drives[4].location + "|" +
               fx.f.drives[5].location + "|" + log.text();
    });
    (void)logp;
    EXPECT_EQ(r.fatal, "");
    std::string out = r.out;
    // The nested find calls locate the third '|', which ends the three locations. What follows is
    // log text and is searched separately, since it holds more than the lines of interest.
    EXPECT_EQ(out.substr(0, out.find('|', out.find('|', out.find('|') + 1) + 1)),
              fx.home + "/dos|" + fx.t.root + "/other/x|" + fx.home);
    EXPECT_NE(out.find("converted to " + fx.home + "/dos\n"), std::string::npos);
    EXPECT_NE(out.find("drive c location is: " + fx.home + "/dos\n"), std::string::npos);
    EXPECT_NE(out.find("drive f location is: " + fx.home + "\n"), std::string::npos);
    // Of the configured letters c, e, f and j, the highest is j.
    EXPECT_NE(out.find("max_unix_drive_letter=j\n"), std::string::npos);
}

// Each case starts from a valid pair of drives, C on the home and J on the DOS root, and spoils
// one thing, so that the fatal message can be put down to that change. The last case points J at
// the home directory, which leaves no drive on the shared DOS root.
TEST(Drives, BadDriveSettingsAreFatal)
{
    struct {
        const char* name;
        std::function<void(drive_fixture&)> set;
        const char* fatal;
    } cases[] = {
        {"unset setting", [](drive_fixture& fx) { fx.f.unix_drive('e', "KELVO_UNSET_XYZ/x"); }, "DRVDIR_NOGOOD"},
        {"no slash", [](drive_fixture& fx) { fx.f.unix_drive('e', "relative"); }, "DRVDIR_CONFIG_ERR"},
        {"missing dir", [](drive_fixture& fx) { fx.f.unix_drive('e', fx.t.root + "/nope"); }, "DRVDIR_NOGOOD"},
        {"empty location", [](drive_fixture& fx) { fx.f.unix_drive('e', ""); }, "INTERNAL_ERR"},
        {"personal not unix",
         [](drive_fixture& fx) {
             fx.f.cfg.personaldrive = 'e';
             fx.f.other_drive('e', DRIVE_TOKEN, "hd0");
         },
         "DRVDIR_PERS_NG"},
        {"no shared DOS drive", [](drive_fixture& fx) { fx.f.unix_drive('j', fx.home); }, "DRVDIR_SDOS_NG"},
    };
    for (const auto& c : cases) {
        drive_fixture fx;
        fx.f.unix_drive('c', fx.home);
        fx.f.unix_drive('j', fx.dosroot);
        c.set(fx);
        child_end r = run_in_child([&] {
            fx.install(fx.home);
            setup_drive_letters();
            // Reached if set-up returns in spite of the bad setting; the fatal name and the exit
            // status 10 expected below would then both be missing.
            return std::string("went on");
        });
        EXPECT_EQ(r.fatal, c.fatal) << c.name;
        EXPECT_EQ(r.status, 10) << c.name;
    }
}

// A drive is inside when the start directory lies at or below its root; it then takes the start
// directory as its own current directory, while other drives begin at their roots. Starting in
// home/u/src makes C and H inside and J not.
TEST(Drives, TableInsideStartDirectoryAndInitialDrive)
{
    drive_fixture fx;
    std::string src = fx.t.dir("home/u/src");
    fx.f.unix_drive('c', fx.home);
    fx.f.unix_drive('h', "/");
    fx.f.unix_drive('j', fx.dosroot);
    fx.f.cfg.startpersonal = 0;
    child_end r = run_in_child([&] {
        captured_log log;
        fx.install(src);
        setup_drive_table();
        char cwd[PATH_MAX];
        std::string real = getcwd(cwd, sizeof cwd) ? cwd : "?";
        std::string l = log.text();
        // get_nth_dxsdrive_num lists the inside drives, counted from 1, and gives 0 past the end.
        // "380" therefore means C, then H, then no more; J is missing from the list although it is
        // in the table.
        return table_text() + "|" + std::to_string(get_initial_drive()) + "|" + std::to_string(get_nth_dxsdrive_num(1)) +
               std::to_string(get_nth_dxsdrive_num(2)) + std::to_string(get_nth_dxsdrive_num(3)) + "|" + real + "|" +
               (l.find("Drive 3 (c) inside cwd\n") < l.find("inside_pers\n") &&
                        l.find("Drive 10 (j) not inside cwd\n") != std::string::npos &&
                        l.find("drive h location is: /\n") != std::string::npos
                    ? "traced"
                    : l);
    });
    EXPECT_EQ(r.fatal, "");
    // C holds the start directory; H (the root drive) is inside as well;
    // J is not: its cwd is its root.
    EXPECT_EQ(r.out, "C=" + fx.home + ">" + src + ";H=/>" + src + ";J=" + fx.dosroot + ">" + fx.dosroot + ";|3|380|" +
                         src + "|traced");
}

// Shows the order in which the rules apply. +r or startpersonal selects the personal drive even
// when the start directory is outside it, and -r cancels startpersonal. After that a drive
// containing the start directory is looked for, with the root drive as last resort: from
// var/dosroot both H and J qualify and J, number 10, wins. With no drive containing it, set-up is
// fatal.
TEST(Drives, InitialDriveRules)
{
    struct {
        const char* name;
        const char* r_option;
        int start_personal;
        const char* start;  // relative to the tree
        bool with_root;
        int initial;  // 0: fatal CWD_DRIVE_NA
    } cases[] = {
        {"+r", "+r", 0, "other", true, 3},
        {"startpersonal", nullptr, 1, "other", true, 3},
        {"-r overrides startpersonal, first inside", "-r", 1, "var/dosroot", true, 10},
        {"root drive last", nullptr, 0, "other", true, 8},
        {"personal when inside", nullptr, 0, "home/u", true, 3},
        {"none", nullptr, 0, "other", false, 0},
    };
    for (const auto& c : cases) {
        drive_fixture fx;
        std::string start = fx.t.dir(c.start);
        fx.f.unix_drive('c', fx.home);
        if (c.with_root)
            fx.f.unix_drive('h', "/");
        fx.f.unix_drive('j', fx.dosroot);
        fx.f.cfg.startpersonal = c.start_personal;
        child_end r = run_in_child([&] {
            fx.install(start);
            if (c.r_option) {
                // The option has to be parsed before setup_drive_table, which picks the initial
                // drive. The first word stands in for the program name.
                argv_words av({"dos", c.r_option});
                av.install();
                const char* sn;
                dosx_ppcl(&sn);
            }
            setup_drive_table();
            char cwd[PATH_MAX];
            // Besides the number, this checks that the initial drive has become the current one
            // and that working_dir still names the directory the process is really in, also when
            // choosing the drive moved it away from the start.
            return std::to_string(get_initial_drive()) + "|" + std::to_string(get_current_drive()) + "|" +
                   (getcwd(cwd, sizeof cwd) && std::string(cwd) == working_dir ? "in step" : "apart");
        });
        if (c.initial == 0) {
            EXPECT_EQ(r.fatal, "CWD_DRIVE_NA") << c.name;
        } else {
            EXPECT_EQ(r.fatal, "") << c.name;
            EXPECT_EQ(r.out, std::to_string(c.initial) + "|" + std::to_string(c.initial) + "|in step") << c.name;
        }
    }
}

// At most three drives keep the start directory as their current directory. C is exempt as
// personal and initial drive and G as root drive, so F and E give way and C, D and G remain.
TEST(Drives, DownInsideDrivesAreTrimmedToThree)
{
    drive_fixture fx;
    std::string deep = fx.t.dir("home/u/a/b/c");
    fx.f.unix_drive('c', fx.home);              // personal, inside
    fx.f.unix_drive('d', fx.t.root + "/home");  // inside
    fx.f.unix_drive('e', fx.home + "/a");       // inside
    fx.f.unix_drive('f', fx.home + "/a/b");     // inside
    fx.f.unix_drive('g', "/");                  // root drive, inside
    fx.f.unix_drive('j', fx.dosroot);
    fx.f.cfg.startpersonal = 0;
    child_end r = run_in_child([&] {
        captured_log log;
        fx.install(deep);
        setup_drive_table();
        std::string l = log.text();
        // A fourth number is asked for to prove that the list ends after three: C, D and G give 3,
        // 4 and 7, and the fourth answer is 0.
        return table_text() + "|" + std::to_string(get_nth_dxsdrive_num(1)) + std::to_string(get_nth_dxsdrive_num(2)) +
               std::to_string(get_nth_dxsdrive_num(3)) + std::to_string(get_nth_dxsdrive_num(4)) + "|" +
               (l.find("Too many down inside\n") != std::string::npos ? "trimmed" : "");
    });
    EXPECT_EQ(r.fatal, "");
    // Five drives lie below the start; the last ones that are neither the
    // personal, the root nor the initial drive go back to their roots.
    EXPECT_EQ(r.out, "C=" + fx.home + ">" + deep + ";D=" + fx.t.root + "/home>" + deep + ";E=" + fx.home + "/a>" +
                         fx.home + "/a;F=" + fx.home + "/a/b>" + fx.home + "/a/b;G=/>" + deep + ";J=" + fx.dosroot +
                         ">" + fx.dosroot + ";|3470|trimmed");
}

TEST(Drives, PrivateTmpDirectoryAndCompositeNames)
{
    struct {
        const char* name;
        std::function<void(drive_fixture&)> prepare;
        bool usable;
    } cases[] = {
        {"created", [](drive_fixture&) {}, true},
        {"existing", [](drive_fixture& fx) { fx.t.dir("home/u/tmp", 0700); }, true},
        {"a file", [](drive_fixture& fx) { fx.t.file("home/u/tmp", "x"); }, false},
        {"a link to a directory",
         [](drive_fixture& fx) {
             std::string d = fx.t.dir("elsewhere", 0700);
             if (symlink(d.c_str(), (fx.home + "/tmp").c_str()) != 0)
                 std::abort();
         },
         false},
        {"writable by others", [](drive_fixture& fx) { fx.t.dir("home/u/tmp", 0777); }, false},
    };
    for (const auto& c : cases) {
        drive_fixture fx;
        fx.f.unix_drive('c', fx.home);
        fx.f.unix_drive('j', fx.dosroot);
        c.prepare(fx);
        child_end r = run_in_child([&] {
            fx.install(fx.home);
            setup_drive_table();
            return std::string(get_private_tmp_dir()) + "|" + get_ae_batfile() + "|" + get_cnfg_line() + "|" +
                   get_batfile_path() + "|" + get_sysfile_path();
        });
        std::string digits = std::to_string(r.status == 0 ? 0 : 0);
        (void)digits;
        std::string dir = c.usable ? fx.home + "/tmp" : fx.home;
        std::string dos = c.usable ? "c:\\tmp\\" : "c:\\";
        // the names are the child's pid digits: read them back from the path
        std::size_t slash = r.out.rfind('/');
        std::string sysname = r.out.substr(slash + 1);
        std::string num = sysname.substr(0, sysname.size() - 4);
        // The same number must appear in all four names. The batch line ends with CR, LF and 0x1a,
        // the DOS end-of-file character, while the configuration line ends with a bare CR; the
        // guest gets the DOS form and the host the Unix form of each path.
        EXPECT_EQ(r.out, dir + "|@" + dos + num + ".bat\r\n\x1a|x," + dos + num + ".sys\r|" + dir + "/" + num +
                             ".bat|" + dir + "/" + num + ".sys")
            << c.name;
        // A DOS file name allows eight characters before the extension.
        EXPECT_LE(num.size(), 8u);
    }
}

// Unlike most tests here this one works in the test process itself, so it has to leave the
// fixture's directory and reset the shared state at its end.
TEST(Drives, GuestDriveRecords)
{
    drive_fixture fx;
    fx.f.unix_drive('c', fx.home);
    fx.f.unix_drive('j', fx.dosroot);
    fx.f.other_drive('d', DRIVE_TOKEN, "hd0");
    fx.f.other_drive('e', DRIVE_TOKEN, "hd1");
    fx.f.other_drive('f', DRIVE_CDROM, "/dev/cdrom");
    fx.install(fx.home);
    // There is room for three records of 1026 bytes. Filling with 0xee before a call shows which
    // bytes it wrote: two Unix drives must leave the byte at 2 * 1026 untouched.
    unsigned char buf[3 * sizeof(bxp_drive_record)];
    // Unix directories: C and J, "/" each, flags 0
    std::memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(get_BXP_drives(BXP_UNIX, 3, buf), 2);
    std::vector<unsigned char> rec(buf, buf + 2 * 1026);
    // The guest's drive numbers start at 0 for A, so C is 2 and J is 9, one less than in the host
    // table. The flags byte follows and the text begins at offset 2.
    EXPECT_EQ(rec[0], 2);
    EXPECT_EQ(rec[1], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&rec[2])), "/");
    EXPECT_EQ(rec[1026], 9);
    EXPECT_EQ(rec[1027], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&rec[1028])), "/");
    EXPECT_EQ(buf[2 * 1026], 0xee);
    // a count larger than the room: only the first record is written
    std::memset(buf, 0xee, sizeof buf);
    // The return value counts the matching drives, not the records written: D and E give 2
    // although there is room for one. A caller can thus ask for the count first with no room and a
    // null buffer, as the CD-ROM call below does.
    EXPECT_EQ(get_BXP_drives(BXP_IMAGE, 1, buf), 2);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 2)), "NotUsed");
    EXPECT_EQ(buf[1026], 0xee);
    EXPECT_EQ(get_BXP_drives(BXP_CDROM, 0, nullptr), 1);
    // floppy: hard-wired A:, none when switched off
    std::memset(buf, 0xee, sizeof buf);
    unsetenv("KELVO_KLVBLK_FLOPPY");
    EXPECT_EQ(get_BXP_drives(BXP_FLOPPY, 2, buf), 1);
    EXPECT_EQ(buf[0], 0);
    // The floppy entry consists of the drive number alone; the flags byte keeps its fill value.
    EXPECT_EQ(buf[1], 0xee);
    setenv("KELVO_KLVBLK_FLOPPY", "off", 1);
    EXPECT_EQ(get_BXP_drives(BXP_FLOPPY, 2, buf), 0);
    unsetenv("KELVO_KLVBLK_FLOPPY");
    // An unknown kind reports no drives.
    EXPECT_EQ(get_BXP_drives(9, 2, buf), 0);
    EXPECT_EQ(chdir("/"), 0);
    char letters[4];
    EXPECT_EQ(get_vpart_drive_letters(letters, 4), 2);
    // The letters come without a terminating null, hence the explicit length.
    EXPECT_EQ(std::string(letters, 2), "de");
    // Here the result is limited by the room given: C and J are both Unix drives, but with space
    // for one letter the answer is 1. This is the opposite of get_BXP_drives.
    EXPECT_EQ(get_unix_drive_letters(letters, 1), 1);
    EXPECT_EQ(letters[0], 'c');
    EXPECT_EQ(get_cd_drive_letter(), 'f');
    reset_all();
}

// Selecting a drive must switch the lock settings, the name mapping and the lock library together.
// Drives with different flags are selected one after another, so a value left over from C would
// show up in the results for J and K.
TEST(Drives, LockAndNameModeOfADrive)
{
    drive_fixture fx;
    fx.f.unix_drive('c', fx.home, 0x4 | 0x8 | 0x20);
    fx.f.unix_drive('j', fx.dosroot, 0x10);
    fx.f.unix_drive('k', fx.t.root, 0x30);
    child_end r = run_in_child([&] {
        setenv("KELVO_CDRIVE_G_LOCKS", "off", 1);
        fx.install(fx.home);
        setup_drive_table();
        std::string s;
        for (int d : {3, 10, 11}) {
            set_drive_lock_mode(d);
            // The lock library's mode: switching to shared reports what was current.
            const int lib_private = rlSetDriveMode(0);
            // Puts back the mode that the probe above replaced, so that reading it leaves the
            // library as set_drive_lock_mode set it.
            rlSetDriveMode(lib_private);
            // Six digits per drive, in this order. C's "101131" reads: private locks on, Unix
            // locks off, both case mapping values 1, map style 3, library private. The style
            // digits are 3 for flag 0x20, 1 for 0x10 and 2 for 0x30.
            s += std::to_string(drive_private_locks) + std::to_string(drive_unix_locks) +
                 std::to_string(drive_case_mapping) + std::to_string(map_case_flag) + std::to_string(map_style) +
                 std::to_string(lib_private) + ";";
        }
        return s;
    });
    EXPECT_EQ(r.out, "101131;000010;000020;");
}

// Works on the table directly, without setup_drive_table, and in the test process, so the table
// and the current directory are put back at the end.
TEST(DriveTable, LabelsDepthsAndQueries)
{
    drive_fixture fx;
    reset_all();
    setenv("HOME", "/home/u", 1);
    setenv("KELVO_ROOT_HOME", "/home/u", 1);
    // the home directory must exist to be taken; use the fixture's own
    setenv("HOME", fx.home.c_str(), 1);
    setenv("KELVO_ROOT_HOME", fx.home.c_str(), 1);
    kelvo::settings_reset_for_tests();
    add_to_drive_table(3, fx.home.c_str(), fx.home.c_str());
    std::string dos = fx.t.dir("home/u/dos");
    add_to_drive_table(4, dos.c_str(), dos.c_str());
    add_to_drive_table(5, "/", "/");
    // These three additions break the table's rules: the number is beyond 26, the root is not
    // absolute, the current directory is empty. They are ignored without an error, and the queries
    // below find empty roots for 6 and 7.
    add_to_drive_table(27, "/", "/");
    add_to_drive_table(6, "rel", "/");
    add_to_drive_table(7, "/r", "");
    EXPECT_EQ(get_drive_depth(5), 0);
    // The depth is the number of path components: "/" has 0, and "/a/b" has 2, one plus the single
    // slash after the leading one.
    EXPECT_EQ(get_drive_depth(3), 1 + static_cast<int>(std::count(fx.home.begin() + 1, fx.home.end(), '/')));
    EXPECT_STREQ(get_drive_root(6), "");
    EXPECT_STREQ(get_drive_root(7), "");
    // Numbers outside the table are answered with an empty string, not a null pointer, so callers
    // can compare without checking the range.
    EXPECT_STREQ(get_drive_root(30), "");
    EXPECT_STREQ(get_drive_cwd(-1), "");
    // Setting a directory does not create an entry; drive 8 was not added, so the result is null.
    EXPECT_EQ(set_drive_cwd(8, "/x"), nullptr);
    set_initial_drive(3);
    char buf[16];
    // The label is the current directory with the home directory shortened to "~".
    EXPECT_STREQ(get_drive_label(buf, sizeof buf), "~");
    ASSERT_EQ(drivenum_set(4), 0);
    EXPECT_STREQ(get_drive_label(buf, sizeof buf), "~/dos");
    // The size includes the terminating null: 3 leaves two characters of "~/dos".
    EXPECT_STREQ(get_drive_label(buf, 3), "~/");
    // The file server sees the same drive through its interface.
    register_file_server_drives();
    EXPECT_STREQ(dxs_drive().current_drive_root(), dos.c_str());
    EXPECT_EQ(dxs_drive().current_drive_depth(), get_drive_depth(4));
    EXPECT_STREQ(dxs_drive().cur_dir(), working_dir);
    dxs_drive().drive_label(buf, sizeof buf);
    EXPECT_STREQ(buf, "~/dos");
    // Going up from the root of drive 4 is allowed and lands in the home directory; the drive's
    // root does not confine the change. The absolute path then goes back.
    ASSERT_EQ(dxs_drive().change_cwd(".."), 0);
    EXPECT_STREQ(working_dir, fx.home.c_str());
    ASSERT_EQ(dxs_drive().change_cwd(dos.c_str()), 0);
    // Takes the interface out again before the table is changed further.
    dxs_set_drive_services(nullptr);
    ASSERT_EQ(drivenum_set(5), 0);
    EXPECT_STREQ(get_drive_label(buf, sizeof buf), "/");
    remove_from_drive_table(5);
    // With the current drive gone from the table there is no label to give: the result is null,
    // yet the buffer still receives the drive letter, E for number 5.
    EXPECT_EQ(get_drive_label(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "E");
    drive_table_reset_for_tests();
    EXPECT_EQ(chdir("/"), 0);
}

// The output joins current drive, initial drive and directory: "33/tmp" says that both are 3 and
// that the directory stored with C, not its root, was taken over.
TEST(DriveTable, InitialDriveZeroOrBeyondZIsC)
{
    for (int n : {0, 27}) {
        child_end r = run_in_child([n] {
            reset_all();
            add_to_drive_table(3, "/", "/tmp");
            set_initial_drive(n);
            return std::to_string(get_current_drive()) + std::to_string(get_initial_drive()) + working_dir;
        });
        EXPECT_EQ(r.out, "33/tmp") << n;
    }
}

// The tracked path follows the text the user typed, not the links behind it. From top/link a plain
// chdir("..") would lead to real/parent; here it must lead to top. Likewise "link/../inner" works
// only if ".." is resolved in the text first, as real/parent has no inner. The .config step guards
// against taking a leading dot for "." or "..".
TEST(DriveTable, ChdirTrackingFollowsTheRealDirectory)
{
    tree t;
    std::string real_parent = t.dir("real/parent");
    t.dir("real/parent/child/.config");
    t.dir("top/inner");
    if (symlink((real_parent + "/child").c_str(), (t.root + "/top/link").c_str()) != 0)
        FAIL() << "symlink";
    struct step {
        const char* path;
        int result;
        const char* tracked;  // relative to the tree, "" for the tree itself
    } steps[] = {
        {"top", 0, "/top"},
        {"link", 0, "/top/link"},
        {".config", 0, "/top/link/.config"},
        {"./..", 0, "/top/link"},
        {"..", 0, "/top"},  // through the link: back where the tracked text says
        {"link/../inner", 0, "/top/inner"},
        {"nope", -1, "/top/inner"},
        {"../../real/parent/child", 0, "/real/parent/child"},
        {"../../../../../../../../..", 0, nullptr},
    };
    child_end r = run_in_child([&] {
        reset_all();
        if (chdir(t.root.c_str()) != 0)
            return std::string("chdir");
        std::strcpy(working_dir, t.root.c_str());
        std::string out;
        for (const step& s : steps) {
            int rc = change_cwd(s.path);
            char cwd[PATH_MAX];
            std::string real = getcwd(cwd, sizeof cwd) ? cwd : "?";
            struct stat here, named;
            // Device and inode numbers tell whether the text and the process's directory are the
            // same place, even when a link makes the two spellings differ. A mismatch adds text to
            // the line and so breaks the comparison with the expected lines.
            bool same = stat(".", &here) == 0 && stat(working_dir, &named) == 0 && here.st_dev == named.st_dev &&
                        here.st_ino == named.st_ino;
            out += std::to_string(rc) + ":" + working_dir + (same ? "" : " real " + real);
            // where no link is on the tracked path, the text is getcwd's own
            if (std::string(working_dir).find("/link") == std::string::npos && real != working_dir)
                out += " getcwd " + real;
            out += "\n";
        }
        return out;
    });
    std::string expected;
    for (const step& s : steps)
        expected += std::to_string(s.result) + ":" + (s.tracked ? t.root + s.tracked : std::string("/")) + "\n";
    EXPECT_EQ(r.out, expected);
}

// Each drive keeps its own current directory, as in DOS: leaving C in sub and coming back must
// return to sub. A refused number gives 1 and changes neither drive nor directory.
TEST(DriveTable, DrivenumSetSavesAndRestoresDirectories)
{
    tree t;
    std::string c = t.dir("c"), d = t.dir("d"), sub = t.dir("c/sub");
    child_end r = run_in_child([&] {
        captured_log log;
        reset_all();
        add_to_drive_table(3, c.c_str(), c.c_str());
        add_to_drive_table(4, d.c_str(), d.c_str());
        set_initial_drive(3);
        std::string out;
        // Records result, current drive and directory after each call, with the tree's root cut
        // off: "14:/d" means refused, still on drive 4, in d. "apart" appears if working_dir and
        // the real directory disagree.
        auto note = [&](int rc) {
            char cwd[PATH_MAX];
            std::string real = getcwd(cwd, sizeof cwd) ? cwd : "?";
            out += std::to_string(rc) + std::to_string(get_current_drive()) + ":" +
                   (real == working_dir ? std::string(working_dir).substr(t.root.size()) : "apart") + ";";
        };
        note(drivenum_set(3));    // first call for the current drive: chdir, flag set
        note(drivenum_set(3));    // nothing to do
        note(change_cwd("sub"));
        note(drivenum_set(4));    // C's directory saved
        note(drivenum_set(9));    // not in the table: refused, D stays
        note(drivenum_set(0));
        note(drivenum_set(3));    // back to C/sub
        // Moves the process without telling the tracker. Selecting the current drive again
        // normally does nothing, as the second call showed, so without invalidate_cwd the process
        // would stay in "/" and the last note would read "apart".
        if (chdir("/") != 0)
            return std::string("chdir");
        invalidate_cwd();
        note(drivenum_set(3));    // the invalid flag makes it change directory again
        std::string l = log.text();
        return out + (l.find("drivenum_set: invalid drive number 9\n") != std::string::npos ? "traced" : "");
    });
    EXPECT_EQ(r.out, "03:/c;03:/c;03:/c/sub;04:/d;14:/d;14:/d;03:/c/sub;03:/c/sub;traced");
    (void)sub;
}

} // namespace

namespace {

// TEST_FILES entries in the configuration can replace installed program files, but a process with
// extra privileges must ignore them. The two runs differ only in whether privileges are dropped
// before the paths are worked out.
TEST(InstallPaths, TestFileOverridesOnlyWithoutPrivileges)
{
    tree t;
    std::string em = t.file("my-em.rom", "x");
    std::string cfg = "A:TEST_FILES:EM_IMAGE:" + em + ":CRT_PROC:" + t.root + "/missing:";
    auto paths = [&](bool drop) {
        return run_in_child([&, drop] {
            reset_all();
            statickelvo_dir = "/usr/lib/kelvo";
            dosconfig = cfg.c_str();
            if (drop && host::priv_drop_all() != 0)
                return std::string("drop failed");
            const char *e, *x, *c, *k;
            get_proc_paths(&e, &x, &c, &k);
            return std::string(e) + "|" + x + "|" + c + "|" + k;
        });
    };
    child_end dropped = paths(true);
    // the missing override of the screen program is ignored
    EXPECT_EQ(dropped.out, em + "|/usr/lib/kelvo/xwinscreen|/usr/lib/kelvo/crt|/usr/lib/kelvo/keyrelay");
    // The second run makes sense only if this process has privileges to keep: the capability, or a
    // real user ID that differs from the effective one. Otherwise it is skipped.
    if (host::priv_permitted(host::priv::dac_override) || getuid() != geteuid()) {
        child_end privileged = paths(false);
        EXPECT_EQ(privileged.out,
                  "/usr/lib/kelvo/em.rom|/usr/lib/kelvo/xwinscreen|/usr/lib/kelvo/crt|/usr/lib/kelvo/keyrelay");
    }
}

// The swap file exists when its name is returned, so two calls cannot yield the same name. The
// caller owns the string and frees it.
TEST(InstallPaths, SwapFileIsMadeUniqueAndBounded)
{
    tree t;
    std::string dir = t.dir("swap", 0700);
    child_end r = run_in_child([&] {
        setenv("KELVO_WINDOWS_SWAPDIR", dir.c_str(), 1);
        char* a = get_swapfile_name(128);
        char* b = get_swapfile_name(128);
        struct stat st;
        // The mask 077 covers all group and other permissions; none may be set on the swap file.
        bool made = stat(a, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
        // Cutting at four characters past the directory keeps "/swp" and drops the part that
        // differs from call to call.
        std::string out = std::string(a).substr(0, dir.size() + 4) + (std::strcmp(a, b) != 0 ? " distinct" : " same") +
                          (made ? " made" : " missing");
        std::free(a);
        std::free(b);
        return out;
    });
    EXPECT_EQ(r.out, dir + "/swp distinct made");
    child_end big = run_in_child([&] {
        // A component of 120 characters after the directory and a slash cannot fit in the 128
        // allowed, and the overflow must be fatal rather than yield a shortened path.
        setenv("KELVO_WINDOWS_SWAPDIR", (dir + "/" + std::string(120, 'd')).c_str(), 1);
        get_swapfile_name(128);
        return std::string();
    });
    EXPECT_EQ(big.fatal, "SWPPATH_BIG");
    child_end memimg = run_in_child([&] {
        setenv("KELVO_MEMIMG_DIR", (dir + "/absent").c_str(), 1);
        get_memimg_dir();
        return std::string();
    });
    EXPECT_EQ(memimg.fatal, "MEMIMG_CREATE_FAIL");
}

TEST(InstallPaths, PathsOfTheSession)
{
    drive_fixture fx;
    fx.f.unix_drive('c', fx.home);
    fx.f.unix_drive('j', fx.dosroot);
    fx.f.cfg.session = SESSION_WIN3X;
    child_end r = run_in_child([&] {
        fx.install(fx.home);
        statickelvo_dir = "/st";
        setup_drive_table();
        // Asked before and after the image file is created: the first call finds nothing, and that
        // answer must not be remembered, since the second has to return the path.
        std::string hd0 = get_hd0disk_img() ? "hd0" : "none";
        fx.t.dir("home/u/.kelvo-DO_NOT_DELETE");
        fx.t.file("home/u/.kelvo-DO_NOT_DELETE/hd0disk.img", "");
        const char* again = get_hd0disk_img();
        char* info = get_boot_info_path();
        std::string out = hd0 + "|" + (again ? again : "none") + "|" + get_windows_dir() + "|" + info + "|" +
                          get_sdos_command_com() + "|" + get_image_std_dir() + "|" + get_bios_rom_path() + "|" +
                          get_autoexec_path() + "|" + get_config_sys_path() + "|" + get_devload_path() + "|" +
                          std::to_string(get_drive_letter_span()) + "|" + std::to_string(init_third_drive) +
                          std::to_string(init_boot_drive);
        std::free(info);
        return out;
    });
    EXPECT_EQ(r.out, "none|" + fx.home + "/.kelvo-DO_NOT_DELETE/hd0disk.img|" + fx.home + "/windows|" + fx.home +
                         "/.boot/info.txt|" + fx.dosroot + "/dos/command.com|" + fx.var + "/image/std|/st/bios.rom|" +
                         fx.dosroot + "/autoexec.bat|" + fx.dosroot + "/config.sys|j:\\kelvo\\lib\\devload.exe|8|59");
}

} // namespace
