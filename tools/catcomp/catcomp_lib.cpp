/*
 * Turns message source text into the bytes of a binary catalogue and writes them to disk. Parsing
 * fills a catalogue map, which can gather several sources before the image is built. The builder
 * then strips the common root from the domain names, hangs the rest in a tree of nodes, and walks
 * that tree three times: once to check limits, once to assign offsets, once to append bytes. The
 * order matters, because the emitted tables contain offsets and sizes that the placing walk stored
 * in the nodes. Failures come back as false with a text in err.
 */
#include "catcomp.h"

#include "kelvo/txd.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace catcomp {
namespace {

namespace fmt = kelvo::txd_format;

// The dot is excluded, so a message id is always a single name and dots only separate the levels
// of a domain. The explicit ranges keep the result independent of the locale.
bool is_name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Counting '\r' as space lets lines with CRLF endings parse, since getline removes only the '\n'.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Accepts names separated by single dots, such as A.B_1; the empty string, ".A", "A." and "A..B"
// are refused. common_root relies on this, as it removes the last part of each domain and needs at
// least one to be there.
bool valid_domain(const std::string& d)
{
    if (d.empty() || d.front() == '.' || d.back() == '.')
        return false;
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (d[i] == '.') {
            // Reading d[i + 1] stays in range because a dot in last position was refused above.
            if (d[i + 1] == '.')
                return false;
        } else if (!is_name_char(d[i]))
            return false;
    }
    return true;
}

// The quoted text starting at s[pos] (a '"'); pos ends after the closing quote.
bool read_quoted(const std::string& s, std::size_t& pos, std::string& text, std::string& why)
{
    ++pos;
    while (pos < s.size()) {
        char c = s[pos++];
        if (c == '"')
            return true;
        if (c != '\\') {
            text += c;
            continue;
        }
        if (pos >= s.size())
            break;
        char e = s[pos++];
        switch (e) {
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case '\\': text += '\\'; break;
        case '"': text += '"'; break;
        case 'x': {
            // pos is already past the 'x' here. Exactly two digits are taken, so \x41 gives 4 * 16
            // + 1 = 65, 'A', and in \x414 the final 4 is ordinary text.
            int hi = pos < s.size() ? hex_value(s[pos]) : -1;
            int lo = pos + 1 < s.size() ? hex_value(s[pos + 1]) : -1;
            if (hi < 0 || lo < 0) {
                why = "\\x needs two hexadecimal digits";
                return false;
            }
            if (hi == 0 && lo == 0) {
                why = "\\x00 cannot be part of a message";
                return false;
            }
            text += char(hi * 16 + lo);
            pos += 2;
            break;
        }
        default:
            why = std::string("unknown escape \\") + e;
            return false;
        }
    }
    why = "unterminated string";
    return false;
}

// The longest dotted prefix shared by the parents of all domains.
std::string common_root(const catalogue& cat)
{
    std::vector<std::string> root;
    bool first = true;
    for (const auto& [domain, msgs] : cat) {
        if (msgs.empty())
            continue;
        std::vector<std::string> parts;
        std::stringstream ss(domain);
        for (std::string p; std::getline(ss, p, '.');)
            parts.push_back(p);
        parts.pop_back();  // the root is above every domain, so each one is an entry of a table
        if (first) {
            root = parts;
            first = false;
            continue;
        }
        // Cuts root back to the parts it shares with this parent. For QRT.DXS.MAIL and
        // QRT.DXS.UNIX.TOVIN the parents are QRT.DXS and QRT.DXS.UNIX, so n stops at 2 and the
        // root is QRT.DXS. With no shared part the result is empty, which build_image reports as
        // an error.
        std::size_t n = 0;
        while (n < root.size() && n < parts.size() && root[n] == parts[n])
            ++n;
        root.resize(n);
    }
    std::string r;
    for (const std::string& p : root)
        r += (r.empty() ? "" : ".") + p;
    return r;
}

// One domain level below the root, with its sub-domains and messages keyed by their last name
// part. The message pointers refer into the catalogue, which must outlive the tree. The offsets
// and table_size are valid only after place has run.
struct node {
    std::map<std::string, node> sub;
    std::map<std::string, const message*> msgs;
    std::uint32_t offset = 0;
    std::size_t table_size = 0;
    std::map<std::string, std::uint32_t> msg_offset;
};

// Checks this node and, recursively, its sub-domains before anything is laid out. The later steps
// narrow sizes to 16 bits and the entry length to 8 without testing them, so they depend on the
// limits enforced here.
bool check_node(const node& n, const std::string& name, std::string& err)
{
    std::size_t size = 0;
    auto entry = [&](const std::string& e) {
        std::size_t len = fmt::entry_fixed + e.size() + 1;
        if (e.size() > fmt::entry_name_max) {
            err = "name " + name + "." + e + " is longer than " + std::to_string(fmt::entry_name_max) +
                  " characters";
            return false;
        }
        size += len;
        return true;
    };
    for (const auto& [id, m] : n.msgs) {
        // Both would need the same entry in one table: message C in domain A.B collides with a
        // domain A.B.C.
        if (n.sub.count(id)) {
            err = "message " + name + "." + id + " (" + m->where + ") has the name of a domain";
            return false;
        }
        if (m->text.size() > std::size_t(fmt::data_max_size)) {
            err = "message " + name + "." + id + " (" + m->where + ") is longer than " +
                  std::to_string(fmt::data_max_size) + " bytes";
            return false;
        }
        if (!entry(id))
            return false;
    }
    for (const auto& [sub, child] : n.sub) {
        if (!entry(sub) || !check_node(child, name + "." + sub, err))
            return false;
    }
    if (size > std::size_t(fmt::data_max_size)) {
        err = "domain " + name + " has a table of " + std::to_string(size) + " bytes, more than " +
              std::to_string(fmt::data_max_size);
        return false;
    }
    return true;
}

// Must count the same bytes per entry as emit_entry appends: the fixed part, the name and its
// terminating NUL. Otherwise the offsets behind this table would be wrong.
std::size_t table_size(const node& n)
{
    std::size_t size = 0;
    for (const auto& [id, m] : n.msgs)
        size += fmt::entry_fixed + id.size() + 1;
    for (const auto& [sub, child] : n.sub)
        size += fmt::entry_fixed + sub.size() + 1;
    return size;
}

// Offsets in emit order: a table, then its messages, then its sub-domains.
bool place(node& n, std::uint64_t& at, std::string& err)
{
    n.table_size = table_size(n);
    n.offset = std::uint32_t(at);
    at += n.table_size;
    for (const auto& [id, m] : n.msgs) {
        n.msg_offset[id] = std::uint32_t(at);
        at += m->text.size();
    }
    for (auto& [sub, child] : n.sub)
        if (!place(child, at, err))
            return false;
    // The 64-bit position only grows, so testing it after the children also catches any offset
    // above that was cut to 32 bits.
    if (at > UINT32_MAX) {
        err = "catalogue larger than 4 GiB";
        return false;
    }
    return true;
}

// Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12. The two bytes
// must already exist in out.
void put16(std::vector<unsigned char>& out, std::size_t at, std::uint16_t v)
{
    out[at] = std::uint8_t(v);
    out[at + 1] = std::uint8_t(v >> 8);
}

void put32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

void emit_entry(std::vector<unsigned char>& out, const std::string& name, bool domain, std::size_t size,
                std::uint32_t offset)
{
    std::size_t at = out.size();
    std::size_t len = fmt::entry_fixed + name.size() + 1;
    // The zero fill also supplies the NUL after the name, which the memcpy below does not copy.
    out.resize(at + len, 0);
    out[at] = std::uint8_t(len);
    out[at + 1] = domain ? fmt::flag_domain : 0;
    put16(out, at + 2, std::uint16_t(size));
    put32(out, at + 4, offset);
    std::memcpy(out.data() + at + fmt::entry_fixed, name.data(), name.size());
}

// Table entries sorted by name; messages and domains never share a name.
void emit(const node& n, std::vector<unsigned char>& out)
{
    // Merges both kinds into one byte-wise name order, so digits come before capitals, then '_',
    // then small letters. Only the table is merged; the data after it keeps the order in which
    // place assigned offsets, messages first and then sub-domains.
    std::map<std::string, bool> names;
    for (const auto& [id, m] : n.msgs)
        names[id] = false;
    for (const auto& [sub, child] : n.sub)
        names[sub] = true;
    for (const auto& [name, domain] : names) {
        if (domain) {
            const node& c = n.sub.at(name);
            emit_entry(out, name, true, c.table_size, c.offset);
        } else
            emit_entry(out, name, false, n.msgs.at(name)->text.size(), n.msg_offset.at(name));
    }
    for (const auto& [id, m] : n.msgs)
        out.insert(out.end(), m->text.begin(), m->text.end());
    for (const auto& [sub, child] : n.sub)
        emit(child, out);
}

} // namespace

// Works line by line and stops at the first error, leaving the entries read before it in cat. The
// domain is reset for each call, so an @domain line does not carry over to the next source.
bool parse_text(const std::string& file, const std::string& text, catalogue& cat, std::string& err)
{
    std::string domain = default_domain;
    std::istringstream in(text);
    std::string line;
    for (int lineno = 1; std::getline(in, line); ++lineno) {
        std::string where = file + ":" + std::to_string(lineno);
        auto bad = [&](const std::string& why) {
            err = where + ": " + why;
            return false;
        };
        std::size_t p = 0;
        while (p < line.size() && is_space(line[p]))
            ++p;
        if (p == line.size() || line[p] == '#')
            continue;
        if (line.compare(p, 7, "@domain") == 0) {
            p += 7;
            std::size_t start = p;
            while (p < line.size() && is_space(line[p]))
                ++p;
            // No space after the keyword, as in "@domainX", ends here. A keyword followed only by
            // spaces gives an empty name, which valid_domain refuses.
            if (p == start)
                return bad("@domain needs a name");
            std::size_t end = line.size();
            while (end > p && is_space(line[end - 1]))
                --end;
            std::string d = line.substr(p, end - p);
            if (!valid_domain(d))
                return bad("bad domain name '" + d + "'");
            domain = d;
            continue;
        }
        std::size_t id_start = p;
        while (p < line.size() && is_name_char(line[p]))
            ++p;
        if (p == id_start)
            return bad("expected ID = \"text\"");
        std::string id = line.substr(id_start, p - id_start);
        while (p < line.size() && is_space(line[p]))
            ++p;
        if (p >= line.size() || line[p] != '=')
            return bad("expected '=' after " + id);
        ++p;
        while (p < line.size() && is_space(line[p]))
            ++p;
        if (p >= line.size() || line[p] != '"')
            return bad("expected a quoted text for " + id);
        std::string msg, why;
        if (!read_quoted(line, p, msg, why))
            return bad(why);
        while (p < line.size() && is_space(line[p]))
            ++p;
        // Only spaces may follow the text, so a # comment is not accepted after a message.
        if (p != line.size())
            return bad("text after the closing quote of " + id);
        auto& msgs = cat[domain];
        // emplace leaves an existing entry untouched, so a repeated definition with equal text
        // keeps the place of the first one. As cat is shared between calls, this also covers
        // repeats across files.
        auto [it, fresh] = msgs.emplace(id, message{msg, where});
        // Two areas may define one shared id, but only with one text.
        if (!fresh && it->second.text != msg)
            return bad("id " + id + " in " + domain + " has another text at " + it->second.where);
    }
    return true;
}

bool parse_file(const std::string& path, catalogue& cat, std::string& err)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream ss;
    // An empty file puts nothing into ss, and parsing the empty string succeeds without adding
    // entries.
    ss << f.rdbuf();
    return parse_text(path, ss.str(), cat, err);
}

bool build_image(const catalogue& cat, std::vector<unsigned char>& image, std::string& err)
{
    std::string root = common_root(cat);
    if (root.empty()) {
        err = "no messages, or domains without a common parent domain";
        return false;
    }
    // Strictly shorter than the field, so that at least one zero byte remains after the name.
    if (root.size() >= fmt::root_name_field) {
        err = "root domain " + root + " is longer than " + std::to_string(fmt::root_name_field - 1) +
              " characters";
        return false;
    }
    node top;
    for (const auto& [domain, msgs] : cat) {
        if (msgs.empty())
            continue;
        node* n = &top;
        // Every domain is longer than the root, which was built from parents, so messages never
        // land in the top node itself. With A.B and A.B.C the root is A; B holds its own messages
        // and a sub-domain C.
        std::string rest = domain.size() > root.size() ? domain.substr(root.size() + 1) : "";
        std::stringstream ss(rest);
        for (std::string part; std::getline(ss, part, '.');)
            n = &n->sub[part];
        for (const auto& [id, m] : msgs)
            n->msgs[id] = &m;
    }
    if (!check_node(top, root, err))
        return false;
    // Offsets count from the start of the image, so the first table begins right behind the
    // header, where emit starts appending.
    std::uint64_t at = fmt::header_size;
    if (!place(top, at, err))
        return false;
    image.assign(fmt::header_size, 0);
    // The four bytes include the literal's terminating NUL.
    std::memcpy(image.data(), "TXD", 4);
    std::memcpy(image.data() + fmt::root_name_off, root.data(), root.size());
    image[fmt::root_flags_off] = fmt::flag_domain;
    put16(image, fmt::root_size_off, std::uint16_t(top.table_size));
    put32(image, fmt::root_offset_off, top.offset);
    emit(top, image);
    return true;
}

bool write_file(const std::string& path, const std::vector<unsigned char>& image, std::string& err)
{
    std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        err = tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result counts too, because buffered data may fail only when flushed.
    ok = (std::fclose(f) == 0) && ok;
    // The rename is tried only after a complete write, so a failed write leaves an existing file
    // at path as it was.
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        err = path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace catcomp
