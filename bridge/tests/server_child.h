// The start of a session server's child process in the bridge's tests.
#pragma once

#include "bridge/bridge.h"
#include "bridge/guest_view.h"
#include "kelvo/klvcall.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace harness {

// In the session server's child: standard error into `err_path`, the server
// of `task` made (else exit status 3), the memory image `image` of `size`
// bytes mapped as the guest's memory, and no display.
inline void server_child_start(const std::string& err_path, int task, int image, std::uint32_t size)
{
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(e, 2);
    signal(SIGPIPE, SIG_DFL);
    if (makevmsvr(0, task, 0) != 0)
        _exit(3);
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, image, 0);
    guest_mem.attach(static_cast<std::uint8_t*>(m), size);
    bridge_session.no_display = 1;
    bridge_session.memimg_fd = image;
    bridge_session.memimg_size = size;
}

} // namespace harness
