// A request of this process as the driver's caller: its credentials and a
// reply channel.
#pragma once

#include "host/kernel/ksvc.h"

#include <sys/socket.h>
#include <unistd.h>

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
