// A file server for multi-process tests: the real dispatcher behind a packet
// socket on a descriptor, in a root directory of its own.
//
//   dxs_testserver --fd N --root DIR --salt N [--codeset NAME] [--guest-size BYTES]
//                  [--guest-file PATH] [--style 1|2|3] [--case 0|1] [--hash-len N]
//                  [--depth N] [--label TEXT] [--rlock CODE=VALUE]... [--unix-locks 0|1]
//
// The root is the one drive of the server and its current directory; the
// mapping style, the drive's case flag and the unique suffix length are those
// given (default style 2, case flag 1, length 5); --depth overrides the
// number of components of the root; --label is the drive's configured label
// (default none: the drive letter C stands for it).
//
// Guest memory is a private buffer of --guest-size bytes, or the whole of
// --guest-file mapped shared, so that the peer sees what reads bring in and
// places what writes take. Opens, locks and sharing go through the
// record-lock tables of the salted keys, which every test server with the
// same salt shares; --rlock sets a record-lock parameter other than the
// keys before they are attached (106: the lock count of a new segment),
// --unix-locks mirrors DOS locks as host locks.
//
// Each message on the socket is one request frame; each reply goes back as one
// message. The log is set up from DOS_LOG as in dos; CTBPATH names the table
// directory. The server ends when the peer closes the socket.
#include "fileserver/dxs_dispatch.h"
#include "fileserver/dxs_drive.h"
#include "fileserver/dxs_console.h"
#include "fileserver/dxs_fileio.h"
#include "fileserver/dxs_ipc.h"
#include "fileserver/dxs_mapname.h"
#include "fileserver/dxs_nameops.h"
#include "fileserver/dxs_names.h"
#include "fileserver/dxs_nls.h"
#include "fileserver/dxs_search.h"
#include "fileserver/dxs_status.h"
#include "fileserver/dxs_testservices.h"
#include "fileserver/dxs_trace.h"
#include "fileserver/dxs_vfile_seam.h"
#include "fileserver/rlock/rlock.h"
#include "fileserver/vfile.h"

#include "kelvo/log.h"
#include "kelvo/nls.h"
#include "kelvo/nlstable.h"
#include "kelvo/program.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct options {
    int fd = -1;
    std::string root;
    unsigned long salt = 0;
    bool salt_set = false;
    std::string codeset = "8859";
    std::size_t guest_size = 0x110000;
    std::string guest_file;
    int style = 2;
    int case_flag = 1;
    int hash_len = 5;
    int depth = -1;
    std::string label;
    std::vector<rl_cfg> rlock;
    bool unix_locks = false;
};

// The server's one drive: its root, which is also where it starts.
class root_drive final : public dxs_drive_services {
public:
    std::string root, cwd, label;
    int depth = 0;
    const char* cur_dir() override { return cwd.c_str(); }
    const char* current_drive_root() override { return root.c_str(); }
    int current_drive_depth() override { return depth; }
    void drive_label(char* buffer, int size) override
    {
        if (size > 0)
            std::snprintf(buffer, std::size_t(size), "%s", label.empty() ? "C" : label.c_str());
    }
    int change_cwd(const char* path) override
    {
        const char* next = normalize_path(path, cwd.c_str());
        if (chdir(next) != 0)
            return -1;
        cwd = next;
        return 0;
    }
    void invalidate_cwd() override {}
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: dxs_testserver --fd N --root DIR --salt N [--codeset NAME] "
                         "[--guest-size BYTES] [--guest-file PATH] [--style 1|2|3] [--case 0|1] [--hash-len N] "
                         "[--depth N] [--label TEXT] [--rlock CODE=VALUE]... [--unix-locks 0|1]\n");
    std::exit(2);
}

options parse(int argc, char** argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            usage();
        const char* v = argv[++i];
        if (a == "--fd")
            o.fd = std::atoi(v);
        else if (a == "--root")
            o.root = v;
        else if (a == "--salt")
            o.salt = std::strtoul(v, nullptr, 0), o.salt_set = true;
        else if (a == "--codeset")
            o.codeset = v;
        else if (a == "--guest-size")
            o.guest_size = std::strtoul(v, nullptr, 0);
        else if (a == "--style")
            o.style = std::atoi(v);
        else if (a == "--case")
            o.case_flag = std::atoi(v);
        else if (a == "--hash-len")
            o.hash_len = std::atoi(v);
        else if (a == "--depth")
            o.depth = std::atoi(v);
        else if (a == "--label")
            o.label = v;
        else if (a == "--guest-file")
            o.guest_file = v;
        else if (a == "--unix-locks")
            o.unix_locks = std::atoi(v) != 0;
        else if (a == "--rlock") {
            char* end = nullptr;
            const unsigned long code = std::strtoul(v, &end, 0);
            // The keys come from the salt alone: never the production tables.
            if (*end != '=' || code == RL_CFG_SHM_KEY || code == RL_CFG_SEM_KEY || code == RL_CFG_KEYS)
                usage();
            o.rlock.push_back({std::uint32_t(code), std::uint32_t(std::strtoul(end + 1, nullptr, 0))});
        }
        else
            usage();
    }
    if (o.fd < 0 || o.root.empty() || o.root[0] != '/' || !o.salt_set || o.style < 1 || o.style > 3)
        usage();
    return o;
}

} // namespace

// IPC keys of this server are the production keys plus this salt, so that
// tests never meet the production tables.
static unsigned long dxs_test_ipc_key_salt = 0;
static bool drive_unix_locks = false;

namespace {

// The record-lock tables and the descriptor table as the server sets them up.
bool attach_open_files(const options& opt)
{
    for (const rl_cfg& c : opt.rlock)
        if (rlSetCfg(&c) != 0) {
            std::fprintf(stderr, "dxs_testserver: record-lock parameter %u: %s\n", c.code, rlockErrStr(rlockErr));
            return false;
        }
    if (rlockAttach() != 0) {
        std::fprintf(stderr, "dxs_testserver: record-lock tables: %s\n", rlockErrStr(rlockErr));
        return false;
    }
    drive_unix_locks = opt.unix_locks;
    vf_svc.drive_unixlocks = [] { return drive_unix_locks ? 1 : 0; };
    vfCacheSize = 126;
    if (vf_init() != 0) {
        std::fprintf(stderr, "dxs_testserver: no descriptor table\n");
        return false;
    }
    return true;
}

// The whole of `path`, mapped shared; empty when it cannot be.
std::span<std::uint8_t> map_guest_file(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st{};
    void* p = MAP_FAILED;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0)
        p = mmap(nullptr, std::size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0)
        close(fd);
    if (p == MAP_FAILED) {
        std::fprintf(stderr, "dxs_testserver: %s: cannot map it\n", path.c_str());
        return {};
    }
    return {static_cast<std::uint8_t*>(p), std::size_t(st.st_size)};
}

} // namespace

int main(int argc, char** argv)
{
    const options opt = parse(argc, argv);
    dxs_test_ipc_key_salt = opt.salt;
    // The record-lock segment and lock set: production low key bits plus the
    // salt, never the production value itself.
    std::uint32_t low = std::uint32_t(0x7372 + dxs_test_ipc_key_salt) & 0xFFFF;
    if (low == 0x7372)
        low ^= 0x8000;
    rl_cfg keys{RL_CFG_KEYS, low};
    rlSetCfg(&keys);
    if (!attach_open_files(opt))
        return 1;
    log_setup("DOS_LOG", "dos.log", 0x1000, &logFile, &dbgEnable, nullptr, "dxs_testserver");
    if (chdir(opt.root.c_str()) != 0) {
        std::fprintf(stderr, "dxs_testserver: %s: %s\n", opt.root.c_str(), std::strerror(errno));
        return 2;
    }
    root_drive drive;
    drive.root = drive.cwd = normalize_path(opt.root.c_str(), nullptr);
    for (const char* p = drive.root.c_str(); *p; ++p)
        if (*p == '/' && p[1])
            ++drive.depth;
    if (opt.depth >= 0)
        drive.depth = opt.depth;
    drive.label = opt.label;
    dxs_set_drive_services(&drive);
    if (opt.style == 1)
        set_map_style_inode();
    else if (opt.style == 3)
        set_map_style_95();
    else
        set_map_style_hash();
    map_case_flag = opt.case_flag ? 1 : 0;
    set_unique_len(opt.hash_len);
    dxs_install_name_handlers();
    dxs_install_ipc_handlers();
    dxs_install_search_handlers();
    dxs_install_status_handlers();
    dxs_install_nameops_handlers();
    dxs_install_console_handlers();
    dxs_install_fileio_handlers();
    dxs_use_descriptor_cache();
    setup_nls_tables();
    nls_set_codeset(opt.codeset.c_str(), 1);
    nlstable_init();
    log_printf("dxs_testserver: root %s salt %#lx host code set %s\n", opt.root.c_str(), opt.salt,
               unix_table_name);

    std::span<std::uint8_t> guest_file;
    if (!opt.guest_file.empty() && (guest_file = map_guest_file(opt.guest_file)).empty())
        return 1;
    dxs_buffer_services svc = guest_file.empty() ? dxs_buffer_services(opt.guest_size) : dxs_buffer_services(guest_file);
    svc.sink = [&](std::span<const std::uint8_t> reply) {
        while (send(opt.fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    };
    dxs_context ctx{};
    dxs_context_init(ctx, &svc);
    if (!set_packet_text_size(ctx, 1024)) {
        std::fprintf(stderr, "dxs_testserver: no packet buffers\n");
        return 1;
    }
    update_packet_buffers(ctx);
    set_cvt_source(1);

    for (;;) {
        const ssize_t n = recv(opt.fd, ctx.buffers.IN, ctx.buffers.in_avail, 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "dxs_testserver: recv: %s\n", std::strerror(errno));
            return 1;
        }
        std::span<std::uint8_t> frame{ctx.buffers.IN, std::size_t(n)};
        log_packet(frame, DXS_RECEIVED);
        dxs_dispatch(frame, ctx);
    }
    // The session's end: every open leaves the record-lock tables.
    close_all();
    dxs_context_release(ctx);
    log_flush();
    return 0;
}
