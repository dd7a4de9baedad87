// dos end to end with its libraries: the NLS set-up and the code-set tables,
// the log, and the Windows-session lock.
#include "dos_install.h"
#include "e2e_support.h"

#include "kelvo/config.h"
#include "kelvo/winlock.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Runs the installed dos together with its code-page tables, log, session lock and installation
// checks, and judges it by status, output and the files it leaves. with_dos serves the plain runs
// and can remove tables first. session_fixture supplies a home, a DOS tree and the shell line for
// runs that need a configuration; with_private_klvd wraps that line so that the session node
// opens. lock_holder takes the real lock from a second process, and prerun_case puts a small
// program in the place of sessconf. Many endings share status 10, so the message text tells them
// apart.
const std::string installed_dos = "/usr/bin/dos";

std::vector<std::string> with_dos(std::vector<std::string> opts, const std::vector<std::string>& cmd,
                                  const std::vector<std::string>& leave_out = {})
{
    e2e::add_install(opts);
    std::vector<std::string> gone;
    // The names become paths below /usr, so 8859.ctb is removed as /usr/lib/kelvo/ctb/8859.ctb
    // inside the namespace and the staged tree stays whole. rm runs without -f and dos starts only
    // if it succeeds, so a table named here has to be installed.
    for (const auto& table : leave_out)
        gone.push_back("lib/kelvo/ctb/" + table);
    opts.push_back("--");
    for (const auto& a : e2e::without_installed(gone, cmd))
        opts.push_back(a);
    return opts;
}

// A fixture /etc/default holding a settings file.
struct etc_fixture {
    std::string dir;
    explicit etc_fixture(const std::string& settings)
    {
        char tmpl[] = "/tmp/kelvo-e2e-etc-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/kelvo") << settings;
        chmod((dir + "/kelvo").c_str(), 0644);
    }
    // The harness reads the directory during the run, so the object must not go out of scope
    // before then.
    ~etc_fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// The environment of a run without any locale setting.
const std::vector<std::string> no_locale = {"env", "-i", "PATH=/usr/bin:/bin", "HOME=/root"};

TEST(DosNlsE2E, CodesetWordNamesTheHostTableWithoutLoadingTables)
{
    // Every case starts from env -i, so a locale set where the tests run cannot choose the table.
    struct {
        const char* name;
        std::vector<std::string> env;
        std::string out;
    } cases[] = {
        {"C.UTF-8", {"env", "-i", "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}, "HOST_CODESET=UTF-8\n"},
        {"no locale", no_locale, "HOST_CODESET=8859\n"},
        {"LOCALE_CODESET", {"env", "-i", "PATH=/usr/bin:/bin", "LOCALE_CODESET=pc850"}, "HOST_CODESET=pc850\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> cmd = c.env;
        cmd.push_back(installed_dos);
        cmd.push_back("+Codeset");
        // No tables at all: the word must not need them.
        e2e::result r = e2e::run(with_dos({}, cmd, {"8859.ctb", "pc437.ctb", "pc1252.ctb"}));
        E2E_SKIP_IF_REFUSED(r);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST(DosNlsE2E, MissingCodePageTableEndsTheRunBeforeTheDriver)
{
    // The table at fault is the DOS one by default, the one named by CODEPAGE, or the Windows one;
    // in each case just that table is taken away, so the message has to name it.
    struct {
        const char* name;
        std::string settings;
        std::vector<std::string> env;
        std::vector<std::string> leave_out;
        const char* table;
    } cases[] = {
        {"pc437 missing, UTF-8 host", "", {"env", "LC_ALL=C.UTF-8"}, {"pc437.ctb"}, "pc437"},
        {"pc437 missing, no locale", "", no_locale, {"pc437.ctb"}, "pc437"},
        {"CODEPAGE setting names a missing table", "CODEPAGE=pc850\n", {"env", "LC_ALL=C.UTF-8"}, {"pc850.ctb"},
         "pc850"},
        {"Windows table missing", "", {"env", "LC_ALL=C.UTF-8"}, {"pc1252.ctb"}, "pc1252"},
    };
    for (const auto& c : cases) {
        etc_fixture etc(c.settings);
        std::vector<std::string> cmd = c.env;
        cmd.push_back(installed_dos);
        e2e::result r = e2e::run(with_dos({"--etc-default", etc.dir}, cmd, c.leave_out));
        E2E_SKIP_IF_REFUSED(r);
        EXPECT_EQ(r.status, 10) << c.name << ": " << r.err;
        // The space after the name keeps a longer table name from matching.
        EXPECT_NE(r.err.find("ERROR: Cannot load the code-page table " + std::string(c.table) + " "),
                  std::string::npos)
            << c.name << ": " << r.err;
        // No klvd runs here, so a start that got past the tables would complain about the session
        // driver; the missing complaint proves the order of the two steps.
        EXPECT_EQ(r.err.find("session driver"), std::string::npos) << c.name << ": stops before the driver\n"
                                                                    << r.err;
    }
}

TEST(DosNlsE2E, AllTablesPresentGoesOnToTheDriver)
{
    // These are the same environments as in the test above, now with the tables in place, so the
    // difference comes from the tables.
    for (const auto& env : {std::vector<std::string>{"env", "LC_ALL=C.UTF-8"}, no_locale}) {
        std::vector<std::string> cmd = env;
        cmd.push_back(installed_dos);
        e2e::result r = e2e::run(with_dos({}, cmd));
        E2E_SKIP_IF_REFUSED(r);
        EXPECT_EQ(r.status, 10) << r.err;
        EXPECT_EQ(r.err.find("Cannot load"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("The session driver is not available"), std::string::npos) << r.err;
    }
}

// The log given by DOS_LOG (environment or settings file) gets the start-up
// trace lines, in a file of mode 0600; without DOS_LOG there is none.
TEST(DosLogE2E, StartupTraceLinesGoToTheDosLogFile)
{
    struct {
        const char* name;
        std::string settings;  // /etc/default/kelvo
        std::string env;       // DOS_LOG in the environment, "" for none
        std::vector<std::string> words;
        int status;
        std::vector<std::string> lines;  // in the log, in this order
    } cases[] = {
        {"ordinary run to the driver's absence", "", "1000:$KELVO_E2E_WORK/dos.log", {}, 10,
         {"argc=1\n", "argv[0]=/usr/bin/dos\n", "rlLogFile NULL, rlMaxLogSize 52428800\n"}},
        {"lock test without the driver", "", "1000:$KELVO_E2E_WORK/dos.log", {"++VLW", "+kwin"}, 200,
         {"argc=2\n", "argv[0]=++VLW\n", "argv[1]=+kwin\n", "rlLogFile NULL"}},
        {"from the settings file", "DOS_LOG=1000:/tmp/kelvo-e2e-dos-log-settings\n", "", {}, 10,
         {"argc=1\n", "rlLogFile NULL"}},
        {"mask without the trace bit", "", "1:$KELVO_E2E_WORK/dos.log", {}, 10, {}},
    };
    for (const auto& c : cases) {
        etc_fixture etc(c.settings);
        // The environment cases leave $KELVO_E2E_WORK to the shell that runs the line. The
        // settings file does not pass through that shell, so its case uses a fixed path.
        std::string log = c.settings.empty() ? "$KELVO_E2E_WORK/dos.log" : "/tmp/kelvo-e2e-dos-log-settings";
        std::string run = (c.env.empty() ? "" : "DOS_LOG=" + c.env + " ") + installed_dos;
        for (const auto& w : c.words)
            run += " " + w;
        // The output has a fixed order: the status, the log's mode, then its text. The log is
        // deleted at the end because the fixed path may outlive the namespace's work directory.
        e2e::result r = e2e::run(with_dos(
            {"--etc-default", etc.dir},
            {"sh", "-c", "LC_ALL=C.UTF-8 " + run + " 2>/dev/null; echo rc=$?; stat -c %a " + log + "; cat " + log +
                             "; rm -f " + log}));
        E2E_SKIP_IF_REFUSED(r);
        // rfind with position 0 is a test for the beginning: the second case has to start with
        // "rc=200\n600\n".
        ASSERT_EQ(r.out.rfind("rc=" + std::to_string(c.status) + "\n600\n", 0), 0u) << c.name << "\n" << r.out;
        std::size_t at = 0;
        for (const auto& l : c.lines) {
            // Each search starts where the last match was found, which enforces the order. A line
            // that is not found leaves the position alone, so the lines after it are still
            // checked.
            std::size_t p = r.out.find(l, at);
            EXPECT_NE(p, std::string::npos) << c.name << ": " << l << "\n" << r.out;
            at = p == std::string::npos ? at : p;
        }
        // The mode 600 above shows that the log exists even with a mask that lacks the trace bit;
        // it just must not hold trace lines.
        if (c.lines.empty()) {
            EXPECT_EQ(r.out.find("argc="), std::string::npos) << c.name << "\n" << r.out;
        }
    }
    // The run starts in the work directory, so a log made by default would show in the listing.
    e2e::result r = e2e::run(with_dos({}, {"sh", "-c", "cd $KELVO_E2E_WORK && LC_ALL=C.UTF-8 " + installed_dos +
                                                           " 2>/dev/null; ls -A"}));
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.out, "") << "no DOS_LOG: no log file";
}

// A home with configurations and a DOS installation tree for runs that get
// past the session node.
struct session_fixture {
    std::string root, home, var;
    session_fixture()
    {
        char tmpl[] = "/tmp/kelvo-join-e2e-XXXXXX";
        root = mkdtemp(tmpl);
        // mkdtemp creates the directory for its owner alone; runs as uid 65534 have to get through
        // it.
        chmod(root.c_str(), 0755);
        home = root + "/home";
        var = root + "/var";
        // dosroot/dos stays empty, which counts as no DOS installation until a test puts a
        // command.com there.
        std::system(("mkdir -p '" + home + "/.kelvo' '" + var + "/dosroot/dos'").c_str());
    }
    ~session_fixture() { std::system(("rm -rf '" + root + "'").c_str()); }
    // Writes a DOS configuration under the given name and returns its path, so that a test can
    // check later whether dos deleted it.
    std::string config(const std::string& name) const
    {
        std::string path = home + "/.kelvo/" + name + ".cfd";
        std::ofstream(path) << "session=dos\nversion=520-1\nmemory=4\n"
                            << "drive=c,unix," << home << ",map_standard\n"
                            << "drive=j,sdos," << var << "/dosroot\n";
        return path;
    }
    std::string run(const std::string& env, const std::vector<std::string>& words) const
    {
        // `env` is inserted unquoted, so it may hold no assignment, one or several. Callers look
        // for the text " /usr/bin/dos" in the result to put another command in front, so that
        // spelling has to stay.
        std::string cmd = "cd '" + home + "' && HOME='" + home + "' KELVO_ROOT_HOME='" + home + "' VARKELVO='" + var +
                          "' LC_ALL=C.UTF-8 " + env + " /usr/bin/dos";
        for (const auto& w : words)
            cmd += " '" + w + "'";
        return cmd;
    }
};

// A run that ends after the configuration was read (here: no DOS
// installation to start) deletes a temporary configuration that the read
// kept for the session; one kept for good stays.
TEST(DosSessionEndE2E, TemporaryConfigurationIsDeletedAtTheSessionsEnd)
{
    struct {
        const char* name;
        const char* config;
        std::string env;
        std::vector<std::string> words;
        bool gone;
    } cases[] = {
        {"kept by the read for the session", ".tmp5", "XKELVO=1", {"+k.tmp5"}, true},
        {"no-display session keeps it", ".tmp5", "XKELVO=1", {"+k.tmp5", "+b", "dir"}, false},
        {"not temporary", "work", "XKELVO=1", {"+kwork"}, false},
    };
    for (const auto& c : cases) {
        session_fixture fx;
        // With a "dos" configuration present, dos has no reason to run the configuration upgrader.
        fx.config("dos");
        std::string file = fx.config(c.config);
        std::vector<std::string> opts;
        e2e::add_install(opts);
        opts.insert(opts.end(), {"--", "sh", "-c", e2e::with_private_klvd(fx.run(c.env, c.words))});
        e2e::result r = e2e::run(opts);
        E2E_SKIP_IF_REFUSED(r);
        EXPECT_EQ(r.status, 10) << c.name << ": " << r.err;
        // The private klvd lets the run pass the session driver, so it gets as far as reading the
        // configuration and then ends for want of DOS.
        EXPECT_EQ(r.err.find("session driver"), std::string::npos) << c.name << ": the session node opened\n"
                                                                    << r.err;
        // access fails once the file has been deleted, so a true left side means that it is gone.
        EXPECT_EQ(access(file.c_str(), F_OK) != 0, c.gone) << c.name << "\n" << r.err;
    }
}

// SIGPWR switches the log of a running dos: a stand-in configuration
// upgrader (dos runs it and waits for it when the user has no "dos"
// configuration) sends it to dos, and the switch happens at the next safe
// point, after the configuration was read.
TEST(DosLogE2E, PowerSignalSwitchesTheLogDuringStartup)
{
    struct {
        const char* name;
        const char* dos_log;  // the file is added
        bool signal;
        bool early_lines;  // the argument lines
        bool late_lines;   // the drive table's lines
    } cases[] = {
        {"on, switched off", "1000:", true, true, false},
        {"off at the start, switched on", "+1000:", true, false, true},
        {"on, no signal", "1000:", false, true, true},
    };
    for (const auto& c : cases) {
        session_fixture fx;
        // Only "work" is written: the absent "dos" configuration is what makes dos start the
        // upgrader below.
        fx.config("work");
        std::string upgrader = fx.root + "/cfgmigrate";
        // dos is the parent of this script, so $PPID is the process whose log is to be switched.
        // In the case without a signal the script does nothing but succeed.
        std::ofstream(upgrader) << "#!/bin/sh\n" << (c.signal ? "kill -PWR $PPID\n" : "") << "exit 0\n";
        chmod(upgrader.c_str(), 0755);
        std::string log = fx.root + "/dos.log";
        std::vector<std::string> opts = {"--usr-file", upgrader + ":lib/kelvo/bin/cfgmigrate"};
        // This inserts the installation in front, so the script still lands over the installed
        // cfgmigrate.
        e2e::add_install(opts);
        opts.insert(opts.end(), {"--", "sh", "-c",
                                 e2e::with_private_klvd(fx.run("DOS_LOG='" + std::string(c.dos_log) + log + "'",
                                                               {"+kwork"}))});
        e2e::result r = e2e::run(opts);
        E2E_SKIP_IF_REFUSED(r);
        EXPECT_EQ(r.status, 10) << c.name << ": " << r.err;
        std::string text = e2e::slurp(log);
        // The argument lines come before the upgrader runs and the drive lines after it. A log
        // that starts on and is switched off therefore has the first and not the second, and one
        // that starts off with "+1000:" has the reverse.
        EXPECT_EQ(text.find("argv[1]=+kwork\n") != std::string::npos, c.early_lines) << c.name << "\n" << text;
        EXPECT_EQ(text.find("drive c location is: " + fx.home + "\n") != std::string::npos, c.late_lines)
            << c.name << "\n" << text;
    }
}

// A process that holds the Windows-session lock of a drive C until the
// object goes.
struct lock_holder {
    pid_t pid = -1;
    int release = -1;
    // Returns only once the child has answered, so a positive pid means that the lock is already
    // held. A lock that was not taken, or a failed pipe, leaves pid at -1, which the caller has to
    // check.
    explicit lock_holder(const std::string& drive_c)
    {
        // `ready` carries the child's one-letter answer; `go` carries no data, and closing it
        // tells the child to end.
        int go[2], ready[2];
        if (pipe(go) != 0 || pipe(ready) != 0)
            return;
        // Empties the buffers before the fork, so the child has no copy of pending output that it
        // could write a second time.
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            // If the child kept its own copy of this end open, its read on `go` would not see the
            // end of the pipe when the parent closes its end.
            close(go[1]);
            close(ready[0]);
            session_config* cfg = KelvoConfigNew("win");
            // Drives count from a, so index 2 is drive C. The old location belongs to the
            // configuration and is freed before a new copy takes its place.
            std::free(cfg->drives[2].location);
            cfg->drives[2].kind = DRIVE_UNIX;
            cfg->drives[2].location = strdup(drive_c.c_str());
            char r = KelvoLockWinSession(cfg, 0) == WIN_LOCK_TAKEN ? 'y' : 'n';
            // The read blocks while the lock is held and returns 0 when the parent closes `go`;
            // the process then ends and the lock goes with it.
            if (write(ready[1], &r, 1) != 1 || read(go[0], &r, 1) < 0)
                _exit(1);
            _exit(0);
        }
        close(go[0]);
        close(ready[1]);
        char r = 0;
        if (read(ready[0], &r, 1) != 1 || r != 'y') {
            // The child is still waiting on `go` even when it has answered 'n', so the pipe has to
            // be closed before waitpid.
            close(go[1]);
            waitpid(pid, nullptr, 0);
            pid = -1;
        } else {
            release = go[1];
        }
        close(ready[0]);
    }
    ~lock_holder()
    {
        if (pid > 0) {
            // Closing comes first, because the child ends only after that; waiting for it then
            // makes sure that the lock is free when the destructor returns.
            close(release);
            waitpid(pid, nullptr, 0);
        }
    }
};

// "++VLW" with a Windows configuration: the exit status is the real lock's
// answer for drive C, once the installation checks found DOS installed (the
// lock step's other results are tested in-process).
TEST(DosLockE2E, LockTestExitsWithTheLocksAnswer)
{
    struct {
        const char* name;
        bool held;
        int status;
    } cases[] = {
        {"free", false, 0},
        {"held by another process", true, 207},
    };
    for (const auto& c : cases) {
        session_fixture fx;
        fx.config("dos");
        // An empty command.com is enough for the installation check to find DOS, so the run goes
        // on to the lock.
        std::ofstream(fx.var + "/dosroot/dos/command.com") << "";
        std::ofstream(fx.home + "/.kelvo/win.cfw") << "session=win3x\nversion=520-1\nmemory=4\n"
                                                   << "drive=c,unix," << fx.home << ",map_standard\n"
                                                   << "drive=j,sdos," << fx.var << "/dosroot\n";
        // Declared after the fixture, so the lock is given up before the tree it refers to is
        // deleted.
        std::unique_ptr<lock_holder> holder;
        if (c.held) {
            // The lock is taken for fx.home, the same path that win.cfw gives as drive C, so the
            // two meet.
            holder = std::make_unique<lock_holder>(fx.home);
            ASSERT_GT(holder->pid, 0) << c.name;
        }
        std::vector<std::string> opts;
        e2e::add_install(opts);
        opts.insert(opts.end(), {"--", "sh", "-c", e2e::with_private_klvd(fx.run("", {"++VLW", "+kwin"}))});
        e2e::result r = e2e::run(opts);
        E2E_SKIP_IF_REFUSED(r);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    }
}

} // namespace

namespace {

// A run of dos in the harness with its own klvd, a stand-in configuration
// program at /usr/bin/sessconf, and `env` before dos. The output's first line
// is "dos pid:" and the pid dos ran as.
e2e::result prerun_case(const session_fixture& fx, const std::string& env, const std::vector<std::string>& words)
{
    std::vector<std::string> opts;
    e2e::add_install(opts);
    opts.insert(opts.end(), {"--usr-file", std::string(KELVO_E2E_STANDINS) + "/sessconf:bin/sessconf"});
    std::string cmd = fx.run(env, words);
    // The 13 characters replaced are " /usr/bin/dos". With exec the subshell itself becomes dos,
    // so the $! taken after it is the pid of dos.
    cmd.replace(cmd.find(" /usr/bin/dos"), 13, " exec /usr/bin/dos");
    // klvd's pid is saved first, because starting dos in the background changes $!. The line then
    // ends with its own kill and exit, so the closing part that with_private_klvd adds is not
    // reached.
    opts.insert(opts.end(), {"--", "sh", "-c",
                             e2e::with_private_klvd("k=$!; (" + cmd + ") & d=$!; printf 'dos pid:\\t%s\\n' $d; wait $d; st=$?; "
                                                    "kill $k; wait; exit $st")});
    return e2e::run(opts);
}

} // namespace

// The installation markers stop every session until the installation or the
// image build is over, unless KELVO_FORCEOKTORUN is set; the next check then
// finds no DOS.
TEST(DosPrerunE2E, InstallMarkersStopTheSession)
{
    // The auto_ markers only change the wording: auto_dosinst alone stops nothing, while next to
    // doing_dosinst it gives the "automatically" text. For KELVO_FORCEOKTORUN being set is enough,
    // even to an empty value.
    struct {
        const char* name;
        std::vector<const char*> markers;
        const char* env;
        const char* text;
    } cases[] = {
        {"installing", {"doing_dosinst"}, "", "DOS is being installed. Try again"},
        {"installing automatically", {"doing_dosinst", "auto_dosinst"}, "", "DOS is being installed automatically"},
        {"building images", {"doing_imagebuild"}, "", "The DOS images are being built. Try again"},
        {"building automatically", {"doing_imagebuild", "auto_imagebuild"}, "", "built automatically"},
        {"forced", {"doing_dosinst", "doing_imagebuild"}, "KELVO_FORCEOKTORUN=", "DOS is not installed"},
        {"auto marker alone", {"auto_dosinst"}, "", "DOS is not installed"},
    };
    for (const auto& c : cases) {
        session_fixture fx;
        fx.config("dos");
        for (const char* m : c.markers)
            std::ofstream(fx.var + "/" + m) << "";
        e2e::result r = prerun_case(fx, c.env, {"+kdos", "+b", "dir"});
        E2E_SKIP_IF_REFUSED(r);
        EXPECT_EQ(r.status, 10) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.name << ": " << r.err;
    }
}

TEST(DosPrerunE2E, MarkersAreFoundUnderALongInstallationPath)
{
    session_fixture fx;
    // A single directory name of 90 characters makes the marker's full path long.
    std::string deep = fx.root + "/" + std::string(90, 'v');
    ASSERT_EQ(std::system(("mkdir -p '" + deep + "/dosroot/dos' && cp -r '" + fx.var + "/.' '" + deep + "'").c_str()), 0);
    std::ofstream(deep + "/doing_dosinst") << "";
    session_fixture* f = &fx;
    std::string saved = f->var;
    // config() and run() both read var, so it has to point to the deep tree before the
    // configuration is written and until the run is over.
    f->var = deep;
    fx.config("dos");
    e2e::result r = prerun_case(fx, "", {"+kdos", "+b", "dir"});
    f->var = saved;
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_NE(r.err.find("DOS is being installed"), std::string::npos) << r.err;
}

// Without a DOS installation: root with an X display gets the configuration
// program in dos's place (same pid, every privilege given up); without X, or
// a user who is not the first installer, gets NO_DOS.
TEST(DosPrerunE2E, NoDosHandsOverToTheConfigurationProgramWithX)
{
    session_fixture fx;
    fx.config("dos");
    // XKELVO=v stands for the X display; the status 0 below is that of the program which took over
    // from dos.
    e2e::result r = prerun_case(fx, "XKELVO=v", {"+kdos"});
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sessconf args: -a dos\n"), std::string::npos) << r.out << r.err;
    std::string dos_pid = e2e::report_field(r.out, "dos pid");
    // Without this check, two missing fields would compare equal as empty strings and the pid test
    // would pass.
    EXPECT_FALSE(dos_pid.empty()) << r.out;
    EXPECT_EQ(e2e::report_field(r.out, "sessconf pid"), dos_pid) << "sessconf replaced dos:\n" << r.out;
    for (const char* set : {"sessconf CapPrm", "sessconf CapEff", "sessconf CapAmb"})
        EXPECT_EQ(e2e::report_field(r.out, set), "0000000000000000") << set << "\n" << r.out;
    EXPECT_EQ(r.err.find("DOS is not installed"), std::string::npos) << r.err;
}

TEST(DosPrerunE2E, NoDosWithoutXEndsWithTheMessage)
{
    session_fixture fx;
    fx.config("dos");
    e2e::result r = prerun_case(fx, "", {"+kdos", "+b", "dir"});
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_NE(r.err.find("DOS is not installed"), std::string::npos) << r.err;
    // The program at /usr/bin/sessconf prints its own name when it runs, so its absence from the
    // output shows that it was not started.
    EXPECT_EQ(r.out.find("sessconf"), std::string::npos) << r.out;
}

// A Windows session is refused to root before the Windows installation is
// looked at.
TEST(DosPrerunE2E, RootMayNotRunWindows)
{
    session_fixture fx;
    fx.config("dos");
    // DOS counts as installed, so the run gets past that check. Windows is not, and with a display
    // that would hand over to sessconf; that this does not happen shows that root is refused
    // first.
    std::ofstream(fx.var + "/dosroot/dos/command.com") << "";
    std::ofstream(fx.home + "/.kelvo/win.cfw") << "session=win3x\nversion=520-1\nmemory=4\n"
                                               << "drive=c,unix," << fx.home << ",map_standard\n"
                                               << "drive=j,sdos," << fx.var << "/dosroot\n";
    e2e::result r = prerun_case(fx, "XKELVO=v", {"+kwin", "+W"});
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_NE(r.err.find("Windows sessions cannot be run as root"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("sessconf"), std::string::npos) << r.out;
}

// A Windows session of an ordinary user without Windows installed: with an
// X display the configuration program takes over to install it (-a win);
// without one the run ends with NO_WIN.
TEST(DosPrerunE2E, UserWithoutWindowsGetsNoWinOrTheInstaller)
{
    struct {
        const char* name;
        const char* env;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {"no display", "", 10, "", "Windows is not installed"},
        {"X display", "XKELVO=v", 0, "sessconf args: -a win\n", ""},
    };
    for (const auto& c : cases) {
        session_fixture fx;
        fx.config("dos");
        std::ofstream(fx.var + "/dosroot/dos/command.com") << "";
        std::ofstream(fx.home + "/.kelvo/win.cfw") << "session=win3x\nversion=520-1\nmemory=4\n"
                                                   << "drive=c,unix," << fx.home << ",map_standard\n"
                                                   << "drive=j,sdos," << fx.var << "/dosroot\n";
        // The run is made as uid 65534, so the home and the installation tree are given to that
        // user first.
        ASSERT_EQ(std::system(("chown -R 65534:65534 '" + fx.home + "' '" + fx.var + "'").c_str()), 0);
        std::vector<std::string> opts;
        e2e::add_install(opts);
        opts.insert(opts.end(), {"--usr-file", std::string(KELVO_E2E_STANDINS) + "/sessconf:bin/sessconf"});
        std::string cmd = fx.run(c.env, {"+kwin", "+W"});
        // The same 13 characters are replaced as in prerun_case, but dos is started through
        // setpriv, and its pid is not needed here.
        cmd.replace(cmd.find(" /usr/bin/dos"), 13,
                    " setpriv --reuid=65534 --regid=65534 --clear-groups "
                    "--inh-caps=+dac_read_search,+dac_override,+sys_admin "
                    "--ambient-caps=+dac_read_search,+dac_override,+sys_admin /usr/bin/dos");
        opts.insert(opts.end(), {"--", "sh", "-c", e2e::with_private_klvd(cmd)});
        e2e::result r = e2e::run(opts);
        E2E_SKIP_IF_REFUSED(r);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // An empty expectation for standard output means that sessconf must not have run, while an
        // empty one for standard error is simply not checked.
        if (*c.out) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << ": " << r.out << r.err;
        } else {
            EXPECT_EQ(r.out.find("sessconf"), std::string::npos) << c.name << ": " << r.out;
        }
        if (*c.err) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        }
    }
}
