// Loading and releasing code-set tables.
#include "ctb_internal.h"
#include "kelvo/ctb.h"
#include "kelvo/ctb_format.h"
#include "kelvo/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <vector>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

using namespace kelvo::ctbfile;

// Finds, loads and releases the tables that conversion uses. ctb_get_table tries the built-in
// UTF-8 converter, then a converter library named in an index file, then a table file, whose bytes
// go through ctb_table_from_image. File tables carry sub-tables that refer into their own image,
// while the other kinds carry only function pointers. Tables made here are entered in one
// registry, which ctb_table_is_valid consults and ctb_release_table removes them from. Failures
// are mostly reported as null or -1 with the reason in ctb_errno.
int ctb_errno = 0;

namespace {

constexpr const char dl_lib_xref_file[] = "dll_xref";
// Larger than any real table by far; bounds what a damaged file can make us allocate.
constexpr std::size_t max_table_file = 16u << 20;
constexpr std::size_t max_name = 1023;

// Holds the address of each table between new_table and free_table, so a pointer can be judged
// without reading what it points to.
std::unordered_set<const ctb_table*>& live_tables()
{
    static std::unordered_set<const ctb_table*> live;
    return live;
}

ctb_table* new_table()
{
    auto* t = new (std::nothrow) ctb_table{};
    if (!t) {
        ctb_errno = CTB_NO_ROOM;
        return nullptr;
    }
    std::memcpy(t->tag, magic, sizeof t->tag);
    live_tables().insert(t);
    return t;
}

void free_table(ctb_table* t)
{
    live_tables().erase(t);
    t->tag[0] = 'X';
    delete t;
}

// Comparing against the remaining size avoids adding offset and size, which could wrap. In a
// 100-byte image, offset 90 with size 10 fits and size 11 does not.
bool fits(const std::vector<std::uint8_t>& image, std::uint64_t offset, std::uint64_t size)
{
    return offset <= image.size() && size <= image.size() - offset;
}

// Gives the bytes of data a sub-table needs; a linear one needs none because its code points are
// computed. The layout must agree with the indexing in lookup_input.
std::uint64_t input_data_size(const ctb_input_subtable& s, std::uint16_t list_size)
{
    if (s.flags & in_list)
        return list_size;
    if (s.flags & in_linear)
        return 0;
    if (s.last < s.first)
        return 0;
    std::uint64_t cols = std::uint64_t(s.last - s.first + 1);
    // First bytes 0x81 to 0x83 and second bytes 0x40 to 0x4F need 3 * 16 * 2 = 96 bytes. A
    // reversed second range gives 0.
    if (s.flags & in_matrix)
        return s.last2 < s.first2 ? 0 : cols * std::uint64_t(s.last2 - s.first2 + 1) * 2;
    return cols * 2;
}

std::uint32_t output_entry_count(const ctb_output_subtable& s)
{
    if ((s.flags & out_linear) || s.last < s.first)
        return 0;
    // Uses the same index function as lookup_output, so the count and the later bound check follow
    // one layout.
    long last = output_index(s.flags, s.first, s.last);
    return last < 0 ? 0 : std::uint32_t(last + 1);
}

} // namespace

int ctb_byteorder() { return std::endian::native == std::endian::little ? 0 : 1; }

// The registry test comes before the tag test, so the tag of a released table is not read.
bool ctb_table_is_valid(const ctb_table* table)
{
    return table && live_tables().count(table) && std::memcmp(table->tag, magic, 4) == 0;
}

// Upper-case UTF-8 matches anywhere in the name, other spellings only as the whole name:
// en_US.UTF-8 matches, en_US.utf8 does not.
bool ctb_is_utf8_name(const char* name)
{
    if (!name)
        return false;
    if (std::strstr(name, "UTF-8"))
        return true;
    std::string lower;
    for (const char* p = name; *p; ++p)
        lower += char(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
    return lower == "utf8" || lower == "utf-8";
}

// Reads the next input descriptor (at `cursor`) and its data into `t`.
int ctb_read_input_table(ctb_file& f, ctb_table* t)
{
    if (!fits(f.image, f.cursor, sizeof(input_desc)))
        return -1;
    const std::uint8_t* d = f.image.data() + f.cursor;
    ctb_input_subtable s{};
    std::uint32_t offset = le32(d + 0);
    s.flags = le16(d + 4);
    s.first = d[6];
    s.last = d[7];
    s.first2 = d[8];
    s.last2 = d[9];
    s.add = le16(d + 10);
    // Offset 8 is read twice: as first2 and last2 above, and here as the 16-bit byte size of a
    // list. The flags decide which reading counts.
    std::uint64_t size = input_data_size(s, le16(d + 8));
    if (size && !fits(f.image, offset, size))
        return -1;
    if (size)
        s.data = {f.image.data() + offset, std::size_t(size)};
    // The cursor moves only after success, so descriptors are read back to back: inputs first,
    // then outputs.
    f.cursor += sizeof(input_desc);
    t->input.push_back(s);
    return 0;
}

int ctb_read_output_table(ctb_file& f, ctb_table* t)
{
    if (!fits(f.image, f.cursor, sizeof(output_desc)))
        return -1;
    const std::uint8_t* d = f.image.data() + f.cursor;
    ctb_output_subtable s{};
    std::uint32_t offset = le32(d + 0);
    s.flags = le16(d + 4);
    s.first = le16(d + 6);
    s.last = le16(d + 8);
    s.add = le16(d + 10);
    s.entries = output_entry_count(s);
    std::uint64_t size = std::uint64_t(s.entries) * ((s.flags & out_wide) ? 4 : 2);
    if (size && !fits(f.image, offset, size))
        return -1;
    if (size)
        s.data = {f.image.data() + offset, std::size_t(size)};
    f.cursor += sizeof(output_desc);
    t->output.push_back(s);
    return 0;
}

// Builds a table object from a table file's bytes. Every offset, size and
// count is checked against the image here, so the conversion only has to
// bound its indexes by the sub-table's entry count.
ctb_table* ctb_table_from_image(std::vector<std::uint8_t> image)
{
    if (image.size() < sizeof(header) || std::memcmp(image.data(), magic, 4) != 0) {
        ctb_errno = CTB_BAD_TABLE;
        return nullptr;
    }
    const std::uint8_t* h = image.data();
    unsigned inputs = le16(h + 4), outputs = le16(h + 6);
    std::uint32_t subst_offset = le32(h + 8);
    // The size is signed, so values from 0x8000 up turn negative and are treated as no
    // substitution block.
    int subst_size = std::int16_t(le16(h + 12));
    // Done before the reserves below, so the counts in the header cannot ask for more descriptors
    // than the file could contain.
    if (!fits(image, sizeof(header), std::uint64_t(inputs + outputs) * sizeof(input_desc))) {
        ctb_errno = CTB_BAD_TABLE;  // more descriptors than the file holds
        return nullptr;
    }
    ctb_table* t = new_table();
    if (!t)
        return nullptr;
    t->default_code = le16(h + 14);
    // The image moves into the table before any descriptor is read, because sub-tables take
    // pointers into t->image. It must not be resized afterwards.
    t->image = std::move(image);
    ctb_file f{t->image, sizeof(header)};
    int err = 0;
    try {
        t->input.reserve(inputs);
        t->output.reserve(outputs);
        for (unsigned i = 0; i < inputs && !err; ++i)
            err = ctb_read_input_table(f, t) ? CTB_BAD_TABLE : 0;
        for (unsigned i = 0; i < outputs && !err; ++i)
            err = ctb_read_output_table(f, t) ? CTB_BAD_TABLE : 0;
    } catch (const std::bad_alloc&) {
        err = CTB_NO_ROOM;
    }
    if (!err && subst_size > 0) {
        if (fits(t->image, subst_offset, std::uint64_t(subst_size))) {
            t->subst = {t->image.data() + subst_offset, std::size_t(subst_size)};
            t->flags |= CTB_MULTIBYTE;
        } else {
            err = CTB_BAD_TABLE;
        }
    }
    if (err) {
        free_table(t);
        ctb_errno = err;
        return nullptr;
    }
    // Clears what an earlier attempt left: ctb_get_table tries the library index first, and a miss
    // there sets CTB_NOT_FOUND.
    ctb_errno = 0;
    return t;
}

namespace {

// Reads an opened table file whole. Anything but a regular file counts as damaged.
ctb_table* load_table_file(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ctb_errno = CTB_BAD_TABLE;
        return nullptr;
    }
    if (std::uint64_t(st.st_size) > max_table_file) {
        ctb_errno = CTB_NO_ROOM;
        return nullptr;
    }
    std::vector<std::uint8_t> image;
    try {
        image.resize(std::size_t(st.st_size));
    } catch (const std::bad_alloc&) {
        ctb_errno = CTB_NO_ROOM;
        return nullptr;
    }
    // A read may return less than asked, so it repeats until the size is reached. If the file ends
    // early, the image is cut to what arrived and the checks in ctb_table_from_image judge it.
    std::size_t got = 0;
    while (got < image.size()) {
        ssize_t n = read(fd, image.data() + got, image.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    image.resize(got);
    return ctb_table_from_image(std::move(image));
}

// Without a slash, the name cannot lead out of the directory it is appended to.
bool valid_table_name(const char* name)
{
    std::size_t len = std::strlen(name);
    return len > 0 && len <= max_name && !std::strchr(name, '/');
}

// A file that only its owner may change, opened without following a FIFO's wait.
int open_trusted_file(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    // Checks the open descriptor, not the path, so the file examined is the one the caller gets.
    // The result -2 means opened but refused, which lookup_dl_lib tells apart from -1, could not
    // be opened.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        close(fd);
        errno = EPERM;
        return -2;
    }
    return fd;
}

bool read_index_line(FILE* f, char* line, std::size_t size)
{
    if (!std::fgets(line, int(size), f))
        return false;
    std::size_t len = std::strlen(line);
    if (len && line[len - 1] == '\n') {
        line[len - 1] = '\0';
    } else if (len == size - 1) {
        // Too long for a line of the index: drop the rest, never read it as a line of its own.
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
        }
        // The caller skips lines starting with this character. With a 256-byte buffer, 254
        // characters and a newline still fit.
        line[0] = '#';
    }
    return true;
}

// Splits one index line into its six words. A word missing or longer than
// its field leaves that field empty, so the entry cannot be loaded.
void split_index_line(char* line, ctb_dl_record* r)
{
    struct field {
        char* dst;
        std::size_t cap;
    } fields[] = {{r->table, sizeof r->table},           {r->library, sizeof r->library},
                  {r->convert_in, sizeof r->convert_in}, {r->convert_out, sizeof r->convert_out},
                  {r->errno_ptr, sizeof r->errno_ptr},   {r->bytes_ptr, sizeof r->bytes_ptr}};
    char* save = nullptr;
    char* word = strtok_r(line, " \t\r", &save);
    bool damaged = false;
    for (auto& fl : fields) {
        // Once a word is bad, the fields after it are emptied too, so a non-empty last field
        // proves that the earlier ones were filled.
        damaged = damaged || !word || std::strlen(word) >= fl.cap;
        if (damaged)
            fl.dst[0] = '\0';
        else
            std::strcpy(fl.dst, word);
        word = word ? strtok_r(nullptr, " \t\r", &save) : nullptr;
    }
}

// The directories of a colon-separated list, empty ones skipped.
std::vector<std::string> path_dirs(const std::string& list)
{
    std::vector<std::string> dirs;
    std::size_t start = 0;
    // For "a::b" the pieces end at 1, 2 and 4; the empty middle one is skipped, giving a and b.
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start)
            dirs.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return dirs;
}

} // namespace

// dirs is both input and output: a writable colon-separated list that is overwritten with the
// directory whose index was opened. That first index decides alone; later directories are not
// searched even if it lacks the name.
int lookup_dl_lib(const char* name, char* dirs, ctb_dl_record* record)
{
    if (!name || !dirs || !record)
        return -1;
    for (const std::string& dir : path_dirs(dirs)) {
        int fd = open_trusted_file(dir + "/" + dl_lib_xref_file);
        if (fd == -1)
            continue;
        // Fits because dir is a piece of the list held in this same buffer. The loop runs over
        // copies, so overwriting the list is harmless.
        std::memcpy(dirs, dir.c_str(), dir.size() + 1);
        if (fd < 0)
            return -1;  // an index others may change is not used
        FILE* f = fdopen(fd, "r");
        if (!f) {
            close(fd);
            return -1;
        }
        char line[256];
        while (read_index_line(f, line, sizeof line)) {
            if (line[0] == '#')
                continue;
            ctb_dl_record r{};
            split_index_line(line, &r);
            if (r.table[0] && std::strcmp(r.table, name) == 0) {
                *record = r;
                std::fclose(f);
                return 0;
            }
        }
        std::fclose(f);
        return -1;
    }
    return -1;
}

namespace {

void* open_converter_library(const std::string& dir, const char* file)
{
    std::string_view f = file;
    // The library has to be a plain file name in the directory of the index that named it.
    if (f.empty() || f == "." || f == ".." || f.find('/') != std::string_view::npos)
        return nullptr;
    int fd = open_trusted_file(dir + "/" + file);
    if (fd < 0)
        return nullptr;
    // Load exactly the file that was checked, not whatever the path names by then.
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    void* handle = dlopen(proc_path, RTLD_NOW | RTLD_GLOBAL);
    close(fd);
    return handle;
}

} // namespace

ctb_table* ctb_get_dl_lib(const char* name)
{
    if (!name)
        return nullptr;
    // A copy, because lookup_dl_lib writes the chosen directory into it.
    std::string dirs = kelvo::paths().ctb_dir;
    ctb_dl_record r{};
    if (lookup_dl_lib(name, dirs.data(), &r) != 0) {
        ctb_errno = CTB_NOT_FOUND;
        return nullptr;
    }
    // Testing the last field is enough to reject a damaged entry, see split_index_line. c_str() is
    // needed because the string keeps its old length while the directory now ends at an earlier
    // NUL.
    void* lib = r.bytes_ptr[0] ? open_converter_library(dirs.c_str(), r.library) : nullptr;
    if (!lib) {
        ctb_errno = CTB_NO_ROOM;
        return nullptr;
    }
    // The library exports two pointer variables, which are aimed at ctb_errno and the input
    // counter. Its converter can then report errors and progress where translate_one looks for
    // them.
    auto** err_ptr = static_cast<int**>(dlsym(lib, r.errno_ptr));
    auto** bytes_ptr = static_cast<std::uint32_t**>(dlsym(lib, r.bytes_ptr));
    auto in = reinterpret_cast<ctb_convert_in_fn>(dlsym(lib, r.convert_in));
    auto out = reinterpret_cast<ctb_convert_out_fn>(dlsym(lib, r.convert_out));
    if (!err_ptr || !bytes_ptr || !in || !out) {
        dlclose(lib);
        ctb_errno = CTB_NO_ROOM;
        return nullptr;
    }
    *err_ptr = &ctb_errno;
    *bytes_ptr = &ctb_input_bytes_processed;
    ctb_table* t = new_table();
    if (!t)
        return nullptr;
    t->convert_in = in;
    t->convert_out = out;
    t->flags = CTB_MULTIBYTE;
    return t;
}

// Leaves the sub-tables empty, which makes ctb_convert_in and ctb_convert_out call these
// functions.
ctb_table* ctb_get_utf8_table()
{
    ctb_table* t = new_table();
    if (!t)
        return nullptr;
    t->convert_in = utf82ucs;
    t->convert_out = ucs2utf8;
    t->flags = CTB_MULTIBYTE;
    return t;
}

ctb_table* ctb_get_table(const char* name, const char* default_path)
{
    if (!name) {
        ctb_errno = CTB_BAD_TABLE;
        return nullptr;
    }
    if (ctb_is_utf8_name(name))
        return ctb_get_utf8_table();
    if (!valid_table_name(name)) {
        ctb_errno = CTB_BAD_TABLE;
        return nullptr;
    }
    if (ctb_table* t = ctb_get_dl_lib(name))
        return t;
    const char* env = std::getenv("CTBPATH");
    // When CTBPATH is set it replaces default_path entirely, even if it is empty.
    for (const std::string& dir : path_dirs(env ? env : default_path ? default_path : "")) {
        std::string path = dir + "/" + name + ".ctb";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        // The first file that opens settles the search; if it is damaged the result is null, and
        // later directories are not tried.
        ctb_table* t = load_table_file(fd);
        close(fd);
        return t;
    }
    ctb_errno = CTB_NOT_FOUND;
    return nullptr;
}

// Unregistered pointers, including a table already released, are refused with -1. The selection
// and caches are cleared while the table still exists, so conversion does not keep a dangling
// pointer.
int ctb_release_table(ctb_table* table)
{
    if (!table || !live_tables().count(table) || std::memcmp(table->tag, magic, 4) != 0) {
        ctb_errno = CTB_BAD_TABLE;
        return -1;
    }
    ctb_clear_selection(table);
    free_table(table);
    return 0;
}
