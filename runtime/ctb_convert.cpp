// Conversion between bytes and 16-bit code points through the selected tables.
#include "ctb_internal.h"
#include "kelvo/ctb.h"
#include "kelvo/ctb_format.h"

#include <cstring>
#include <memory>
#include <vector>

using namespace kelvo::ctbfile;

// Turns text from one code set into another by way of 16-bit code points. ctb_set_tables selects a
// pair of tables. ctb_convert_in maps bytes to code points by the input table's sub-tables, and
// ctb_convert_out maps code points to bytes by the output table's, or both hand over to the
// table's own converter function when it has no sub-tables. The translate calls chain the two with
// optional case folding. State is global: the selection, mode, counters, ctb_errno and two caches
// keyed by table address, which ctb_clear_selection must drop before a table is freed.
ctb_table* ctb_input_table = nullptr;
ctb_table* ctb_output_table = nullptr;
int ctb_input_table_is_multibyte = 0;
int ctb_output_table_is_multibyte = 0;
std::uint16_t ctb_mode = 0;
std::uint16_t ctb_user_char = 0;
std::uint16_t ctb_country = 0;

// The convert calls only add to the counters; the translate calls zero them first. The input
// counter is more than a statistic: translate_one uses it as the read position, so whatever
// converts input has to advance it.
std::uint32_t ctb_input_bytes_processed = 0;
std::uint32_t ctb_output_bytes_processed = 0;
std::uint32_t ctb_exact_translations = 0;
std::uint32_t ctb_multiple_translations = 0;
std::uint32_t ctb_best_single_translations = 0;
std::uint32_t ctb_user_default_translations = 0;

namespace {

// The caller's memory, kept by pointer and not copied, so it must outlive its use here. Null means
// no buffer is set.
ucs2* translate_buffer = nullptr;
int translate_buffer_length = 0;

// The last selected tables found live in the registry; release drops them,
// so the per-code-point path does not search the registry on every call.
const ctb_table* checked_input = nullptr;
const ctb_table* checked_output = nullptr;

// Returns t if it is a live table, else null. The cached pointer is compared by address alone,
// which holds only because ctb_clear_selection resets it on release; otherwise a stale address
// would pass without a registry search.
const ctb_table* selected(const ctb_table* t, const ctb_table*& checked)
{
    if (t && t == checked)
        return t;
    if (!ctb_table_is_valid(t))
        return nullptr;
    checked = t;
    return t;
}

void reset_counters()
{
    ctb_input_bytes_processed = 0;
    ctb_output_bytes_processed = 0;
    ctb_exact_translations = 0;
    ctb_multiple_translations = 0;
    ctb_best_single_translations = 0;
    ctb_user_default_translations = 0;
    ctb_errno = 0;
}

// ---- input ----------------------------------------------------------------

enum class match { none, found, truncated };

// Tries one sub-table on first byte b and following byte n. A result of none lets the caller go on
// to the next sub-table, while truncated means b starts a two-byte sequence whose second byte is
// absent. *cp and *consumed count only when the result is found.
match lookup_input(const ctb_input_subtable& s, unsigned b, bool has_next, unsigned n, ucs2* cp,
                   int* consumed)
{
    if (b < s.first || b > s.last)
        return match::none;
    bool two_byte = s.flags & (in_matrix | in_list);
    if (two_byte && !has_next)
        return match::truncated;
    // List sub-tables skip this range test because their descriptor keeps the list size in the
    // bytes that hold first2 and last2 for a matrix.
    if ((s.flags & in_matrix) && !(s.flags & in_list) && (n < s.first2 || n > s.last2))
        return match::none;
    *consumed = two_byte ? 2 : 1;
    // The sum is cut to 16 bits, so a large add works as a negative offset: 0x80 + 0xFFFF gives
    // 0x7F.
    if (s.flags & in_linear) {
        unsigned base = (s.flags & in_matrix) ? b * 256 + n : b;
        *cp = ucs2(base + s.add);
        return match::found;
    }
    if (s.flags & in_list) {
        // Records take four bytes: the second byte to match at offset 0 and the code point at
        // offset 2. A partial record at the end is ignored.
        for (std::size_t i = 0; i + 4 <= s.data.size(); i += 4)
            if (s.data[i] == n) {
                *cp = le16(&s.data[i + 2]);
                return match::found;
            }
        return match::none;
    }
    // Matrix data is laid out in rows by second byte, with one column per first byte. With first
    // bytes 0x81 to 0x83 and first2 0x40, the pair 0x82 0x42 gives 1 + 2 * 3 = 7, so its code
    // point is at byte 14.
    std::size_t index = b - s.first;
    if (s.flags & in_matrix)
        index += std::size_t(n - s.first2) * std::size_t(s.last - s.first + 1);
    if (index * 2 + 2 > s.data.size())
        return match::none;
    *cp = le16(&s.data[index * 2]);
    return match::found;
}

// A single-byte expansion of an input table: the code point of each first
// byte that one byte maps by itself, or `slow` where the subtables must be
// walked (a two-byte sequence may start there, or no subtable covers it).
constexpr std::uint32_t slow = 0x10000;

// Holds one table at a time; selecting another input table makes the next conversion rebuild it.
struct input_expansion {
    const ctb_table* table = nullptr;
    std::uint32_t entry[256];
    std::uint32_t string_entry[256];  // the same, with the NUL that ends a string as `slow`
};
input_expansion expanded_input;

// Fills the expansion when the table differs from the cached one. string_entry is filled in the
// same pass, so a caller may read it directly after this call.
const std::uint32_t* input_entries(const ctb_table& t)
{
    if (expanded_input.table == &t)
        return expanded_input.entry;
    for (unsigned b = 0; b < 256; ++b) {
        std::uint32_t e = slow;
        for (const auto& s : t.input) {
            if (b < s.first || b > s.last)
                continue;
            // The first sub-table covering b has priority, so a two-byte one ends the search and
            // leaves the byte slow, even if a later sub-table maps it alone.
            if (s.flags & (in_matrix | in_list))
                break;
            ucs2 cp = 0;
            int consumed = 0;
            if (lookup_input(s, b, false, 0, &cp, &consumed) == match::found) {
                e = cp;
                break;
            }
        }
        expanded_input.entry[b] = e;
        expanded_input.string_entry[b] = b == 0 ? slow : e;
    }
    expanded_input.table = &t;
    return expanded_input.entry;
}

// ---- output ---------------------------------------------------------------

enum class kind { exact, multiple, best_single, user_default };

// Substitution counts come from one byte, so at most 255 bytes are copied here and the array
// cannot overflow.
struct result {
    unsigned char bytes[256];
    int length;
    kind how;
};

// Writes the high byte first, and only when it is not zero: 0x8140 becomes 0x81 0x40, while 0x003F
// becomes the single byte 0x3F.
void set_code(result& r, std::uint16_t code, kind how)
{
    r.how = how;
    if (code > 0xFF) {
        r.bytes[0] = std::uint8_t(code >> 8);
        r.bytes[1] = std::uint8_t(code);
        r.length = 2;
    } else {
        r.bytes[0] = std::uint8_t(code);
        r.length = 1;
    }
}

// The half flags narrow the range to code points with bit 0x80 set or clear. For a range 0x0000 to
// 0x01FF with out_high_half, 0x01A0 is covered and 0x0120 is not.
bool covers(const ctb_output_subtable& s, ucs2 c)
{
    if (c < s.first || c > s.last)
        return false;
    if ((s.flags & out_high_half) && !(c & 0x80))
        return false;
    if ((s.flags & out_low_half) && (c & 0x80))
        return false;
    return true;
}

// The substitution block's entry for c; false when it has none. The walk
// stays inside the block and ends at an entry length of 0.
bool find_substitute(const ctb_table& t, ucs2 c, result& r)
{
    std::size_t pos = 0;
    while (pos + sizeof(subst_entry) <= t.subst.size()) {
        const std::uint8_t* e = &t.subst[pos];
        unsigned length = e[2], count = e[3];
        if (length == 0)
            return false;
        // The entry length includes its header, so the replacement bytes must fit both the entry
        // and the block. A matching entry that fails this is passed over and the walk goes on.
        if (le16(e) == c && count > 0 && sizeof(subst_entry) + count <= length &&
            pos + sizeof(subst_entry) + count <= t.subst.size()) {
            std::memcpy(r.bytes, e + sizeof(subst_entry), count);
            r.length = int(count);
            r.how = kind::multiple;
            return true;
        }
        pos += length;
    }
    return false;
}

enum class found { exact, inexact, none };

// The first subtable's answer for c, whatever the mode: an exact mapping in
// r, or the entry of an inexact one in *entry, or none.
found lookup_output(const ctb_table& t, ucs2 c, result& r, const std::uint8_t** entry)
{
    for (const auto& s : t.output) {
        if (!covers(s, c))
            continue;
        if (s.flags & out_linear) {
            ucs2 v = ucs2(c + s.add);
            r.how = kind::exact;
            if (s.flags & out_two_byte) {
                r.bytes[0] = std::uint8_t(v >> 8);
                r.bytes[1] = std::uint8_t(v);
                r.length = 2;
            } else {
                r.bytes[0] = std::uint8_t(v);
                r.length = 1;
            }
            return found::exact;
        }
        // An index outside the stored entries means this sub-table has no answer, and the next one
        // that covers c is tried.
        long index = output_index(s.flags, s.first, c);
        if (index < 0 || index >= long(s.entries))
            continue;
        bool wide = s.flags & out_wide;
        const std::uint8_t* e = &s.data[std::size_t(index) * (wide ? 4 : 2)];
        // Wide entries take four bytes and keep a two-byte code at offsets 2 and 3. Otherwise
        // offset 1 holds the single byte, for wide and narrow entries alike.
        if (wide && (e[0] & entry_two_bytes)) {
            r.bytes[0] = e[2];
            r.bytes[1] = e[3];
            r.length = 2;
            r.how = kind::exact;
            return found::exact;
        }
        if (!(e[0] & entry_inexact)) {
            r.bytes[0] = e[1];
            r.length = 1;
            r.how = kind::exact;
            return found::exact;
        }
        *entry = e;
        return found::inexact;
    }
    return found::none;
}

// Maps one code point by the table; false with ctb_errno in strict mode.
bool map_output(const ctb_table& t, ucs2 c, result& r)
{
    const std::uint8_t* e = nullptr;
    switch (lookup_output(t, c, r, &e)) {
    case found::exact:
        return true;
    case found::inexact:
        if (ctb_mode & CTB_MODE_STRICT) {
            ctb_errno = CTB_NO_MAPPING;
            return false;
        }
        // Order matters: a multi-byte substitution wins over the user character, which wins over
        // the table's best single byte. If no substitution is found, the later choices still
        // apply.
        if (!(ctb_mode & CTB_MODE_NO_MULTI) && (e[0] & entry_subst) && find_substitute(t, c, r))
            return true;
        if (ctb_mode & CTB_MODE_USER_CHAR) {
            set_code(r, ctb_user_char, kind::user_default);
        } else {
            r.bytes[0] = e[1];
            r.length = 1;
            r.how = kind::best_single;
        }
        return true;
    case found::none:
        break;
    }
    if (ctb_mode & CTB_MODE_STRICT) {
        ctb_errno = CTB_NO_MAPPING;
        return false;
    }
    if (ctb_mode & CTB_MODE_USER_CHAR)
        set_code(r, ctb_user_char, kind::user_default);
    else
        set_code(r, t.default_code, kind::best_single);
    return true;
}

// A direct two-level index of an output table's exact mappings, built one
// block of 256 code points at a time as the code points are met. An entry
// is 0 where the mapping is not exact (the mode decides it: map_output),
// else `one` or `two` with the bytes in the low 16 bits.
constexpr std::uint32_t one = 0x1000000, two = 0x2000000;

// Only mode-independent answers are stored, so ctb_set_options need not clear the index. A change
// of table must, since blocks belong to one table.
struct output_index_cache {
    const ctb_table* table = nullptr;
    const std::uint32_t* block[256] = {};
    std::vector<std::unique_ptr<std::uint32_t[]>> storage;

    void reset(const ctb_table* t)
    {
        table = t;
        for (auto& b : block)
            b = nullptr;
        storage.clear();
    }
};
output_index_cache indexed_output;

// Returns the live array, not a copy, so blocks built later during a conversion show up through
// the same pointer.
const std::uint32_t* const* output_blocks(const ctb_table& t)
{
    if (indexed_output.table != &t)
        indexed_output.reset(&t);
    return indexed_output.block;
}

const std::uint32_t* build_output_block(const ctb_table& t, unsigned high)
{
    if (!indexed_output.block[high]) {
        indexed_output.storage.emplace_back(new std::uint32_t[256]);
        std::uint32_t* b = indexed_output.storage.back().get();
        indexed_output.block[high] = b;
        for (unsigned low = 0; low < 256; ++low) {
            result r;
            const std::uint8_t* e = nullptr;
            std::uint32_t v = 0;
            // Packs the bytes under a length mark: 0x81 0x40 is stored as 0x2008140 and a lone
            // 0x41 as 0x1000041. Inexact and missing mappings both stay 0 and go through
            // map_output when met.
            if (lookup_output(t, ucs2(high << 8 | low), r, &e) == found::exact)
                v = r.length == 2 ? two | std::uint32_t(r.bytes[0]) << 8 | r.bytes[1] : one | r.bytes[0];
            b[low] = v;
        }
    }
    return indexed_output.block[high];
}

void count_translation(kind how)
{
    switch (how) {
    case kind::exact: ++ctb_exact_translations; break;
    case kind::multiple: ++ctb_multiple_translations; break;
    case kind::best_single: ++ctb_best_single_translations; break;
    case kind::user_default: ++ctb_user_default_translations; break;
    }
}

// ASCII letters are folded here without a call. If both mode bits are set, upper case wins.
ucs2 fold(ucs2 c)
{
    if (ctb_mode & CTB_MODE_UPPER)
        return c >= 'a' && c <= 'z' ? ucs2(c - 0x20) : ctb_toupper(c);
    if (ctb_mode & CTB_MODE_LOWER)
        return c >= 'A' && c <= 'Z' ? ucs2(c + 0x20) : ctb_tolower(c);
    return c;
}

} // namespace

// Must run before the table is freed. A later table may be allocated at the same address, and a
// cache entry left behind would then answer for it with old mappings.
void ctb_clear_selection(const ctb_table* table)
{
    if (expanded_input.table == table)
        expanded_input.table = nullptr;
    if (indexed_output.table == table)
        indexed_output.reset(nullptr);
    if (checked_input == table)
        checked_input = nullptr;
    if (checked_output == table)
        checked_output = nullptr;
    if (ctb_input_table == table) {
        ctb_input_table = nullptr;
        ctb_input_table_is_multibyte = 0;
    }
    if (ctb_output_table == table) {
        ctb_output_table = nullptr;
        ctb_output_table_is_multibyte = 0;
    }
}

// Both tables are checked before anything is stored, so a failure leaves the previous selection
// whole.
int ctb_set_tables(ctb_table* output, ctb_table* input)
{
    if (!ctb_table_is_valid(output) || !ctb_table_is_valid(input)) {
        ctb_errno = CTB_BAD_TABLE;
        return -1;
    }
    ctb_output_table = output;
    ctb_input_table = input;
    ctb_output_table_is_multibyte = (output->flags & CTB_MULTIBYTE) ? 1 : 0;
    ctb_input_table_is_multibyte = (input->flags & CTB_MULTIBYTE) ? 1 : 0;
    return 0;
}

int ctb_set_options(std::uint16_t mode, std::uint16_t user_char, std::uint16_t country)
{
    ctb_mode = mode;
    ctb_user_char = user_char;
    ctb_country = country;
    return 0;
}

// Returns the number of code points written, or -1. A count of 0 means that in is a NUL-terminated
// string and out gets a terminator; a positive count is a byte length and adds none. ctb_errno is
// not cleared on success.
int ctb_convert_in(ucs2* out, int capacity, const unsigned char* in, int count)
{
    const ctb_table* t = selected(ctb_input_table, checked_input);
    if (!t || t->input.empty()) {
        if (t && t->convert_in)
            return t->convert_in(out, capacity, in, count);
        ctb_errno = CTB_NO_TABLE;
        return -1;
    }
    if (capacity < 0 || count < 0) {
        ctb_errno = CTB_NO_ROOM;
        return -1;
    }
    const bool string = count == 0;
    if (string && capacity == 1) {
        out[0] = 0;
        return 0;
    }
    int written = 0;
    std::size_t pos = 0;
    // The counter is updated once on every way out of the loop.
    struct count_consumed {
        std::size_t& pos;
        ~count_consumed() { ctb_input_bytes_processed += std::uint32_t(pos); }
    } counter{pos};
    const std::uint32_t* single = input_entries(*t);
    const std::uint32_t* single_in_string = expanded_input.string_entry;
    for (;;) {
        // Bytes that map by themselves, without the end tests of a sequence.
        if (string) {
            // One slot is held back for the terminator. The NUL is slow in string_entry, so this
            // loop stops at the end of the string without a separate test.
            int k = 0, n = capacity - 1 - written;
            const unsigned char* from = in + pos;
            ucs2* to = out + written;
            for (std::uint32_t e; k < n && (e = single_in_string[from[k]]) != slow; ++k)
                to[k] = ucs2(e);
            written += k;
            pos += std::size_t(k);
        } else {
            for (std::size_t end = std::size_t(count); written < capacity && pos < end;) {
                std::uint32_t e = single[in[pos]];
                if (e == slow)
                    break;
                out[written++] = ucs2(e);
                ++pos;
            }
        }
        // A full buffer ends a string conversion without an error; the input counter shows how far
        // it got.
        if (string && (written == capacity - 1 || in[pos] == 0)) {
            if (written < capacity)
                out[written] = 0;
            break;
        }
        if (written >= capacity || (!string && pos >= std::size_t(count)))
            break;
        unsigned b = in[pos];
        // The NUL ending a string does not count as a second byte. in[pos] is known to be nonzero
        // here, so reading in[pos + 1] reaches the terminator at most.
        bool has_next = string ? in[pos + 1] != 0 : pos + 1 < std::size_t(count);
        unsigned n = has_next ? in[pos + 1] : 0;
        ucs2 cp = 0;
        int consumed = 0;
        match m = match::none;
        for (const auto& s : t->input)
            if ((m = lookup_input(s, b, has_next, n, &cp, &consumed)) != match::none)
                break;
        // The incomplete first byte is not counted as processed. No terminator is written on this
        // path, so ctb_translate_string adds its own.
        if (m == match::truncated) {
            ctb_errno = CTB_TRUNCATED;
            return written;
        }
        if (m == match::none) {
            ctb_errno = CTB_BAD_TABLE;
            return -1;
        }
        out[written++] = cp;
        pos += std::size_t(consumed);
    }
    return written;
}

// Returns the bytes written, without the terminator. When it stops early for lack of room or of a
// mapping, it still returns the bytes so far, so callers must look at ctb_errno to tell.
int ctb_convert_out(unsigned char* out, int size, const ucs2* in, int count)
{
    const ctb_table* t = selected(ctb_output_table, checked_output);
    if (!t || t->output.empty()) {
        if (t && t->convert_out) {
            int n = t->convert_out(out, size, in, count);
            if (n > 0)
                ctb_output_bytes_processed += std::uint32_t(n);
            return n;
        }
        ctb_errno = CTB_NO_TABLE;
        return -1;
    }
    const bool string = count == 0;
    // Keeps a byte for the terminator. A string with size 0 becomes -1 and is refused below before
    // out is touched.
    if (string)
        --size;
    if (size < 0 || count < 0) {
        ctb_errno = CTB_NO_ROOM;
        return 0;
    }
    int written = 0;
    // Exact one-byte mappings are counted here and added once after the loop
    // (every way out of it ends there).
    std::uint32_t exact = 0;
    const std::uint32_t* const* blocks = output_blocks(*t);
    for (int i = 0;; ++i) {
        // A run of exact one-byte mappings from blocks already built.
        int run = written;
        for (;;) {
            if (written == size || (string ? in[i] == 0 : i >= count))
                break;
            // A block not yet built ends the run; the slower path below builds it, and the next
            // pass of the outer loop can use it.
            const std::uint32_t* block = blocks[in[i] >> 8];
            if (!block)
                break;
            std::uint32_t e = block[in[i] & 0xFF];
            if (!(e & one))
                break;
            out[written++] = std::uint8_t(e);
            ++i;
        }
        exact += std::uint32_t(written - run);
        if (string ? in[i] == 0 : i >= count)
            break;
        // Tested after the end of input, so output that fills the buffer exactly is no error.
        if (written == size) {
            ctb_errno = CTB_NO_ROOM;
            break;
        }
        ucs2 c = in[i];
        const std::uint32_t* block = blocks[c >> 8];
        if (!block)
            block = build_output_block(*t, c >> 8);
        std::uint32_t e = block[c & 0xFF];
        if (e & one) {
            out[written++] = std::uint8_t(e);
            ++exact;
            continue;
        }
        result r;
        if (e & two) {
            r.bytes[0] = std::uint8_t(e >> 8);
            r.bytes[1] = std::uint8_t(e);
            r.length = 2;
            r.how = kind::exact;
        } else if (!map_output(*t, c, r)) {
            break;
        }
        // A code is written whole or not at all: with one byte left, a two-byte code stops the
        // conversion.
        if (r.length > size - written) {
            ctb_errno = CTB_NO_ROOM;
            break;
        }
        std::memcpy(out + written, r.bytes, std::size_t(r.length));
        written += r.length;
        ctb_output_bytes_processed += std::uint32_t(r.length);
        count_translation(r.how);
    }
    ctb_output_bytes_processed += exact;
    ctb_exact_translations += exact;
    if (string)
        out[written] = 0;
    return written;
}

// A null buffer or a length of 1 or less turns buffering off, and ctb_translate_string then works
// one code point at a time.
void ctb_set_translate_buffer(ucs2* buffer, int length)
{
    if (!buffer || length <= 1) {
        translate_buffer = nullptr;
        translate_buffer_length = 0;
    } else {
        translate_buffer = buffer;
        translate_buffer_length = length;
    }
}

namespace {

// One code point from in[pos..count) to the output; on an error the input
// position goes back to the start of that code point.
int translate_one(unsigned char* out, int room, const unsigned char* in, int count, bool string)
{
    std::uint32_t start = ctb_input_bytes_processed;
    ucs2 cp[2] = {0, 0};
    // The callers loop only while start is below count, so the length passed is at least 1. A 0
    // would switch ctb_convert_in to string mode.
    int n = ctb_convert_in(cp, 1, in + start, count - int(start));
    if (n < 0)
        return n;
    // A call that yields nothing or leaves the counter in place is made an error, since the
    // callers' loops would otherwise never end.
    if (ctb_errno || n == 0 || ctb_input_bytes_processed <= start) {
        if (!ctb_errno)
            ctb_errno = CTB_BAD_TABLE;
        ctb_input_bytes_processed = start;
        return -1;
    }
    cp[0] = fold(cp[0]);
    // In string mode the zero in cp[1] ends the one-character string.
    int w = string ? ctb_convert_out(out, room, cp, 0) : ctb_convert_out(out, room, cp, 1);
    if (w < 0)
        return w;
    if (ctb_errno) {
        ctb_input_bytes_processed = start;
        return -1;
    }
    return w;
}

} // namespace

// Returns 0 on success and -1 on failure, not a length. The output is terminated at once, so it is
// a valid empty string if input conversion fails.
int ctb_translate_string(unsigned char* out, int size, const unsigned char* in)
{
    reset_counters();
    if (size < 1) {
        ctb_errno = CTB_NO_ROOM;
        return -1;
    }
    out[0] = 0;
    int length = int(std::strlen(reinterpret_cast<const char*>(in)));
    // A sub-table gives one code point for one or two bytes, so this room holds the whole input
    // and its terminator.
    if (translate_buffer && translate_buffer_length > length + 2) {
        int n = ctb_convert_in(translate_buffer, translate_buffer_length, in, 0);
        if (n < 0)
            return n;
        if (n == 0)
            return 0;
        translate_buffer[n] = 0;  // also after a conversion cut short
        if (ctb_mode & (CTB_MODE_UPPER | CTB_MODE_LOWER))
            for (int i = 0; i < n; ++i)
                translate_buffer[i] = fold(translate_buffer[i]);
        int w = ctb_convert_out(out, size, translate_buffer, 0);
        if (w < 0)
            return w;
        // An error from ctb_convert_in, such as a truncated sequence, is still set here: the part
        // before it has been written, but the call fails.
        return ctb_errno ? -1 : 0;
    }
    int written = 0;
    while (int(ctb_input_bytes_processed) < length) {
        // The terminator from one step is overwritten by the next, which starts at its position.
        int w = translate_one(out + written, size - written, in, length, true);
        if (w < 0)
            return -1;
        written += w;
    }
    return 0;
}

// Returns the byte count or a negative value and adds no terminator. An empty input returns 0
// early.
int ctb_translate_buffer(unsigned char* out, int size, const unsigned char* in, int count)
{
    reset_counters();
    if (count <= 0)
        return 0;
    int written = 0;
    while (int(ctb_input_bytes_processed) < count) {
        int w = translate_one(out + written, size - written, in, count, false);
        if (w < 0)
            return w;
        written += w;
    }
    return written;
}
