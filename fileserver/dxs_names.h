// File names between the guest and the host: wildcard matching, DOS
// attributes and shared helpers, name mapping (host to DOS) with unique short
// names, unmapping (DOS to host) with the last-name cache, automount keys,
// the translation of whole names and the tunnelling cache.
//
// Names handed in are zero-terminated. Paths are at most NAME_PATH_MAX bytes
// with their terminating zero, single components NAME_COMPONENT_MAX; longer
// input fails the operation and nothing is written beyond a buffer.
#pragma once

#include "fileserver/dxs_log.h"
#include "kelvo/ctb.h"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

constexpr int NAME_PATH_MAX = 1024;
constexpr int NAME_COMPONENT_MAX = 512;

// ---- cvtMode bits ---------------------------------------------------------
enum : std::uint32_t {
    FCVT_8_3 = 0x0001,       // the client names files in 8.3 form
    FCVT_LFN = 0x0002,       // the long-name client
    FCVT_NEED_FOUND = 0x0004,  // unmapping fails on a component without host name
    FCVT_NO_DUPS = 0x0008,   // unmapping fails on an ambiguous component
    FCVT_NOCASE = 0x0010,    // with FCVT_8_3: wildcards ignore case
    FCVT_KEEP_CASE = 0x0800, // keep the client's case in host names
};

// ---- wildcards --------------------------------------------------------------
int has_wildcard(const char* path, int length);
int match_name(const char* name, const char* pattern, std::uint32_t cvtMode);
int amatch(const char* name, const char* pattern, std::uint32_t cvtMode);
int amatchCTB(const ucs2* name, const ucs2* pattern, std::uint32_t cvtMode, int case_must_match);
// base and ext hold NAME_COMPONENT_MAX bytes each; a longer part is cut.
void split_name_ext(const char* name, char* base, char* ext, std::uint32_t cvtMode);

// ---- attributes and helpers ----------------------------------------------------
std::uint8_t get_dos_attr(const struct stat& status, const char* name);
std::uint8_t get_spec_attr(unsigned long dev, unsigned long ino);
int save_spec_attr(unsigned long dev, unsigned long ino, std::uint8_t attr);
void remove_spec_attr(unsigned long dev, unsigned long ino);
const char* short_hostname();
const char* normalize_path(const char* path, const char* base);
int max_streams();
const char* errno_text(int err);

// ---- mapping -------------------------------------------------------------
extern int map_style;
extern int unique_len;
extern int map_case_flag;
extern int mapname_errno;
extern const std::uint8_t dos_char_class[128];

void set_map_style_inode();
void set_map_style_hash();
void set_map_style_95();
int set_unique_len(int n);

// path holds NAME_PATH_MAX bytes and is rewritten in place.
int mapfilename(std::uint32_t cvtMode, const char* dir, char* path);
int mapfilename_skip(std::uint32_t cvtMode, const char* dir, char* path);
// name holds NAME_COMPONENT_MAX bytes and is rewritten in place.
int mapdirent(std::uint32_t cvtMode, const char* dir, char* name, unsigned long inode);
// out: NAME_COMPONENT_MAX bytes.
int illegal_dosname(const char* name, char* out);
int scan_illegal(const char* name, char* out);
int map_unique_name(const char* dir, const char* name, char* out);
int mapit95(const char* dir, const char* name, char* out, int create);
int create_mapname(const char* mapdir, const char* name, char* out);
int create_mapnameCTB(const char* mapdir, const char* name, char* out);
int ensure_mapname(const char* path);
int remove_mapname(const char* path);
// dir_out: NAME_PATH_MAX bytes, name_out: NAME_COMPONENT_MAX bytes; the name
// part, or nullptr when a part does not fit.
const char* split_path(const char* path, char* dir_out, char* name_out);
void fixForLFN(const char* name, char* out);  // out: NAME_PATH_MAX bytes
// name holds NAME_PATH_MAX bytes (upper case may need more bytes than lower).
int cover_illegal(char* name, int compact);
int cover_illegalCTB(ucs2* name, int compact);

std::uint32_t name_hash(const char* name);
std::uint32_t unique_number(const char* name, unsigned long inode);
int make_unique(const char* name, unsigned long inode, int room, char* out);
int parse_unique(const char* name, std::uint32_t* value);
int has_8bit(const char* a, const char* b);
char* next_component(char** cursor);
long dir_inode_of(const char* dir, const char* name);
// A ".mappedfiles" link text is one name of its directory: not empty, no
// slash, not "." or "..".
bool link_text_is_name(const char* text);

// ---- unmapping -------------------------------------------------------------
enum { FMAP_FOUND = 0, FMAP_NOT_FOUND = 1, FMAP_DUPLICATE = 2 };
int unmapfilename_full(std::uint32_t cvtMode, const char* curdir, char* path);
int unmapfilename(std::uint32_t cvtMode, const char* curdir, char* path);
// has_unique: the component carries a unique suffix (parse_unique).
int find_unixname(std::uint32_t cvtMode, const char* dir, const char* component, int has_unique,
                  int max, char* out);
void disable_namecache();
void invalidate_namecache();
bool namecache_enabled();
char* next_token(char** cursor, const char* delimiters);

// ---- automount keys ------------------------------------------------------------
struct automount_key {
    automount_key* next;
    int key_len;
    bool seen;
    char key[1];  // key_len + 1 bytes
};
struct automount_keylist {
    automount_key* keys = nullptr;
    automount_key** sorted = nullptr;
    automount_key* cursor = nullptr;
    int count = 0;
    int index = 0;
};
using automount_callback = int (*)(int status, char* key, int key_len, char* value, int value_len,
                                   char* context);
void load_automount_maps();
int automount_list(const char* dir, automount_keylist* list, int sorted);
void automount_mark(const char* name, automount_keylist* list);
int automount_next(char* name_out, int size, automount_keylist* list);
void free_automount_list(automount_keylist* list);
int read_automount_file(const char* domain, const char* path, automount_callback callback,
                        char* context);

// ---- translation ---------------------------------------------------------------
int cvt_to_unix(const char* dos_text, char* out);
int cvt_to_dos(const char* host_text, char* out);
int cvt_fname_to_unix(std::uint32_t cvtMode, const char* dos_path, char* out);
int cvt_fname_to_dos(std::uint32_t cvtMode, const char* dir, const char* host_name, char* out,
                     unsigned long inode);
void set_tunneling_name(std::uint32_t cvtMode, const char* dos_name, const char* host_path);
int get_tunneling_name(std::uint32_t cvtMode, const char* dos_name, char* host_path_out,
                       std::uint32_t* uid_out, std::uint32_t* gid_out, std::uint32_t* mode_out);
void hex_dump(const char* title, int unit, const void* buffer, int count);
void dump_string(const char* text);
void dump_ctb_string(const ucs2* text16);

// The clock of the tunnelling cache (seconds); tests set their own.
using tunnel_clock_fn = std::int64_t (*)();
tunnel_clock_fn set_tunnel_clock(tunnel_clock_fn clock);

// ---- code points -----------------------------------------------------------------
// Host bytes to code points through the input table of `direction` (fail
// on anything unconvertible): the count, or -1.
int names_to_cp(int direction, const char* in, ucs2* out, int capacity);
// Code points to bytes through the output table of `direction`, strictly:
// the byte count, or -1 when one cannot be represented or it does not fit.
int names_from_cp(int direction, const ucs2* in, int count, char* out, int size);

// Tests only: every setting and cache of the name code back to start.
void names_reset_for_tests();
