/*
 * Turns the rows a list shows into numbers and back, and decides which entries may be stored.
 * check_add and check_remap parse the typed text, test it against the limits of its kind and the
 * rows already there, and return the row in its standard form; apply_remap then stores an accepted
 * remap. The fill functions turn a record's arrays into rows and the read functions go the other
 * way, a row of one blank meaning that the physical entry equals its value. The last part handles
 * drive paths, image files and fresh records. No state is kept between calls.
 */
#include "token_lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace toklist {

namespace {

// 1, 8 and 14 are missing, so 14 is refused although it lies inside the span of the list.
constexpr int IRQ_ALLOWED[] = {0, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 15};

// Converts the whole of [b, e) or nothing. An empty span is refused, so a missing number does not
// read as 0.
std::optional<std::uint32_t> parse_digits(const char* b, const char* e, int base)
{
    if (b == e)
        return std::nullopt;
    std::uint64_t v = 0;
    for (const char* p = b; p != e; ++p) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (base == 16 && std::isxdigit(static_cast<unsigned char>(*p)))
            d = std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10;
        else
            return std::nullopt;
        // v is at most 0xFFFFFFFF before each step, so the 64-bit product cannot wrap before the
        // test below sees it. In base 16, "1f" gives 1, then 1 * 16 + 15 = 31.
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

const char* skip_blanks(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

const char* hex_end(const char* p)
{
    while (std::isxdigit(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

// Remap lists obey the limits of their base kind: 0x21 becomes 1.
int base_kind(int k) { return k & ~KIND_REMAP; }

bool ranges_overlap(const adm_range& a, const adm_range& b)
{
    // Both ends belong to a range, so 300-31f and 31f-33f overlap while 300-31f and 320-33f do
    // not.
    return !(a.end < b.start || b.end < a.start);
}

verdict refuse(lb message) { return verdict{false, message, {}}; }

} // namespace

bool checkValidValue(int kind, long value)
{
    switch (base_kind(kind)) {
    case KIND_IRQ:
        return std::find(std::begin(IRQ_ALLOWED), std::end(IRQ_ALLOWED), value) != std::end(IRQ_ALLOWED);
    case KIND_DMA:
        return value >= 0 && value <= 7;
    case KIND_IO:
    case KIND_MEM:
    case KIND_UMB: {
        std::uint32_t lo, hi;
        // The result needs no test, since range_limits knows the three kinds that lead here.
        range_limits(kind, &lo, &hi);
        return value >= static_cast<long>(lo) && value <= static_cast<long>(hi);
    }
    default:
        std::printf("checkValidValue: ERROR: unknown type 0x%x\n", kind);
        std::fflush(stdout);
        return false;
    }
}

bool range_limits(int kind, std::uint32_t* lower, std::uint32_t* upper)
{
    switch (base_kind(kind)) {
    case KIND_IO: *lower = 0; *upper = 0x7FF; return true;
    case KIND_MEM: *lower = 0xC0000; *upper = 0xEFFFF; return true;
    case KIND_UMB: *lower = 0xA0000; *upper = 0xFFFFF; return true;
    default: return false;
    }
}

bool checkRangeBound(int kind, long lower, long upper)
{
    std::uint32_t lo, hi;
    if (!range_limits(kind, &lo, &hi)) {
        std::printf("checkRangeBound: ERROR: unknown type 0x%x\n", kind);
        std::fflush(stdout);
        return false;
    }
    // lower needs no test of its own against hi, because it may not exceed upper. A range of one
    // address, with both bounds equal, passes.
    return lower >= static_cast<long>(lo) && lower <= upper && upper <= static_cast<long>(hi);
}

int value_row_limit(int kind) { return base_kind(kind) == KIND_IRQ ? ADM_MAX_IRQ : ADM_MAX_DMA; }

std::string format_range_row(std::int32_t lower, std::int32_t upper)
{
    char buf[40];
    // Equal bounds give a single number: 300 and 300 become "  300", 300 and 31f become "  300 -
    // 31f". parse_range_row tells the two forms apart by their length.
    if (lower < upper)
        std::snprintf(buf, sizeof buf, "%5x - %5x", static_cast<unsigned>(lower), static_cast<unsigned>(upper));
    else
        std::snprintf(buf, sizeof buf, "%5x", static_cast<unsigned>(lower));
    return buf;
}

std::string format_value_row(std::int32_t value) { return std::to_string(value); }

// Fills *out only on success. The order of the bounds is not tested here; check_add leaves that to
// checkRangeBound.
bool parse_range_row(const std::string& row, adm_range* out)
{
    const char* p = skip_blanks(row.c_str());
    const char* e = hex_end(p);
    auto lower = parse_digits(p, e, 16);
    if (!lower)
        return false;
    std::uint32_t upper = *lower;
    p = skip_blanks(e);
    // Up to 9 characters hold one number, which serves as both bounds, and a dash there is refused
    // below as a leftover character. A longer row must have the dash and a second number.
    if (row.size() > 9) {
        if (*p != '-')
            return false;
        p = skip_blanks(p + 1);
        e = hex_end(p);
        auto u = parse_digits(p, e, 16);
        if (!u)
            return false;
        upper = *u;
        p = skip_blanks(e);
    }
    // Anything left after the last number refuses the row. Bounds above 0x7FFFFFFF are refused so
    // that the casts to signed 32 bits keep their value.
    if (*p != '\0' || *lower > 0x7FFFFFFFu || upper > 0x7FFFFFFFu)
        return false;
    out->start = static_cast<std::int32_t>(*lower);
    out->end = static_cast<std::int32_t>(upper);
    return true;
}

std::optional<std::uint32_t> parse_hex(const std::string& text)
{
    return parse_digits(text.data(), text.data() + text.size(), 16);
}

std::optional<std::uint32_t> parse_dec(const std::string& text)
{
    return parse_digits(text.data(), text.data() + text.size(), 10);
}

bool rangeIsFree(const std::vector<std::string>& rows, long lower, long upper)
{
    if (upper < lower)
        return false;
    for (const auto& row : rows) {
        adm_range r;
        // Rows that are not ranges take up no addresses, so the blanks of a remap list block
        // nothing.
        if (row == UNMAPPED || !parse_range_row(row, &r))
            continue;
        if (!(upper < r.start || r.end < lower))
            return false;
    }
    return true;
}

verdict check_add(int kind, const std::vector<std::string>& values, const std::string& text)
{
    // Identical text is caught first, so that repeating a range is reported as a duplicate and not
    // as an overlap.
    if (std::find(values.begin(), values.end(), text) != values.end())
        return refuse(lb::GUI_TOKEN_DUPLICATE_ITEM);
    if (is_range_kind(kind)) {
        adm_range r;
        if (!parse_range_row(text, &r) || !checkRangeBound(kind, r.start, r.end))
            return refuse(lb::GUI_TOKEN_INVALID);
        if (!rangeIsFree(values, r.start, r.end))
            return refuse(lb::GUI_TOKEN_RANGE_OVERLAP);
        // The message is only a filler when ok is true. The row is rebuilt from the numbers, so
        // "C8000 - CBFFF" is stored as "c8000 - cbfff".
        return verdict{true, lb::GUI_TOKEN_INVALID, format_range_row(r.start, r.end)};
    }
    auto v = parse_dec(text);
    if (!v || !checkValidValue(kind, static_cast<long>(*v)))
        return refuse(lb::GUI_TOKEN_INVALID);
    return verdict{true, lb::GUI_TOKEN_INVALID, format_value_row(static_cast<std::int32_t>(*v))};
}

verdict check_remap(int kind, const std::vector<std::string>& values,
                    const std::vector<std::string>& remaps, int selected, const std::string& text)
{
    if (selected < 0 || static_cast<std::size_t>(selected) >= values.size())
        return refuse(lb::GUI_TOKEN_INVALID);
    if (is_range_kind(kind)) {
        adm_range row;
        auto start = parse_hex(text);
        if (!start || !parse_range_row(values[static_cast<std::size_t>(selected)], &row))
            return refuse(lb::GUI_TOKEN_INVALID);
        // In 64 bits: a start near the top never wraps into the limits.
        std::int64_t end = static_cast<std::int64_t>(*start) + (row.end - row.start);
        std::uint32_t lo, hi;
        range_limits(kind, &lo, &hi);
        // A remap keeps the length of its value row: c8000 - cbfff moved to d0000 ends at d0000 +
        // 3fff = d3fff. Testing end against hi first also keeps the casts in range where long has
        // 32 bits.
        if (end > hi || !checkRangeBound(kind, static_cast<long>(*start), static_cast<long>(end)))
            return refuse(lb::GUI_TOKEN_RANGE_OVERFLOW);
        if (!rangeIsFree(remaps, static_cast<long>(*start), static_cast<long>(end)))
            return refuse(lb::GUI_TOKEN_RANGE_OVERLAP);
        return verdict{true, lb::GUI_TOKEN_INVALID,
                       format_range_row(static_cast<std::int32_t>(*start), static_cast<std::int32_t>(end))};
    }
    auto v = parse_dec(text);
    if (!v)
        return refuse(lb::GUI_TOKEN_INVALID);
    std::string row = format_value_row(static_cast<std::int32_t>(*v));
    // Above this limit the cast in the line before does not keep the value, so the row made from
    // it is dropped before it is compared.
    if (*v > 0x7FFFFFFFu)
        return refuse(lb::GUI_TOKEN_INVALID);
    // The rebuilt row is compared, so a typed 09 meets an existing 9.
    if (std::find(remaps.begin(), remaps.end(), row) != remaps.end())
        return refuse(lb::GUI_TOKEN_DUPLICATE_ITEM);
    if (!checkValidValue(kind, static_cast<long>(*v)))
        return refuse(lb::GUI_TOKEN_INVALID);
    return verdict{true, lb::GUI_TOKEN_INVALID, row};
}

void apply_remap(std::vector<std::string>* remaps, std::size_t value_rows, int selected, const std::string& row)
{
    // With three values, no remap rows yet and row 1 selected, the list becomes blank, new row,
    // blank. The index is not tested here; check_remap has refused one outside the values.
    if (remaps->size() < value_rows)
        remaps->resize(value_rows, UNMAPPED);
    (*remaps)[static_cast<std::size_t>(selected)] = row;
}

void fill_value_rows(const std::int32_t* values, const std::int32_t* phys, int count, int phys_count,
                     std::vector<std::string>* value_rows, std::vector<std::string>* remap_rows)
{
    value_rows->clear();
    if (remap_rows)
        remap_rows->clear();
    for (int i = 0; i < count; ++i) {
        value_rows->push_back(format_value_row(values[i]));
        // phys_count only decides whether there are remap rows at all. The loop goes by count, so
        // phys must hold that many entries.
        if (remap_rows && phys && phys_count > 0)
            remap_rows->push_back(phys[i] == values[i] ? UNMAPPED : format_value_row(phys[i]));
    }
}

// There is no separate count for phys: when it is not null it must hold count entries too.
void fill_range_rows(const adm_range* values, const adm_range* phys, int count,
                     std::vector<std::string>* value_rows, std::vector<std::string>* remap_rows)
{
    value_rows->clear();
    if (remap_rows)
        remap_rows->clear();
    for (int i = 0; i < count; ++i) {
        value_rows->push_back(format_range_row(values[i].start, values[i].end));
        if (remap_rows && phys) {
            bool same = phys[i].start == values[i].start && phys[i].end == values[i].end;
            remap_rows->push_back(same ? UNMAPPED : format_range_row(phys[i].start, phys[i].end));
        }
    }
}

void read_value_rows(int kind, const std::vector<std::string>& list, bool remap, int value_count,
                     std::int32_t* values, std::int32_t* count)
{
    int limit = value_row_limit(kind);
    // A remap list may be shorter than the value list, so its row count comes from the values. The
    // limit caps how many entries are written.
    int rows = remap ? std::min(value_count, limit) : std::min(static_cast<int>(list.size()), limit);
    for (int i = 0; i < rows; ++i) {
        const std::string& row = static_cast<std::size_t>(i) < list.size() ? list[static_cast<std::size_t>(i)]
                                                                           : std::string(UNMAPPED);
        // An unmapped or unreadable row leaves values[i] as it was, so for a remap list the caller
        // first copies the plain values there.
        if (row == UNMAPPED)
            continue;
        if (auto v = parse_dec(row); v && *v <= 0x7FFFFFFFu)
            values[i] = static_cast<std::int32_t>(*v);
    }
    *count = rows;
}

void read_range_rows(const std::vector<std::string>& list, bool remap, int value_count,
                     adm_range** ranges, std::int32_t* count)
{
    int rows = remap ? value_count : static_cast<int>(list.size());
    adm_range* fresh = nullptr;
    if (rows > 0) {
        // calloc leaves 0-0 in an entry that has neither a readable row nor an old range to keep.
        // If it fails, the list ends up empty with a count of 0.
        fresh = static_cast<adm_range*>(std::calloc(static_cast<std::size_t>(rows), sizeof(adm_range)));
        if (!fresh)
            rows = 0;
    }
    for (int i = 0; i < rows; ++i) {
        const std::string& row = static_cast<std::size_t>(i) < list.size() ? list[static_cast<std::size_t>(i)]
                                                                           : std::string(UNMAPPED);
        adm_range r;
        if (row != UNMAPPED && parse_range_row(row, &r))
            fresh[i] = r;
        else if (*ranges && i < *count)
            fresh[i] = (*ranges)[i];
    }
    // The loop above still copies kept ranges from the old list, so it can only be freed now.
    // *ranges must be null or come from the malloc family, and the new list passes to the caller.
    std::free(*ranges);
    *ranges = fresh;
    *count = rows;
}

verdict check_physical(const dev_info& info)
{
    auto dup = [](const std::int32_t* v, int n) {
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                if (v[i] == v[j])
                    return true;
        return false;
    };
    auto overlap = [](const adm_range* r, int n) {
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                if (ranges_overlap(r[i], r[j]))
                    return true;
        return false;
    };
    // Runs on the physical arrays, after the remaps are read: values 5 and 7 with 5 remapped to 7
    // give {7, 7} and are refused.
    if (dup(info.phys_irq, info.phys_irq_count) || dup(info.phys_dma, info.phys_dma_count))
        return refuse(lb::GUI_TOKEN_DUPLICATE_ITEM);
    if ((info.phys_io_list && overlap(info.phys_io_list, info.phys_io_count)) ||
        (info.phys_mem_list && overlap(info.phys_mem_list, info.phys_mem_count)))
        return refuse(lb::GUI_TOKEN_RANGE_OVERLAP);
    return verdict{true, lb::GUI_TOKEN_INVALID, {}};
}

// Null gives an empty word, and "  doslp -r" gives "doslp".
std::string first_word(const char* text)
{
    const char* p = text ? skip_blanks(text) : "";
    const char* e = p;
    while (*e && *e != ' ' && *e != '\t')
        ++e;
    return std::string(p, e);
}

bool hex_insertion_ok(const char* text)
{
    // Deleting text inserts nothing, so an empty insertion has to pass. "0x300" fails at the x.
    if (!text || !*text)
        return true;
    for (const char* p = text; *p; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

bool token_name_insertion_ok(const char* text)
{
    if (!text || !*text)
        return true;
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    return std::isalnum(static_cast<unsigned char>(text[0])) || text[0] == '-';
}

drive_path show_drive_name(const char* drive_name)
{
    if (!drive_name)
        return {std::string(), true};
    if (drive_name[0] == '/')
        return {drive_name, false};
    std::size_t n = std::strlen(drive_name);
    // Drops the first two characters without comparing them: H/c.img shows as c.img, and
    // store_drive_name puts the H/ back.
    return {n >= 2 ? std::string(drive_name + 2) : std::string(), true};
}

std::string store_drive_name(const drive_path& path)
{
    return path.relative ? "H/" + path.text : path.text;
}

drive_path toggle_drive_choice(const drive_path& now, bool full, const std::string& home, bool* changed)
{
    *changed = false;
    // The slash in the prefix keeps /home/u2/c.img from matching the home /home/u.
    std::string prefix = home + "/";
    drive_path out = now;
    if (full) {
        out.relative = false;
        if (out.text.empty() || out.text[0] != '/') {
            out.text = prefix + out.text;
            *changed = true;
        }
        return out;
    }
    if (out.text.compare(0, prefix.size(), prefix) == 0) {
        out.text.erase(0, prefix.size());
        out.relative = true;
        *changed = true;
    } else if (!out.text.empty() && out.text[0] == '/') {
        // A full path outside home has no relative form, so the choice stays on full and the token
        // counts as unchanged.
        out.relative = false;
    } else {
        out.relative = true;
    }
    return out;
}

bool drive_create_allowed(const std::string& path)
{
    if (path.empty() || path[0] != '/' || path.compare(0, 5, "/dev/") == 0)
        return false;
    struct stat st;
    // lstat does not follow a link, so a dangling link counts as present. An error other than
    // ENOENT, such as a directory that may not be searched, also refuses.
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

int set_image_mode(const std::string& path, bool read_only)
{
    // O_NOFOLLOW makes open fail on a link at the end of the path, and O_NONBLOCK keeps a FIFO
    // without a writer from blocking. The type test and the mode change use this one descriptor,
    // so both concern the same file.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    // Holds the error before close runs, since close may change errno.
    int rc = 0;
    if (::fstat(fd, &st) != 0)
        rc = errno;
    else if (!S_ISREG(st.st_mode))
        rc = EINVAL;
    else if (::fchmod(fd, read_only ? 0664 : 0666) != 0)
        rc = errno;
    ::close(fd);
    return rc;
}

dev_info* new_token_record(int dev_class, int attach_type)
{
    dev_info* info = KelvoAdminNewDevInfo();
    if (!info)
        return nullptr;
    info->dev_class = dev_class;
    info->attach_type = attach_type;
    info->failure_action = ADM_FAIL_WARN;
    info->user_access = 0;
    bool ok = true;
    if (attach_type == ADM_ATTACH_VPIPPI && (dev_class == ADM_CLASS_COM1 || dev_class == ADM_CLASS_COM2))
        ok = (info->vpi_device = ::strdup(DEFAULT_VPI_DEVICE)) != nullptr;
    else if (attach_type == ADM_ATTACH_SPOOLER)
        ok = (info->printer_command = ::strdup(DEFAULT_PRINT_COMMAND)) != nullptr;
    // Only a failed strdup clears ok. The half-made record is released, so the caller gets either
    // a complete record or nullptr.
    if (!ok) {
        KelvoAdminFreeDevInfo(info);
        return nullptr;
    }
    return info;
}

} // namespace toklist
