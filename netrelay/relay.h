// The socket relay: carries out the guest's socket library calls with host
// sockets. The guest fills the argument block in its memory and rings the
// doorbell on its side of the relay's packet stream; the relay answers with
// four-byte responses and reaches guest memory only through a checked view.
#pragma once

#include "host/guest_memory.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

struct hostent;
struct protoent;
struct servent;

// Log bits.
inline constexpr std::uint32_t WS_TRACE = 0x1000;
inline constexpr std::uint32_t WS_DUMP = 0x80000000u;   // data, sets and blocks

#define WS_LOG(mask, ...)                                  \
    do {                                                   \
        if (logFile && (dbgEnable & (mask)))               \
            std::fprintf(logFile, __VA_ARGS__);            \
    } while (0)

// Response codes.
inline constexpr std::uint8_t WSOCK_STARTED = 1;
inline constexpr std::uint8_t WSOCK_ACK = 2;
inline constexpr std::uint8_t WSOCK_EVENT = 3;
inline constexpr std::uint8_t WSOCK_FATAL = 4;

// Event masks.
inline constexpr int WS_EV_READ = 1, WS_EV_WRITE = 2, WS_EV_EXCEPT = 4;

// The argument block in guest memory.
inline constexpr std::uint32_t PARM_VAL = 1;
inline constexpr std::uint32_t PARM_WRITTEN_BACK = 2;
struct [[gnu::packed]] ws_param {
    std::uint32_t value;
    std::uint32_t type;
    std::uint32_t unused;
};
struct [[gnu::packed]] ParamStruct {
    std::uint32_t command;
    std::uint32_t count;
    ws_param p[8];
    std::uint32_t result;
    std::uint32_t result_type;
    std::uint32_t unused;
    std::uint32_t error;
};
static_assert(sizeof(ParamStruct) == 120);
static_assert(offsetof(ParamStruct, p) == 8);
static_assert(offsetof(ParamStruct, result) == 104);
static_assert(offsetof(ParamStruct, result_type) == 108);
static_assert(offsetof(ParamStruct, error) == 116);

// Commands.
enum : std::uint32_t {
    WS_EXIT, WS_SOCKET, WS_BIND, WS_RECVFROM, WS_SENDTO, WS_CONNECT, WS_LISTEN, WS_ACCEPT, WS_RECV,
    WS_CLOSESOCKET, WS_SEND, WS_SELECT, WS_SHUTDOWN, WS_GETSOCKOPT, WS_SETSOCKOPT, WS_GETPEERNAME,
    WS_GETSOCKNAME, WS_GETHOSTNAME, WS_GETHOSTBYADDR, WS_GETHOSTBYNAME, WS_GETPROTOBYNAME,
    WS_GETPROTOBYNUMBER, WS_GETSERVBYNAME, WS_GETSERVBYPORT, WS_IOCTLSOCKET, WS_SETEVENT,
    WS_NCOMMANDS
};
extern const char* const SockFuncNames[WS_NCOMMANDS];

// Registered sockets are host descriptors below this.
inline constexpr int WS_MAX_SOCKETS = 128;

struct relay_state {
    host::GuestMemory* mem = nullptr;
    std::uint32_t block = 0;           // guest address of the argument block
    int dlnk_fd = -1;                  // the stream; -1 where there is none (the fuzz target)
    std::bitset<WS_MAX_SOCKETS> registered, ReadSockets, WriteSockets, ExceptSockets;
    int max_socknum = -1;
    bool priority = false;
};

// ---- main and the event loop ----------------------------------------------------------
// Opens and binds the stream; the descriptor or -1 (traced).
int init_dlnkvpi(int vm_id, int irq, int io_base);
// Writes one response, after the ranges of guest memory written since the
// last one have reached the device; false when the stream failed.
bool SendResponse(relay_state& r, std::uint8_t code, std::uint8_t argument, std::uint16_t value);
// Why the loop ended.
enum class relay_end { dll_unloaded, dos_exit, read_error, select_error, fatal_block };
relay_end ProcessEvents(relay_state& r);
// Signal work recorded by the handler, done here: traces and the log toggle.
void relay_safe_point();
void wsock_sighandler(int sig);
void DumpBuffer(const void* address, std::size_t length, int unit, int separator);

// ---- socket calls ----------------------------------------------------------------------
enum class call_outcome { served, fatal };
// Carries out the block's command; `fatal` for a block the relay cannot serve
// (the caller sends response 4 and ends with status 2).
call_outcome DoSocketCall(relay_state& r);
// 0 or a host error number; a descriptor above the limit is closed.
int RegisterSocket(relay_state& r, int descriptor);
void SetEvent(relay_state& r, int descriptor, int mask);
// Closes every registered socket (the fuzz target, between inputs).
void close_registered(relay_state& r);

// ---- host database results and errors ----------------------------------------------------
void initUnixErr();
int errnoXlate(int error);
int wsCopyHostentStruct(const hostent* host, std::uint8_t* buffer, std::uint16_t segment, std::uint16_t offset,
                        std::uint32_t size);
int wsCopyProtoentStruct(const protoent* proto, std::uint8_t* buffer, std::uint16_t segment, std::uint16_t offset,
                         std::uint32_t size);
int wsCopyServentStruct(const servent* serv, std::uint8_t* buffer, std::uint16_t segment, std::uint16_t offset,
                        std::uint32_t size);

// Windows Sockets error codes the relay sets itself.
inline constexpr int WSAEFAULT = 10014, WSAEINVAL = 10022, WSAEMFILE = 10024, WSAEWOULDBLOCK = 10035,
                     WSAENOTSOCK = 10038, WSAENOPROTOOPT = 10042, WSAENOBUFS = 10055;
