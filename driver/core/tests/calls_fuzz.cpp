// Fuzzes the driver call dispatcher with arbitrary call blocks on the generic
// node and on a session node. The caller's request is already cancelled, so
// every interruptible wait returns at once.
#include "driver/core/klv_calls.h"
#include "driver/core/klv_module.h"
#include "host/kernel/ksvc.h"
#include "klv/call_block.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

struct fuzz_driver {
    kreq r;
    fuzz_driver()
    {
        static FILE* quiet = std::fopen("/dev/null", "w");
        ksvc_set_console(quiet, false);
        _M_max_num_sessions = 4;
        klv_load();
        int sp[2];
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp);
        r.reply_fd = sp[1];
        char c = 'c';
        ssize_t n = send(sp[0], &c, 1, 0);   // a cancel that is never read
        (void)n;
        ksvc_cred_for(getpid(), getuid(), getgid(), -1, &r.cred);
        ksvc_set_current(&r);
        _M_task_open(0, &r.cred);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static fuzz_driver d;
    if (size < sizeof(vm86_call_block) + 1)
        return 0;
    vm86_call_block b;
    std::memcpy(&b, data, sizeof b);
    b.code %= 64;
    int minor = data[sizeof b] & 1 ? KLV_GENERIC_MINOR : KLV_SESSION_MINOR;
    std::int64_t rval = 0;
    _M_vm86(reinterpret_cast<std::uintptr_t>(&b), minor == KLV_GENERIC_MINOR, &rval, &d.r.cred, minor);
    return 0;
}
