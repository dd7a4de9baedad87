#include "ctb_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelvo::ctbfile;

namespace ctbtest {

table_builder& table_builder::input_linear(std::uint8_t first, std::uint8_t last, std::uint16_t add)
{
    input in;
    in.d.flags = in_linear;
    in.d.first = first;
    in.d.last = last;
    in.d.add = add;
    inputs.push_back(in);
    return *this;
}

table_builder& table_builder::input_linear2(std::uint8_t first, std::uint8_t last,
                                            std::uint8_t first2, std::uint8_t last2,
                                            std::uint16_t add)
{
    input in;
    in.d.flags = in_linear | in_matrix;
    in.d.first = first;
    in.d.last = last;
    in.d.first2 = first2;
    in.d.last2 = last2;
    in.d.add = add;
    inputs.push_back(in);
    return *this;
}

static void append16(bytes& b, std::uint16_t v)
{
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}

table_builder& table_builder::input_table(std::uint8_t first, const std::vector<std::uint16_t>& codes)
{
    input in;
    in.d.first = first;
    in.d.last = std::uint8_t(first + codes.size() - 1);
    for (auto c : codes)
        append16(in.data, c);
    inputs.push_back(in);
    return *this;
}

table_builder& table_builder::input_matrix(std::uint8_t first, std::uint8_t last,
                                           std::uint8_t first2, std::uint8_t last2,
                                           const std::vector<std::uint16_t>& codes)
{
    input in;
    in.d.flags = in_matrix;
    in.d.first = first;
    in.d.last = last;
    in.d.first2 = first2;
    in.d.last2 = last2;
    for (auto c : codes)
        append16(in.data, c);
    inputs.push_back(in);
    return *this;
}

table_builder& table_builder::input_list(
    std::uint8_t first, std::uint8_t last,
    const std::vector<std::pair<std::uint8_t, std::uint16_t>>& entries)
{
    input in;
    in.d.flags = in_list;
    in.d.first = first;
    in.d.last = last;
    for (auto [second, code] : entries) {
        in.data.push_back(second);
        in.data.push_back(0);
        append16(in.data, code);
    }
    in.d.first2 = std::uint8_t(in.data.size());
    in.d.last2 = std::uint8_t(in.data.size() >> 8);
    inputs.push_back(in);
    return *this;
}

table_builder& table_builder::output_linear(std::uint16_t first, std::uint16_t last,
                                            std::uint16_t add, bool two_byte)
{
    output out;
    out.d.flags = std::uint16_t(out_linear | (two_byte ? out_two_byte : 0));
    out.d.first = first;
    out.d.last = last;
    out.d.add = add;
    outputs.push_back(out);
    return *this;
}

table_builder& table_builder::output_table(std::uint16_t first, std::uint16_t last,
                                           std::uint16_t flags,
                                           const std::vector<std::array<std::uint8_t, 2>>& entries)
{
    output out;
    out.d.flags = flags;
    out.d.first = first;
    out.d.last = last;
    for (auto e : entries)
        out.data.insert(out.data.end(), e.begin(), e.end());
    outputs.push_back(out);
    return *this;
}

table_builder& table_builder::output_wide(std::uint16_t first, std::uint16_t last,
                                          std::uint16_t flags,
                                          const std::vector<std::array<std::uint8_t, 4>>& entries)
{
    output out;
    out.d.flags = std::uint16_t(flags | out_wide);
    out.d.first = first;
    out.d.last = last;
    for (auto e : entries)
        out.data.insert(out.data.end(), e.begin(), e.end());
    outputs.push_back(out);
    return *this;
}

table_builder& table_builder::substitute(std::uint16_t code, const std::string& text)
{
    append16(subst, code);
    subst.push_back(std::uint8_t(4 + text.size()));
    subst.push_back(std::uint8_t(text.size()));
    subst.insert(subst.end(), text.begin(), text.end());
    return *this;
}

bytes table_builder::build() const
{
    bytes out(16 + 16 * (inputs.size() + outputs.size()));
    std::size_t pos = 16;
    for (const auto& in : inputs) {
        input_desc d = in.d;
        d.offset = in.data.empty() ? 0 : std::uint32_t(out.size());
        out.insert(out.end(), in.data.begin(), in.data.end());
        std::memcpy(out.data() + pos, &d, sizeof d);  // the test host is little-endian
        pos += 16;
    }
    for (const auto& o : outputs) {
        output_desc d = o.d;
        d.offset = o.data.empty() ? 0 : std::uint32_t(out.size());
        out.insert(out.end(), o.data.begin(), o.data.end());
        std::memcpy(out.data() + pos, &d, sizeof d);
        pos += 16;
    }
    header h{};
    std::memcpy(h.magic, magic, 4);
    h.input_count = std::uint16_t(inputs.size());
    h.output_count = std::uint16_t(outputs.size());
    h.subst_offset = subst.empty() ? 0 : std::uint32_t(out.size());
    h.subst_size = std::int16_t(subst.size());
    h.default_code = default_code;
    out.insert(out.end(), subst.begin(), subst.end());
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

temp_dir::temp_dir()
{
    char tmpl[] = "/tmp/kelvo-ctb-XXXXXX";
    char* p = mkdtemp(tmpl);
    if (!p)
        std::abort();
    path = p;
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void temp_dir::write(const std::string& name, const bytes& data, unsigned mode) const
{
    std::string p = file(name);
    std::FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr) << p;
    if (!data.empty())
        std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    chmod(p.c_str(), mode);
}

void temp_dir::write_text(const std::string& name, const std::string& text, unsigned mode) const
{
    write(name, bytes(text.begin(), text.end()), mode);
}

void ctb_test::SetUp()
{
    paths_table = kelvo::builtin_paths();
    paths_table.ctb_dir = libdir.path.c_str();
    kelvo::kelvo_paths_override(&paths_table);
    unsetenv("CTBPATH");
    ctb_set_options(0, 0, 0);
    ctb_set_translate_buffer(nullptr, 0);
    ctb_errno = 0;
    ctb_input_bytes_processed = ctb_output_bytes_processed = 0;
    ctb_exact_translations = ctb_multiple_translations = 0;
    ctb_best_single_translations = ctb_user_default_translations = 0;
}

void ctb_test::TearDown()
{
    for (ctb_table* t : tables)
        if (ctb_table_is_valid(t))
            ctb_release_table(t);
    unsetenv("CTBPATH");
    kelvo::kelvo_paths_override(nullptr);
}

ctb_table* ctb_test::keep(ctb_table* t)
{
    if (t)
        tables.push_back(t);
    return t;
}

ctb_table* ctb_test::load(const std::string& name)
{
    return keep(ctb_get_table(name.c_str(), dir.path.c_str()));
}

void ctb_test::select(ctb_table* out, ctb_table* in)
{
    ASSERT_EQ(ctb_set_tables(out, in), 0);
}

std::vector<ucs2> u16(std::initializer_list<unsigned> codes)
{
    std::vector<ucs2> v;
    for (unsigned c : codes)
        v.push_back(ucs2(c));
    return v;
}

std::string str(const unsigned char* p, int n) { return std::string(reinterpret_cast<const char*>(p), std::size_t(n)); }

} // namespace ctbtest
