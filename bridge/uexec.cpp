// UEXEC, UWAIT and UKILL: host programs started for the guest, detached from
// the session in process groups of their own, with /dev/null as their
// standard descriptors.
#include "bridge/uexec.h"

#include "bridge/alarm.h"
#include "bridge/bridge.h"
#include "bridge/trace.h"

#include "fileserver/dxs_nls.h"
#include "host/spawn.h"
#include "kelvo/ctb.h"
#include "kelvo/nls.h"
#include "kelvo/paths.h"
#include "kelvo/settings.h"
#include "kelvo/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

enum : std::uint8_t { SLOT_FREE = 0, SLOT_ENDED = 1, SLOT_RUNNING = 2 };

struct program_slot {
    pid_t pid = 0;
    int status = 0;
    char name[56] = "";
    std::uint8_t state = SLOT_FREE;
};

program_slot slots[UEXEC_SLOTS];
// Programs started with a mode that keeps them for UWAIT and not collected yet.
int waited_count = 0;
// Every program this server started and has not reaped: the only pids UKILL
// signals (unattended ones have no slot).
std::set<pid_t> live_programs;
// A child that ended before its slot was filled in.
struct early_record {
    pid_t pid = 0;
    int status = 0;
} early;

// The request being received: the block as the frames bring it.
struct request_block {
    bool open = false;
    std::vector<std::uint8_t> data;
    std::uint32_t size = 0;       // as the first frame announced it
    std::uint32_t env_start = 0;  // where the environment strings begin
} block;

void drop_block() { block = request_block{}; }

// The block's part [from, to) in the host code set, appended to `out`; false
// when the library cannot translate it.
bool translate_part(std::size_t from, std::size_t to, std::vector<std::uint8_t>& out)
{
    const std::uint8_t* in = block.data.data() + from;
    const std::size_t count = to - from;
    if (count == 0)
        return true;
    if (std::strcmp(unix_table_name, dos_table_name) == 0) {
        out.insert(out.end(), in, in + count);
        return true;
    }
    std::vector<std::uint8_t> buf(2 * count);
    for (;;) {
        ctb_set_options(1, '*', dxs_country());
        const int n = ctb_translate_buffer(buf.data(), int(buf.size()), in, int(count));
        if (n >= 0) {
            out.insert(out.end(), buf.begin(), buf.begin() + n);
            return true;
        }
        if (ctb_errno != -4 || buf.size() > 0x3FFFFFFF) {
            DOS_TRACE("uexec: translation failure.  ctb_errno = %d\n", ctb_errno);
            return false;
        }
        buf.resize(buf.size() * 2);
    }
}

// The zero-terminated strings of [from, to); false unless the last one ends
// exactly at `to`.
bool strings_of(const std::vector<std::uint8_t>& data, std::size_t from, std::size_t to, std::vector<std::string>& out)
{
    std::size_t i = from;
    while (i < to) {
        const void* nul = std::memchr(data.data() + i, 0, to - i);
        if (!nul)
            return false;
        const std::size_t end = std::size_t(static_cast<const std::uint8_t*>(nul) - data.data());
        out.emplace_back(reinterpret_cast<const char*>(data.data() + i), end - i);
        i = end + 1;
    }
    return i == to;
}

// The program's environment: the server's, ONUNIX and PATH by default, the
// block's strings merged in (NAME= removes NAME).
std::vector<std::string> merged_environment(const std::vector<std::string>& additions)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    auto find = [&env](const std::string& s) {
        return std::find_if(env.begin(), env.end(), [&s](const std::string& e) { return env_name_equal(e.c_str(), s.c_str()); });
    };
    if (find("ONUNIX=") == env.end())
        env.emplace_back("ONUNIX=KELVO386");
    DOS_TRACE("uexec: Getting env pointers\n");
    for (const std::string& s : additions) {
        DOS_TRACE("%s\n", s.c_str());
        const std::size_t eq = s.find('=');
        auto at = eq == std::string::npos ? env.end() : find(s);
        if (at == env.end()) {
            env.push_back(s);
        } else if (eq + 1 < s.size()) {
            *at = s;
        } else {
            *at = env.back();
            env.pop_back();
        }
    }
    if (find("PATH=") == env.end())
        env.emplace_back("PATH=/bin:/usr/bin");
    DOS_TRACE("uexec: Got %d env pointers\n", int(env.size()));
    return env;
}

// The child's set-up before its program: no privileges, a process group of
// its own, /dev/null as standard input and output.
int program_child()
{
    if (release_privs(2) != 0)
        return EPERM;
    if (setpgid(0, 0) != 0)
        return errno;
    int null;
    while ((null = open(kelvo::paths().dev_null, O_RDWR)) < 0 && errno == EINTR) {
    }
    if (null < 0)
        return errno;
    for (int fd = 0; fd < 3; ++fd)
        if (null != fd && dup2(null, fd) < 0)
            return errno;
    if (null > 2)
        close(null);
    return 0;
}

// Starts the program of the received block; its pid, or 0.
pid_t start_program(std::uint32_t mode)
{
    DOS_TRACE("uexec: Last packet received\n");
    if (select_nls_tables(2) != 0 && std::strcmp(unix_table_name, dos_table_name) != 0) {
        DOS_TRACE("uexec: translation failure.  ctb_errno = %d\n", ctb_errno);
        return 0;
    }
    std::vector<std::uint8_t> host;
    if (!translate_part(0, block.env_start, host))
        return 0;
    const std::size_t env_start = host.size();
    if (!translate_part(block.env_start, block.data.size(), host))
        return 0;
    std::vector<std::string> args, additions;
    if (!strings_of(host, 0, env_start, args) || args.size() < 2) {
        DOS_TRACE("uexec: No argument space!\n");
        return 0;
    }
    for (const std::string& a : args)
        DOS_TRACE("%s\n", a.c_str());
    DOS_TRACE("uexec: %d arguments\n", int(args.size()) - 2);
    if (!strings_of(host, env_start, host.size(), additions))
        return 0;
    std::vector<std::string> env = merged_environment(additions);

    DOS_TRACE("Looking for free slot\n");
    program_slot* slot = std::find_if(std::begin(slots), std::end(slots), [](const program_slot& s) { return s.state == SLOT_FREE; });
    if (slot == std::end(slots))
        return 0;
    *slot = program_slot{};
    std::snprintf(slot->name, sizeof slot->name, "%s", args[0].c_str());
    slot->state = SLOT_RUNNING;
    early = early_record{};
    DOS_TRACE("Forking\n");

    std::vector<char*> argv, envp;
    for (std::size_t i = 1; i < args.size(); ++i)
        argv.push_back(args[i].data());
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    DOS_TRACE("uexec: %s\n", args[0].c_str());
    host::spawn_result run = host::spawn_isolated(args[0].c_str(), argv.data(), envp.data(), program_child);
    pid_t pid = run.pid;
    if (pid <= 0 && run.failed_pid > 0) {
        // A program that cannot be executed is not UEXEC's failure: it
        // ended with status 1 (the child has been reaped already).
        pid = run.failed_pid;
        slot->status = 1 << 8;
        slot->state = SLOT_ENDED;
    } else if (pid <= 0) {
        DOS_TRACE("Bad fork!\n");
        *slot = program_slot{};
        return 0;
    } else {
        live_programs.insert(pid);
    }
    slot->pid = pid;
    if (early.pid == pid) {
        slot->status = early.status;
        slot->state = SLOT_ENDED;
        early = early_record{};
    }
    if (mode != 0)
        ++waited_count;
    else
        *slot = program_slot{};
    DOS_TRACE("Uexec'ed process %d\n", int(pid));
    return pid;
}

// A wait status in DOS form, signal numbers the system's.
std::uint16_t dos_status(int status)
{
    if (WIFEXITED(status))
        return std::uint16_t(WEXITSTATUS(status));
    if (WIFSTOPPED(status))
        return std::uint16_t(system_signal_number(WSTOPSIG(status)) + 0x400);
    if (WIFSIGNALED(status))
        return std::uint16_t(system_signal_number(WTERMSIG(status)) + (WCOREDUMP(status) ? 0x200 : 0x100));
    return 0;
}

program_slot* ended_slot()
{
    for (program_slot& s : slots)
        if (s.pid != 0 && s.state == SLOT_ENDED)
            return &s;
    return nullptr;
}

} // namespace

bool env_name_equal(const char* a, const char* b)
{
    for (; *a && *a == *b; ++a, ++b)
        if (*a == '=')
            return true;
    return false;
}

int uexec_slot_of(pid_t pid)
{
    for (int i = 0; i < UEXEC_SLOTS; ++i)
        if (pid > 0 && slots[i].pid == pid)
            return i;
    return -1;
}

void uexec_child_ended(pid_t pid, int status)
{
    live_programs.erase(pid);
    if (const int i = uexec_slot_of(pid); i >= 0) {
        slots[i].status = status;
        slots[i].state = SLOT_ENDED;
    } else {
        early = early_record{pid, status};
    }
}

dxs_frame* uexec(dxs_call& call)
{
    const std::uint32_t count = std::uint32_t(call.text.size());
    DOS_TRACE("uexec: %s %x %d %d %x %x\n", call.name, unsigned(call.kind), int(count), int(call.req.f_size),
              unsigned(call.req.offset), unsigned(call.req.mode));
    call.value = 0;
    const bool first = call.kind == UEXEC_FIRST || call.kind == UEXEC_SINGLE;
    if (first) {
        drop_block();
        // The environment may start at the very end (no environment part).
        if (call.req.offset > call.req.f_size)
            return &call.reply;
        DOS_TRACE("allocing memory %d\n", int(call.req.f_size));
        block.open = true;
        block.size = call.req.f_size;
        block.env_start = call.req.offset;
        block.data.reserve(block.size);
    } else if (!block.open) {
        // A later frame with no first one before it.
        return &call.reply;
    }
    if (count > block.size - block.data.size()) {
        drop_block();
        return &call.reply;
    }
    block.data.insert(block.data.end(), call.text.begin(), call.text.end());
    if (call.kind == UEXEC_FIRST || call.kind == UEXEC_MIDDLE) {
        call.value = 0xFFFFFFFFu;
        return &call.reply;
    }
    if (block.env_start > block.data.size()) {
        drop_block();
        return &call.reply;
    }
    call.value = std::uint32_t(start_program(call.req.mode));
    drop_block();
    return &call.reply;
}

dxs_frame* uwait(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    if (waited_count < 1) {
        reply.res = INVALID_FUNCTION;
        reply.f_size = 0xFFFFFFFFu;
        return &reply;
    }
    program_slot* done = ended_slot();
    if (!done) {
        DOS_TRACE("uwait: at 'retry' label %d\n", waited_count);
        struct sigaction dfl {}, saved {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGCHLD, &dfl, &saved);
        uwait_alarm(call.req.mode);
        DOS_TRACE("uwait: waiting......\n");
        // Until a kept program ends, the alarm fires or no child is left: the
        // end of another child does not answer the wait.
        while (!done) {
            int status = 0;
            const pid_t pid = u_wait(&status);
            if (pid <= 0)
                break;
            // Another child of the server: its end is the server's business.
            if (uexec_slot_of(pid) < 0)
                childExit(pid, status);
            done = ended_slot();
        }
        klv_snooze(-SNOOZE_UWAIT, 0, nullptr, nullptr);
        sigaction(SIGCHLD, &saved, nullptr);
    }
    pid_t pid = 0;
    int status = 0;
    if (done) {
        --waited_count;
        pid = done->pid;
        status = done->status;
        *done = program_slot{};
    }
    DOS_TRACE("uwait: Process %d status %x count %d\n", int(pid), unsigned(status), waited_count);
    reply.res = SUCCESS;
    reply.f_size = std::uint32_t(pid);
    reply.b_cnt = pid ? dos_status(status) : 0;
    return &reply;
}

dxs_frame* ukill(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    const pid_t pid = pid_t(call.req.f_size);
    std::size_t count = 0;
    const kelvo::signal_name* table = kelvo::signal_table(&count);
    const unsigned sig = call.req.fdsc;
    const int host_sig = sig == 0 ? 0 : sig <= count ? table[sig - 1].host() : -1;
    const bool ours = pid > 0 && live_programs.count(pid) != 0;
    reply.res = ours && host_sig >= 0 && kill(pid, host_sig) == 0 ? SUCCESS : INVALID_FUNCTION;
    return &reply;
}

void install_uexec_handlers()
{
    dxs_set_handler(DXS_H_UEXEC, uexec);
    dxs_set_handler(DXS_H_UWAIT, uwait);
    dxs_set_handler(DXS_H_UKILL, ukill);
}

void uexec_reset_for_tests()
{
    for (program_slot& s : slots)
        s = program_slot{};
    waited_count = 0;
    live_programs.clear();
    early = early_record{};
    drop_block();
}
