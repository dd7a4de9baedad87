// A request of this process as the driver's caller: its credentials and a
// reply channel; and the driver call such a caller makes.
#pragma once

#include "driver/core/klv_calls.h"
#include "driver/core/klv_module.h"
#include "host/kernel/ksvc.h"
#include "klv/call_block.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

struct test_caller {
    kreq r;
    int client = -1;
    test_caller()
    {
        int sp[2];
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp);
        r.reply_fd = sp[1];
        client = sp[0];
        ksvc_cred_for(getpid(), getuid(), getgid(), -1, &r.cred);
    }
    ~test_caller()
    {
        ksvc_cred_release(&r.cred);
        close(r.reply_fd);
        if (client >= 0)
            close(client);
    }
    test_caller(const test_caller&) = delete;
    test_caller& operator=(const test_caller&) = delete;
};

// A driver call of the current caller's session: 0 or the errno.
inline int driver_call(std::uint32_t code, std::uint32_t a1 = 0, std::uint32_t a2 = 0, std::uint32_t a3 = 0)
{
    vm86_call_block b{code, a1, a2, a3, 0};
    std::int64_t rval = 0;
    return _M_vm86(reinterpret_cast<std::uintptr_t>(&b), false, &rval, current_cred(), KLV_SESSION_MINOR);
}
