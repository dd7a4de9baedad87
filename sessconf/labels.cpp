/*
 * Keeps the widget texts in one static array indexed by lb id and fills it from a table of
 * catalogue ids, target buffers, sizes and defaults. Each set function picks the rows of one
 * filler and hands them to fill, which looks up the text; label then just reads the array.
 * set_common_labels opens the message file, so it runs before the other fillers.
 */
#include "labels.h"

#include "kelvo/log.h"
#include "kelvo/msgtext.h"
#include "kelvo/printmsg.h"
#include "kelvo/program.h"
#include "kelvo/txd.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using filler = label_row::filler;

const label_row rows[] = {
#include "labels_table.inc"
    {filler::runtime, msgid("GUI_RESIZE_WIN_LABEL"), lb::WINDOW_OPTION1, 40, "Window Resize"},
    {filler::runtime, msgid("GUI_STARTZOOMED_LABEL"), lb::WINDOW_OPTION1, 40, "Start Zoomed"},
    {filler::runtime, msgid("GUI_RESIZE_FWIN_LABEL"), lb::WINDOW_OPTION2, 40, "Full Screen Resize"},
    {filler::runtime, msgid("GUI_AUTOZOOM_LABEL"), lb::WINDOW_OPTION2, 40, "Autozoom"},
};
constexpr int row_count = sizeof rows / sizeof rows[0];

// Buffers are owned here: a label's is its size, a template a heap copy.
char* buffers[static_cast<int>(lb::count_)];

void fill(const label_row& r)
{
    const char* text = get_msg_text(r.id, r.dflt);
    if (!text)
        text = "";
    char*& buf = buffers[static_cast<int>(r.buffer)];
    // A template is replaced on refill, which ends the life of pointers label() returned for it
    // earlier; fixed-size buffers stay at their address.
    if (r.size == 0) {
        std::free(buf);
        buf = strdup(text);
        return;
    }
    if (!buf)
        buf = static_cast<char*>(std::calloc(static_cast<std::size_t>(r.size), 1));
    if (!buf)
        return;
    // The format " " takes no argument: a label never holds a %N item.
    // A text longer than the buffer is cut, not refused.
    std::size_t n = std::strlen(text);
    // One byte is kept for the NUL: with size 40, a text of 50 characters keeps its first 39.
    if (n > static_cast<std::size_t>(r.size - 1))
        n = static_cast<std::size_t>(r.size - 1);
    std::memcpy(buf, text, n);
    buf[n] = '\0';
}

void fill_all(filler who)
{
    for (const label_row& r : rows)
        if (r.who == who)
            fill(r);
}

} // namespace

const char* label(lb id)
{
    const char* b = buffers[static_cast<int>(id)];
    return b ? b : "";
}

void set_common_labels()
{
    open_message_file();
    txd_push_domain(kelvo_library_domain);
    fill_all(filler::common);
}

void set_main_labels() { fill_all(filler::main); }
void set_admin_labels() { fill_all(filler::admin); }

void set_runtime_config_labels(unsigned session_type)
{
    if (dbgEnable)
        log_printf("set_runtime_config_labels\n");
    const bool win9x = session_type == 3;
    for (const label_row& r : rows) {
        if (r.who != filler::runtime)
            continue;
        // Two rows share each option buffer, and this choice lets one of them write it. For
        // session type 3 the GUI_RESIZE_ rows are used, so WINDOW_OPTION1 reads "Window Resize";
        // otherwise it reads "Start Zoomed".
        const bool for_win9x = std::strncmp(r.id, "GUI_RESIZE_", 11) == 0;
        if (for_win9x == win9x)
            fill(r);
    }
    if (dbgEnable)
        log_printf("ob1=%s ob2=%s\n", label(lb::WINDOW_OPTION1), label(lb::WINDOW_OPTION2));
}

const char* format_message(char* out, int size, const char* id, const char* dflt, const char* arg)
{
    const char* text = get_nls_string(id, dflt);
    // An empty result counts as a failure too, and a null `arg` fills %1 with nothing.
    if (!txd_format_string(out, static_cast<std::size_t>(size), text ? text : dflt, "%s", arg ? arg : "")
        || !out[0]) {
        // Too long for the buffer: the template with the argument, cut.
        std::string whole = text ? text : dflt;
        std::size_t at = whole.find("%1");
        if (at != std::string::npos)
            whole.replace(at, 2, arg ? arg : "");
        std::snprintf(out, static_cast<std::size_t>(size), "%s", whole.c_str());
    }
    return out;
}

const label_row* label_table(int* count)
{
    *count = row_count;
    return rows;
}
