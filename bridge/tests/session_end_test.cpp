// The session's end and the server's signals, each case in a process of its
// own (the end exits): exit statuses, the teardown's signals and waits on
// stand-in helpers, the reaping rule, the screen semaphore, the cleanup of the
// lock tables and the Windows-session lock, and the restart.
#include "bridge/bridge.h"
#include "bridge/bxp.h"

#include "fileserver/rlock/tests/rl_fixture.h"
#include "host/privs.h"
#include "kelvo/config.h"
#include "kelvo/program.h"
#include "kelvo/signals.h"
#include "kelvo/winlock.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace {

// Runs `body` in a child process; its exit status (or 1000 + the signal).
// `after_fork` runs in the parent before the wait.
int run_apart(const std::function<void()>& body, const std::function<void()>& after_fork = {})
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(99);
    }
    if (after_fork)
        after_fork();
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
}

std::string read_all(int fd)
{
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// run_apart with a pipe: `body` gets its write end; what the child wrote
// into `text` once it has ended (-1: no pipe).
int run_apart_writing(std::string& text, const std::function<void(int)>& body)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    int st = run_apart(
        [&] {
            close(p[0]);
            body(p[1]);
        },
        [&] { close(p[1]); });
    text = read_all(p[0]);
    close(p[0]);
    return st;
}

// A helper's stand-in: it writes "<tag><signal letter>" to `out` for each
// SIGTERM (T), SIGCONT (C), SIGTRAP (P) and SIGEMT (E) it gets, and leaves
// on SIGTERM when `leave_on_term`, else once it has had SIGTERM and SIGCONT,
// or (with `release`) when that pipe reaches end of file.
int standin_out = -1;
char standin_tag = '?';
bool standin_leave_on_term = false;
volatile sig_atomic_t standin_got_term = 0, standin_got_cont = 0;

void standin_note(int sig)
{
    char letter = sig == SIGTERM ? 'T' : sig == SIGCONT ? 'C' : sig == SIGTRAP ? 'P' : 'E';
    char rec[2] = {standin_tag, letter};
    (void)!write(standin_out, rec, 2);
    if (sig == SIGTERM) {
        standin_got_term = 1;
        if (standin_leave_on_term)
            _exit(0);
    }
    if (sig == SIGCONT)
        standin_got_cont = 1;
}

// `ready` gets one byte once the stand-in's handlers are in place.
pid_t start_standin(char tag, int out, bool leave_on_term, int release = -1)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        standin_out = out;
        standin_tag = tag;
        standin_leave_on_term = leave_on_term;
        struct sigaction act {};
        act.sa_handler = standin_note;
        // One at a time: records in the order the signals are taken.
        sigemptyset(&act.sa_mask);
        for (int sig : {SIGTERM, SIGCONT, SIGTRAP, kelvo::sig_emt()})
            sigaddset(&act.sa_mask, sig);
        for (int sig : {SIGTERM, SIGCONT, SIGTRAP, kelvo::sig_emt()})
            sigaction(sig, &act, nullptr);
        sigset_t held, none;
        sigprocmask(SIG_BLOCK, &act.sa_mask, &held);
        sigemptyset(&none);
        (void)!write(ready[1], "r", 1);
        close(ready[1]);
        if (release >= 0) {
            sigprocmask(SIG_SETMASK, &held, nullptr);
            char c;
            while (read(release, &c, 1) != 0) {
            }
            _exit(0);
        }
        // Leaves once every signal that came with the last two is taken.
        while (!(standin_got_term && standin_got_cont))
            sigsuspend(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);   // take what is still pending
        _exit(0);
    }
    close(ready[1]);
    char c;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    return pid;
}

std::string file_text(const std::string& path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every record of one stand-in, in the order it got them.
std::string records_of(const std::string& all, char tag)
{
    std::string s;
    for (std::size_t i = 0; i + 1 < all.size(); i += 2)
        if (all[i] == tag)
            s += all[i + 1];
    return s;
}

TEST(SessionEnd, ExitStatusByRoad)
{
    struct road {
        const char* name;
        std::function<void()> body;
        int status;
    };
    const road roads[] = {
        {"the second-to-last DXS EXIT code",
         [] {
             tovin_running = 1;
             set_exit_code(5);
             set_exit_code(0);
             end_session(0);
         },
         5},
        {"an end before the server ran", [] { end_session(0); }, 1},
        {"an abnormal end", [] { tovin_running = 1; end_session(1); }, 1},
        {"guest exit code 3", [] { tovin_running = 1; dossidemsg(3); }, 1},
        {"a re-entry returns while ending",
         [] {
             end_count = 1;
             end_session(1);
             std::exit(42);
         },
         42},
        {"the 21st end_session", [] {
             end_count = 20;
             end_session(1);
         },
         11},
        {"invoked as win, Windows never ran",
         [] {
             tovin_running = 1;
             bridge_session.win_flag = 2;
             end_session(0);
         },
         1},
    };
    for (const road& r : roads)
        EXPECT_EQ(run_apart(r.body), r.status) << r.name;
}

TEST(SessionEnd, HangupTearsDownAndTheProcessDiesOfIt)
{
    int st = run_apart([] {
        tovin_running = 1;
        server_pid = getpid();
        set_signal(SIGHUP, sig_catcher);
        raise(SIGHUP);
        serve_signals();
        _exit(98);
    });
    EXPECT_EQ(st, 1000 + SIGHUP);
    EXPECT_EQ(run_apart([] {
                  tovin_running = 1;
                  server_pid = getpid();
                  set_signal(SIGTERM, sig_catcher);
                  raise(SIGTERM);
                  serve_signals();
                  _exit(98);
              }),
              1)
        << "SIGTERM ends the session abnormally";
}

TEST(SessionEnd, TeardownSignalsEachHelperAsOrderedAndWaitsForAll)
{
    char tmpl[] = "/tmp/kelvo-teardown-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string trace = std::string(tmpl) + "/trace";
    std::string all;
    int st = run_apart_writing(all, [&](int rec_w) {
        logFile = std::fopen(trace.c_str(), "w");
        dbgEnable = 0x1000;
        pid_t r1 = start_standin('1', rec_w, false);
        pid_t r2 = start_standin('2', rec_w, false);
        add_child(r1);
        add_child(r2);
        screen_prog_pid = start_standin('s', rec_w, false);
        kbd_prog_pid = start_standin('k', rec_w, false);
        vm_child_pid = start_standin('v', rec_w, true);
        audio_prog_pid = start_standin('a', rec_w, false);
        close(rec_w);
        if (child_at(0) != r2 || child_at(1) != r1)
            _exit(3);   // the child list is newest first
        bridge_about_to_exit("test");
        // The relays are not waited for by the teardown.
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        if (screen_prog_pid || kbd_prog_pid || vm_child_pid || audio_prog_pid)
            _exit(4);
        _exit(0);
    });
    EXPECT_EQ(st, 0);
    for (char relay : {'1', '2'})
        EXPECT_EQ(records_of(all, relay), "TC") << relay;
    EXPECT_EQ(records_of(all, 's'), "TC");
    EXPECT_EQ(records_of(all, 'k'), "TC");
    EXPECT_EQ(records_of(all, 'v'), "T") << "the VM gets TERM only";
    EXPECT_EQ(records_of(all, 'a'), "TC");
    // The waits, in their order, each until that helper has ended.
    const std::string traced = file_text(trace);
    std::size_t at = 0;
    for (const char* step : {"killing kb=", "waiting for sc_proc: pid ", "waiting for kb_proc: pid ",
                             "waiting for vm_proc: pid ", "waiting for au_proc: pid ", "Done killing\n"}) {
        std::size_t next = traced.find(step, at);
        EXPECT_NE(next, std::string::npos) << step << " in its order\n" << traced;
        if (next != std::string::npos)
            at = next;
    }
    unlink(trace.c_str());
    rmdir(tmpl);
}

TEST(SessionEnd, SparedScreenProgramGetsNoSignalAndIsWaitedFor)
{
    int rec[2], release[2], done[2];
    ASSERT_EQ(pipe(rec), 0);
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(done), 0);
    int st = run_apart([&] {
        close(rec[0]);
        close(release[1]);
        close(done[0]);
        bridge_session.xwin_in_use = 1;
        server_pid = getpid();
        set_signal(kelvo::sig_iot(), sig_catcher);
        raise(kelvo::sig_iot());
        serve_signals();
        if (!spare_screen_program)
            _exit(5);
        screen_prog_pid = start_standin('s', rec[1], false, release[0]);
        close(release[0]);
        close(rec[1]);
        bridge_about_to_exit("test");
        // Reached only once the screen program has left by itself.
        (void)!write(done[1], "d", 1);
        _exit(waitpid(-1, nullptr, WNOHANG) == -1 ? 0 : 6);
    }, [&] {
        close(rec[1]);
        close(release[0]);
        close(done[1]);
        // The screen program leaves by itself once this end is closed.
        close(release[1]);
    });
    std::string finished = read_all(done[0]);
    close(done[0]);
    std::string all = read_all(rec[0]);
    close(rec[0]);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(finished, "d");
    EXPECT_EQ(records_of(all, 's'), "") << "a spared screen program gets no TERM";
}

TEST(SessionEnd, ReapingRuleKeepsTheSessionForARelayAndEndsItForAHelper)
{
    EXPECT_EQ(run_apart([] {
                  tovin_running = 1;
                  pid_t relay = fork();
                  if (relay == 0)
                      _exit(0);
                  add_child(relay);
                  siginfo_t si{};
                  waitid(P_PID, static_cast<id_t>(relay), &si, WEXITED | WNOWAIT);
                  reap_children();
                  std::exit(child_count() == 0 ? 0 : 7);
              }),
              0)
        << "a relay's death keeps the session and leaves the list";
    EXPECT_EQ(run_apart([] {
                  tovin_running = 1;
                  pid_t kbd = fork();
                  if (kbd == 0)
                      _exit(0);
                  kbd_prog_pid = kbd;
                  siginfo_t si{};
                  waitid(P_PID, static_cast<id_t>(kbd), &si, WEXITED | WNOWAIT);
                  childExit(kbd, 0);
                  _exit(8);
              }),
              1)
        << "the keyboard program is a necessary child, also when a fork wait reaped it";
}

TEST(ServerSignals, ASignalReachingAForkedChildEndsItWithOne)
{
    EXPECT_EQ(run_apart([] {
                  server_pid = getppid();   // this process is not the server
                  set_signal(SIGUSR1, sig_catcher);
                  raise(SIGUSR1);
                  _exit(0);
              }),
              1);
}

TEST(ServerSignals, UnexpectedSignalsAndSysByState)
{
    struct road {
        const char* name;
        int sig;
        int end_calls;   // end_session calls before the signal
        int status;
        int unexpected = 0;   // unexpected signals served before
    };
    const road roads[] = {
        {"a first unexpected signal is a fatal message", SIGURG, 0, 10},
        {"a second one tears down and exits", SIGURG, 0, 14, 1},
        {"a fourth one exits at once", SIGXCPU, 0, 14, 3},
        {"an unexpected signal while ending for the second time", SIGURG, 2, 14},
        {"SIGSYS while ending", SIGSYS, 1, 10},
        {"SIGSYS while ending for the second time", SIGSYS, 2, 12},
    };
    for (const road& r : roads)
        EXPECT_EQ(run_apart([&] {
                      server_pid = getpid();
                      set_unexpected_signal_count(r.unexpected);
                      end_count = r.end_calls;
                      set_signal(r.sig, sig_catcher);
                      raise(r.sig);
                      serve_signals();
                      _exit(0);
                  }),
                  r.status)
            << r.name;
}

// The third unexpected signal in a row: TERM to the VM, TERM and CONT to
// the screen, keyboard and audio programs, status 14 without waiting for any
// of them (the VM's stand-in stays until it is released).
TEST(ServerSignals, ThirdUnexpectedSignalStopsTheHelpersAndExitsWithoutWaiting)
{
    int rec[2], release[2], pids[2];
    ASSERT_EQ(pipe(rec), 0);
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(pids), 0);
    int st = run_apart(
        [&] {
            close(rec[0]);
            close(release[1]);
            close(pids[0]);
            server_pid = getpid();
            screen_prog_pid = start_standin('s', rec[1], false);
            kbd_prog_pid = start_standin('k', rec[1], false);
            audio_prog_pid = start_standin('a', rec[1], false);
            vm_child_pid = start_standin('v', rec[1], false, release[0]);
            close(rec[1]);
            close(release[0]);
            (void)!write(pids[1], &vm_child_pid, sizeof vm_child_pid);
            close(pids[1]);
            set_unexpected_signal_count(2);
            set_signal(SIGURG, sig_catcher);
            raise(SIGURG);
            serve_signals();
            _exit(0);
        },
        [&] {
            close(rec[1]);
            close(release[0]);
            close(pids[1]);
        });
    pid_t vm = 0;
    ASSERT_EQ(read(pids[0], &vm, sizeof vm), static_cast<ssize_t>(sizeof vm));
    close(pids[0]);
    EXPECT_EQ(st, 14);
    EXPECT_EQ(kill(vm, 0), 0) << "the server did not wait for the VM";
    close(release[1]);   // the VM's stand-in leaves now
    std::string all = read_all(rec[0]);
    close(rec[0]);
    EXPECT_EQ(records_of(all, 'v'), "T") << "the VM gets TERM only";
    for (char helper : {'s', 'k', 'a'})
        EXPECT_EQ(records_of(all, helper), "TC") << helper;
}

// The server's memory-fault handler on SIGSEGV, the server running.
void running_with_fault_catcher()
{
    struct sigaction act {};
    act.sa_sigaction = fault_catcher;
    act.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &act, nullptr);
    tovin_running = 1;
}

class FaultWhileClosing : public rltest::RlockTest {};

// A memory fault while the opens are being closed: one re-attach of the
// lock tables, after which the faulting access is made again; the next
// fault ends the process with status 10.
TEST_F(FaultWhileClosing, ReattachesTheLockTablesOnceThenEndsWithTen)
{
    std::string got;
    int st = run_apart_writing(got, [](int out) {
        if (rlockAttach() != 0)
            _exit(20);
        running_with_fault_catcher();
        closing_opens = true;
        raise(SIGSEGV);
        (void)!write(out, "again", 5);   // the re-attach let it go on
        raise(SIGSEGV);
        _exit(21);
    });
    EXPECT_EQ(got, "again");
    EXPECT_EQ(st, 10) << "20 no tables, 21 the second fault did not end it";
}

TEST(ServerSignals, MemoryFaultEndsTheSession)
{
    EXPECT_EQ(run_apart([] {
                  running_with_fault_catcher();
                  raise(SIGSEGV);
                  _exit(0);
              }),
              1);
}

class SignalDeferral : public rltest::RlockTest {};

TEST_F(SignalDeferral, TermWhileTheLockTablesAreHeldEndsTheSessionAtTheirRelease)
{
    std::string got;
    int st = run_apart_writing(got, [](int alive) {
        if (rlockAttach() != 0)
            _exit(20);
        server_pid = getpid();
        tovin_running = 1;
        set_signal(SIGTERM, sig_catcher);
        if (!rl::_rlSetLocks(-1, 0))
            _exit(21);
        raise(SIGTERM);
        serve_signals();
        (void)!write(alive, "held", 4);   // still here: the action waits
        rl::_rlClearLocks();
        _exit(22);
    });
    EXPECT_EQ(got, "held");
    EXPECT_EQ(st, 1) << "20 no tables, 21 not held, 22 the action never ran";
}

class EndCleanup : public rltest::RlockTest {};

// What is left of a server's entries in the host-wide lock tables (an open
// its file server no longer knows of) is purged by the server's cleanup only
// after an abnormal end; the purge is traced and written to the lock
// library's debug log. (The tables also drop a dead session's entries at the
// next attach of any process, so the server's own purge shows in its logs.)
TEST_F(EndCleanup, LeftoverLockEntriesArePurgedOnlyAfterAnAbnormalEnd)
{
    const std::string file = make_file("left");
    const std::string trace = dir + "/trace", rl_log = dir + "/rl.log";
    struct road {
        const char* name;
        int end_number;
        bool purged;
    } roads[] = {
        {"a normal end leaves them", 0, false},
        {"an abnormal end purges them", 1, true},
        {"an end by hangup purges them", 20, true},
    };
    for (const road& r : roads) {
        unlink(trace.c_str());
        unlink(rl_log.c_str());
        int pid_pipe[2];
        ASSERT_EQ(pipe(pid_pipe), 0);
        run_apart(
            [&] {
                close(pid_pipe[0]);
                if (rlockAttach() != 0)
                    _exit(20);
                rltest::test_open entry(file, 2, 4, static_cast<std::uint32_t>(getpid()), 1);
                if (!entry.ok())
                    _exit(21);
                pid_t me = getpid();
                (void)!write(pid_pipe[1], &me, sizeof me);
                close(pid_pipe[1]);
                logFile = std::fopen(trace.c_str(), "w");
                dbgEnable = 0x1000;
                rlSetDbgLogFile(rl_log.c_str(), 0);
                tovin_running = 1;
                end_session(r.end_number);
                _exit(22);
            },
            [&] { close(pid_pipe[1]); });
        pid_t server = 0;
        ASSERT_EQ(read(pid_pipe[0], &server, sizeof server), static_cast<ssize_t>(sizeof server)) << r.name;
        close(pid_pipe[0]);
        const std::string traced = file_text(trace), logged = file_text(rl_log);
        EXPECT_EQ(traced.find("tovin_done: rlCleanupShm HAD TO CLEAN UP 1 files!!!\n") != std::string::npos, r.purged)
            << r.name << "\n" << traced;
        EXPECT_EQ(logged.find("Pid " + std::to_string(server) + ": rlCleanupShm cleaned 1 files") != std::string::npos,
                  r.purged)
            << r.name << "\n" << logged;
        EXPECT_NE(traced.find("tovin_done\n"), std::string::npos) << r.name;
    }
}

// The Windows-session lock is given back by the final cleanup, while the
// server still runs: another process can take it then.
TEST(EndCleanupWinLock, TheWindowsSessionLockIsReleasedByTheCleanup)
{
    char dir[] = "/tmp/kelvo-winlock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    session_config* cfg = KelvoConfigNew(nullptr);
    cfg->session = SESSION_WIN3X;
    drive_record& c = cfg->drives[2];
    c.kind = DRIVE_UNIX;
    c.flags = DRIVE_MAP_STANDARD;
    c.location = strdup((std::string(dir) + "/").c_str());
    static session_config* held_cfg;
    held_cfg = cfg;
    int taken[2], cleaned[2], done[2];
    ASSERT_EQ(pipe(taken), 0);
    ASSERT_EQ(pipe(cleaned), 0);
    ASSERT_EQ(pipe(done), 0);
    // Whether a process of its own can take the lock now.
    auto other_takes_it = [&] {
        return run_apart([&] { _exit(KelvoLockWinSession(cfg, 0) == WIN_LOCK_TAKEN ? 0 : 1); }) == 0;
    };
    std::fflush(nullptr);
    pid_t server = fork();
    if (server == 0) {
        close(taken[0]);
        close(cleaned[0]);
        close(done[1]);
        if (KelvoLockWinSession(held_cfg, 0) != WIN_LOCK_TAKEN)
            _exit(30);
        bridge_session.unlock_win_session = [] { KelvoUnlockWinSession(held_cfg); };
        (void)!write(taken[1], "t", 1);
        char c2;
        (void)!read(done[0], &c2, 1);
        bridge_tovin_done();
        (void)!write(cleaned[1], "c", 1);
        (void)!read(done[0], &c2, 1);   // lives on until the test has looked
        _exit(0);
    }
    close(taken[1]);
    close(cleaned[1]);
    close(done[0]);
    char ch = 0;
    ASSERT_EQ(read(taken[0], &ch, 1), 1);
    EXPECT_FALSE(other_takes_it()) << "held by the running session";
    ASSERT_EQ(write(done[1], "1", 1), 1);
    ASSERT_EQ(read(cleaned[0], &ch, 1), 1);
    EXPECT_TRUE(other_takes_it()) << "released by the cleanup, the server still running";
    ASSERT_EQ(write(done[1], "2", 1), 1);
    int st = 0;
    ASSERT_EQ(waitpid(server, &st, 0), server);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    for (int fd : {taken[0], cleaned[0], done[1]})
        close(fd);
    KelvoConfigFree(cfg);
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

int charset_calls = 0;
int charset_value = -1;

TEST(ServerSignals, TrapChangesTheCharsetAndWakesBothTerminalPrograms)
{
    std::string all;
    int st = run_apart_writing(all, [&](int rec_w) {
        // The set's key is fixed by the server's pid: a namespace of its own.
        if (unshare(CLONE_NEWIPC) != 0)
            _exit(77);
        server_pid = getpid();
        create_crt_sem();
        if (crt_semaphore < 0)
            _exit(9);
        semid_ds ds{};
        union {
            int val;
            semid_ds* buf;
            unsigned short* array;
        } arg{};
        arg.buf = &ds;
        semctl(crt_semaphore, 0, IPC_STAT, arg);
        if ((ds.sem_perm.mode & 0777) != 0600)
            _exit(10);
        unsigned short values[2] = {1, 1};
        arg.array = values;
        semctl(crt_semaphore, 0, SETALL, arg);
        bridge_session.set_pc_charset = [](int on) {
            ++charset_calls;
            charset_value = on;
        };
        kbd_prog_pid = start_standin('k', rec_w, false);
        screen_prog_pid = start_standin('s', rec_w, false);
        set_signal(SIGTRAP, sig_catcher);
        raise(SIGTRAP);
        serve_signals();
        int id = crt_semaphore;
        bridge_session.xwin_in_use = 0;
        bridge_about_to_exit("test");
        bridge_tovin_done();
        close(rec_w);
        if (charset_calls != 1 || charset_value != 1)
            _exit(11);
        _exit(semctl(id, 0, IPC_STAT, arg) < 0 ? 0 : 12);
    });
    if (st == 77)
        GTEST_SKIP() << "no private IPC namespace here (needs root)";
    EXPECT_EQ(st, 0) << "9 no set, 10 its mode, 11 the charset, 12 the set outlived the session";
    EXPECT_NE(records_of(all, 'k').find('P'), std::string::npos) << "the keyboard program gets SIGTRAP";
    EXPECT_NE(records_of(all, 's').find('E'), std::string::npos) << "the screen program gets SIGEMT";
}

// A screen semaphore left under the server's key by an earlier server of the
// same pid (killed before its cleanup): this user's own is replaced, another
// user's ends the start with ERR_SEMAPHORE (status 10).
TEST(ServerSignals, AStaleScreenSemaphoreOfTheSameUserIsReplaced)
{
    for (bool other_user : {false, true}) {
        int st = run_apart([&] {
            if (unshare(CLONE_NEWIPC) != 0)
                _exit(77);
            server_pid = getpid();
            auto key = static_cast<key_t>(static_cast<std::uint32_t>(server_pid) + 0x80000000u);
            int stale = semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
            if (stale < 0)
                _exit(30);
            if (other_user) {
                semid_ds ds{};
                union {
                    int val;
                    semid_ds* buf;
                    unsigned short* array;
                } arg{};
                arg.buf = &ds;
                ds.sem_perm.uid = 65534;
                ds.sem_perm.gid = 65534;
                ds.sem_perm.mode = 0600;
                if (semctl(stale, 0, IPC_SET, arg) != 0)
                    _exit(31);
            }
            create_crt_sem();
            if (crt_semaphore < 0 || crt_semaphore == stale)
                _exit(32);
            _exit(semctl(stale, 0, IPC_STAT, static_cast<void*>(nullptr)) < 0 && errno == EINVAL ? 0 : 33);
        });
        if (st == 77)
            GTEST_SKIP() << "no private IPC namespace here (needs root)";
        EXPECT_EQ(st, other_user ? 10 : 0) << (other_user ? "another user's set" : "this user's stale set")
                                           << ": 30 set-up, 31 owner, 32 not made anew, 33 the stale set is still there";
    }
}

TEST(SessionRestart, DisabledOrWithoutASavedCommandLineEndsNormally)
{
    EXPECT_EQ(run_apart([] {
                  tovin_running = 1;
                  set_exit_code(4);
                  set_exit_code(0);
                  setenv("KELVO_DISABLE_RESTART", "on", 1);
                  char a0[] = "dos";
                  char* argv[] = {a0, nullptr};
                  save_argv(argv, 1);
                  session_restart();
                  _exit(97);
              }),
              4);
    EXPECT_EQ(run_apart([] {
                  tovin_running = 1;
                  char a0[] = "dos";
                  char* argv[] = {a0, nullptr};
                  save_argv(argv, 1);
                  bridge_session.config_deleted = true;
                  session_restart();
                  _exit(97);
              }),
              0)
        << "a session whose temporary configuration is gone ends normally";
    if (getuid() == 0 && host::priv_permitted(host::priv::dac_override)) {
        EXPECT_EQ(run_apart([] {
                      tovin_running = 1;
                      char a0[] = "dos";
                      char* argv[] = {a0, nullptr};
                      save_argv(argv, 1);
                      // As dos restricts itself: root's ids grant nothing at
                      // the next exec, and this binary has no file capabilities.
                      const host::priv maximum[] = {host::priv::session_node};
                      host::priv_restrict(maximum, 1, maximum, 1);
                      set_exit_code(7);
                      set_exit_code(0);
                      session_restart();
                      _exit(97);
                  }),
                  7)
            << "a new start that could not open its session node is not made";
    }
}

TEST(SessionRestart, ReplacesTheProcessByTheSameBinaryKeepingItsDescriptorsAndDirectory)
{
    if (const char* report = std::getenv("I28_RESTART_REPORT")) {
        // The restarted image: report pid, directory, what descriptor 1 is,
        // whether SIGINT is ignored, SIGUSR2 blocked and SIGHUP ignored.
        char cwd[512] = "";
        (void)!getcwd(cwd, sizeof cwd);
        struct stat st {};
        fstat(1, &st);
        struct sigaction intr {}, hup {};
        sigaction(SIGINT, nullptr, &intr);
        sigaction(SIGHUP, nullptr, &hup);
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        FILE* f = std::fopen(report, "w");
        std::fprintf(f, "%d %s %lu %d %d %d\n", static_cast<int>(getpid()), cwd,
                     static_cast<unsigned long>(st.st_ino), intr.sa_handler == SIG_IGN, sigismember(&mask, SIGUSR2),
                     hup.sa_handler == SIG_IGN);
        std::fclose(f);
        _exit(0);
    }
    char dir[] = "/tmp/kelvo-restart-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string report = std::string(dir) + "/report";
    std::string out = std::string(dir) + "/stdout";
    pid_t child = fork();
    if (child == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT, 0600);
        dup2(fd, 1);
        close(fd);
        setenv("I28_RESTART_REPORT", report.c_str(), 1);
        unsetenv("KELVO_DISABLE_RESTART");
        std::string filter = "--gtest_filter=SessionRestart.ReplacesTheProcessByTheSameBinaryKeepingItsDescriptorsAndDirectory";
        char a0[] = "not-on-path";
        char* argv[] = {a0, filter.data(), nullptr};
        // Started with SIGINT at its default and SIGHUP ignored, as by a shell.
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, SIG_IGN);
        save_argv(argv, 2);
        // What the session leaves: an ignored signal, a blocked one.
        signal(SIGINT, SIG_IGN);
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        sigprocmask(SIG_BLOCK, &usr2, nullptr);
        bridge_session.start_dir = dir;
        if (chdir("/") != 0)
            _exit(96);
        tovin_running = 1;
        session_restart();
        _exit(95);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    FILE* f = std::fopen(report.c_str(), "r");
    ASSERT_NE(f, nullptr) << "the restarted program did not run";
    int pid = 0, int_ignored = -1, usr2_blocked = -1, hup_ignored = -1;
    char cwd[512] = "";
    unsigned long ino = 0;
    ASSERT_EQ(std::fscanf(f, "%d %511s %lu %d %d %d", &pid, cwd, &ino, &int_ignored, &usr2_blocked, &hup_ignored), 6);
    std::fclose(f);
    struct stat o {};
    ASSERT_EQ(stat(out.c_str(), &o), 0);
    EXPECT_EQ(pid, child) << "the same process";
    EXPECT_STREQ(cwd, dir) << "the start directory";
    EXPECT_EQ(ino, static_cast<unsigned long>(o.st_ino)) << "descriptor 1 kept";
    EXPECT_EQ(int_ignored, 0) << "SIGINT as at the start: the new image is not taken for a background job";
    EXPECT_EQ(usr2_blocked, 0) << "the signal mask as at the start";
    EXPECT_EQ(hup_ignored, 1) << "a signal ignored at the start stays ignored";
    unlink(report.c_str());
    unlink(out.c_str());
    rmdir(dir);
}

} // namespace
