// Byte-built catalogue files for the reader's tests, laid out by hand here
// (not by catcomp), so the reader and the compiler are checked apart.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace txdfix {

using bytes = std::vector<unsigned char>;

inline void put16(bytes& b, std::size_t at, std::uint16_t v)
{
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}
inline void put32(bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

// A catalogue tree: a domain with children, or a message with its text.
struct tnode {
    std::string name;
    bool domain = false;
    std::string text;
    std::vector<tnode> kids;
};

inline tnode msg(std::string name, std::string text) { return {std::move(name), false, std::move(text), {}}; }
inline tnode dom(std::string name, std::vector<tnode> kids) { return {std::move(name), true, {}, std::move(kids)}; }

inline std::size_t table_bytes(const tnode& d)
{
    std::size_t n = 0;
    for (const tnode& k : d.kids)
        n += 8 + k.name.size() + 1;
    return n;
}

// Append the data of `d` (its table, then each child's data) at the end of `out`.
inline void lay_out(const tnode& d, bytes& out)
{
    std::size_t table_at = out.size();
    out.resize(table_at + table_bytes(d), 0);
    std::size_t e = table_at;
    for (const tnode& k : d.kids) {
        std::size_t len = 8 + k.name.size() + 1;
        std::size_t data_at = out.size();
        if (k.domain)
            lay_out(k, out);
        else
            out.insert(out.end(), k.text.begin(), k.text.end());
        out[e] = std::uint8_t(len);
        out[e + 1] = k.domain ? 1 : 0;
        put16(out, e + 2, std::uint16_t(k.domain ? table_bytes(k) : k.text.size()));
        put32(out, e + 4, std::uint32_t(data_at));
        std::memcpy(out.data() + e + 8, k.name.data(), k.name.size());
        e += len;
    }
}

// A whole file whose root is `root` (a domain, or a message).
inline bytes file_of(const tnode& root)
{
    bytes out(40, 0);
    std::memcpy(out.data(), "TXD", 4);
    std::memcpy(out.data() + 4, root.name.data(), root.name.size());
    out[33] = root.domain ? 1 : 0;
    if (root.domain) {
        put16(out, 34, std::uint16_t(table_bytes(root)));
        put32(out, 36, 40);
        lay_out(root, out);
    } else {
        put16(out, 34, std::uint16_t(root.text.size()));
        put32(out, 36, 40);
        out.insert(out.end(), root.text.begin(), root.text.end());
    }
    return out;
}

// A temporary directory, removed at the end of the test.
struct tempdir {
    std::filesystem::path path;
    tempdir()
    {
        char t[] = "/tmp/kelvo-test-XXXXXX";
        path = mkdtemp(t);
    }
    ~tempdir() { std::filesystem::remove_all(path); }
    std::string write(const std::string& rel, const bytes& b) const
    {
        std::filesystem::path p = path / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return p.string();
    }
    std::string str() const { return path.string(); }
};

} // namespace txdfix
