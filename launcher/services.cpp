// Process-wide services of the main module: pid cache, allocation wrappers,
// the shared-table full notice, the DOS version file, exit with clean-up,
// print slots and the STREAMS-aware ioctl.
#include "launcher/dos.h"
#include "launcher/seams.h"

#include "bridge/bridge.h"
#include "bridge/trace.h"
#include "fileserver/fileserver.h"
#include "kelvo/log.h"
#include "kelvo/printmsg.h"
#include "kelvo/winlock.h"
#include "host/devnode/devnode.h"
#include "klv/streams_rec.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Small services the rest of the launcher shares: a cached process id, allocation with failure
// reports, one-time notices for full tables, the DOS version string, and ioctl calls that take a
// separate route for STREAMS descriptors. The static state here belongs to the process and makes
// repeated calls cheap or quiet. become_background_server must run in the new server process so
// that the cached id is renewed.
pid_t pid_cache = 0;
bool alloc_failure_shown = false;
bool table_full_shown[3] = {false, false, false};
char dos_version[12] = "";

void allocation_failed(const char* what, unsigned size)
{
    // Saved first, because the log call may change errno before the message uses it.
    int err = errno;
    log_printf("%s %d failed errno=%d\n", what, static_cast<int>(size), err);
    if (!alloc_failure_shown) {
        alloc_failure_shown = true;
        printmsg("MALLOC_FAIL", MSG_X_ONLY, stderr, "%d%d", static_cast<int>(size), err);
    }
}

} // namespace

pid_t get_pid_cached()
{
    if (pid_cache == 0)
        pid_cache = getpid();
    return pid_cache;
}

void become_background_server()
{
    set_signal(SIGINT, sig_handler_ignore());
    foreground = 0;
    server_pid = getpid();
    // Overwritten rather than tested: a value cached before a fork would still name the parent.
    pid_cache = server_pid;
    KelvoWinLockNewHolder();
}

void* memoryAlloc(unsigned size)
{
    void* p = std::malloc(size);
    if (!p)
        allocation_failed("memoryAlloc", size);
    return p;
}

void* morememoryAlloc(void* old, unsigned size)
{
    // When realloc fails the old block is still valid and still the caller's to free.
    void* p = std::realloc(old, size);
    if (!p)
        allocation_failed("morememoryAlloc", size);
    return p;
}

void noSpaceNotify(int table)
{
    static const char* const ids[3] = {"NO_SPACE_OPEN_FILE", "NO_SPACE_FILE_HDR", "NO_SPACE_REC_LOCK"};
    // Tables 24 to 26 map to entries 0 to 2, so 25 shows NO_SPACE_FILE_HDR. Each message appears
    // once per process; the trace line is written every time.
    if (table >= 24 && table <= 26 && rlocks_shared && !table_full_shown[table - 24]) {
        printmsg(ids[table - 24], 0, stderr);
        table_full_shown[table - 24] = true;
    }
    DOS_TRACE("noSpaceNotify: No space in shared mem table %d\n", table);
}

void cleanup_exit(int status)
{
    kelvo_cleanup();
    std::exit(status);
}

const char* get_dos_version_in(const char* dos_dir)
{
    // Only a version that was found is cached; after a failure the string stays empty and the next
    // call tries the file again.
    if (dos_version[0] || !dos_dir)
        return dos_version;
    std::string path = std::string(dos_dir) + "/version.dos";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return dos_version;
    // Holds the 8-character prefix, 11 version characters, the closing quote, the newline and the
    // NUL: 22 bytes.
    char line[22];
    char* got = std::fgets(line, sizeof line, f);
    std::fclose(f);
    const char prefix[] = "DOSVER=\"";
    if (!got || std::strncmp(line, prefix, 8) != 0)
        return dos_version;
    std::size_t n = 0;
    // DOSVER="7.10" gives 7.10. Stopping at 11 characters leaves the last byte of dos_version for
    // the NUL.
    for (const char* p = line + 8; *p && *p != '"' && *p != '\n' && n < 11; ++p)
        dos_version[n++] = *p;
    dos_version[n] = '\0';
    return dos_version;
}

const char* get_dos_version() { return get_dos_version_in(seam_get_sdos_dos_dir()); }
void forget_dos_version() { dos_version[0] = '\0'; }

void init_print_slots()
{
    for (int i = 0; i < PRINT_SLOTS; ++i) {
        print_slot_name[i] = nullptr;
        // -1 marks a free slot, since 0 is a valid descriptor.
        print_slot_fd[i] = -1;
    }
}

int stream_or_ioctl(int fd, int cmd, int in_flag, void* buf, int len)
{
    int s = seam_isastream(fd);
    DOS_TRACE("isastream(%d)=%x\n", fd, s);
    if (s == 1)
        return stream_ioctl(fd, cmd, in_flag, buf, len);
    int r;
    // A signal can interrupt the call, so EINTR repeats it; other errors go back to the caller.
    do
        r = ioctl(fd, static_cast<unsigned long>(cmd), buf);
    while (r < 0 && errno == EINTR);
    return r;
}

// The only STREAMS devices here are nodes of klvd; their I_STR goes through
// the device-node layer. The answer's length, or -1.
int stream_ioctl(int fd, int cmd, int, void* buf, int len)
{
    if (!dev_is_node(fd)) {
        DOS_TRACE("stream_ioctl(%d, 0x%x, %d): not a stream\n", fd, static_cast<unsigned>(cmd), len);
        errno = ENOSTR;
        return -1;
    }
    str_strioctl s{};
    s.ic_cmd = cmd;
    // In a STREAMS request -1 means wait without a time limit.
    s.ic_timout = -1;
    s.ic_len = len;
    s.ic_dp = reinterpret_cast<std::uintptr_t>(buf);
    if (dev_ioctl(fd, I_STR, &s) < 0)
        return -1;
    return s.ic_len;
}
