// Catalogue files, the domain stack and its fast cache, message lookup.
#include "kelvo/txd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fmt = kelvo::txd_format;

int txd_errno = 0;
int txd_message_length = 0;

struct txd_file {
    txd_file* next = nullptr;
    int fd = -1;
    char root_name[fmt::root_name_field] = {};
    std::uint8_t root_flags = 0;
    std::int16_t root_size = 0;
    std::uint32_t root_offset = 0;
};

namespace {

enum : unsigned {
    dom_empty = 1,   // no table; tokens are absolute
    dom_kept = 2,    // in the fast cache, never freed by a pop
    dom_shared = 4,  // the table belongs to another record
};

struct domain_rec {
    domain_rec* cache_next = nullptr;
    domain_rec* stack_next = nullptr;
    txd_file* file = nullptr;
    unsigned flags = 0;
    unsigned char* table = nullptr;
    std::size_t table_size = 0;
    std::string name;
};

txd_file* first_msg_file = nullptr;
domain_rec* current_domain = nullptr;  // top of the stack
domain_rec* domain_cache = nullptr;

char* buf = nullptr;
std::size_t buf_len = 0;

constexpr std::size_t max_token_join = 254;
constexpr std::size_t path_list_size = 1024;

std::uint16_t get_u16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t get_u32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

int fail(int code)
{
    txd_errno = code;
    return -1;
}

// Read exactly `size` bytes at `offset`; 0, or -1 with -3.
int read_at(int fd, std::uint32_t offset, std::int32_t size, void* dst)
{
    if (size < 0)
        return fail(TXD_EREAD);
    auto* p = static_cast<char*>(dst);
    std::size_t done = 0;
    while (done < std::size_t(size)) {
        ssize_t n = pread(fd, p + done, std::size_t(size) - done, off_t(offset) + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(TXD_EREAD);
        done += std::size_t(n);
    }
    return 0;
}

// A domain table read into the shared buffer.
const unsigned char* read_table(txd_file* f, std::uint32_t offset, std::int32_t size)
{
    char* b = txd_get_buffer(size > 0 ? std::size_t(size) : 1);
    if (!b) {
        txd_errno = TXD_ENOMEM;
        return nullptr;
    }
    if (read_at(f->fd, offset, size, b) != 0)
        return nullptr;
    return reinterpret_cast<const unsigned char*>(b);
}

domain_rec* on_stack(const std::string& name)
{
    for (domain_rec* d = current_domain; d; d = d->stack_next)
        if (d->name == name)
            return d;
    return nullptr;
}

domain_rec* in_cache(const std::string& name)
{
    for (domain_rec* d = domain_cache; d; d = d->cache_next)
        if (d->name == name)
            return d;
    return nullptr;
}

void push_record(domain_rec* d)
{
    d->stack_next = current_domain;
    current_domain = d;
}

bool owns_table(const domain_rec* d) { return !(d->flags & (dom_empty | dom_shared)); }

void free_record(domain_rec* d)
{
    if (owns_table(d))
        std::free(d->table);
    delete d;
}

int find_token(const std::string& token, txd_file** file, std::uint32_t* offset, std::int32_t* size)
{
    std::size_t dot = token.rfind('.');
    std::string parent = dot == std::string::npos ? std::string() : token.substr(0, dot);
    std::string tail = dot == std::string::npos ? token : token.substr(dot + 1);

    domain_rec* d = on_stack(parent);
    if (!d)
        d = in_cache(parent);
    if (d) {
        if (d->flags & dom_empty)
            return fail(TXD_ENOTFOUND);
        int r = txd_scan_domain(d->table, d->table_size, tail.c_str(), offset, size);
        if (r >= 0)
            *file = d->file;
        return r;
    }

    for (txd_file* f = first_msg_file; f; f = f->next) {
        if ((f->root_flags & fmt::flag_domain) && parent == f->root_name) {
            const unsigned char* t = read_table(f, f->root_offset, f->root_size);
            if (!t)
                return -1;
            int r = txd_scan_domain(t, std::size_t(f->root_size), tail.c_str(), offset, size);
            if (r >= 0) {
                *file = f;
                return r;
            }
        }
        if (token == f->root_name) {
            *file = f;
            *offset = f->root_offset;
            *size = f->root_size;
            return (f->root_flags & fmt::flag_domain) ? 1 : 0;
        }
    }

    if (dot == std::string::npos)
        return fail(TXD_ENOTFOUND);
    txd_file* pf = nullptr;
    std::uint32_t poff = 0;
    std::int32_t psize = 0;
    int r = find_token(parent, &pf, &poff, &psize);
    if (r != 1)
        return r == 0 ? fail(TXD_ENOTFOUND) : -1;
    const unsigned char* t = read_table(pf, poff, psize);
    if (!t)
        return -1;
    r = txd_scan_domain(t, std::size_t(psize), tail.c_str(), offset, size);
    if (r >= 0)
        *file = pf;
    return r;
}

// The template expanded once: %L language, %N name, %C code set.
std::string expand(const char* tmpl, const std::string& lang, const char* name, const std::string& cs)
{
    std::string out;
    for (const char* p = tmpl; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (!p[1])
            break;
        ++p;
        if (*p == 'L')
            out += lang;
        else if (*p == 'N')
            out += name;
        else if (*p == 'C')
            out += cs;
    }
    return out;
}

// The paths to try, in order, as far as the list fits its buffer.
std::vector<std::string> path_list(const char* name, const char* language, const char* tmpl)
{
    std::string lang = language;
    std::string cs = "8859";
    std::size_t dot = lang.rfind('.');
    if (dot != std::string::npos) {
        cs = lang.substr(dot + 1);
        lang.resize(dot);
    }
    std::string list = expand(tmpl, lang, name, cs) + ":" + expand(tmpl, lang, name, "txd");
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        if (end >= path_list_size)
            break;  // this one did not fit the buffer
        if (end > start)
            paths.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

} // namespace

char* txd_get_buffer(std::size_t size)
{
    if (size <= buf_len && buf)
        return buf;
    std::size_t want = (size + 511) / 512 * 512;
    std::free(buf);
    buf = static_cast<char*>(std::malloc(want));
    buf_len = buf ? want : 0;
    return buf;
}

int txd_byteorder()
{
    const std::uint16_t one = 1;
    unsigned char b;
    std::memcpy(&b, &one, 1);
    return b == 1 ? 0 : 1;
}

int txd_scan_domain(const unsigned char* table, std::size_t size, const char* name,
                    std::uint32_t* offset, std::int32_t* size_out)
{
    std::size_t pos = 0;
    std::size_t name_len = std::strlen(name);
    while (table && pos + fmt::entry_fixed < size) {
        auto len = static_cast<std::int8_t>(table[pos]);
        if (len < fmt::entry_min_len || pos + std::size_t(len) > size)
            break;  // damaged table
        const unsigned char* e = table + pos;
        const char* ename = reinterpret_cast<const char*>(e + fmt::entry_fixed);
        std::size_t room = std::size_t(len) - fmt::entry_fixed;
        if (strnlen(ename, room) == name_len && name_len < room && std::memcmp(ename, name, name_len) == 0) {
            *offset = get_u32(e + 4);
            *size_out = static_cast<std::int16_t>(get_u16(e + 2));
            return (e[1] & fmt::flag_domain) ? 1 : 0;
        }
        pos += std::size_t(len);
    }
    return fail(TXD_ENOTFOUND);
}

int txd_find_token(const char* token, txd_file** file, std::uint32_t* offset, std::int32_t* size)
{
    if (!first_msg_file)
        return fail(TXD_ENOTOPEN);
    if (!token)
        return fail(TXD_ENOTFOUND);
    return find_token(token, file, offset, size);
}

int txd_open_thisfile(const char* name, const char* language, const char* tmpl)
{
    if (!name || !language || !tmpl)
        return fail(TXD_ENOMEM);
    int fd = -1;
    for (const std::string& path : path_list(name, language, tmpl)) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            break;
    }
    if (fd < 0)
        return fail(TXD_ENOFILE);
    unsigned char h[fmt::header_size];
    if (read_at(fd, 0, fmt::header_size, h) != 0 || std::memcmp(h, "TXD", 4) != 0) {
        close(fd);
        return fail(TXD_EREAD);
    }
    auto* f = new txd_file;
    f->fd = fd;
    std::memcpy(f->root_name, h + fmt::root_name_off, fmt::root_name_field);
    f->root_name[fmt::root_name_field - 1] = '\0';
    f->root_flags = h[fmt::root_flags_off];
    f->root_size = static_cast<std::int16_t>(get_u16(h + fmt::root_size_off));
    f->root_offset = get_u32(h + fmt::root_offset_off);
    f->next = first_msg_file;
    first_msg_file = f;
    return fd;
}

int txd_open_file(const char* name, const char* dflt_language, const char* dflt_tmpl)
{
    const char* env_lang = std::getenv("LANG");
    const char* env_path = std::getenv("NLSPATH");
    const char* lang = env_lang ? env_lang : dflt_language;
    const char* tmpl = env_path ? env_path : dflt_tmpl;
    int fd = txd_open_thisfile(name, lang, tmpl);
    if (fd < 0 && env_path)
        fd = txd_open_thisfile(name, lang, dflt_tmpl);
    if (fd < 0 && env_lang)
        fd = txd_open_thisfile(name, dflt_language, tmpl);
    if (fd < 0)
        fd = txd_open_thisfile(name, dflt_language, dflt_tmpl);
    return fd;
}

int txd_close_file(int fd)
{
    txd_file** link = &first_msg_file;
    while (*link && (*link)->fd != fd)
        link = &(*link)->next;
    txd_file* f = *link;
    if (!f)
        return fail(TXD_ENOFILE);
    *link = f->next;

    for (domain_rec** s = &current_domain; *s;) {
        domain_rec* d = *s;
        if (d->file != f) {
            s = &d->stack_next;
            continue;
        }
        *s = d->stack_next;
        if (!(d->flags & dom_kept))
            free_record(d);
    }
    for (domain_rec** c = &domain_cache; *c;) {
        domain_rec* d = *c;
        if (d->file != f) {
            c = &d->cache_next;
            continue;
        }
        *c = d->cache_next;
        free_record(d);
    }
    close(f->fd);
    delete f;
    return 0;
}

int txd_push_domain(const char* name)
{
    std::string n = name ? name : "";
    if (!n.empty()) {
        if (domain_rec* same = on_stack(n)) {
            auto* d = new domain_rec;
            d->file = same->file;
            d->flags = dom_shared;
            d->table = same->table;
            d->table_size = same->table_size;
            d->name = n;
            push_record(d);
            return 0;
        }
    } else {
        auto* d = new domain_rec;
        d->flags = dom_empty;
        push_record(d);
        return 0;
    }
    if (domain_rec* cached = in_cache(n)) {
        push_record(cached);
        return 0;
    }
    txd_file* f = nullptr;
    std::uint32_t offset = 0;
    std::int32_t size = 0;
    int r = txd_find_token(n.c_str(), &f, &offset, &size);
    if (r < 0)
        return -1;
    if (r == 0 || size < 0)
        return fail(r == 0 ? TXD_ENOTFOUND : TXD_EREAD);
    auto* table = static_cast<unsigned char*>(std::malloc(size > 0 ? std::size_t(size) : 1));
    if (!table)
        return fail(TXD_ENOMEM);
    if (read_at(f->fd, offset, size, table) != 0) {
        std::free(table);
        return -1;
    }
    auto* d = new domain_rec;
    d->file = f;
    d->table = table;
    d->table_size = std::size_t(size);
    d->name = n;
    push_record(d);
    return 0;
}

void txd_pop_domain()
{
    domain_rec* d = current_domain;
    if (!d)
        return;
    current_domain = d->stack_next;
    d->stack_next = nullptr;
    if (!(d->flags & dom_kept))
        free_record(d);
}

int txd_fast_domain(const char* name)
{
    if (!name || !*name)
        return fail(TXD_ENOTFOUND);
    std::string n = name;
    if (in_cache(n))
        return 0;
    domain_rec* d = nullptr;
    for (domain_rec* s = current_domain; s; s = s->stack_next)
        if (s->name == n && owns_table(s)) {
            d = s;
            break;
        }
    if (!d) {
        if (txd_push_domain(name) != 0)
            return -1;
        d = current_domain;
        current_domain = d->stack_next;
        d->stack_next = nullptr;
    }
    d->flags |= dom_kept;
    d->cache_next = domain_cache;
    domain_cache = d;
    return 0;
}

char* txd_get_message_internal(const char* token, int copy)
{
    if (!token) {
        txd_errno = TXD_ENOTFOUND;
        return nullptr;
    }
    std::string full = token;
    if (current_domain && !(current_domain->flags & dom_empty)) {
        if (current_domain->name.size() + full.size() > max_token_join) {
            txd_errno = TXD_ENOMEM;
            return nullptr;
        }
        full = current_domain->name + "." + full;
    }
    txd_file* f = nullptr;
    std::uint32_t offset = 0;
    std::int32_t size = 0;
    int r = txd_find_token(full.c_str(), &f, &offset, &size);
    if (r != 0) {
        if (r == 1)
            txd_errno = TXD_ENOTFOUND;
        return nullptr;
    }
    if (size < 0) {
        txd_errno = TXD_EREAD;
        return nullptr;
    }
    char* out = copy ? static_cast<char*>(std::malloc(std::size_t(size) + 1))
                     : txd_get_buffer(std::size_t(size) + 1);
    if (!out) {
        txd_errno = TXD_ENOMEM;
        return nullptr;
    }
    if (read_at(f->fd, offset, size, out) != 0) {
        if (copy)
            std::free(out);
        return nullptr;
    }
    txd_message_length = size;
    out[size] = '\0';
    return out;
}

const char* txd_get_message(const char* token, const char* dflt)
{
    const char* text = txd_get_message_internal(token, 0);
    if (!text)
        return dflt;
    txd_errno = 0;
    return text;
}

char* txd_get_message_copy(const char* token, const char* dflt)
{
    char* text = txd_get_message_internal(token, 1);
    if (text) {
        txd_errno = 0;
        return text;
    }
    return dflt ? strdup(dflt) : nullptr;
}

void txd_reset()
{
    while (first_msg_file)
        txd_close_file(first_msg_file->fd);
    while (current_domain)
        txd_pop_domain();
    while (domain_cache) {
        domain_rec* d = domain_cache;
        domain_cache = d->cache_next;
        free_record(d);
    }
    txd_errno = 0;
}
