// Test keys, a reader of the segment format and helpers for tests that run
// the record-lock library in several real processes.
#pragma once

#include "fileserver/rlock/rl_internal.h"

#include <gtest/gtest.h>

#include "host/pidfd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace rltest {

// Low 16 bits of this test process's keys: never the production 0x7372.
inline std::uint32_t test_key_low()
{
    std::uint32_t k = 0x1000u + std::uint32_t(getpid()) % 0xE000u;
    return k == 0x7372 ? k + 1 : k;
}
inline key_t shm_key(std::uint32_t low) { return key_t(0x73720000u | low); }
inline key_t sem_key(std::uint32_t low) { return key_t(0x6C730000u | low); }

inline void remove_ipc(std::uint32_t low)
{
    if (int id = shmget(shm_key(low), 0, 0); id >= 0)
        shmctl(id, IPC_RMID, nullptr);
    if (int id = semget(sem_key(low), 0, 0); id >= 0)
        semctl(id, 0, IPC_RMID);
}

inline void set_cfg(std::uint32_t code, std::uint32_t value)
{
    rl_cfg c{code, value};
    ASSERT_EQ(rlSetCfg(&c), 0);
}

// A fresh library state with the test keys (also in a forked child).
inline void fresh_library(std::uint32_t low)
{
    rl::reset_for_tests();
    rl_cfg c{RL_CFG_KEYS, low};
    rlSetCfg(&c);
}

// The segment as a reader of the format sees it.
struct segment_view {
    std::vector<std::uint8_t> bytes;
    std::uint64_t size = 0;
    static segment_view read(std::uint32_t low)
    {
        segment_view v;
        const int id = shmget(shm_key(low), 0, 0);
        if (id < 0)
            return v;
        shmid_ds ds{};
        shmctl(id, IPC_STAT, &ds);
        v.size = ds.shm_segsz;
        void* p = shmat(id, nullptr, SHM_RDONLY);
        if (p == reinterpret_cast<void*>(-1))
            return v;
        auto* b = static_cast<const std::uint8_t*>(p);
        v.bytes.assign(b, b + v.size);
        shmdt(p);
        return v;
    }
    std::uint32_t u32(std::size_t off) const { return rl::ld32(bytes.data() + off); }
    std::uint16_t u16(std::size_t off) const { return rl::ld16(bytes.data() + off); }
};

// Writes into the segment as another program could.
inline void poke32(std::uint32_t low, std::size_t off, std::uint32_t v)
{
    const int id = shmget(shm_key(low), 0, 0);
    void* p = shmat(id, nullptr, 0);
    ASSERT_NE(p, reinterpret_cast<void*>(-1));
    rl::st32(static_cast<std::uint8_t*>(p) + off, v);
    shmdt(p);
}

// Runs fn in a forked child; its return value is the exit status.
inline pid_t spawn(const std::function<int()>& fn)
{
    const pid_t pid = fork();
    if (pid == 0) {
        int r = 99;
        try {
            r = fn();
        } catch (...) {
        }
        _exit(r);
    }
    return pid;
}
inline int wait_status(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}
inline int run_child(const std::function<int()>& fn) { return wait_status(spawn(fn)); }

// A pipe for one-byte events between processes.
struct event_pipe {
    int fd[2] = {-1, -1};
    event_pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
    ~event_pipe()
    {
        close(fd[0]);
        close(fd[1]);
    }
    void signal(char c = 'x') const { (void)!write(fd[1], &c, 1); }
    char wait() const
    {
        char c = 0;
        return read(fd[0], &c, 1) == 1 ? c : 0;
    }
    // Waits for the event from process `from`; 0 when it ended first.
    char wait_from(pid_t from) const
    {
        const int pfd = host::pidfd_open(from);
        pollfd p[2] = {{fd[0], POLLIN, 0}, {pfd, POLLIN, 0}};
        while (poll(p, pfd >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
        }
        if (pfd >= 0)
            close(pfd);
        return (p[0].revents & POLLIN) ? wait() : 0;
    }
};

inline std::string temp_dir()
{
    char tmpl[] = "/tmp/rlock_testXXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

// A fixture with its own keys and a scratch directory; everything it made is
// removed again.
class RlockTest : public ::testing::Test {
protected:
    std::uint32_t low = test_key_low();
    std::string dir;

    void SetUp() override
    {
        remove_ipc(low);
        fresh_library(low);
        dir = temp_dir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        rl::reset_for_tests();
        remove_ipc(low);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string make_file(const std::string& name, std::size_t size = 64)
    {
        const std::string p = dir + "/" + name;
        const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        EXPECT_GE(fd, 0);
        if (size) {
            EXPECT_EQ(ftruncate(fd, off_t(size)), 0);
        }
        close(fd);
        return p;
    }
};

// An open of a real file registered in the tables.
struct test_open {
    int fd = -1;
    int handle = RL_FAIL;
    int err = 0;
    test_open() = default;
    test_open(const std::string& path, int access, int share, std::uint32_t session, std::uint32_t pid,
              bool unixlocks = false, int flags = 0)
    {
        fd = open(path.c_str(), access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR);
        int acc = access;
        handle = addOpen(fd, nullptr, session, pid, &acc, (share << 4) | access, flags, path.c_str(), unixlocks);
        err = handle == RL_FAIL ? rlockErr : 0;
    }
    bool ok() const { return handle != RL_FAIL; }
    void close_it(bool unixlocks = false)
    {
        if (handle != RL_FAIL) {
            EXPECT_EQ(rmvOpen(handle, unixlocks), 0);
        }
        if (fd >= 0)
            ::close(fd);
        handle = RL_FAIL;
        fd = -1;
    }
};

// What another process sees of a file's host locks.
inline short probe_lock(const std::string& path, off_t start, off_t len, short type = F_WRLCK)
{
    short seen = -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path.c_str(), O_RDWR);
        struct flock fl{};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = start;
        fl.l_len = len;
        if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0)
            _exit(99);
        _exit(fl.l_type == F_UNLCK ? 0 : fl.l_type == F_RDLCK ? 1 : 2);
    }
    const int st = wait_status(pid);
    seen = short(st);
    return seen;
}
constexpr short SEES_NONE = 0, SEES_READ = 1, SEES_WRITE = 2;

// Checks the invariants of the current tables; empty when they hold.
std::string check_tables();

} // namespace rltest
