// Host error numbers to DOS results, the per-request error filter and
// GET_EXT_ERROR.
#include "fileserver/dxs_dispatch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Turns a host errno into the DOS result a client gets for its request, and supplies class, action
// and location of the last error on demand. dos_error_of maps the errno first and then, unless the
// client negotiated ERR_FILTER, replaces a result that the request's filter row does not list by
// the row's default. Both tables end with a zero key, which stops their searches.
struct filter_row {
    std::uint8_t req;
    std::uint8_t allowed[31];  // zero-terminated
    std::uint8_t dflt;
};
static_assert(sizeof(filter_row) == 33);

// A DELETE whose error maps to 6 finds 6 missing from {2, 3, 5} and answers 5. The last row serves
// requests without a row of their own: its empty list makes the filtered answer 1 whatever the
// errno.
constexpr filter_row error_filter_table[] = {
    {DXS_CREATE, {3, 4, 5, 32, 80}, 5},
    {DXS_DELETE, {2, 3, 5}, 5},
    {OLD_OPEN, {1, 2, 3, 4, 5, 8, 12, 32}, 5},
    {NEW_CLOSE, {6}, 6},
    {READ_SEQ, {5, 6, 33}, 5},
    {READ_RAN, {1, 2, 3, 4, 5, 6, 8, 13, 15, 16, 18, 33}, 6},
    {WRITE_SEQ, {5, 6, 33}, 5},
    {WRITE_RAN, {1, 2, 3, 4, 5, 6, 8, 13, 15, 16, 18, 33}, 6},
    {CHDIR, {3, 5}, 3},
    {MKDIR, {3, 5}, 5},
    {RMDIR, {3, 5, 16}, 5},
    {CHMOD, {2, 3, 5}, 3},
    {NEW_OPEN, {1, 2, 3, 4, 5, 8, 12, 32}, 5},
    {FS_STATUS, {1, 2, 3, 4, 5, 6, 8, 13, 15, 16, 18}, 1},
    {SET_STATUS, {1, 3, 5}, 5},
    {FILE_SIZE, {1, 2, 3, 4, 5, 6, 8, 13, 15, 16, 18}, 1},
    {L_SEEK, {1, 6, 33}, 1},
    {OLD_CLOSE, {6}, 6},
    {DEVICE_INFO_C, {1, 5, 6, 13, 15}, 6},
    {LOCK, {1, 5, 6, 8, 13, 33, 36}, 33},
    {CONSOLE_READ, {1, 2, 3, 4, 5, 6, 8, 13, 15, 16, 18}, 1},
    {0, {}, 1},
};

struct ext_row {
    std::uint8_t code, error_class, action, location;
};
static_assert(sizeof(ext_row) == 4);

constexpr ext_row ext_error_table[] = {
    {1, 7, 4, 255}, {2, 8, 3, 2},   {3, 8, 3, 2},   {4, 1, 4, 1},   {5, 3, 3, 255},
    {6, 7, 4, 1},   {7, 7, 5, 5},   {8, 1, 4, 5},   {9, 7, 4, 5},   {10, 7, 4, 5},
    {11, 9, 3, 1},  {12, 7, 4, 1},  {13, 9, 4, 1},  {15, 8, 3, 2},  {16, 3, 3, 2},
    {17, 13, 3, 2}, {18, 8, 3, 2},  {19, 11, 7, 2}, {20, 4, 5, 1},  {21, 5, 7, 255},
    {32, 10, 2, 2}, {33, 10, 2, 2}, {36, 1, 4, 5},  {50, 9, 3, 3},  {80, 12, 3, 2},
    {82, 1, 4, 2},  {83, 13, 4, 1}, {84, 1, 4, 255}, {85, 12, 3, 3}, {86, 3, 3, 1},
    {87, 9, 3, 1},  {0, 0, 0, 0},
};

// A last error without a row: class unknown, action abort, location unknown.
constexpr ext_row ext_unknown = {0, 13, 4, 1};

const filter_row& filter_row_of(std::uint8_t req)
{
    const filter_row* row = error_filter_table;
    while (row->req != 0 && row->req != req)
        ++row;
    return *row;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The directory part of a path: up to its last "/", "/" for a path whose
// only slash is its first character, "." without a slash.
std::string directory_of(const char* path)
{
    if (!path || !*path)
        return ".";
    const char* slash = std::strrchr(path, '/');
    if (!slash)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, std::size_t(slash - path));
}

// For ENOENT and ENOTDIR the path is tested on the host, which can overwrite errno; set_dos_error
// keeps its own copy for that reason.
std::uint8_t map_host_error(int err, std::uint8_t req, const char* path, std::uint8_t dflt)
{
    switch (err) {
    case EPERM:
    case EACCES:
    case ETXTBSY:
    case EROFS:
        return ACCESS_DENIED;
    case ENOENT:
        if (req == CHDIR)
            return PATH_NOT_FOUND;
        // ENOENT does not tell which part is missing, but DOS does: for "/a/b/c" the answer is
        // file not found when "/a/b" exists, else path not found. A null or empty path tests ".".
        return exists(directory_of(path)) ? FILE_NOT_FOUND : PATH_NOT_FOUND;
    case ENOTDIR:
        return path && exists(path) ? ACCESS_DENIED : PATH_NOT_FOUND;
    case ESRCH:
    case EINVAL:
        return DATA_INVALID;
    case EBADF:
        return FILDES_INVALID;
    case EAGAIN:
    case EBUSY:
        return LOCK_VIOLATION;
    case ENOMEM:
    case EFBIG:
        return INSUFFICIENT_MEMORY;
    case EFAULT:
        return MEM_BLOCK_INVALID;
    case EEXIST:
        return req == MKDIR || req == RMDIR ? ACCESS_DENIED : FILE_EXISTS;
    case ENODEV:
        return DRIVE_INVALID;
    case EISDIR:
        return ATTEMPT_TO_REMOVE_DIR;
    case ENFILE:
        return NO_MORE_FILES;
    case EMFILE:
        return TOO_MANY_FILES;
    case ENOSPC:
        return RESP_DISK_FULL;
    default:
        return dflt;
    }
}

} // namespace

std::uint8_t dos_error_of(int err, std::uint8_t req, const char* path)
{
    const filter_row& row = filter_row_of(req);
    const std::uint8_t mapped = map_host_error(err, req, path, row.dflt);
    if (bridge_ver_flags & ERR_FILTER)
        return mapped;
    // A zero ends a list early; the size bound ends one that fills all 31 places.
    for (std::size_t i = 0; i < sizeof row.allowed && row.allowed[i]; ++i)
        if (row.allowed[i] == mapped)
            return mapped;
    return row.dflt;
}

void set_dos_error(dxs_frame& reply, std::uint8_t req, const char* path)
{
    const int err = errno;
    reply.res = dos_error_of(err, req, path);
    errno = err;
}

void dxs_get_ext_error(dxs_frame& reply, std::span<std::uint8_t> reply_text)
{
    ext_row row = ext_unknown;
    // FILE_EXISTS is answered before the table is searched, so a row for that code is not
    // consulted here.
    if (last_error == FILE_EXISTS) {
        row = {FILE_EXISTS, 2, 2, 2};
    } else {
        for (const ext_row* r = ext_error_table; r->code; ++r)
            if (r->code == last_error) {
                row = *r;
                break;
            }
    }
    reply.res = last_error;
    // The three values go out together or not at all; with less room the reply still carries the
    // last error in res.
    if (reply_text.size() < 3) {
        reply.t_cnt = 0;
        return;
    }
    reply_text[0] = row.error_class;
    reply_text[1] = row.action;
    reply_text[2] = row.location;
    reply.t_cnt = 3;
}
