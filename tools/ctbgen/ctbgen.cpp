// Build-time generator of the code-set tables: writes <name>.ctb files from
// the host's iconv. Usage: kelvo_ctbgen OUTDIR
//
// Each single-byte code set gets
//   - input sub-tables over its defined bytes (linear runs where the bytes
//     map to consecutive code points, tables elsewhere; undefined bytes are
//     left uncovered),
//   - output sub-tables: ASCII linear, the upper half of Latin-1 as a
//     high-half table, one table per further block of 256 code points,
//   - best single-byte substitutes and multi-byte substitutes (iconv's
//     transliteration in the C locale) for code points other tables map,
//   - the default code '?'.
// A double-byte code set (its lead bytes undefined alone) gets, besides the
// single-byte input sub-tables, one list sub-table per lead byte and wide
// output entries (one or two bytes each).
#include "kelvo/ctb_format.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iconv.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace kelvo::ctbfile;

namespace {

// name and each alias become the stem of an output file; iconv_name is what iconv_open gets.
struct code_set {
    const char* name;
    const char* iconv_name;
    std::vector<const char*> aliases;
    bool double_byte = false;
};

const std::vector<code_set> code_sets = {
    {"8859", "ISO-8859-1", {"ISO-8859-1", "ISO8859-1", "iso88591", "88591"}},
    {"pc437", "CP437", {}},   {"pc850", "CP850", {}},   {"pc852", "CP852", {}},
    {"pc860", "CP860", {}},   {"pc863", "CP863", {}},   {"pc865", "CP865", {}},
    {"pc866", "CP866", {}},   {"pc1250", "CP1250", {}}, {"pc1251", "CP1251", {}},
    {"pc1252", "CP1252", {}},
};

// Kept apart from code_sets because main draws substitution candidates from that list only and
// sends these sets through build_double_byte.
const std::vector<code_set> double_byte_sets = {
    {"pc932", "CP932", {}, true},
};

constexpr std::uint16_t default_code = '?';
// A linear range needs no data but costs a descriptor of its own, so shorter runs are left inside
// the surrounding table.
constexpr int min_linear_run = 16;

// Converts one short string with a fresh descriptor, so no shift state passes between calls.
// Output beyond 64 bytes makes iconv fail and clears *ok; the returned string may then be partial,
// so callers must test *ok first. A conversion iconv does not offer ends the program.
std::string convert(const char* to, const char* from, const std::string& in, bool* ok)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) {
        std::fprintf(stderr, "kelvo_ctbgen: iconv has no conversion %s -> %s\n", from, to);
        std::exit(1);
    }
    std::string out(64, '\0');
    char* ip = const_cast<char*>(in.data());
    std::size_t il = in.size();
    char* op = out.data();
    std::size_t ol = out.size();
    std::size_t r = iconv(cd, &ip, &il, &op, &ol);
    *ok = r != std::size_t(-1) && il == 0;
    // ol is the room left over: a single UTF-32 code point leaves 60 of 64, and the string shrinks
    // to 4.
    out.resize(out.size() - ol);
    iconv_close(cd);
    return out;
}

// Code point of each byte, or none.
std::vector<std::optional<std::uint16_t>> decode_bytes(const code_set& cs)
{
    std::vector<std::optional<std::uint16_t>> cp(256);
    for (int b = 0; b < 256; ++b) {
        bool ok;
        std::string u = convert("UTF-32LE", cs.iconv_name, std::string(1, char(b)), &ok);
        // Exactly one code point is accepted. A lead byte alone is incomplete input, so it fails
        // here and stays empty, which is how build_double_byte recognises it. Code points above
        // 0xFFFF are dropped because the tables hold 16 bits.
        if (ok && u.size() == 4) {
            std::uint32_t v = le32(reinterpret_cast<const std::uint8_t*>(u.data()));
            if (v <= 0xFFFF)
                cp[b] = std::uint16_t(v);
        }
    }
    return cp;
}

std::string utf32(std::uint16_t c)
{
    std::string s(4, '\0');
    put32(reinterpret_cast<std::uint8_t*>(s.data()), c);
    return s;
}

struct output_entry {
    std::uint8_t flags;
    std::uint8_t byte;
};

// Both maps are ordered by code point; build_outputs relies on that to find the range of each
// block.
struct tables {
    std::vector<std::optional<std::uint16_t>> in;
    std::map<std::uint16_t, output_entry> out;
    std::map<std::uint16_t, std::string> subst;
};

// iconv's transliteration for the candidates that a table does not map:
// `put` records the best single byte (with the substitute flag when the
// transliteration is longer, which then goes to the substitution block).
template <class Put, class Has>
void add_substitutes(const code_set& cs, const std::set<std::uint16_t>& candidates, tables& t, Put put, Has has)
{
    std::string translit = std::string(cs.iconv_name) + "//TRANSLIT";
    for (std::uint16_t c : candidates) {
        // Exact mappings are already recorded when this runs, so this test keeps a substitute from
        // replacing one.
        if (has(c) || c < 0x80)
            continue;
        bool ok;
        std::string r = convert(translit.c_str(), "UTF-32LE", utf32(c), &ok);
        // A lone '?' brings nothing over the default code. The length cap is needed because
        // build_subst stores text plus entry header as a one-byte length.
        if (!ok || r.empty() || r == "?" || r.size() > 250)
            continue;
        if (r.size() == 1) {
            put(c, entry_inexact, std::uint8_t(r[0]));
        } else {
            // If U+20AC transliterates to EUR, the single-byte answer is 'E' and all three
            // characters go to the substitution block.
            put(c, entry_inexact | entry_subst, std::uint8_t(r[0]));
            t.subst[c] = r;
        }
    }
}

tables build_tables(const code_set& cs, const std::set<std::uint16_t>& candidates)
{
    tables t;
    t.in = decode_bytes(cs);
    // When several bytes decode to the same code point, the lowest byte wins the reverse mapping.
    for (int b = 0; b < 256; ++b)
        if (t.in[b] && !t.out.count(*t.in[b]))
            t.out[*t.in[b]] = {0, std::uint8_t(b)};
    add_substitutes(cs, candidates, t, [&t](std::uint16_t c, std::uint8_t flags, std::uint8_t byte) {
        t.out[c] = {flags, byte};
    }, [&t](std::uint16_t c) { return t.out.count(c) != 0; });
    return t;
}

// inputs[i] belongs to in_data[i] and outputs[i] to out_data[i]. Whoever adds a descriptor must
// add its data too, even when empty, or serialise pairs the wrong ones.
struct image {
    std::vector<input_desc> inputs;
    std::vector<output_desc> outputs;
    std::vector<std::vector<std::uint8_t>> in_data, out_data;
    std::vector<std::uint8_t> subst;
};

// Every byte from first to last must be defined, as the code dereferences each entry unchecked.
void add_input(image& img, int first, int last, const tables& t)
{
    input_desc d{};
    d.first = std::uint8_t(first);
    d.last = std::uint8_t(last);
    std::vector<std::uint8_t> data;
    int k = int(*t.in[first]) - first;
    // Ranges that build_inputs meant as tables are tested as well, so a lone defined byte also
    // ends up linear and without data.
    bool linear = true;
    for (int b = first; b <= last; ++b)
        linear = linear && int(*t.in[b]) - b == k;
    if (linear) {
        d.flags = in_linear;
        // In CP1251 bytes 0xC0 to 0xFF are U+0410 to U+044F, so k is 0x350. A negative difference
        // wraps modulo 65536, which a 16-bit addition undoes.
        d.add = std::uint16_t(k);
    } else {
        for (int b = first; b <= last; ++b) {
            data.push_back(std::uint8_t(*t.in[b]));
            data.push_back(std::uint8_t(*t.in[b] >> 8));
        }
    }
    img.inputs.push_back(d);
    img.in_data.push_back(data);
}

// Counts the bytes from b on that keep the same distance to their code points. b itself must be
// defined, so the result is at least 1; an undefined byte ends the run.
int linear_run(const tables& t, int b)
{
    int k = int(*t.in[b]) - b, n = 0;
    while (b + n < 256 && t.in[b + n] && int(*t.in[b + n]) - (b + n) == k)
        ++n;
    return n;
}

void build_inputs(image& img, const tables& t)
{
    int b = 0;
    while (b < 256) {
        if (!t.in[b]) {
            ++b;
            continue;
        }
        int run = linear_run(t, b);
        if (run >= min_linear_run) {
            add_input(img, b, b + run - 1, t);
            b += run;
            continue;
        }
        int end = b;
        // The table grows until the next byte is undefined or starts a run worth its own
        // descriptor. CP1251 gives linear 0x00-0x7F, tables 0x80-0x97 and 0x99-0xBF around the
        // undefined 0x98, then linear 0xC0-0xFF.
        while (end + 1 < 256 && t.in[end + 1] && linear_run(t, end + 1) < min_linear_run)
            ++end;
        add_input(img, b, end, t);
        b = end + 1;
    }
}

void add_output_block(image& img, const tables& t, std::uint16_t first, std::uint16_t last,
                      std::uint16_t flags)
{
    output_desc d{};
    d.flags = flags;
    d.first = first;
    d.last = last;
    std::vector<std::uint8_t> data;
    // c is wider than 16 bits so that the loop still ends when last is 0xFFFF.
    for (unsigned c = first; c <= last; ++c) {
        if ((flags & out_high_half) && !(c & 0x80))
            continue;
        auto it = t.out.find(std::uint16_t(c));
        // The table is indexed by position, so a code point without a mapping still needs an
        // entry: the default code, marked inexact.
        output_entry e = it != t.out.end() ? it->second
                                           : output_entry{entry_inexact, std::uint8_t(default_code)};
        data.push_back(e.flags);
        data.push_back(e.byte);
    }
    img.outputs.push_back(d);
    img.out_data.push_back(data);
}

void build_outputs(image& img, const tables& t)
{
    // ASCII gets the linear sub-table only if all 128 code points map exactly to themselves;
    // otherwise they join the ordinary block for high byte 0.
    bool ascii_identity = true;
    for (unsigned c = 0; c < 0x80; ++c) {
        auto it = t.out.find(std::uint16_t(c));
        ascii_identity = ascii_identity && it != t.out.end() && it->second.byte == c &&
                         it->second.flags == 0;
    }
    std::map<unsigned, std::pair<std::uint16_t, std::uint16_t>> blocks;  // high byte -> range
    for (const auto& [c, e] : t.out) {
        if (ascii_identity && c < 0x80)
            continue;
        // Code points arrive in ascending order, so the first one fixes the start of its block and
        // each later one moves the end.
        auto [it, fresh] = blocks.try_emplace(c >> 8, c, c);
        if (!fresh)
            it->second.second = c;
    }
    if (ascii_identity) {
        output_desc d{};
        d.flags = out_linear;
        d.first = 0;
        d.last = 0x7F;
        img.outputs.push_back(d);
        img.out_data.emplace_back();
    }
    for (const auto& [high, range] : blocks) {
        // Only when ASCII has been split off does block 0 start at 0x80 or above, as the high-half
        // form requires.
        bool upper_half = high == 0 && ascii_identity;
        add_output_block(img, t, range.first, range.second, upper_half ? out_high_half : 0);
    }
}

void build_subst(image& img, const tables& t)
{
    for (const auto& [c, bytes] : t.subst) {
        std::uint8_t e[4];
        put16(e, c);
        // Byte 2 is the length of the whole entry, which lets a reader step to the next one; byte
        // 3 is the text length alone. EUR gives 3 in byte 3.
        e[2] = std::uint8_t(sizeof(subst_entry) + bytes.size());
        e[3] = std::uint8_t(bytes.size());
        img.subst.insert(img.subst.end(), e, e + 4);
        img.subst.insert(img.subst.end(), bytes.begin(), bytes.end());
    }
    if (img.subst.size() > 0x7FFF) {
        std::fprintf(stderr, "kelvo_ctbgen: substitution block too large\n");
        std::exit(1);
    }
}

std::vector<std::uint8_t> serialise(const image& img)
{
    // Space for the header and all descriptors is reserved first, and data is appended behind it,
    // so offsets count from the start of the file. Both descriptor kinds are sized as input_desc,
    // so the two structs must stay equally large.
    std::vector<std::uint8_t> out(sizeof(header) +
                                  sizeof(input_desc) * (img.inputs.size() + img.outputs.size()));
    auto append = [&out](const std::vector<std::uint8_t>& data) {
        std::uint32_t offset = std::uint32_t(out.size());
        out.insert(out.end(), data.begin(), data.end());
        // 0 can stand for "no data" because the header occupies that offset.
        return data.empty() ? 0u : offset;
    };
    std::uint8_t* h;
    std::size_t pos = sizeof(header);
    for (std::size_t i = 0; i < img.inputs.size(); ++i, pos += sizeof(input_desc)) {
        input_desc d = img.inputs[i];
        d.offset = append(img.in_data[i]);
        // Taken only after append, whose insert may reallocate out and leave an earlier pointer
        // dangling.
        std::uint8_t* p = out.data() + pos;
        put32(p, d.offset);
        put16(p + 4, d.flags);
        p[6] = d.first;
        p[7] = d.last;
        p[8] = d.first2;
        p[9] = d.last2;
        put16(p + 10, d.add);
    }
    for (std::size_t i = 0; i < img.outputs.size(); ++i, pos += sizeof(output_desc)) {
        output_desc d = img.outputs[i];
        d.offset = append(img.out_data[i]);
        std::uint8_t* p = out.data() + pos;
        put32(p, d.offset);
        put16(p + 4, d.flags);
        put16(p + 6, d.first);
        put16(p + 8, d.last);
        put16(p + 10, d.add);
    }
    std::uint32_t subst_offset = append(img.subst);
    // The header comes last since the substitution offset is known only now, and no insert follows
    // that could move the buffer.
    h = out.data();
    std::memcpy(h, magic, 4);
    put16(h + 4, std::uint16_t(img.inputs.size()));
    put16(h + 6, std::uint16_t(img.outputs.size()));
    put32(h + 8, subst_offset);
    put16(h + 12, std::uint16_t(img.subst.size()));
    put16(h + 14, default_code);
    return out;
}

// byte holds a one-byte result; with entry_two_bytes set, first and second hold the lead and trail
// bytes instead.
struct wide_entry {
    std::uint8_t flags, byte, first, second;
};

// The image of a double-byte code set.
image build_double_byte(const code_set& cs, const std::set<std::uint16_t>& candidates)
{
    tables t;
    t.in = decode_bytes(cs);
    std::map<std::uint16_t, wide_entry> out;
    // Single bytes are entered before any pair, so a code point reachable both ways is written as
    // one byte.
    for (int b = 0; b < 256; ++b)
        if (t.in[b] && !out.count(*t.in[b]))
            out[*t.in[b]] = {0, std::uint8_t(b), 0, 0};
    std::map<int, std::vector<std::uint8_t>> lists;  // lead byte -> list entries
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
        if (t.in[lead])
            continue;
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            bool ok;
            std::string u = convert("UTF-32LE", cs.iconv_name, std::string{char(lead), char(trail)}, &ok);
            if (!ok || u.size() != 4)
                continue;
            std::uint32_t v = le32(reinterpret_cast<const std::uint8_t*>(u.data()));
            if (v > 0xFFFF || v == 0)
                continue;
            std::uint8_t e[4];
            e[0] = std::uint8_t(trail);
            e[1] = 0;
            put16(e + 2, std::uint16_t(v));
            // The list is created at the first valid trail byte, so a lead value with no valid
            // pairs gets no sub-table.
            auto& list = lists[lead];
            list.insert(list.end(), e, e + 4);
            // For a code point with several pairs, the lowest lead and trail found first are kept
            // for output; input still accepts them all.
            if (!out.count(std::uint16_t(v)))
                out[std::uint16_t(v)] = {entry_two_bytes, 0, std::uint8_t(lead), std::uint8_t(trail)};
        }
    }
    // Single-byte answers go to the local out, while longer texts land in t.subst, which is why
    // build_subst is given t below.
    add_substitutes(cs, candidates, t, [&out](std::uint16_t c, std::uint8_t flags, std::uint8_t byte) {
        out[c] = {flags, byte, 0, 0};
    }, [&out](std::uint16_t c) { return out.count(c) != 0; });
    image img;
    build_inputs(img, t);
    for (const auto& [lead, list] : lists) {
        input_desc d{};
        d.flags = in_list;
        d.first = d.last = std::uint8_t(lead);
        // The list length in bytes, not entries, is split over two fields: 188 entries make 752
        // bytes, 0x2F0, stored as 0xF0 and 0x02.
        d.first2 = std::uint8_t(list.size());
        d.last2 = std::uint8_t(list.size() >> 8);
        img.inputs.push_back(d);
        img.in_data.push_back(list);
    }
    // ASCII is taken as identity without the test build_outputs makes, so a set added to
    // double_byte_sets must map the bytes below 0x80 to themselves.
    output_desc ascii{};
    ascii.flags = out_linear;
    ascii.first = 0;
    ascii.last = 0x7F;
    img.outputs.push_back(ascii);
    img.out_data.emplace_back();
    std::map<unsigned, std::pair<std::uint16_t, std::uint16_t>> blocks;
    for (const auto& [c, e] : out) {
        if (c < 0x80)
            continue;
        auto [it, fresh] = blocks.try_emplace(c >> 8, c, c);
        if (!fresh)
            it->second.second = c;
    }
    for (const auto& [high, range] : blocks) {
        output_desc d{};
        d.flags = out_wide;
        d.first = range.first;
        d.last = range.second;
        std::vector<std::uint8_t> data;
        // Four bytes per code point, gaps included, so a full block of 256 takes 1024 bytes.
        for (unsigned c = range.first; c <= range.second; ++c) {
            auto it = out.find(std::uint16_t(c));
            wide_entry e = it != out.end() ? it->second : wide_entry{entry_inexact, std::uint8_t(default_code), 0, 0};
            data.insert(data.end(), {e.flags, e.byte, e.first, e.second});
        }
        img.outputs.push_back(d);
        img.out_data.push_back(data);
    }
    build_subst(img, t);
    return img;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open also leaves the stream in a failed state, so one test covers opening and
    // writing.
    if (!f) {
        std::fprintf(stderr, "kelvo_ctbgen: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kelvo_ctbgen OUTDIR\n");
        return 2;
    }
    // Transliteration depends on the locale; the C locale's keeps the output reproducible.
    std::setlocale(LC_ALL, "C");
    std::string dir = argv[1];
    // The union of what the single-byte sets can produce, plus some extra ranges. Each table is
    // offered all of them, so text from one code set finds a substitute in another where iconv
    // knows one.
    std::set<std::uint16_t> candidates;
    for (const auto& cs : code_sets)
        for (const auto& cp : decode_bytes(cs))
            if (cp)
                candidates.insert(*cp);
    for (unsigned c = 0x100; c <= 0x17F; ++c)
        candidates.insert(std::uint16_t(c));
    for (unsigned c = 0x2010; c <= 0x2044; ++c)
        candidates.insert(std::uint16_t(c));
    candidates.insert(0x20AC);
    candidates.insert(0x2122);
    for (const auto& cs : code_sets) {
        // The tables must be complete, substitutes included, before the image is built from them.
        // Alias files receive the same bytes, so 8859 is written five times.
        tables t = build_tables(cs, candidates);
        image img;
        build_inputs(img, t);
        build_outputs(img, t);
        build_subst(img, t);
        std::vector<std::uint8_t> bytes = serialise(img);
        write_file(dir + "/" + cs.name + ".ctb", bytes);
        for (const char* alias : cs.aliases)
            write_file(dir + "/" + alias + ".ctb", bytes);
    }
    for (const auto& cs : double_byte_sets)
        write_file(dir + "/" + cs.name + ".ctb", serialise(build_double_byte(cs, candidates)));
    return 0;
}
