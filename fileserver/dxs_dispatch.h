// The file server's single entry: one DXS request in, one reply out.
#pragma once

#include "fileserver/dxs_context.h"
#include "fileserver/dxs_services.h"

#include <cstdint>
#include <span>

// Handles one request frame: `request` holds the frame as the transport made
// it addressable (header and the bytes after it that belong to the frame). The
// reply goes out through the services' copy_packet_back before the call
// returns; its frame and length are left in the context.
void dxs_dispatch(std::span<std::uint8_t> request, dxs_context& context);

// What a request handler receives. Every count and text has been checked
// against the frame, the request buffer and the transport's data buffers.
struct dxs_call {
    dxs_context& ctx;
    const dxs_frame& req;               // stable copy of the request header
    dxs_frame& reply;                   // header of the reply (OUT)
    std::span<const std::uint8_t> text; // request text (t_cnt bytes); empty for requests 6 to 9
    const char* name;                   // the text's first string, zero-terminated
    const char* name2;                  // its second string (RENAME, RENAME_NEW), else ""
    std::span<std::uint8_t> reply_text; // the reply's text area
    dxs_data_ref data;                  // requests 6 to 9: the request's data
    dxs_data_ref data2;                 // reads: where the data goes (absent: reply_text)
    std::uint32_t count;                // bytes a read or write moves
    int kind;                           // writes: DXS_SEQUENTIAL / DXS_RANDOM; UEXEC: frame kind
    std::uint32_t value;                // out: UEXEC's return value
};

enum : int { DXS_SEQUENTIAL = 1, DXS_RANDOM = 2 };
// UEXEC frame kinds.
enum : int { UEXEC_MIDDLE = 0, UEXEC_FIRST = 1, UEXEC_LAST = 2, UEXEC_SINGLE = 3 };

// A handler fills the reply and returns the frame to send (normally
// &call.reply; a search may return a read-ahead buffer), or nullptr when it
// has already sent its reply itself.
using dxs_handler = dxs_frame* (*)(dxs_call& call);

// The handlers that the open, read and write, close, name, search, status,
// program-execution and IPC code install. A request whose handler is not
// installed is answered INVALID_FUNCTION.
enum dxs_handler_slot : int {
    DXS_H_EXIT,         // dxs_exit
    DXS_H_CREATE,       // dxs_create
    DXS_H_DELETE,       // dxs_delete
    DXS_H_OPEN,         // dxs_open
    DXS_H_CLOSE,        // dxs_close
    DXS_H_READ,         // dxs_read
    DXS_H_RAN_READ,     // dxs_ran_read (the seek of READ_RAN)
    DXS_H_SEQ_WRITE,    // dxs_seq_write
    DXS_H_RAN_WRITE,    // dxs_ran_write (the seek of WRITE_RAN)
    DXS_H_MID_WRITE,    // dxs_mid_write
    DXS_H_END_WRITE,    // dxs_end_write
    DXS_H_CHDIR,        // dxs_chdir
    DXS_H_MKDIR,        // dxs_mkdir
    DXS_H_RMDIR,        // dxs_rmdir
    DXS_H_CHMOD,        // dxs_chmod
    DXS_H_RENAME,       // dxs_rename
    DXS_H_SFIRST,       // dxs_sfirst
    DXS_H_SNEXT,        // dxs_snext
    DXS_H_TIME_DATE,    // dxs_time_date
    DXS_H_FSTATUS,      // dxs_fstatus
    DXS_H_SET_STATUS,   // dxs_set_status
    DXS_H_FILE_SIZE,    // dxs_file_size
    DXS_H_LSEEK,        // dxs_lseek
    DXS_H_GETWD,        // dxs_getwd
    DXS_H_DEVICE_INFO,  // dxs_device_info
    DXS_H_LOCK,         // dxs_lock
    DXS_H_CONSOLE_READ, // dxs_console_read
    DXS_H_UEXEC,        // uexec
    DXS_H_UWAIT,        // uwait
    DXS_H_UKILL,        // ukill
    DXS_H_MAPNAME,      // dxs_mapname
    DXS_H_IPC,          // the X_* handlers, by sub-request in mode
    DXS_H_MSGSND_NEW,   // msgsnd_new
    DXS_H_MSGSND_EXT,   // msgsnd_ext
    DXS_H_MSGSND_END,   // msgsnd_end
    DXS_H_OPENCREATE,   // dxs_opencreate
    DXS_H_COUNT
};

// Sends a reply as the dispatcher does after a handler: `select`, `req` and
// `seq` set, the last error kept, the frame and its length recorded in the
// context. Handlers that send their reply themselves (and return nullptr)
// send it through here.
void dxs_send_reply(dxs_context& context, dxs_frame* out, std::uint8_t req, std::uint8_t seq);

// Installs a handler (nullptr removes it); returns the previous one.
dxs_handler dxs_set_handler(dxs_handler_slot slot, dxs_handler handler);

// The DOS result for host error `err` and request `req`, filtered per
// request unless the client negotiated ERR_FILTER; `path` may be null.
std::uint8_t dos_error_of(int err, std::uint8_t req, const char* path);
// Sets reply.res from the current errno (errno is kept).
void set_dos_error(dxs_frame& reply, std::uint8_t req, const char* path);

// GET_EXT_ERROR: the last error with its DOS class, action and location.
void dxs_get_ext_error(dxs_frame& reply, std::span<std::uint8_t> reply_text);
