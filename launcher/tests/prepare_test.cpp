// prepare_session in-process on fixture trees: the DOS environment block,
// the command tail, the temporary-configuration rules and the refusals.
#include "bridge/bxp.h"
#include "bridge/disk.h"
#include "prep_test_support.h"

#include "fileserver/dxs_names.h"
#include "fileserver/rlock/rlock.h"
#include "launcher/prepare.h"
#include "launcher/startup_files.h"

#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace prep_test;

namespace {

// The settings the preparation reads, unset (each child starts with this).
void clean_env()
{
    // The variables come from whoever runs the tests, so a DISPLAY or DOSENV set there would
    // otherwise change the expected blocks. This is called inside the forked child, which leaves
    // the test runner's own environment as it was.
    for (const char* k : {"KEYB", "KELVO_SMARTDRV_PARAM", "KELVO_GLOBAL_AUTOEXECBAT", "DOSPATH", "DOSENV", "WIN_LANG",
                          "ONUNIX", "DISPLAY", "XKELVO", "KELVO_SPCL_MSG", "KELVO_WIN_COMMAND", "DOSCONFIG",
                          "KELVO_VGA_IMAGE_DRIVES"})
        unsetenv(k);
}

// One session's worth of input: a scratch tree, a configuration and the paths into it. A test
// changes the members first and then calls run, because run saves f as it stands at that moment.
// The object has to outlive the prepared session, since run hands out pointers into its strings.
struct prep_fixture {
    tree t;
    std::string var, dosroot, home, work;
    fixture_config f;
    bool withdraw = false;           // no configuration file is written
    std::string config_name = "dos";  // the file the record is saved as
    prep_fixture()
    {
        var = t.dir("var");
        dosroot = t.dir("var/dosroot");
        t.dir("var/dosroot/dos");
        home = t.dir("home/u");
        work = t.dir("home/u/work");
        // Drive c is the user's home and j the shared DOS drive, which is why the expected values
        // in the tests name j:\dos and DOS_SHARE_DRIVE=j.
        f.unix_drive('c', home);
        f.unix_drive('j', dosroot);
        f.cfg.memory = 4;
        // Three different timeouts, so that a mix-up of the ports shows up in the printer test.
        f.cfg.lpt1_timeout = 20;
        f.cfg.lpt2_timeout = 30;
        f.cfg.lpt3_timeout = 40;
    }
    std::string admin_dir;   // the device tokens, when not the installed ones
    // Runs prepare_session for the words (after "dos") in this process.
    void run(std::vector<std::string> words)
    {
        setenv("HOME", home.c_str(), 1);
        setenv("KELVO_ROOT_HOME", home.c_str(), 1);
        reset_all();
        // The override takes a pointer, so the table is static and stays valid after run returns.
        // It starts as a copy of the current paths and differs only in the directory of the device
        // tokens.
        if (!admin_dir.empty()) {
            static kelvo::fixed_paths table;
            table = kelvo::paths();
            table.admin_dir = admin_dir.c_str();
            kelvo::kelvo_paths_override(&table);
        }
        // These modules keep what they worked out earlier in the process; without the resets a run
        // could see the startup files or DOS version of a previous tree.
        startup_files_reset_for_tests();
        prepare_reset_for_tests();
        forget_dos_version();
        // Points into the fixture's own string, so var must not be changed or destroyed while the
        // session's values are in use.
        varkelvo_dir = var.c_str();
        setenv("VARKELVO", var.c_str(), 1);
        setenv("STATICKELVO", t.root.c_str(), 1);
        // With withdraw set nothing is saved, and the preparation meets a home without the record
        // it asks for.
        if (!withdraw)
            f.save(home + "/.kelvo", config_name);
        std::strcpy(working_dir, work.c_str());
        std::strcpy(start_dir, work.c_str());
        // A wrong current directory would make the later results meaningless, so the run stops
        // hard here and does not go on to a misleading comparison.
        if (chdir(work.c_str()) != 0)
            std::abort();
        // The tests give only the words after the program name; argv[0] is put in front here.
        words.insert(words.begin(), "dos");
        // Held by a static pointer so that the installed words live on after run returns. The next
        // run in the same process frees the previous set.
        static argv_words* av = nullptr;
        delete av;
        av = new argv_words(words);
        av->install();
        prepare_session();
    }
};

// The block is a run of NUL-terminated entries, so it is copied by its length; a plain C string
// copy would stop after COMSPEC.
std::string env_block() { return std::string(dos_env, static_cast<std::size_t>(dos_env_len)); }
std::string tail()
{
    // cmd_tail_size counts the length byte, the text and the CR; the one added takes in the NUL
    // behind them. For the text "/e:512 /p " that is 10 characters, a size of 12 and 13 bytes
    // copied.
    return std::string(reinterpret_cast<const char*>(cmd_tail), static_cast<std::size_t>(cmd_tail_size + 1));
}
// Adds the terminating NUL as a counted string, because appending the literal "\0" would add
// nothing.
std::string z(const std::string& s) { return s + std::string(1, '\0'); }

// Each case prepares a whole session in a child and sends back one string of five parts joined by
// "|": environment block, command tail, command line, trace letters and no_command_mode. The
// parent builds the same string from the table and compares the two in one go.
TEST(PrepareSession, EnvironmentBlockAndCommandTail)
{
    struct env_case {
        const char* name;
        std::vector<std::string> words;
        // Runs in the child after clean_env and before run, so it may set variables, write startup
        // files or alter the configuration.
        std::function<void(prep_fixture&)> setup;
        std::string env;   // "" joins: entries; the block ends with two more NULs
        std::string tail;  // text without the length byte and CR
        std::string cmdline;
    };
    // The search path expected when neither DOSPATH nor an autoexec.bat supplies one.
    const std::string sdos_path = "PATH=j:\\dos;j:\\kelvo";
    // The command travels in one of two ways. By default the tail stays "/e:512 /p " and the
    // command appears only in dos_cmdline; with -p it is also put into the tail after "/c ". The
    // slash of "/w" comes out as a backslash in both places.
    const env_case cases[] = {
        {"prompt with the composite autoexec", {}, [](prep_fixture&) {},
         z("COMSPEC=j:\\DOS\\COMMAND.COM") + z(sdos_path) + z("DOS_SHARE_DRIVE=j"), "/e:512 /p ", ""},
        {"no composite autoexec, a command", {"-p", "dir", "/w"}, [](prep_fixture&) {},
         z("COMSPEC=j:\\DOS\\COMMAND.COM") + z(sdos_path) + z("DOS_SHARE_DRIVE=j"), "/e:512 /c  dir \\w", "dir \\w"},
        {"no composite autoexec, no command", {"-p"}, [](prep_fixture&) {},
         z("COMSPEC=j:\\DOS\\COMMAND.COM") + z(sdos_path) + z("DOS_SHARE_DRIVE=j"), "/e:512", ""},
        {"floppy boot", {"+f"}, [](prep_fixture&) { setenv("DOSPATH", "c:\\x", 1); },
         z("COMSPEC=A:\\COMMAND.COM") + z("PATH=A:") + z("DOS_SHARE_DRIVE=j"), "/e:512 /p ", ""},
        {"DOSPATH, LANG, DOSENV, CD drive",
         {"dir"},
         [](prep_fixture& p) {
             setenv("DOSPATH", "c:\\bin;c:\\dos", 1);
             setenv("WIN_LANG", "de_DE.ISO8859-1", 1);
             // Only HOME and TERM of this list are expected as additional entries: PATH is already
             // there from DOSPATH, UNSET_ONE has no value, and TMP is left out although it is set.
             setenv("DOSENV", "HOME,PATH,TERM,UNSET_ONE,TMP", 1);
             setenv("TERM", "vt100", 1);
             setenv("TMP", "/tmp", 1);
             // The CD-ROM drive letter is what brings the CD_DRIVE=f entry into the block.
             p.f.other_drive('f', DRIVE_CDROM, "/dev/cdrom");
         },
         z("COMSPEC=j:\\DOS\\COMMAND.COM") + z("CD_DRIVE=f") + z("PATH=c:\\bin;c:\\dos") + z("DOS_SHARE_DRIVE=j") +
             z("LANG=de_DE") + z("HOME=@home") + z("TERM=vt100"),
         "/e:512 /p ", "dir"},
        {"PATH captured from the autoexec, shell from config.sys",
         {},
         [](prep_fixture& p) {
             // The path command of autoexec.bat wins over DOSPATH, and the captured value ends in
             // a semicolon.
             p.t.file("var/dosroot/autoexec.bat", "path c:\\bin\r\n");
             p.t.file("var/dosroot/config.sys", "shell=c:\\cmd.com c:\\ /e:1024 /p /k\r\n");
             setenv("DOSPATH", "c:\\ignored", 1);
             // A language name of 60 characters is too long to be taken over, so the expected
             // block has no LANG entry at all.
             setenv("WIN_LANG", std::string(60, 'l').c_str(), 1);
         },
         z("COMSPEC=c:\\cmd.com") + z("PATH=c:\\bin;") + z("DOS_SHARE_DRIVE=j"), "/e:1024 /p /k", ""},
        {"run command of the configuration",
         {},
         [](prep_fixture& p) { p.f.cfg.run = cdup("edit a.txt b.txt"); },
         z("COMSPEC=j:\\DOS\\COMMAND.COM") + z(sdos_path) + z("DOS_SHARE_DRIVE=j"), "/e:512 /p ", "edit a.txt b.txt"},
        {"run command without a blank, no composite autoexec",
         {"-p"},
         [](prep_fixture& p) { p.f.cfg.run = cdup("edit"); },
         z("COMSPEC=j:\\DOS\\COMMAND.COM") + z(sdos_path) + z("DOS_SHARE_DRIVE=j"), "/e:512 /c  edit", "edit"},
    };
    for (const env_case& c : cases) {
        prep_fixture p;
        child_end r = run_in_child([&] {
            clean_env();
            // The log capture has to be in place before run, since the trace lines checked below
            // are written during the preparation.
            captured_log log;
            c.setup(p);
            p.run(c.words);
            std::string l = log.text();
            // One letter for each trace line found: E for the environment with its length, A for
            // the tail with its length byte, D for the location of drive c. A missing line leaves
            // its letter out, and the comparison with "EAD" fails.
            std::string traces;
            if (l.find("Environment (len " + std::to_string(dos_env_len) + ") =\n") != std::string::npos)
                traces += "E";
            char argss[200];
            std::snprintf(argss, sizeof argss, "argss %d=", cmd_tail[0]);
            if (l.find(argss) != std::string::npos)
                traces += "A";
            if (l.find("drive c location is: " + p.home + "\n") != std::string::npos)
                traces += "D";
            return env_block() + "|" + tail() + "|" + dos_cmdline + "|" + traces + "|" +
                   std::to_string(no_command_mode);
        });
        std::string env = c.env;
        // The home directory is known only once the fixture exists, so the table holds the
        // placeholder @home and it is filled in here.
        std::size_t at = env.find("@home");
        if (at != std::string::npos)
            env.replace(at, 5, p.home);
        // Rebuilds the stored form of the tail: the length byte, which counts the text alone, then
        // the text, CR and NUL. The explicit length 2 keeps the NUL in the string.
        std::string t = std::string(1, static_cast<char>(c.tail.size())) + c.tail + std::string("\r\0", 2);
        // With no command to run the mode is 1, otherwise 0. The value 2 belongs to the special
        // message and is covered by the printer test.
        int ncm = c.cmdline.empty() ? 1 : 0;
        EXPECT_EQ(r.fatal, "") << c.name;
        EXPECT_EQ(r.out, env + std::string(2, '\0') + "|" + t + "|" + c.cmdline + "|EAD|" + std::to_string(ncm))
            << c.name;
    }
}

bool config_file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A temporary configuration goes at the first moment the session no longer needs it: as soon as it
// has been read when no X display is involved, else at delete_tmp_config. The cases with +b, with
// an ordinary name and with another user's file must leave it in place at both moments.
TEST(PrepareSession, TemporaryConfigurationIsDeletedWhenDue)
{
    // "gone" after the configuration was read / after delete_tmp_config.
    struct {
        const char* name;
        std::vector<std::string> words;
        bool xkelvo;
        bool gone_at_read;
        bool gone_at_end;
    } cases[] = {
        {"no X display (-x)", {"+k.tmp42", "-x"}, false, true, true},
        {"neither x nor XKELVO", {"+k.tmp42"}, false, true, true},
        {"XKELVO set", {"+k.tmp42"}, true, false, true},
        {"+x keeps it for the session", {"+k.tmp42", "+x"}, false, false, true},
        {"no-display never", {"+k.tmp42", "-x", "+b", "dir"}, false, false, false},
        {"not temporary", {"+kwork", "-x"}, false, false, false},
        {"another user's", {std::string("+k") + cfg_template_user + ":.tmp42", "-x"}, false, false, false},
    };
    for (const auto& c : cases) {
        prep_fixture p;
        // A colon in the +k word separates a user name from the configuration name; without one
        // the configuration is the user's own.
        bool own = c.words[0].find(':') == std::string::npos;
        // Drops the "+k", so "+k.tmp42" is saved as ".tmp42". In the other-user case run still
        // saves a "dos" record, which plays no part in the check.
        p.config_name = own ? c.words[0].substr(2) : "dos";
        // The other user's configuration, and one of the same name of the
        // user's own that must stay too.
        if (!own) {
            p.f.save(p.var + "/.kelvo", ".tmp42");
            p.f.save(p.home + "/.kelvo", ".tmp42");
        }
        const std::string mine = p.home + "/.kelvo/.tmp42.cfd";
        const std::string theirs = p.var + "/.kelvo/.tmp42.cfd";
        // The file whose fate the case follows: the one the session really reads, in the user's
        // home or in the template user's directory.
        const std::string file = own ? p.home + "/.kelvo/" + p.config_name + ".cfd" : theirs;
        child_end r = run_in_child([&] {
            clean_env();
            if (c.xkelvo) {
                setenv("XKELVO", "1", 1);
                }
            p.run(c.words);
            // Looked up between run and delete_tmp_config, which tells a deletion right after
            // reading from one at the end of the session.
            std::string at_read = config_file_exists(file) ? "kept" : "gone";
            delete_tmp_config();
            return at_read + "|" + (config_file_exists(file) ? "kept" : "gone");
        });
        EXPECT_EQ(r.fatal, "") << c.name;
        EXPECT_EQ(r.out, std::string(c.gone_at_read ? "gone" : "kept") + "|" + (c.gone_at_end ? "gone" : "kept"))
            << c.name;
        // Both directories hold a .tmp42 here. Checking the user's own copy too shows that the
        // name alone does not lead to a deletion in the wrong directory.
        if (!own) {
            EXPECT_TRUE(config_file_exists(mine)) << c.name;
        }
    }
}

// Each case names the message the preparation must end with. The empty ones are counterparts that
// must pass: ONUNIX is accepted with +b, and +m16 replaces the configured memory of 200 before the
// range is checked.
TEST(PrepareSession, RefusalsAndErrors)
{
    struct {
        const char* name;
        std::vector<std::string> words;
        std::function<void(prep_fixture&)> setup;
        // The message key of the fatal end, or "" when the session must be prepared. For the long
        // tail, "/e:512 /c  " takes 11 characters and the command 120, together 131, more than the
        // 128-byte tail area of a DOS program can hold.
        const char* fatal;
    } cases[] = {
        {"ONUNIX in a display session", {"dir"}, [](prep_fixture&) { setenv("ONUNIX", "KELVO386", 1); },
         "ON_ERR"},
        {"ONUNIX without display", {"+b", "dir"},
         [](prep_fixture&) { setenv("ONUNIX", "KELVO386", 1); }, ""},
        {"configuration not readable", {}, [](prep_fixture& p) { p.withdraw = true; }, "CONFIG_READ_FAIL"},
        {"configured memory out of range", {}, [](prep_fixture& p) { p.f.cfg.memory = 200; }, "MEM_OOR"},
        {"option m overrides it", {"+m16"}, [](prep_fixture& p) { p.f.cfg.memory = 200; }, ""},
        {"environment too large", {},
         [](prep_fixture&) {
             setenv("DOSENV", "BIG", 1);
             // An oversized variable and an oversized path end with different messages, so each
             // gets a case of its own.
             setenv("BIG", std::string(1000, 'b').c_str(), 1);
         },
         "ENV_TOOMUCH"},
        {"path too long", {},
         [](prep_fixture&) {
             setenv("DOSPATH", std::string(1000, 'p').c_str(), 1);
         },
         "PATH_TOOMUCH"},
        {"tail too long", {"-p", std::string(120, 'c')}, [](prep_fixture&) {}, "CL_TOOLONG"},
    };
    for (const auto& c : cases) {
        prep_fixture p;
        child_end r = run_in_child([&] {
            clean_env();
            c.setup(p);
            p.run(c.words);
            return std::string("ran");
        });
        EXPECT_EQ(r.fatal, c.fatal) << c.name;
    }
}

// Without +s the three configured timeouts stand and the message is ignored. A bare +s sets all
// ports to 15 and +s60 sets them to 60. The special message raises no_command_mode to 2 only when
// no command was given.
TEST(PrepareSession, PrinterTimeoutsAndSpecialMessage)
{
    struct {
        std::vector<std::string> words;
        const char* spcl;
        std::string expected;
    } cases[] = {
        {{}, nullptr, "20,30,40|1|"},
        {{"+s"}, "hello", "15,15,15|2|hello"},
        {{"+s60", "dir"}, "hello", "60,60,60|0|"},
    };
    for (const auto& c : cases) {
        prep_fixture p;
        child_end r = run_in_child([&] {
            clean_env();
            if (c.spcl) {
                setenv("KELVO_SPCL_MSG", c.spcl, 1);
            }
            p.run(c.words);
            std::uint16_t t[3];
            get_lpt_timeouts(t);
            // special_message is null when none applies, and a std::string must not be built from
            // a null pointer, hence the choice of "".
            return std::to_string(t[0]) + "," + std::to_string(t[1]) + "," + std::to_string(t[2]) + "|" +
                   std::to_string(no_command_mode) + "|" + (special_message ? special_message : "");
        });
        EXPECT_EQ(r.out, c.expected);
    }
}

} // namespace

namespace {

// Reads in binary so that the CR LF pairs survive. A file that cannot be opened gives an empty
// string, which then fails the caller's search for the expected lines.
std::string slurp_file(const std::string& path)
{
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// A config.sys line longer than any fixed buffer reaches the composite
// config.sys whole, as one line.
TEST(PrepareSession, LongConfigSysLineIsCopiedWhole)
{
    prep_fixture p;
    // 18 characters before the run of x, 260 of them and 10 after make a line of 288 characters.
    const std::string long_line = "device=c:\\drivers\\" + std::string(260, 'x') + ".sys /a /b";
    child_end r = run_in_child([&] {
        clean_env();
        p.t.file("var/dosroot/config.sys", "files=30\r\n" + long_line + "\r\nbuffers=20\r\n");
        p.run({});
        return slurp_file(get_composite_sys_path());
    });
    EXPECT_EQ(r.fatal, "");
    // The neighbouring lines are part of the searched text, so a line that was split, shortened or
    // joined to the next one is not found.
    EXPECT_NE(r.out.find("files=30\r\n" + long_line + "\r\nbuffers=20\r\n"), std::string::npos) << r.out;
}

// A refused change of drive (a drive not in the table) leaves the current
// drive with its own lock, case and name-mapping modes.
TEST(PrepareSession, RefusedDriveChangeKeepsTheCurrentDrivesModes)
{
    prep_fixture p;
    // Replaces the fixture's plain c drive. Giving c and j different flags makes it visible if the
    // modes of one drive stay in force on the other.
    p.f.unix_drive('c', p.home, DRIVE_UNIXLOCK | DRIVE_CASE_MAPPING | DRIVE_MAP_WIN95);
    p.f.unix_drive('j', p.dosroot, DRIVE_MAP_OLDSTYLE);
    child_end r = run_in_child([&] {
        clean_env();
        p.run({});
        auto modes = [] {
            // rlSetDriveMode returns the mode it replaces, so the current one is read by setting 0
            // and is put back on the next line.
            const int lib_private = rlSetDriveMode(0);
            rlSetDriveMode(lib_private);
            return std::to_string(get_current_drive()) + ":" + std::to_string(drive_private_locks) +
                   std::to_string(drive_unix_locks) + std::to_string(drive_case_mapping) +
                   std::to_string(map_style) + std::to_string(lib_private);
        };
        std::string out;
        // Drive numbers count from 1 here, so 10 is j and 3 is c. Going to j first means that the
        // change to c has to load c's modes anew.
        drivenum_set(10);
        int rc = drivenum_set(3);
        out += std::to_string(rc) + " " + modes() + ";";
        // 9 is drive i, which the configuration does not have; the call must return 1 and change
        // nothing.
        rc = drivenum_set(9);
        out += std::to_string(rc) + " " + modes() + ";";
        return out;
    });
    EXPECT_EQ(r.fatal, "");
    std::size_t semi = r.out.find(';');
    ASSERT_NE(semi, std::string::npos) << r.out;
    // Takes the first report without its return code, for example "3:" and the mode digits. The
    // final comparison then asks for the same text after the refused change.
    std::string before = r.out.substr(2, semi - 2);  // after "0 "
    EXPECT_EQ(before.substr(0, 2), "3:") << r.out;
    EXPECT_EQ(r.out, "0 " + before + ";1 " + before + ";");
}

// The guest's drive records carry the configured read-only mark of each
// disk-image drive.
TEST(PrepareSession, ReadOnlyDiskImagesAreReportedReadOnly)
{
    prep_fixture p;
    p.f.other_drive('d', DRIVE_TOKEN, "hd0");
    p.f.other_drive('e', DRIVE_TOKEN, "hd1");
    // d and e differ only in the read-only flag, so a difference in the reported records can come
    // from nothing else.
    p.f.drives['d' - 'a'].flags = 0x10 | DRIVE_READONLY;
    p.f.drives['e' - 'a'].flags = 0x10;
    // The administrator's tokens with the two disk images.
    std::string admin = p.t.dir("admin");
    std::string images = p.t.dir("images");
    std::system(("cp -r " KELVO_DEFAULT_TOKENS "/. '" + admin + "'").c_str());
    {
        // Into the installed index's drive section.
        std::ifstream in(admin + "/tokens");
        std::stringstream index;
        index << in.rdbuf();
        std::string text = index.str();
        const std::size_t at = text.find("$DOSDRIVE\n");
        ASSERT_NE(at, std::string::npos);
        // "$DOSDRIVE\n" is 10 characters long, so the two entries land directly below the
        // section's heading.
        text.insert(at + 10, "hd0:hd0.drv:Disk 0\nhd1:hd1.drv:Disk 1\n");
        // The unnamed stream is closed at the end of the statement, so the index is complete on
        // disk before the session reads it.
        std::ofstream(admin + "/tokens") << text;
    }
    for (const char* d : {"hd0", "hd1"}) {
        std::ofstream(images + "/" + d + ".img") << "";
        std::ofstream(admin + "/" + d + ".drv") << "attachtype=drive\ndrivename=" << images << "/" << d << ".img\n";
    }
    p.admin_dir = admin;
    child_end r = run_in_child([&] {
        clean_env();
        p.run({});
        // The server's drive table, from the attach list's read-only flag.
        char d_img[] = "/tmp/prep_ro_XXXXXX";
        // mkstemp writes the final name into the array, which is why it is no string constant.
        // Only the name is needed, so the descriptor is closed at once.
        close(mkstemp(d_img));
        // Both letters share one image file and differ in the field behind it: "r" for D, "2" for
        // E.
        std::string list = std::string(" +D=") + d_img + ",r, +E=" + d_img + ",2,";
        dosfs_hooks.flopinfo = [] { return 0x40; };
        dosfs_set_attach_list(list.c_str());
        dosfs_init();
        unsigned char buf[2 * sizeof(bxp_drive_record)] = {};
        int n = get_BXP_drives(BXP_IMAGE, 2, buf);
        unlink(d_img);
        // The second record begins at byte 1026, the size of one record. The first two bytes of
        // each are the drive, counted from 0, and its flags, so D reads "3,1" and E "4,0".
        return std::to_string(n) + ":" + std::to_string(buf[0]) + "," + std::to_string(buf[1]) + ";" +
               std::to_string(buf[1026]) + "," + std::to_string(buf[1027]);
    });
    EXPECT_EQ(r.fatal, "");
    EXPECT_EQ(r.out, "2:3,1;4,0");
}

// A Windows 9x session starts "win" when the boot information names
// Windows ME, "win /a" otherwise.
TEST(PrepareSession, WindowsMeIsStartedWithoutSafeMode)
{
    // The empty entry stands for a home whose boot directory has no info.txt; it must give the
    // same command as Windows 98.
    for (const char* version : {"Windows ME", "Windows 98", ""}) {
        prep_fixture p;
        p.f.cfg.session = SESSION_WIN9X;
        // The record has to be saved under the name the +W start looks for, not under the
        // fixture's usual "dos".
        p.config_name = "win";
        child_end r = run_in_child([&] {
            clean_env();
            p.t.dir("home/u/.boot");
            if (*version)
                p.t.file("home/u/.boot/info.txt", std::string("WINDOWS_VERSION=") + version + "\n");
            p.run({"+W"});
            return std::string(dos_cmdline);
        });
        EXPECT_EQ(r.fatal, "") << version;
        EXPECT_EQ(r.out, std::string(version) == "Windows ME" ? "win" : "win /a") << version;
    }
}

} // namespace
