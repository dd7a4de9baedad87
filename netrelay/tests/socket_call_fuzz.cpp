// Random argument blocks and EDDS lists fed to the command layer over a
// guest-memory buffer. Only commands that reach no network address and
// cannot wait run: the block's command is chosen from them.
#include "netrelay/relay.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

namespace {

constexpr std::uint32_t image_size = 0x10000;
constexpr std::uint32_t commands[] = {
    WS_EXIT, WS_SOCKET, WS_RECVFROM, WS_LISTEN, WS_RECV, WS_CLOSESOCKET, WS_SEND, WS_SHUTDOWN,
    WS_GETSOCKOPT, WS_SETSOCKOPT, WS_GETPEERNAME, WS_GETSOCKNAME, WS_GETHOSTNAME, WS_GETPROTOBYNAME,
    WS_GETPROTOBYNUMBER, WS_IOCTLSOCKET, WS_SETEVENT, 26, 0xFFFFFFFF,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static std::vector<std::uint8_t> image(image_size);
    static host::GuestMemory mem(image.data(), image_size);
    static bool ready = (initUnixErr(), true);
    (void)ready;
    if (size < 1)
        return 0;
    std::memset(image.data(), 0, image_size);
    // The input is the image's start: the block at 0, lists and buffers after it.
    std::memcpy(image.data(), data + 1, std::min<std::size_t>(size - 1, image_size));
    std::uint32_t cmd = commands[data[0] % (sizeof commands / sizeof commands[0])];
    std::memcpy(image.data(), &cmd, 4);
    relay_state r;
    r.mem = &mem;
    r.block = 0;
    // A first socket, so that descriptor checks can pass.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s >= 0 && RegisterSocket(r, s) != 0 && s < WS_MAX_SOCKETS)
        close(s);
    DoSocketCall(r);
    close_registered(r);
    mem.take_written();
    return 0;
}
