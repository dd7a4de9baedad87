/*
 * Turns settings, device records and typed text into the plain values, verdicts and strings that
 * the dialog shows or stores. The window limits are shared globals: get_window_limits fills them
 * and clamp_windows_size reads them. The conflict functions build on each other, from single
 * values and ranges up to device pairs, then to names and a status text. The detail text is
 * likewise assembled from small line builders. At the end, exec_launcher writes the session to a
 * file named after the process id and then replaces the process, so nothing after a successful
 * call runs.
 */
#include "mainutil.h"

#include "labels.h"
#include "sessconf.h"

#include "kelvo/config.h"
#include "kelvo/settings.h"
#include "kelvo/tokens.h"
#include "kelvo/txd.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// These starting values match the fallbacks in get_window_limits, so clamping also works before
// that has run.
int min_windows_width = 400;
int min_windows_height = 400;
int max_windows_width = 1920;
int max_windows_height = 1920;

namespace {

// atoi yields 0 for text without a leading number, so an unset key, a word and a literal "0" all
// give the fallback.
int limit_setting(const char* key, int fallback)
{
    const char* v = getKelvoEnv(key);
    const int n = v ? std::atoi(v) : 0;
    return n != 0 ? n : fallback;
}

bool within(std::int32_t v, const adm_range& r) { return v >= r.start && v <= r.end; }

} // namespace

void get_window_limits()
{
    min_windows_width = limit_setting("KELVO_MIN_WINDOWS_WIDTH", 400);
    min_windows_height = limit_setting("KELVO_MIN_WINDOWS_HEIGHT", 400);
    max_windows_width = limit_setting("KELVO_MAX_WINDOWS_WIDTH", 1920);
    max_windows_height = limit_setting("KELVO_MAX_WINDOWS_HEIGHT", 1920);
    // A contradictory pair is reset as a whole, since either half could be the wrong one. With a
    // minimum of 2000 and no maximum set, 1920 < 2000 restores 400 and 1920. Equal limits are kept
    // and fix the width.
    if (max_windows_width < min_windows_width) {
        min_windows_width = 400;
        max_windows_width = 1920;
    }
    if (max_windows_height < min_windows_height) {
        min_windows_height = 400;
        max_windows_height = 1920;
    }
}

void clamp_windows_size(int* width, int* height)
{
    // The two tests per dimension give a value inside the limits only while minimum <= maximum,
    // which get_window_limits ensures.
    if (*width < min_windows_width)
        *width = min_windows_width;
    if (*width > max_windows_width)
        *width = max_windows_width;
    if (*height < min_windows_height)
        *height = min_windows_height;
    if (*height > max_windows_height)
        *height = max_windows_height;
}

int values_shared(int count_a, const std::int32_t* list_a, int count_b, const std::int32_t* list_b)
{
    for (int i = 0; i < count_a; ++i)
        for (int j = 0; j < count_b; ++j)
            if (list_a[i] == list_b[j])
                return 1;
    return 0;
}

int ranges_overlap(int count_a, const adm_range* ranges_a, int count_b, const adm_range* ranges_b)
{
    for (int i = 0; i < count_a; ++i)
        for (int j = 0; j < count_b; ++j) {
            const adm_range& a = ranges_a[i];
            const adm_range& b = ranges_b[j];
            // Both ends are inclusive, so 0x10-0x1f and 0x1f-0x2f overlap. The two within tests
            // catch an end of a lying inside b; the last clause is needed when a encloses b with
            // both ends outside it.
            if (within(a.start, b) || within(a.end, b) || (a.start < b.start && a.end > b.end))
                return 1;
        }
    return 0;
}

int devices_conflict(const dev_info* a, const dev_info* b)
{
    // One shared resource of the same kind is enough. Kinds are never mixed: IRQ 5 on one device
    // and DMA 5 on the other do not conflict.
    return values_shared(a->irq_count, a->irq, b->irq_count, b->irq)
        || values_shared(a->dma_count, a->dma, b->dma_count, b->dma)
        || ranges_overlap(a->io_count, a->io_list, b->io_count, b->io_list)
        || ranges_overlap(a->mem_count, a->mem_list, b->mem_count, b->mem_list)
        || ranges_overlap(a->umb_count, a->umb_list, b->umb_count, b->umb_list);
}

std::vector<std::string> conflicting_devices(const std::vector<const dev_info*>& devices,
                                             const std::vector<std::string>& names)
{
    std::vector<std::string> out;
    // The inner loop restarts at 0 so that both members of a pair get listed; the break keeps a
    // device with several conflicts from appearing twice. Null entries are skipped but keep their
    // index, because names runs parallel to devices.
    for (std::size_t i = 0; i < devices.size(); ++i)
        for (std::size_t j = 0; j < devices.size(); ++j)
            if (i != j && devices[i] && devices[j] && devices_conflict(devices[i], devices[j])) {
                out.push_back(names[i]);
                break;
            }
    return out;
}

std::string conflict_status(const std::vector<const dev_info*>& devices, const std::vector<std::string>& names,
                            int* pairs)
{
    *pairs = 0;
    std::size_t first_a = 0, first_b = 0;
    // Starting j at i + 1 counts each pair once. Three devices that all conflict with each other
    // give 3 pairs.
    for (std::size_t i = 0; i < devices.size(); ++i)
        for (std::size_t j = i + 1; j < devices.size(); ++j)
            if (devices[i] && devices[j] && devices_conflict(devices[i], devices[j]) && (*pairs)++ == 0) {
                first_a = i;
                first_b = j;
            }
    if (*pairs == 0)
        return {};
    if (*pairs > 1)
        return label(lb::GUI_MULTI_CONFLICT_MSG);
    char out[256];
    // If formatting fails or gives an empty text, the bare names still tell the user which devices
    // clash.
    if (!txd_format_string(out, sizeof out, label(lb::GUI_DEVICES_STATUS_MSG), "%s%s", names[first_a].c_str(),
                           names[first_b].c_str())
        || !out[0])
        return names[first_a] + ", " + names[first_b];
    return out;
}

std::string conflict_list_text(const std::vector<std::string>& names)
{
    std::string text;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The 3 spare characters cover the comma, the space and a possible newline added after the
        // name. The first name that does not fit ends the list, even if a later one is shorter.
        if (text.size() + names[i].size() + 3 > 255)
            break;
        text += names[i];
        if (i + 1 == names.size())
            break;
        text += ", ";
        // The separator counts towards the line. With names of 20 characters the line is 22 long
        // after the first and 44 after the second, so it breaks after two.
        if (text.size() - line_start > 40) {
            text += "\n";
            line_start = text.size();
        }
    }
    return text;
}

void special_key_state(key_state* state, const char* text, const char* label)
{
    // A nonzero result means the text was not accepted; the second call then fills the same state
    // from the fallback.
    if (storeState(state, text, label) != 0)
        storeState(state, "shift F12", label);
}

std::string speckey_text(const char* key, std::uint32_t mask, const char* parsed_key, std::uint32_t parsed_mask)
{
    // Both the mask and the key must match, and the keys are compared by content, not by pointer.
    if (mask == parsed_mask && std::string(key) == parsed_key)
        return {};
    std::string text;
    // The list order fixes the order of the output. Mask 0x5 writes the names for 0x4 and then
    // 0x1; bits outside the three are ignored.
    for (std::uint32_t bit : {0x4u, 0x10u, 0x1u})
        if (mask & bit)
            text += std::string(modifier_name(bit)) + " ";
    return text + key;
}

namespace {

std::string field(const char* label, const char* value)
{
    // snprintf cuts an overlong value to fit the buffer. The line end is left to the caller.
    char line[128];
    std::snprintf(line, sizeof line, "%16s: %s", label, value);
    return line;
}

} // namespace

void append_number_line(std::string& text, const char* label, const std::int32_t* values, int count)
{
    char piece[64];
    // Only the first value carries the label, so 5 and 7 under "IRQ" become "IRQ: 5, 7" after the
    // padding. A count of 0 adds just the newline, which is why device_detail_text checks the
    // counts first.
    for (int i = 0; i < count; ++i) {
        if (i == 0)
            std::snprintf(piece, sizeof piece, "%16s: %d", label, values[i]);
        else
            std::snprintf(piece, sizeof piece, ", %d", values[i]);
        text += piece;
    }
    text += "\n";
}

void append_range_line(std::string& text, const char* label, const adm_range* ranges, int count)
{
    char piece[64];
    for (int i = 0; i < count; ++i) {
        // %x needs unsigned arguments; the cast prints an address with the top bit set as its
        // plain eight hex digits.
        const unsigned start = static_cast<unsigned>(ranges[i].start), end = static_cast<unsigned>(ranges[i].end);
        if (i == 0)
            std::snprintf(piece, sizeof piece, "%16s: %x-%x", label, start, end);
        else
            std::snprintf(piece, sizeof piece, ", %x-%x", start, end);
        text += piece;
    }
    text += "\n";
}

std::string device_detail_text(const char* token, const dev_info* info)
{
    const bool direct = info->attach_type == ADM_ATTACH_DIRECT;
    std::string text = field("Token", token) + "\n";
    text += field("Attach Type", direct ? "Direct" : "Virtual") + "\n";
    text += field("Access", info->user_access ? "Root Only" : "All User") + "\n";
    static const char* const actions[] = {"Abort\n", "Warning\n", "Ignore\n"};
    const int fa = info->failure_action;
    // The range check keeps an unknown action from indexing past the three-entry table.
    text += field("Failure Action", fa >= 0 && fa <= 2 ? actions[fa] : "Invalid");
    if (info->irq_count > 0) {
        append_number_line(text, "IRQ", info->irq, info->irq_count);
        // Remapped values appear only for a directly attached device, and only beneath a non-empty
        // session-side list. The same pattern holds for DMA, ports and memory.
        if (direct && info->phys_irq_count > 0)
            append_number_line(text, "Remapped IRQ", info->phys_irq, info->phys_irq_count);
    }
    if (info->dma_count > 0) {
        append_number_line(text, "DMA", info->dma, info->dma_count);
        if (direct && info->phys_dma_count > 0)
            append_number_line(text, "Remapped DMA", info->phys_dma, info->phys_dma_count);
    }
    if (info->io_count > 0) {
        append_range_line(text, "IOPort", info->io_list, info->io_count);
        if (direct && info->phys_io_count > 0)
            append_range_line(text, "Remapped IOPort", info->phys_io_list, info->phys_io_count);
    }
    if (info->mem_count > 0) {
        append_range_line(text, "Memory", info->mem_list, info->mem_count);
        if (direct && info->phys_mem_count > 0)
            append_range_line(text, "Remapped Memory", info->phys_mem_list, info->phys_mem_count);
    }
    return text;
}

std::string expand_home_form(const std::string& typed, const std::string& home)
{
    const std::string head = typed.substr(0, 4);
    // The length test comes first so that typed[4] is read only when the text is longer than the
    // prefix. With home "/u/x", "home/dos" becomes "/u/x/dos"; mixed case such as "Home" is left
    // as typed.
    if ((head == "home" || head == "HOME") && (typed.size() == 4 || typed[4] == '/'))
        return home + typed.substr(4);
    return typed;
}

std::string drive_image_path(const std::string& drivename, const std::string& home)
{
    std::string path = drivename;
    // Only a comma in the second-to-last place counts, so "H/c.img,C" becomes "H/c.img" while
    // other commas stay part of the name.
    if (path.size() >= 3 && path[path.size() - 2] == ',')
        path.resize(path.size() - 2);
    if (path.rfind("H/", 0) != 0)
        return path;
    if (home.empty())
        return {};
    // A slash is added only if home lacks one: "/u/x" and "/u/x/" both turn "H/c.img" into
    // "/u/x/c.img".
    return home + (home.back() == '/' ? "" : "/") + path.substr(2);
}

std::string launcher_argument(long pid) { return "+k.tmp" + std::to_string(pid); }

int exec_launcher(session_config* cfg)
{
    const std::string argument = launcher_argument(static_cast<long>(getpid()));
    // Skipping the two characters "+k" leaves the file name, ".tmp123" for pid 123, so the file
    // and the launcher's argument cannot drift apart.
    const int code = KelvoConfigWrite(argument.c_str() + 2, cfg, 0);
    if (code != 0)
        return code;
    // Any session value other than 1 selects "win".
    const char* program = cfg->session == 1 ? "dos" : "win";
    const char* root = getSTATICKELVO();
    if (!root)
        return -2;
    const std::string path = std::string(root) + "/publicbin/" + program;
    // exec keeps the process id, so the number in the argument is still that of the running
    // process. The argument list is variadic and must end in a null of pointer type, hence the
    // cast. Reaching the return below means the exec failed.
    execl(path.c_str(), program, argument.c_str(), static_cast<char*>(nullptr));
    return -1;
}
