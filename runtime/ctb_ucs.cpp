// The built-in UTF-8 converters, 16-bit strings and the fixed case table.
#include "kelvo/ctb.h"

namespace {

// Each code point c with max_code <= c has no case.
constexpr ucs2 max_code = 1619;

// How classify reads an entry: range_offset maps first..last to the same range moved up by offset,
// pair_run alternates capital and small, single_pair ties first to last alone, and caseless marks
// letters that have just one form.
enum : ucs2 { range_offset = 17, pair_run = 18, single_pair = 33, caseless = 65 };

struct case_entry {
    ucs2 first, last, offset, step, kind;
};

// The order matters because the first match wins. 0x3A3 stands in two entries: its small form is
// 0x3C3 from the earlier one, while the later one only serves 0x3C2, whose capital is also 0x3A3.
// The entry with kind 0 ends the scan.
constexpr case_entry case_conv[] = {
    {0x41, 0x5A, 0x20, 1, 17},   {0xC0, 0xD6, 0x20, 1, 17},   {0xD8, 0xDE, 0x20, 1, 17},
    {0x100, 0x136, 1, 2, 18},    {0x139, 0x147, 1, 2, 18},    {0x14A, 0x176, 1, 2, 18},
    {0x178, 0xFF, 0, 0, 33},     {0x179, 0x17D, 1, 2, 18},    {0x386, 0x3AC, 0, 0, 33},
    {0x388, 0x38A, 0x25, 1, 17}, {0x38C, 0x3CC, 0, 0, 33},    {0x38E, 0x3CD, 0, 0, 33},
    {0x38F, 0x3CE, 0, 0, 33},    {0x391, 0x3A1, 0x20, 1, 17}, {0x3A3, 0x3C3, 0, 0, 33},
    {0x3A3, 0x3C2, 0, 0, 33},    {0x3A4, 0x3AB, 0x20, 1, 17}, {0x401, 0x40C, 0x50, 1, 17},
    {0x40E, 0x40F, 0x50, 1, 17}, {0x410, 0x42F, 0x20, 1, 17}, {0x5D0, 0x5EA, 0, 1, 65},
    {0x621, 0x652, 0, 1, 65},    {0, 0, 0, 0, 0},
};

// The case of c by the first entry that covers it.
struct case_info {
    bool upper, lower;
    ucs2 capital, small;
};

// Fills ci and returns true when an entry covers c. On false ci stays unset, so callers must test
// the result before reading it.
bool classify(ucs2 c, case_info& ci)
{
    if (c == 0 || c >= max_code)
        return false;
    for (const case_entry* e = case_conv; e->kind != 0; ++e) {
        switch (e->kind) {
        case range_offset:
        case caseless:
            if (c >= e->first && c <= e->last) {
                // With offset 0x20, 0x41 gives small 0x61. A caseless entry has offset 0, so its
                // letters count as both upper and lower and map to themselves.
                ci = {true, e->offset == 0, c, ucs2(c + e->offset)};
                return true;
            }
            if (c >= e->first + e->offset && c <= e->last + e->offset) {
                ci = {e->offset == 0, true, ucs2(c - e->offset), c};
                return true;
            }
            break;
        case pair_run:
            if (c >= e->first && c <= e->last + e->offset) {
                // The low bit of first tells which parity is the capital: even in the run from
                // 0x100, odd in the run from 0x139, so 0x13A is the small form of 0x139.
                bool capital = (c & e->offset) == (e->first & e->offset);
                ci = capital ? case_info{true, false, c, ucs2(c + 1)}
                             : case_info{false, true, ucs2(c - 1), c};
                return true;
            }
            break;
        case single_pair:
            if (c == e->first) {
                ci = {true, false, e->first, e->last};
                return true;
            }
            if (c == e->last) {
                ci = {false, true, e->first, e->last};
                return true;
            }
            break;
        default: break;
        }
    }
    return false;
}

} // namespace

int ctb_isupper(ucs2 c)
{
    case_info ci;
    return classify(c, ci) && ci.upper ? 1 : 0;
}

int ctb_islower(ucs2 c)
{
    case_info ci;
    return classify(c, ci) && ci.lower ? 1 : 0;
}

ucs2 ctb_toupper(ucs2 c)
{
    case_info ci;
    return classify(c, ci) ? ci.capital : c;
}

ucs2 ctb_tolower(ucs2 c)
{
    case_info ci;
    return classify(c, ci) ? ci.small : c;
}

// Returns 1 for a match and 0 otherwise, not an ordering. 0x3C2 and 0x3C3 match because both have
// the capital 0x3A3.
int ctb_nocase_cmp(ucs2 a, ucs2 b)
{
    return a == b || ctb_toupper(a) == ctb_toupper(b) || ctb_tolower(a) == ctb_tolower(b) ? 1 : 0;
}

int ctb_strlen(const ucs2* s)
{
    int n = 0;
    while (s[n])
        ++n;
    return n;
}

// Copies the NUL too, so dst needs room for ctb_strlen(src) + 1 units.
ucs2* ctb_strcpy(ucs2* dst, const ucs2* src)
{
    int i = 0;
    do
        dst[i] = src[i];
    while (src[i++]);
    return dst;
}

// The loop stops before the NUL is compared, so searching for 0 gives nullptr, unlike the standard
// strchr.
const ucs2* ctb_strchr(const ucs2* s, ucs2 c)
{
    for (; *s; ++s)
        if (*s == c)
            return s;
    return nullptr;
}

const ucs2* ctb_strrchr(const ucs2* s, ucs2 c)
{
    const ucs2* found = nullptr;
    for (; *s; ++s)
        if (*s == c)
            found = s;
    return found;
}

int ctb_strspn(const ucs2* s, const ucs2* set)
{
    int n = 0;
    while (s[n] && ctb_strchr(set, s[n]))
        ++n;
    return n;
}

// Returns the code points written, even after an error; ctb_errno tells why it stopped and is left
// alone on success. A count of 0 means that the input ends at its NUL.
int utf82ucs(ucs2* out, int capacity, const unsigned char* in, int count)
{
    if (capacity < 0 || count < 0) {
        ctb_errno = CTB_NO_ROOM;
        return 0;
    }
    // Even with a capacity of 0, out must have room for one code point.
    if (capacity == 0)
        capacity = 1;
    const bool string = count == 0;
    auto at_end = [&](long pos) { return string ? in[pos] == 0 : pos >= count; };
    int written = 0;
    long pos = 0;
    while (written < capacity && !at_end(pos)) {
        // A run of ASCII needs none of the sequence checks.
        long run = pos;
        if (string) {
            while (written < capacity && in[pos] != 0 && in[pos] < 0x80)
                out[written++] = in[pos++];
        } else {
            while (written < capacity && pos < count && in[pos] < 0x80)
                out[written++] = in[pos++];
        }
        // The counter is added to, never reset here, and grows only by bytes whose code points
        // were stored, so after an error it stops short of the failing sequence.
        ctb_input_bytes_processed += std::uint32_t(pos - run);
        if (written >= capacity || at_end(pos))
            break;
        unsigned b = in[pos];
        int length;
        unsigned value, minimum;
        if (b < 0x80) {
            length = 1, value = b, minimum = 0;
        } else if (b >= 0xC0 && b <= 0xDF) {
            length = 2, value = b & 0x1F, minimum = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3, value = b & 0x0F, minimum = 0x800;
        } else {
            ctb_errno = CTB_NO_MAPPING;
            return written;
        }
        for (int k = 1; k < length; ++k) {
            // Checking the end before each byte keeps a string from being read past its NUL, and
            // reports a cut sequence as CTB_TRUNCATED rather than CTB_NO_MAPPING.
            if (at_end(pos + k)) {
                ctb_errno = CTB_TRUNCATED;
                return written;
            }
            unsigned cb = in[pos + k];
            if (cb < 0x80 || cb > 0xBF) {
                ctb_errno = CTB_NO_MAPPING;
                return written;
            }
            // Each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            value = value << 6 | (cb & 0x3F);
        }
        // The minimum rejects overlong forms: C0 80 yields 0, below 0x80. Surrogates, 0xFFFE and
        // 0xFFFF are refused as well.
        if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0xFFFD) {
            ctb_errno = CTB_NO_MAPPING;
            return written;
        }
        out[written++] = ucs2(value);
        pos += length;
        ctb_input_bytes_processed += std::uint32_t(length);
    }
    // The NUL is added only when all input was used and room is left; output that fills the
    // capacity exactly has none, and it is never counted in the result.
    if (at_end(pos) && written < capacity)
        out[written] = 0;
    return written;
}

int ucs2utf8(unsigned char* out, int size, const ucs2* in, int count)
{
    if (size < 0 || count < 0) {
        ctb_errno = CTB_NO_ROOM;
        return 0;
    }
    const bool string = count == 0;
    // A string's output always gets its NUL: keep one byte for it.
    int room = string ? size - 1 : size;
    int written = 0;
    for (int i = 0;; ++i) {
        // A run of ASCII goes across as it is.
        if (string) {
            // 1-0x7F: unsigned(c - 1) < 0x7F; the NUL ends the run as well.
            int k = 0, n = room - written;
            const ucs2* from = in + i;
            unsigned char* to = out + written;
            while (k < n && unsigned(from[k] - 1) < 0x7Fu) {
                to[k] = std::uint8_t(from[k]);
                ++k;
            }
            i += k;
            written += k;
            // The end is tested before the room, so a string that fits exactly is no error: three
            // ASCII characters fit a size of 4.
            if (in[i] == 0)
                break;
        } else {
            while (written < room && i < count && in[i] < 0x80)
                out[written++] = std::uint8_t(in[i++]);
            if (i >= count)
                break;
        }
        unsigned c = in[i];
        int length = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        // A sequence goes out whole or not at all, and the break still reaches the NUL below.
        if (length > room - written) {
            ctb_errno = CTB_NO_ROOM;
            break;
        }
        unsigned char* o = out + written;
        if (length == 1) {
            o[0] = std::uint8_t(c);
        } else if (length == 2) {
            o[0] = std::uint8_t(0xC0 | c >> 6);
            o[1] = std::uint8_t(0x80 | (c & 0x3F));
        } else {
            // 0x20AC becomes E2 82 AC: the top four bits, then six and six.
            o[0] = std::uint8_t(0xE0 | c >> 12);
            o[1] = std::uint8_t(0x80 | ((c >> 6) & 0x3F));
            o[2] = std::uint8_t(0x80 | (c & 0x3F));
        }
        written += length;
    }
    // With a count, the NUL is written only if a byte is left over.
    if (written < size)
        out[written] = 0;
    return written;
}
