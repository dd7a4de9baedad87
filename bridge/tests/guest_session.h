// A program-level guest for the session server: a klvd of its own, a VM
// process parked in its start call, the server process running the loop,
// and the guest's memory image, into which packets are written and handed to
// the packet device as the guest's port I/O would hand them.
#pragma once

#include "bridge/bridge.h"
#include "bridge/bxp.h"
#include "bridge/guest_view.h"
#include "bridge/tests/server_child.h"
#include "host/devnode/devnode.h"
#include "host/klvd/dlnk.h"
#include "host/klvd/tests/klvd_fixture.h"
#include "kelvo/klvcall.h"
#include "kelvo/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace harness {

inline constexpr std::uint32_t image_size = 0x40000;   // below 1 MB: real-mode addresses can miss it
inline constexpr std::uint32_t PKT = 0x8000;
// The idle guest (tests/guest/idle_guest.asm) at 3E00:0000, its stack below
// 3E00:0800, its ready word at 3E00:0F00.
inline constexpr std::uint32_t GUEST_SEG = 0x3E00, GUEST_READY = 0x3EF00;
inline constexpr std::uint16_t GUEST_IDLES = 0xD1E0;

// The guest's port I/O through the packet device's test entry; -errno on failure.
inline long guest(int fd, int vm, std::uint16_t port, std::uint16_t op, std::uint32_t value = 0)
{
    dlnk_test_req t{static_cast<std::uint32_t>(vm), port, op, value, 0};
    if (dev_ioctl(fd, DLNK_TEST, &t) < 0)
        return -errno;
    return t.result;
}

// A packet as the guest's drivers build it.
struct packet {
    std::vector<std::uint8_t> b;
    packet(std::int16_t id, std::uint32_t event) : b(20, 0)
    {
        std::memcpy(&b[0], &id, 2);
        std::memcpy(&b[4], &event, 4);
    }
    template <typename T>
    packet& at(std::size_t off, T v)
    {
        if (b.size() < off + sizeof v)
            b.resize(off + sizeof v);
        std::memcpy(&b[off], &v, sizeof v);
        return *this;
    }
    packet& inline_data(std::size_t n)
    {
        b.resize(20 + n);
        auto len = static_cast<std::uint32_t>(n);
        std::memcpy(&b[16], &len, 4);
        return *this;
    }
    packet& edds(std::vector<std::pair<std::uint32_t, std::uint32_t>> regions, int used = -1)
    {
        edds_header h{};
        h.ed_num_used = static_cast<std::uint16_t>(used < 0 ? regions.size() : static_cast<std::size_t>(used));
        const auto* p = reinterpret_cast<const std::uint8_t*>(&h);
        b.insert(b.end(), p, p + sizeof h);
        for (auto [a, s] : regions) {
            edds_region r{a, s};
            const auto* q = reinterpret_cast<const std::uint8_t*>(&r);
            b.insert(b.end(), q, q + sizeof r);
        }
        return *this;
    }
    packet& done()
    {
        auto n = static_cast<std::uint16_t>(b.size());
        std::memcpy(&b[2], &n, 2);
        return *this;
    }
};

inline dxs_frame_head request(std::uint8_t req, std::uint16_t t_cnt, std::uint8_t drive = 3)
{
    dxs_frame_head h{};
    h.xmitCode = 41;
    h.req = req;
    h.t_cnt = t_cnt;
    h.drvNum = drive;
    return h;
}

inline std::string text_of(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class guest_session {
public:
    // Set before start: what the server process does before it binds.
    void (*server_setup)() = nullptr;

    ~guest_session() { stop(); }

    bool start(const char* nlspath, std::string* why)
    {
        if (!k.start({"--test-minors"}, why))
            return false;
        if (nlspath)
            k.table.nlspath_default = nlspath;
        if (open_klv_device() < 0)
            return fail(why, "no session node");
        task = vm86_query();
        if (makevmsvr(0, task, 0) != 0)
            return fail(why, "makevmsvr");
        image = memfd_create("memimg", 0);
        if (image < 0 || ftruncate(image, image_size) != 0)
            return fail(why, "memory image");
        std::uint32_t layout[17] = {};
        layout[0] = static_cast<std::uint32_t>(image);
        layout[1] = static_cast<std::uint32_t>(klv_device_fd());
        layout[2] = image_size;  // all of it is guest memory
        layout[16] = image_size;
        if (map_memimg(layout) != 0)
            return fail(why, "map_memimg");
        void* m = mmap(nullptr, image_size, PROT_READ | PROT_WRITE, MAP_SHARED, image, 0);
        if (m == MAP_FAILED)
            return fail(why, "mmap");
        mem = static_cast<std::uint8_t*>(m);
        if (!load_guest(why) || !start_vm_process(why) || !start_server(why))
            return false;
        harness_fd = dev_open("/dev/dlnk", O_RDWR | O_CLOEXEC);
        if (harness_fd < 0)
            return fail(why, "no /dev/dlnk");
        return guest_idles() || fail(why, "the guest does not idle");
    }

    // The guest has reached its idle loop (bounded wait on its ready word)
    // and its VM process is still in the start call.
    bool guest_idles() const
    {
        for (int i = 0; i < 5000 && ready_word() != GUEST_IDLES; ++i)
            poll(nullptr, 0, 2);
        return ready_word() == GUEST_IDLES && waitpid(vm_pid, nullptr, WNOHANG) == 0;
    }

    void stop()
    {
        for (pid_t* p : {&server_pid, &vm_pid})
            if (*p > 0) {
                kill(*p, SIGKILL);
                waitpid(*p, nullptr, 0);
                *p = -1;
            }
        if (harness_fd >= 0)
            close(harness_fd);
        harness_fd = -1;
        if (mem)
            munmap(mem, image_size);
        mem = nullptr;
        if (image >= 0)
            close(image);
        image = -1;
        close_klv_device();
        k.stop();
    }

    // Hands the packet at `addr` to the server and waits for its answer:
    // the packet status, or -errno.
    long send(const packet& p, std::uint32_t addr = PKT)
    {
        std::memcpy(mem + addr, p.b.data(), p.b.size());
        return send_at(addr);
    }
    long send_at(std::uint32_t addr) { return guest(harness_fd, task, 0x600, DLNK_T_OUT_PACKET, addr); }

    // Waits for the server's end: its exit status, or minus its signal.
    int server_end()
    {
        int st;
        waitpid(server_pid, &st, 0);
        server_pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    bool server_alive() const { return waitpid(server_pid, nullptr, WNOHANG) == 0; }
    void kill_vm()
    {
        kill(vm_pid, SIGKILL);
        waitpid(vm_pid, nullptr, 0);
        vm_pid = -1;
    }

    klvd_instance k;
    int task = -1, image = -1, harness_fd = -1;
    std::uint8_t* mem = nullptr;
    pid_t vm_pid = -1, server_pid = -1;
    std::string log_path, err_path;
    char cloexec = 0;   // 'c' when the server's stream is close-on-exec

private:
    static bool fail(std::string* why, const char* what)
    {
        *why = what;
        return false;
    }

    std::uint16_t ready_word() const
    {
        std::uint16_t w;
        std::memcpy(&w, mem + GUEST_READY, 2);
        return w;
    }

    bool load_guest(std::string* why)
    {
        std::ifstream f(BRIDGE_IDLE_GUEST, std::ios::binary);
        std::string code{std::istreambuf_iterator<char>(f), {}};
        if (code.empty() || code.size() > 0x800)
            return fail(why, "the idle guest " BRIDGE_IDLE_GUEST " is missing");
        std::memcpy(mem + GUEST_SEG * 16, code.data(), code.size());
        return true;
    }

    // The VM process runs the idle guest until the VM ends; the VM is set
    // up (call 9 answered) before the server starts.
    bool start_vm_process(std::string* why)
    {
        vm_pid = fork();
        if (vm_pid == 0) {
            if (makevmproc(task) != 0)
                _exit(1);
            start_vm(GUEST_SEG << 16 | 0x0800, GUEST_SEG << 16, SYNC_VM_INIT, 0);
            _exit(2);
        }
        if (vm_pid < 0 || waitsync(task, SYNC_VM_INIT) <= 0)
            return fail(why, "the VM did not start");
        return true;
    }

    bool start_server(std::string* why)
    {
        log_path = k.dir + "/dos.log";
        err_path = k.dir + "/dos.err";
        int p[2];
        if (pipe(p) != 0)
            return false;
        server_pid = fork();
        if (server_pid == 0) {
            close(p[0]);
            server_child_start(err_path, task, image, image_size);
            if (server_setup)
                server_setup();
            bxp_init(task);
            char c = (fcntl(bxp.dlnk_fd, F_GETFD) & FD_CLOEXEC) ? 'c' : 'n';
            (void)!write(p[1], &c, 1);
            close(p[1]);
            tovin_server();
        }
        close(p[1]);
        bool ok = read(p[0], &cloexec, 1) == 1;
        close(p[0]);
        if (!ok)
            *why = "the server did not bind its stream: " + text_of(err_path);
        return ok;
    }
};

// The one session of a benchmark program, started on first use (its server
// runs `server_setup` first); nullptr, with the reason on standard error,
// when it cannot start.
inline guest_session* program_session(void (*server_setup)() = nullptr)
{
    static guest_session s;
    static bool started = [server_setup] {
        s.server_setup = server_setup;
        std::string why;
        if (!s.start(nullptr, &why)) {
            std::fprintf(stderr, "bridge session: %s\n", why.c_str());
            return false;
        }
        return true;
    }();
    return started ? &s : nullptr;
}

} // namespace harness
