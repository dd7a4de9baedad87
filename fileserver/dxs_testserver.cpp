// A file server for multi-process tests: the real dispatcher behind a packet
// socket on a descriptor, in a root directory of its own.
//
//   dxs_testserver --fd N --root DIR --salt N [--codeset NAME] [--guest-size BYTES]
//
// Each message on the socket is one request frame; each reply goes back as one
// message. The log is set up from DOS_LOG as in dos; CTBPATH names the table
// directory. The server ends when the peer closes the socket.
#include "fileserver/dxs_dispatch.h"
#include "fileserver/dxs_nls.h"
#include "fileserver/dxs_testservices.h"
#include "fileserver/dxs_trace.h"
#include "fileserver/rlock/rlock.h"

#include "kelvo/log.h"
#include "kelvo/nls.h"
#include "kelvo/nlstable.h"
#include "kelvo/program.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct options {
    int fd = -1;
    std::string root;
    unsigned long salt = 0;
    bool salt_set = false;
    std::string codeset = "8859";
    std::size_t guest_size = 0x110000;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: dxs_testserver --fd N --root DIR --salt N [--codeset NAME] "
                         "[--guest-size BYTES]\n");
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
        else
            usage();
    }
    if (o.fd < 0 || o.root.empty() || !o.salt_set)
        usage();
    return o;
}

} // namespace

// IPC keys of this server are the production keys plus this salt, so that
// tests never meet the production tables.
static unsigned long dxs_test_ipc_key_salt = 0;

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
    log_setup("DOS_LOG", "dos.log", 0x1000, &logFile, &dbgEnable, nullptr, "dxs_testserver");
    if (chdir(opt.root.c_str()) != 0) {
        std::fprintf(stderr, "dxs_testserver: %s: %s\n", opt.root.c_str(), std::strerror(errno));
        return 2;
    }
    setup_nls_tables();
    nls_set_codeset(opt.codeset.c_str(), 1);
    nlstable_init();
    log_printf("dxs_testserver: root %s salt %#lx host code set %s\n", opt.root.c_str(), opt.salt,
               unix_table_name);

    dxs_buffer_services svc(opt.guest_size);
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
    dxs_context_release(ctx);
    log_flush();
    return 0;
}
