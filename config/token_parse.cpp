// Token file lines: the keyword table, the value parsers and the record's
// allocation, copy and release.
#include "token_internal.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>


// The row number is the keyword's ADM_KW_ value: find_keyword returns it and parse_value switches
// on it, so the rows must keep the order of those constants. The mask has one bit per attach type,
// tested by allowed(). Rows with ADM_ALLOW_ALL have no refusal text, so the refusal in
// KelvoAdminParseLine must never be reached for them.
const adm_keyword_entry adm_keyword_table[ADM_KEYWORD_COUNT] = {
    {"attachtype", ADM_ALLOW_ALL, nullptr},
    {"dmachannel", ADM_ALLOW_DIRECT | ADM_ALLOW_VPIPPI, "DMA Channel not allowed\n"},
    {"drivename", ADM_ALLOW_DRIVE, "Drive name not allowed\n"},
    {"driveoptions", ADM_ALLOW_DRIVE, "Drive options not allowed\n"},
    {"failureaction", ADM_ALLOW_ALL, nullptr},
    {"ioports", ADM_ALLOW_DIRECT | ADM_ALLOW_VPIPPI, "I/O ports not allowed\n"},
    {"irq", ADM_ALLOW_DIRECT | ADM_ALLOW_VPIPPI, "IRQ not allowed\n"},
    {"memmappedio", ADM_ALLOW_DIRECT | ADM_ALLOW_VPIPPI, "Memory mapped I/O not allowed\n"},
    {"physicaldmachannel", ADM_ALLOW_DIRECT, "Physical DMA channel not allowed\n"},
    {"physicalioports", ADM_ALLOW_DIRECT, "Physical I/O ports not allowed\n"},
    {"physicalirq", ADM_ALLOW_DIRECT, "Physical IRQ not allowed\n"},
    {"physicalmemmappedio", ADM_ALLOW_DIRECT, "Physical memory mapped I/O not allowed\n"},
    {"ppidevice", ADM_ALLOW_VPIPPI, "PPI device not allowed\n"},
    {"printercommand", ADM_ALLOW_SPOOLER, "Printer command not allowed\n"},
    {"umbreserve", ADM_ALLOW_DIRECT | ADM_ALLOW_VPIPPI, "UMB reserve not allowed\n"},
    {"useraccess", ADM_ALLOW_ALL, nullptr},
    {"vpidevice", ADM_ALLOW_VPIPPI, "VPI device not allowed\n"},
    {"vpippioptions", ADM_ALLOW_VPIPPI, "VPI/PPI options not allowed\n"},
};

namespace {

constexpr const char* src = "adm_parse";
constexpr std::int32_t umb_low = 0xA0000;
constexpr std::int32_t umb_high = 0xFFFFF;

// The items of a comma-separated list, each trimmed; empty ones dropped.
std::vector<char*> split_items(char* value)
{
    std::vector<char*> items;
    char* p = value;
    while (p) {
        char* comma = std::strchr(p, ',');
        if (comma)
            *comma = '\0';
        // The items are pointers into the caller's buffer, which is cut at each comma, so they
        // last only as long as that buffer. For "3,, 5" the result is "3" and "5".
        char* item = cfg_trim(p);
        if (*item)
            items.push_back(item);
        p = comma ? comma + 1 : nullptr;
    }
    return items;
}

// A decimal number of digits only. 0 or ADM_PARSE_NUMBER; *out saturates at
// INT_MAX so that an overflowing number reads as too large.
int read_decimal(const char* s, long long* out)
{
    if (!*s)
        return ADM_PARSE_NUMBER;
    long long v = 0;
    for (const char* p = s; *p; ++p) {
        if (*p < '0' || *p > '9')
            return ADM_PARSE_NUMBER;
        // Capping after each digit keeps v * 10 far inside long long however many digits follow.
        // The cap is INT_MAX + 1, larger than any int limit the caller compares it with.
        v = std::min<long long>(v * 10 + (*p - '0'), INT_MAX + 1LL);
    }
    *out = v;
    return 0;
}

// A hexadecimal number, "0x" prefix allowed. 0, ADM_PARSE_NUMBER, or
// ADM_PARSE_MAX_NUMBER when it does not fit the 32-bit signed field.
int read_hex(char* s, std::int32_t* out)
{
    s = cfg_trim(s);
    // After the prefix is skipped, a bare "0x" is an empty number and is refused below.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    if (!*s)
        return ADM_PARSE_NUMBER;
    long long v = 0;
    for (const char* p = s; *p; ++p) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return ADM_PARSE_NUMBER;
        // The cap lets the loop run on over an overflowing number, so a bad character further
        // along is still reported as ADM_PARSE_NUMBER. "7FFFFFFF" is the largest value accepted;
        // "80000000" reaches INT_MAX + 1 and gives ADM_PARSE_MAX_NUMBER.
        v = std::min<long long>(v * 16 + d, INT_MAX + 1LL);
    }
    if (v > INT_MAX) {
        ADM_LOG(src, "Value %s exceeded max %d\n", s, INT_MAX);
        return ADM_PARSE_MAX_NUMBER;
    }
    *out = static_cast<std::int32_t>(v);
    return 0;
}

// `max` limits both the values and their number: with a max of 16, values 0 to 15 are accepted and
// at most 16 of them. Duplicates are kept and each takes a slot. Parsing goes to a local array
// first, so an error leaves the record's values and count unchanged; an empty list sets the count
// to 0 and clears the slots.
int parse_decimal_list(char* value, std::int32_t* values, std::int32_t* count, int max)
{
    // Sized for the IRQ lists and shared with the DMA ones, so no caller may pass a `max` above
    // ADM_MAX_IRQ.
    std::int32_t parsed[ADM_MAX_IRQ];
    int n = 0;
    for (char* item : split_items(value)) {
        long long v;
        if (read_decimal(item, &v) != 0) {
            ADM_LOG(src, "Bad numeric value\n");
            return ADM_PARSE_NUMBER;
        }
        if (v >= max) {
            ADM_LOG(src, "Value %lld exceeded max %d\n", v, max);
            return ADM_PARSE_MAX_NUMBER;
        }
        if (n >= max) {
            ADM_LOG(src, "Count %d exceeded max %d\n", n + 1, max);
            return ADM_PARSE_MAX_NUMBERS;
        }
        parsed[n++] = static_cast<std::int32_t>(v);
    }
    std::copy(parsed, parsed + n, values);
    std::fill(values + n, values + max, 0);
    *count = n;
    return 0;
}

// `sorted` false leaves the list in file order for adm_order_ranges.
int parse_range_list(char* value, adm_range** list, std::int32_t* count, bool singles, bool sorted = true)
{
    std::vector<adm_range> ranges;
    for (char* item : split_items(value)) {
        adm_range r{};
        // Only the first dash splits the item: "300-30F" gives start 0x300 and end 0x30F, while in
        // "1-2-3" the end reads as "2-3" and fails as a number. Both ends belong to the range.
        char* dash = std::strchr(item, '-');
        if (dash) {
            *dash = '\0';
            int rc = read_hex(item, &r.start);
            if (rc == 0)
                rc = read_hex(dash + 1, &r.end);
            if (rc != 0) {
                if (rc == ADM_PARSE_NUMBER)
                    ADM_LOG(src, "Bad numeric value\n");
                return rc;
            }
            if (r.end < r.start) {
                ADM_LOG(src, "Range start is higher than range end.\n");
                return ADM_PARSE_RANGE;
            }
        } else {
            int rc = read_hex(item, &r.start);
            if (rc != 0) {
                if (rc == ADM_PARSE_NUMBER)
                    ADM_LOG(src, "Bad numeric value\n");
                return rc;
            }
            if (!singles) {
                ADM_LOG(src, "Single value found in range list\n");
                return ADM_PARSE_RANGE;
            }
            // A single value becomes a range of one, so "220" is stored as 220-220.
            r.end = r.start;
        }
        ranges.push_back(r);
    }
    adm_range* arr = nullptr;
    if (!ranges.empty()) {
        arr = static_cast<adm_range*>(std::malloc(ranges.size() * sizeof(adm_range)));
        if (!arr) {
            ADM_LOG("adm_mem", "Out of memory\n");
            return ADM_MEMORY;
        }
        std::copy(ranges.begin(), ranges.end(), arr);
    }
    auto n = static_cast<std::int32_t>(ranges.size());
    int rc = sorted ? adm_sort_ranges(&arr, &n) : 0;
    // adm_sort_ranges leaves its input in place when it fails, so the array still belongs to this
    // function and is freed here.
    if (rc != 0) {
        std::free(arr);
        return rc;
    }
    // The old list is released only when the new one is complete, so an error keeps the earlier
    // value. A repeated keyword replaces the list instead of adding to it, and an empty value
    // leaves a null list with count 0.
    std::free(*list);
    *list = arr;
    *count = n;
    return 0;
}

// Parses into a local list so that the record changes only after the bounds check. The list
// arrives sorted and joined, which does not affect the check: a joined range keeps the lowest
// start and the highest end of its parts. C8000-CFFFF and CC000-D3FFF, for example, are checked
// and stored as C8000-D3FFF.
int parse_umb_list(char* value, dev_info* info)
{
    adm_range* list = nullptr;
    std::int32_t count = 0;
    int rc = parse_range_list(value, &list, &count, false);
    if (rc != 0)
        return rc;
    for (std::int32_t i = 0; i < count; ++i) {
        if (list[i].start < umb_low || list[i].end > umb_high) {
            ADM_LOG(src, "UMB range %x-%x outside %x-%x\n", list[i].start, list[i].end, umb_low, umb_high);
            std::free(list);
            return ADM_BAD_UMB;
        }
    }
    std::free(info->umb_list);
    info->umb_list = list;
    info->umb_count = count;
    return 0;
}

// A blank value clears the field to null, so later code sees no difference between an empty
// setting and an absent one. The old string is freed only after the copy has succeeded.
int parse_text(char* value, char** field)
{
    char* v = cfg_trim(value);
    char* copy = nullptr;
    if (*v) {
        copy = strdup(v);
        if (!copy) {
            ADM_LOG("adm_mem", "Out of memory\n");
            return ADM_MEMORY;
        }
    }
    std::free(*field);
    *field = copy;
    return 0;
}

// One of `words` (a null-terminated list) whose index is the value.
int parse_word(char* value, const char* const* words, std::int32_t* field, int code, const char* reason)
{
    char* v = cfg_trim(value);
    cfg_lower(v);
    for (int i = 0; words[i]; ++i) {
        // The index is stored as the value, so the word lists in parse_value must follow the
        // numbering of the constants they stand for. A blank value matches no word and returns the
        // error code.
        if (std::strcmp(v, words[i]) == 0) {
            *field = i;
            return 0;
        }
    }
    ADM_LOG(src, "%s", reason);
    return code;
}

// A blank value is accepted and stores 0, the same as the default of a new record; the one word
// recognised is "root", in any case.
int parse_user_access(char* value, dev_info* info)
{
    char* v = cfg_trim(value);
    cfg_lower(v);
    if (!*v)
        info->user_access = 0;
    else if (std::strcmp(v, "root") == 0)
        info->user_access = 1;
    else {
        ADM_LOG(src, "Unrecognized user access\n");
        return ADM_BAD_USER_ACCESS;
    }
    return 0;
}

// Pairs an option's spelling in lower case with the flag it sets; the parsers lower each item
// before comparing.
struct option_word {
    const char* word;
    std::int32_t bit;
};

int parse_drive_options(char* value, dev_info* info)
{
    static constexpr option_word words[] = {{"readonly", ADM_DRIVE_READONLY}, {"exclusive", ADM_DRIVE_EXCLUSIVE}};
    std::int32_t flags = 0;
    for (char* item : split_items(value)) {
        cfg_lower(item);
        auto w = std::find_if(std::begin(words), std::end(words),
                              [item](const option_word& o) { return std::strcmp(o.word, item) == 0; });
        if (w == std::end(words)) {
            ADM_LOG(src, "Bad drive option.\n");
            return ADM_BAD_DRIVE_OPTION;
        }
        flags |= w->bit;
    }
    // The flags replace those of an earlier line, so "readonly" followed by a line with
    // "exclusive" leaves only the exclusive bit. An empty list clears them, and a repeated word
    // changes nothing.
    info->drive_options = flags;
    return 0;
}

// Separators in a row count as one; an item that is blank ends the list and
// leaves the text after it in *rest.
int parse_vpippi_options(char* value, dev_info* info, char** rest)
{
    // "openppi" is accepted but has no bit, so naming it alone gives the same flags as an empty
    // value.
    static constexpr option_word words[] = {
        {"openppi", 0}, {"closeppi", ADM_VPI_CLOSEPPI}, {"automouse", ADM_VPI_AUTOMOUSE}, {"ppistreams", ADM_VPI_PPISTREAMS}};
    std::int32_t flags = 0;
    char* p = value;
    *rest = nullptr;
    for (;;) {
        while (*p == ',')
            ++p;
        if (!*p)
            break;
        char* comma = std::strchr(p, ',');
        if (comma)
            *comma = '\0';
        char* item = cfg_trim(p);
        char* next = comma ? comma + 1 : nullptr;
        // "closeppi, ,automouse" stops at the blank item with the closeppi flag set and *rest at
        // "automouse", which KelvoAdminParseLine then refuses. In "closeppi,,automouse" the commas
        // are skipped together and both flags are set. A blank item at the very end leaves *rest
        // null and is accepted.
        if (!*item) {
            *rest = next;
            break;
        }
        cfg_lower(item);
        auto w = std::find_if(std::begin(words), std::end(words),
                              [item](const option_word& o) { return std::strcmp(o.word, item) == 0; });
        if (w == std::end(words)) {
            ADM_LOG(src, "Bad VPI/PPI option.\n");
            return ADM_BAD_VPI_PPI_OPTION;
        }
        flags |= w->bit;
        if (!next)
            break;
        p = next;
    }
    info->vpippi_options = flags;
    return 0;
}

// Compares exactly, so the keyword must already be trimmed and in lower case. The index returned
// serves both as a row of the table and as the case label in parse_value.
int find_keyword(const char* keyword)
{
    for (int i = 0; i < ADM_KEYWORD_COUNT; ++i)
        if (std::strcmp(adm_keyword_table[i].keyword, keyword) == 0)
            return i;
    return -1;
}

bool allowed(int kw, std::int32_t attach_type)
{
    // The range check keeps the shift below within the known attach types. It also makes this
    // false while no attach type is set, which KelvoAdminParseLine has to allow for.
    if (attach_type < 0 || attach_type >= ADM_ATTACH_NOT_SET)
        return false;
    return (adm_keyword_table[kw].allowed & (1u << attach_type)) != 0;
}

int parse_value(dev_info* info, int kw, char* value, char** rest)
{
    static constexpr const char* attach_words[] = {"direct", "vpippi", "drive", "spooler", nullptr};
    static constexpr const char* failure_words[] = {"abort", "warn", "ignore", nullptr};
    switch (kw) {
    case ADM_KW_ATTACHTYPE:
        return parse_word(value, attach_words, &info->attach_type, ADM_BAD_ATTACH, "Unrecognized attach type\n");
    case ADM_KW_FAILUREACTION:
        return parse_word(value, failure_words, &info->failure_action, ADM_BAD_FAILURE_ACTION,
                          "Unrecognized failure action\n");
    case ADM_KW_USERACCESS: return parse_user_access(value, info);
    case ADM_KW_DRIVENAME: return parse_text(value, &info->drive_name);
    case ADM_KW_PPIDEVICE: return parse_text(value, &info->ppi_device);
    case ADM_KW_PRINTERCOMMAND: return parse_text(value, &info->printer_command);
    case ADM_KW_VPIDEVICE: return parse_text(value, &info->vpi_device);
    case ADM_KW_IRQ: return parse_decimal_list(value, info->irq, &info->irq_count, ADM_MAX_IRQ);
    case ADM_KW_DMACHANNEL: return parse_decimal_list(value, info->dma, &info->dma_count, ADM_MAX_DMA);
    case ADM_KW_PHYSICALIRQ:
        return parse_decimal_list(value, info->phys_irq, &info->phys_irq_count, ADM_MAX_IRQ);
    case ADM_KW_PHYSICALDMACHANNEL:
        return parse_decimal_list(value, info->phys_dma, &info->phys_dma_count, ADM_MAX_DMA);
    // I/O and memory lists are stored unsorted, because sorting one now would break its match by
    // position with its physical twin; adm_order_ranges handles them after the last line. The UMB
    // list has no twin and is sorted at once.
    case ADM_KW_IOPORTS: return parse_range_list(value, &info->io_list, &info->io_count, true, false);
    case ADM_KW_PHYSICALIOPORTS:
        return parse_range_list(value, &info->phys_io_list, &info->phys_io_count, true, false);
    case ADM_KW_MEMMAPPEDIO: return parse_range_list(value, &info->mem_list, &info->mem_count, false, false);
    case ADM_KW_PHYSICALMEMMAPPEDIO:
        return parse_range_list(value, &info->phys_mem_list, &info->phys_mem_count, false, false);
    case ADM_KW_UMBRESERVE: return parse_umb_list(value, info);
    case ADM_KW_DRIVEOPTIONS: return parse_drive_options(value, info);
    case ADM_KW_VPIPPIOPTIONS: return parse_vpippi_options(value, info, rest);
    default: return ADM_INTERNAL_ERROR;
    }
}

} // namespace

// Sorts by start and joins ranges that share at least one address. The list must come from malloc,
// since it is freed and replaced by a new array; on ADM_MEMORY the old list and count stay as they
// were. An empty or null list is left alone and counts as success.
int adm_sort_ranges(adm_range** list, std::int32_t* count)
{
    if (*count <= 0 || !*list)
        return 0;
    auto* joined = static_cast<adm_range*>(std::malloc(static_cast<std::size_t>(*count) * sizeof(adm_range)));
    if (!joined) {
        ADM_LOG("adm_mem", "Out of memory\n");
        return ADM_MEMORY;
    }
    std::copy(*list, *list + *count, joined);
    std::sort(joined, joined + *count, [](const adm_range& a, const adm_range& b) { return a.start < b.start; });
    std::int32_t out = 0;
    for (std::int32_t i = 1; i < *count; ++i) {
        // 300-30F, 308-317 and 320-32F become 300-317 and 320-32F. Ranges that merely touch, such
        // as 300-30F and 310-31F, stay separate. Taking the larger end matters when one range lies
        // inside another: 300-3FF followed by 310-31F must still end at 3FF.
        if (joined[i].start <= joined[out].end)
            joined[out].end = std::max(joined[out].end, joined[i].end);
        else
            joined[++out] = joined[i];
    }
    std::free(*list);
    *list = joined;
    *count = out + 1;
    return 0;
}

namespace {

// Holds a virtual range and its physical partner while they are sorted; `pos` is their place in
// the file.
struct range_pair {
    adm_range virt;
    adm_range phys;
    std::int32_t pos;
};

// A virtual list and its physical twin of the same count pair up by position:
// they are sorted together by the virtual start and never joined, so each
// remap keeps its range. Lists without such a twin are sorted and joined on
// their own.
int order_twins(adm_range** virt, std::int32_t* virt_count, adm_range** phys, std::int32_t* phys_count)
{
    // Different counts, or a missing list, mean there is no pairing to keep, so joining does no
    // harm here.
    if (*virt_count <= 0 || *virt_count != *phys_count || !*virt || !*phys) {
        int rc = adm_sort_ranges(virt, virt_count);
        return rc != 0 ? rc : adm_sort_ranges(phys, phys_count);
    }
    std::int32_t n = *virt_count;
    auto* pairs = static_cast<range_pair*>(std::malloc(static_cast<std::size_t>(n) * sizeof(range_pair)));
    if (!pairs) {
        ADM_LOG("adm_mem", "Out of memory\n");
        return ADM_MEMORY;
    }
    for (std::int32_t i = 0; i < n; ++i)
        pairs[i] = {(*virt)[i], (*phys)[i], i};
    // Virtual 330-331,220-22F with physical 300-301,240-24F ends as 220-22F with 240-24F and
    // 330-331 with 300-301. std::sort does not keep equal elements in order, so equal starts are
    // decided by the file position to make the result predictable.
    std::sort(pairs, pairs + n, [](const range_pair& a, const range_pair& b) {
        return a.virt.start != b.virt.start ? a.virt.start < b.virt.start : a.pos < b.pos;
    });
    for (std::int32_t i = 0; i < n; ++i) {
        (*virt)[i] = pairs[i].virt;
        (*phys)[i] = pairs[i].phys;
    }
    std::free(pairs);
    return 0;
}

} // namespace

// To be called once the whole token file has been parsed. The I/O pair is done first, so if the
// memory pair then fails the I/O lists are already reordered; KelvoAdminReadTokenFile discards the
// record in that case.
int adm_order_ranges(dev_info* info)
{
    if (!info)
        return ADM_INTERNAL_ERROR;
    int rc = order_twins(&info->io_list, &info->io_count, &info->phys_io_list, &info->phys_io_count);
    return rc != 0 ? rc : order_twins(&info->mem_list, &info->mem_count, &info->phys_mem_list, &info->phys_mem_count);
}

// Parses one line into the record and changes the line's buffer while doing so. The result depends
// on earlier lines, since the attach type already stored decides which keywords are accepted.
// Returns 0 or an ADM_ code and leaves setting adm_errno to the caller.
int KelvoAdminParseLine(dev_info* info, char* line)
{
    if (!info || !line)
        return ADM_INTERNAL_ERROR;
    static constexpr char gate[] = "attachtype=";
    // Until an attach type is set, lines are ignored without an error unless they begin with
    // exactly "attachtype=", in lower case and with no blanks. After that, keywords may have any
    // case and surrounding blanks, and an unknown one is an error.
    if (info->attach_type == ADM_ATTACH_NOT_SET && std::strncmp(line, gate, sizeof gate - 1) != 0)
        return 0;
    char* eq = std::strchr(line, '=');
    // A line without "=" gets an empty value by pointing at its own terminator. It is then handled
    // like "keyword=".
    char* value = eq ? eq + 1 : line + std::strlen(line);
    if (eq)
        *eq = '\0';
    char* keyword = cfg_trim(line);
    cfg_lower(keyword);
    if (!*keyword)
        return 0;
    int kw = find_keyword(keyword);
    if (kw < 0) {
        ADM_LOG(src, "Unrecognized variable\n");
        return ADM_PARSE_VARIABLE;
    }
    // The second test lets the attachtype line itself through: no attach type is set yet at that
    // point, so allowed() returns false. It also keeps rows with a null refusal text away from the
    // log call.
    if (!allowed(kw, info->attach_type) && adm_keyword_table[kw].allowed != ADM_ALLOW_ALL) {
        ADM_LOG(src, "%s", adm_keyword_table[kw].not_allowed);
        return ADM_PARSE_ILLEGAL_VARIABLE;
    }
    char* rest = nullptr;
    int rc = parse_value(info, kw, value, &rest);
    // Only the VPI/PPI option parser sets `rest`. Its flags are already stored by now, so the
    // record has changed although an error is returned.
    if (rc == 0 && rest && *cfg_trim(rest)) {
        ADM_LOG(src, "Text left after the value: %s\n", rest);
        return ADM_PARSE_OPTION;
    }
    return rc;
}

// The zeroed memory gives null pointers and zero counts, which the value parsers and
// KelvoAdminFreeDevInfo rely on: both free fields that may never have been set. ADM_ATTACH_NOT_SET
// makes KelvoAdminParseLine wait for the attachtype line.
dev_info* KelvoAdminNewDevInfo()
{
    auto* info = static_cast<dev_info*>(std::calloc(1, sizeof(dev_info)));
    if (!info) {
        ADM_LOG("adm_mem", "Out of memory\n");
        adm_errno = ADM_MEMORY;
        return nullptr;
    }
    info->attach_type = ADM_ATTACH_NOT_SET;
    info->failure_action = ADM_FAIL_WARN;
    info->user_access = 0;
    return info;
}

// Works on a partly filled record too, because free() ignores null. The strings and range lists
// are owned by the record, so pointers taken from it are invalid afterwards.
void KelvoAdminFreeDevInfo(dev_info* info)
{
    if (!info) {
        ADM_LOG("adm_mem", "devInfo is NULL\n");
        return;
    }
    for (adm_range* l : {info->umb_list, info->io_list, info->mem_list, info->phys_io_list, info->phys_mem_list})
        std::free(l);
    for (char* s : {info->vpi_device, info->ppi_device, info->drive_name, info->printer_command})
        std::free(s);
    std::free(info);
}

namespace {

// On entry the field still holds the source record's pointer, copied by the struct assignment. It
// is replaced in every case, with null for an empty list or a failed allocation, so the new record
// never shares a list with the old one.
bool copy_ranges(adm_range** field, std::int32_t count)
{
    if (!*field || count <= 0) {
        *field = nullptr;
        return true;
    }
    auto* copy = static_cast<adm_range*>(std::malloc(static_cast<std::size_t>(count) * sizeof(adm_range)));
    if (copy)
        std::copy(*field, *field + count, copy);
    *field = copy;
    return copy != nullptr;
}

// A null string stays null and counts as success; a failed strdup also stores null, dropping the
// source's pointer.
bool copy_string(char** field)
{
    if (!*field)
        return true;
    *field = strdup(*field);
    return *field != nullptr;
}

} // namespace

// Makes a deep copy the caller must free separately. The struct assignment carries over the plain
// values and the IRQ and DMA arrays; the steps after it replace the pointers.
dev_info* KelvoAdminCopyDevInfo(const dev_info* old_info)
{
    if (!old_info) {
        ADM_LOG("adm_mem", "oldInfo is NULL\n");
        return nullptr;
    }
    auto* info = static_cast<dev_info*>(std::malloc(sizeof(dev_info)));
    if (!info) {
        adm_errno = ADM_MEMORY;
        return nullptr;
    }
    *info = *old_info;
    // Each copy step leaves a field either duplicated or null, so a failure
    // part-way frees only what belongs to the new record.
    bool ok = true;
    // The call stands to the left of && so that it runs even after an earlier failure. With `ok`
    // first, the remaining fields would keep the source's pointers and KelvoAdminFreeDevInfo would
    // free memory the source still uses.
    ok = copy_ranges(&info->umb_list, info->umb_count) && ok;
    ok = copy_ranges(&info->io_list, info->io_count) && ok;
    ok = copy_ranges(&info->mem_list, info->mem_count) && ok;
    ok = copy_ranges(&info->phys_io_list, info->phys_io_count) && ok;
    ok = copy_ranges(&info->phys_mem_list, info->phys_mem_count) && ok;
    ok = copy_string(&info->vpi_device) && ok;
    ok = copy_string(&info->ppi_device) && ok;
    ok = copy_string(&info->drive_name) && ok;
    ok = copy_string(&info->printer_command) && ok;
    if (!ok) {
        ADM_LOG("adm_mem", "Out of memory\n");
        KelvoAdminFreeDevInfo(info);
        adm_errno = ADM_MEMORY;
        return nullptr;
    }
    return info;
}
