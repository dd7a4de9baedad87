// netrelay: started by the session server with nine decimal arguments (the
// VM id, the interrupt, the I/O base, -, the memory image's descriptor, -,
// the image size, the offset of the argument block, -); serves the guest's
// socket calls until its library unloads or the VM goes away.
#include "relay.h"

#include "kelvo/log.h"
#include "kelvo/program.h"
#include "kelvo/signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

const char* progName = "netrelay";
FILE* logFile = nullptr;
std::uint32_t dbgEnable = 0;

void about_to_exit(const char*) {}

void tovin_done()
{
    if (!logFile)
        return;
    WS_LOG(WS_TRACE, "tovin_done: netrelay exiting\n");
    log_flush();
}

namespace {

// A decimal argument in [0, max]; false when it is not one.
bool number(const char* text, unsigned long max, unsigned long* out)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno || *end || text[0] == '-' || v > max)
        return false;
    *out = v;
    return true;
}

[[noreturn]] void leave(int status)
{
    tovin_done();
    std::exit(status);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 0 && argv[0])
        progName = argv[0];
    log_setup("WSOCK_LOG", "wsock.log", WS_TRACE, &logFile, &dbgEnable, nullptr, "netrelay");
    WS_LOG(WS_TRACE, "Starting netrelay...\n");
    initUnixErr();

    unsigned long vm_id, irq, io_base, image_fd, image_size, block;
    if (argc < 10 || !number(argv[1], 0x7FFFFFFF, &vm_id) || !number(argv[2], 15, &irq) ||
        !number(argv[3], 0xFFFF, &io_base) || !number(argv[5], 0x7FFFFFFF, &image_fd) ||
        !number(argv[7], 0xFFFFFFFF, &image_size) || !number(argv[8], 0xFFFFFFFF, &block)) {
        WS_LOG(WS_TRACE, "bad arguments - exiting\n");
        leave(2);
    }

    relay_state r;
    r.dlnk_fd = init_dlnkvpi(static_cast<int>(vm_id), static_cast<int>(irq), static_cast<int>(io_base));
    if (r.dlnk_fd < 0) {
        WS_LOG(WS_TRACE, "Couldn't initialize DLNK device - exiting\n");
        leave(2);
    }

    struct sigaction sa = {};
    sa.sa_handler = wsock_sighandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(kelvo::sig_pwr(), &sa, nullptr);
    sigaction(SIGPIPE, &sa, nullptr);
    signal(SIGURG, SIG_IGN);
    // A mask inherited from the server that blocks them would keep them from the loop.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, kelvo::sig_pwr());
    sigaddset(&handled, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &handled, nullptr);

    // Guest memory is reached only through the checked view, never mapped at
    // a guest address or executable.
    host::MappedImage image;
    std::string why;
    if (!image.map(static_cast<int>(image_fd), static_cast<std::uint32_t>(image_size), why)) {
        WS_LOG(WS_TRACE, "Couldn't attach shared memory - exiting\n");
        WS_LOG(WS_TRACE, "  %s\n", why.c_str());
        r.mem = &image.view();
        SendResponse(r, WSOCK_FATAL, 0, 0);
        leave(2);
    }
    r.mem = &image.view();
    r.block = static_cast<std::uint32_t>(block);
    WS_LOG(WS_TRACE, "Argument structure address: %x\n", r.block);
    if (!r.mem->contains(r.block, sizeof(ParamStruct))) {
        WS_LOG(WS_TRACE, "argument structure outside guest memory - exiting\n");
        SendResponse(r, WSOCK_FATAL, 0, 0);
        leave(2);
    }
    SendResponse(r, WSOCK_STARTED, 0, 0);
    relay_end end = ProcessEvents(r);
    if (end == relay_end::fatal_block) {
        SendResponse(r, WSOCK_FATAL, 0, 0);
        leave(2);
    }
    leave(end == relay_end::dll_unloaded || end == relay_end::dos_exit ? 0 : 1);
}
