// Directory searches: FIND_FIRST and FIND_NEXT, the search contexts, the
// read-ahead of classic searches, FAST_FIND packing and volume labels.
#pragma once

#include "fileserver/dxs_dispatch.h"
#include "fileserver/dxs_names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>

constexpr int DIR_CHUNK = 50;
constexpr int DIR_CHUNKS = 500;
constexpr int DIR_MAX_CONTEXTS = DIR_CHUNK * DIR_CHUNKS;  // ids 0 to 24,999
constexpr std::uint16_t DIR_NO_CONTEXT = 65535;
constexpr std::size_t DIR_RA_SIZE = 1088;  // read-ahead frame: header and 1,024 bytes of text
constexpr std::size_t FAST_FIND_ROOM = 1024;
constexpr int FAST_FIND_ENTRIES = 8;
constexpr std::uint32_t DIR_HAS_AUTOMOUNT = 0x02;
constexpr char LABEL_DIR[] = ".labeldosdrive";

// Where a search stands in its directory: the stream's telldir value and,
// once the stream is exhausted, the cursor in the automount keys.
struct dir_position {
    long tell;
    int key_index;
    automount_key* key_cursor;
    bool in_keys;
};

struct dir_entry;

// One search. The guest sees positions as small tokens that stand for the
// telldir values this context handed out (never 0 or 65535): those values
// may be 63-bit hashes that do not fit the frame's 32-bit fields.
struct dir_search_context {
    DIR* dir;
    char* path;               // the host directory; null in a free context
    std::uint8_t* ra_buffer;  // DIR_RA_SIZE bytes, allocated on first use
    bool ra_ready;            // ra_buffer holds the next reply
    bool has_position;        // position is set (a fresh search starts at 0)
    dir_position position;    // after the last entry produced
    dir_position sent;        // after the last entry sent (before the read-ahead)
    dir_position stream;      // where the directory stream is (in_keys: past its end)
    dir_entry* pending;       // read but not sent (did not fit a FAST_FIND reply)
    std::uint32_t attr, id, findMode, cvtMode, pid, flags;
    bool device;              // a device search: no name mapping
    automount_keylist automount;
    char pattern[16];
    char* long_pattern;  // a pattern of more than 15 bytes, kept whole
    dir_position* tokens;
    std::uint32_t token_count, token_room;
};

// Directory names through the code-set direction 4, lowered unless cvtMode
// keeps the client's case; false when a character cannot be converted.
bool fold_lower(std::uint32_t cvtMode, char* text);

// The pattern of a context.
const char* dir_pattern(const dir_search_context* context);

// ---- the request handlers -------------------------------------------------------
dxs_frame* dxs_sfirst(dxs_call& call);
dxs_frame* dxs_snext(dxs_call& call);
// Frees every search of DOS process `pid` and re-arms the once-only notices.
void deldir_pid(std::uint32_t pid);

// ---- the context table ----------------------------------------------------------
// The id of a new context, or -1 (table full, no memory, directory not opened).
int add_dir(const char* path, const char* pattern, std::uint32_t findMode, std::uint32_t cvtMode,
            std::uint32_t attr, std::uint32_t pid);
dir_search_context* swapin_dir(int id);
void del_dir(dir_search_context* context);
dir_search_context* dir_context(int id);
std::uint8_t* getbufaddr(dir_search_context* context);
dir_position dir_tell(const dir_search_context* context);
void dir_seek(dir_search_context* context, const dir_position& position);
// dir_seek unless the stream already stands there.
void dir_goto(dir_search_context* context, const dir_position& position);
bool dir_set_name(dir_search_context* context, const char* pattern);
void dir_set_attr(dir_search_context* context, std::uint32_t attr);
bool dir_same_search(const dir_search_context* context, const char* pattern, std::uint32_t attr);
// The token standing for `position` (new or the last one handed out).
std::uint32_t dir_token(dir_search_context* context, const dir_position& position);
// The position a token stands for; false for a token never handed out.
bool dir_token_position(const dir_search_context* context, std::uint32_t token, dir_position* out);
int dir_live_contexts();

// Installs dxs_sfirst and dxs_snext in the dispatcher's slots.
void dxs_install_search_handlers();

// Tests only: the zeroing allocator of chunks and read-ahead buffers
// (nullptr: calloc).
void dxs_search_alloc_for_tests(void* (*alloc)(std::size_t, std::size_t));
// Tests only: how add_dir opens and del_dir closes a directory stream
// (nullptr: opendir and closedir), for tables larger than the host's
// descriptor limit.
void dxs_search_dir_ops_for_tests(DIR* (*open)(const char*), int (*close)(DIR*));
// Tests only: frees every context and chunk and re-arms the notices.
void dxs_search_reset_for_tests();
