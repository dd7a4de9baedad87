/*
 * Picks the text, label and bold label font lists for the screen and runs context help through the
 * help viewer. setFonts reads candidate names from the application resources, tries those of the
 * screen's size class and leaves the winners in three globals. For help, help_open must succeed
 * first; until then help_show does nothing beyond an optional log line. help_open registers
 * help_busy_cursor and the error callback with the viewer. help_show stores the widgets and the
 * completion function in shared state that help_busy_cursor reads when the viewer calls it, so a
 * newer help_show replaces what an earlier one left there.
 */
#include "fonts_help.h"

#include "formutil.h"

#include "host/helpview.h"
#include "kelvo/log.h"
#include "kelvo/program.h"

#include <X11/Xlib.h>
#include <Xm/Xm.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// All three are null until setFonts runs, then heap strings that setFonts frees and replaces on
// its next call. A pointer copied before such a call must not be used after it.
char* text_font_list = nullptr;
char* label_font_list = nullptr;
char* bold_label_font_list = nullptr;
// Ends in a colon already, so setFonts copies it as it is instead of passing it through
// font_set_entry.
const char* const fallback_font_list =
    "-*-helvetica-medium-r-normal--14-140-*-*-*-*-*,-*-*-medium-r-normal--16-*-*-*-c-*:";

// The ids are neither sorted nor contiguous; help_topic searches from the front, so the order of
// rows doesn't matter while the ids stay unique. The header repeats the size 29, so a new row
// needs both declarations changed.
const help_entry help_table[29] = {
    {1, "kelvo_setup"}, {2, "ps_opt_view"}, {3, "ps_drv_view"}, {4, "ps_dev_view"},
    {5, "ps_dsp_view"}, {6, "ps_save_as"}, {8, "ps_drv_devprop"}, {11, "ps_dev_detail"},
    {13, "system_wide"}, {14, "startup_files"}, {16, "locale_setup"}, {17, "virtual_disk"},
    {18, "create_dos_images"}, {19, "load_windows_cd"}, {34, "personal_admin"}, {22, "token_com_direct"},
    {21, "token_com_virtual"}, {23, "token_custom_direct"}, {15, "token_custom_virtual"}, {24, "token_vdrive"},
    {25, "token_print_direct"}, {26, "token_print_spool"}, {27, "volcreate"}, {29, "new_token_drive"},
    {30, "new_token_printer"}, {31, "new_token_dv"}, {7, "select_file"}, {28, "dir_browser"},
    {36, "KeyConfig"},
};

namespace {

// The application resources: three candidates of each kind per size class.
struct font_resources {
    String c[3][3][3];   // [size][kind][candidate]
};

// The default is given as XtRString, the same type as the resource, so Xt stores the string
// pointer without a conversion.
#define FONT_RES(name, field, dflt) \
    {const_cast<char*>(name), const_cast<char*>("FontList"), XtRString, sizeof(String), \
     XtOffsetOf(font_resources, field), XtRString, const_cast<char*>(dflt)}

// Second pattern in each default's comma-separated list: XCreateFontSet can take from it a charset
// that the first pattern doesn't supply.
#define FB ",-*-*-medium-r-normal--16-*-*-*-c-*"
// The kind index is 0 for text, 1 for label and 2 for bold label. Within a kind the patterns
// loosen: first a named family, then any family of the same weight, then any weight, so setFonts
// can stop at the first that works.
XtResource resources[] = {
    FONT_RES("smallTextFont1", c[0][0][0], "-*-courier-medium-r-*--10-100-*-*-m-*" FB),
    FONT_RES("smallLabelFont1", c[0][1][0], "-*-helvetica-medium-r-*--10-100-*-*-p-*" FB),
    FONT_RES("smallBoldLabelFont1", c[0][2][0], "-*-helvetica-bold-r-*--10-100-*-*-p-*" FB),
    FONT_RES("smallTextFont2", c[0][0][1], "-*-*-medium-r-*--10-100-*-*-m-*" FB),
    FONT_RES("smallLabelFont2", c[0][1][1], "-*-*-medium-r-*--10-100-*-*-p-*" FB),
    FONT_RES("smallBoldLabelFont2", c[0][2][1], "-*-*-bold-r-*--10-100-*-*-p-*" FB),
    FONT_RES("smallTextFont3", c[0][0][2], "-*-*-*-r-*--10-100-*-*-m-*" FB),
    FONT_RES("smallLabelFont3", c[0][1][2], "-*-*-*-r-*--10-100-*-*-p-*" FB),
    FONT_RES("smallBoldLabelFont3", c[0][2][2], "-*-*-*-r-*--10-100-*-*-p-*" FB),
    FONT_RES("mediumTextFont1", c[1][0][0], "-*-courier-medium-r-*--12-120-*-*-m-*" FB),
    FONT_RES("mediumLabelFont1", c[1][1][0], "-*-helvetica-medium-r-*--12-120-*-*-p-*" FB),
    FONT_RES("mediumBoldLabelFont1", c[1][2][0], "-*-helvetica-bold-r-*--12-120-*-*-p-*" FB),
    FONT_RES("mediumTextFont2", c[1][0][1], "-*-*-medium-r-*--12-120-*-*-m-*" FB),
    FONT_RES("mediumLabelFont2", c[1][1][1], "-*-*-medium-r-*--12-120-*-*-p-*" FB),
    FONT_RES("mediumBoldLabelFont2", c[1][2][1], "-*-*-bold-r-*--12-120-*-*-p-*" FB),
    FONT_RES("mediumTextFont3", c[1][0][2], "-*-*-*-r-*--12-120-*-*-m-*" FB),
    FONT_RES("mediumLabelFont3", c[1][1][2], "-*-*-*-r-*--12-120-*-*-p-*" FB),
    FONT_RES("mediumBoldLabelFont3", c[1][2][2], "-*-*-*-r-*--12-120-*-*-p-*" FB),
    FONT_RES("largeTextFont1", c[2][0][0], "-*-courier-medium-r-*--14-140-*-*-m-*" FB),
    FONT_RES("largeLabelFont1", c[2][1][0], "-*-helvetica-medium-r-*--14-140-*-*-p-*" FB),
    FONT_RES("largeBoldLabelFont1", c[2][2][0], "-*-helvetica-bold-r-*--14-140-*-*-p-*" FB),
    FONT_RES("largeTextFont2", c[2][0][1], "-*-*-medium-r-*--14-140-*-*-m-*" FB),
    FONT_RES("largeLabelFont2", c[2][1][1], "-*-*-medium-r-*--14-140-*-*-p-*" FB),
    FONT_RES("largeBoldLabelFont2", c[2][2][1], "-*-*-bold-r-*--14-140-*-*-p-*" FB),
    // The third large candidates share the second ones' names.
    FONT_RES("largeTextFont2", c[2][0][2], "-*-*-*-r-*--14-140-*-*-m-*" FB),
    FONT_RES("largeLabelFont2", c[2][1][2], "-*-*-*-r-*--14-140-*-*-p-*" FB),
    FONT_RES("largeBoldLabelFont2", c[2][2][2], "-*-*-*-r-*--14-140-*-*-p-*" FB),
};
#undef FB
#undef FONT_RES

HelpHandle help_handle = nullptr;
bool available = false;
const help_entry* table_in_use = nullptr;
int table_count = 0;
help_done_fn pending_done = nullptr;
// Raw widget pointers kept until the next help_show, so these widgets must still exist when the
// viewer calls back.
std::vector<Widget> busy_widgets;
// Made on the first busy call and then reused, also after help_close.
Cursor hourglass = 0;

// A 16 x 16 hourglass (hot spot 7,7) and a 32 x 32 one (15,15), as X bitmaps.
const unsigned char glass16[] = {
    0xff, 0xff, 0xff, 0xff, 0x04, 0x20, 0x04, 0x20, 0x08, 0x10, 0x30, 0x0c, 0xc0, 0x03, 0x80, 0x01,
    0x80, 0x01, 0x40, 0x02, 0x30, 0x0c, 0x88, 0x11, 0xc4, 0x23, 0xe4, 0x27, 0xff, 0xff, 0xff, 0xff};
const unsigned char glass16_mask[] = {
    0xff, 0xff, 0xff, 0xff, 0xfe, 0x7f, 0xfc, 0x3f, 0xf8, 0x1f, 0xf0, 0x0f, 0xe0, 0x07, 0xc0, 0x03,
    0xc0, 0x03, 0xe0, 0x07, 0xf0, 0x0f, 0xf8, 0x1f, 0xfc, 0x3f, 0xfe, 0x7f, 0xff, 0xff, 0xff, 0xff};

// The 32 x 32 pair is the 16 x 16 one doubled in both directions.
std::vector<unsigned char> doubled(const unsigned char* src)
{
    // 32 rows of 4 bytes, where the source has 16 rows of 2. In X bitmap data the lowest bit of a
    // byte is the leftmost pixel, hence 1 << (x % 8).
    std::vector<unsigned char> out(32 * 4, 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            if (src[y * 2 + x / 8] & (1 << (x % 8)))
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        // Source pixel (3,1) becomes columns 6 and 7 of rows 2 and 3, that is bits
                        // 6 and 7 of bytes 8 and 12.
                        const int X = 2 * x + dx, Y = 2 * y + dy;
                        out[static_cast<std::size_t>(Y * 4 + X / 8)] |= static_cast<unsigned char>(1 << (X % 8));
                    }
    return out;
}

void make_hourglass(Widget w)
{
    Display* dpy = XtDisplay(w);
    // The window merely tells the server which screen is meant, so the root window serves for a
    // widget that isn't realized yet.
    Window win = XtWindow(w) ? XtWindow(w) : RootWindowOfScreen(XtScreen(w));
    unsigned bw = 0, bh = 0;
    XQueryBestCursor(dpy, win, 32, 32, &bw, &bh);
    // One dimension short of 32 is enough to choose the small bitmaps.
    const bool small = bw < 32 || bh < 32;
    std::vector<unsigned char> big = doubled(glass16), big_mask = doubled(glass16_mask);
    const unsigned size = small ? 16 : 32;
    const char* bits = reinterpret_cast<const char*>(small ? glass16 : big.data());
    const char* mask = reinterpret_cast<const char*>(small ? glass16_mask : big_mask.data());
    Pixmap src = XCreateBitmapFromData(dpy, win, bits, size, size);
    Pixmap msk = XCreateBitmapFromData(dpy, win, mask, size, size);
    // XCreatePixmapCursor reads the RGB fields, so no colormap cells are needed; the zeroed struct
    // is black.
    XColor black{}, white{};
    white.red = white.green = white.blue = 65535;
    const unsigned hot = small ? 7 : 15;
    hourglass = XCreatePixmapCursor(dpy, src, msk, &black, &white, hot, hot);
    // The cursor no longer needs the pixmaps once it is created, so both can go at once.
    XFreePixmap(dpy, src);
    XFreePixmap(dpy, msk);
}

} // namespace

// 480 gives 0, 481 and 600 give 1, 601 gives 2.
int font_size_class(int h) { return h < 481 ? 0 : h < 601 ? 1 : 2; }

// Turns a font name into a Motif font list entry, where the closing colon marks a font set rather
// than a single font. Trailing blanks are dropped first, so "fixed  " becomes "fixed:". The caller
// frees the result; null means no memory.
char* font_set_entry(const char* name)
{
    std::size_t n = std::strlen(name);
    while (n > 0 && name[n - 1] == ' ')
        --n;
    char* out = static_cast<char*>(std::malloc(n + 2));
    if (!out)
        return nullptr;
    std::memcpy(out, name, n);
    out[n] = ':';
    out[n + 1] = '\0';
    return out;
}

void setFonts(Widget top)
{
    // The variable's mere presence turns the trace on, even with an empty value.
    FILE* dbg = std::getenv("KELVO_FONTDEBUG") ? stdout : nullptr;
    if (dbg)
        std::fprintf(dbg, "===========================================\n");
    font_resources res{};
    XtGetApplicationResources(top, &res, resources, XtNumber(resources), nullptr, 0);
    const int size = font_size_class(HeightOfScreen(XtScreen(top)));
    Display* dpy = XtDisplay(top);
    static const char* const tried[3] = {"setFonts: XCreateFontSet for textFont %s\n",
                                         "setFonts: XCreateFontSet for labelFont %s\n",
                                         "setFonts: XCreateFontSet for boldLabelfont %s\n"};
    static const char* const accepted[3] = {"setFonts: textFont: %s\n", "setFonts: labelFont: %s\n",
                                            "setFonts: boldLabelFont: %s\n"};
    static const char* const missing[3] = {"setFonts: textFont %s\n", "setFonts: labelFont %s\n",
                                           "setFonts: boldLabelFont %s\n"};
    static const char* const fallback[3] = {"setFonts: using fallback texFont %s\n",
                                            "setFonts: using fallback labelFont %s\n",
                                            "setFonts: using fallback boldLabelFont %s\n"};
    char** outs[3] = {&text_font_list, &label_font_list, &bold_label_font_list};
    for (int kind = 0; kind < 3; ++kind) {
        std::free(*outs[kind]);
        *outs[kind] = nullptr;
        for (int cand = 0; cand < 3 && !*outs[kind]; ++cand) {
            const char* name = res.c[size][kind][cand];
            if (!name)
                continue;
            char** missing_list = nullptr;
            int missing_count = 0;
            char* def = nullptr;
            if (dbg)
                std::fprintf(dbg, tried[kind], name);
            XFontSet fs = XCreateFontSet(dpy, name, &missing_list, &missing_count, &def);
            if (dbg)
                std::fprintf(dbg, "setFonts: XCreateFontSet returned %p\n", static_cast<void*>(fs));
            // The set was created just to test the name; what is kept is the name as a font list
            // entry. The list of missing charsets is a separate allocation and stays readable
            // after this.
            if (fs)
                XFreeFontSet(dpy, fs);
            // A font set can be created and still lack charsets the locale needs, so a non-null
            // result alone isn't enough.
            if (fs && missing_count == 0) {
                *outs[kind] = font_set_entry(name);
                if (dbg)
                    std::fprintf(dbg, accepted[kind], *outs[kind]);
            } else if (missing_count > 0 && dbg) {
                std::fprintf(dbg, missing[kind], name);
                std::fprintf(dbg, "setFonts:    num missing charsets: %d\n", missing_count);
                for (int i = 0; i < missing_count; ++i)
                    std::fprintf(dbg, "setFonts:    missing charset[%d]: %s\n", i, missing_list[i]);
            }
            if (missing_list)
                XFreeStringList(missing_list);
        }
        // Copied to the heap so that the next setFonts can free it like a name that was accepted.
        if (!*outs[kind]) {
            *outs[kind] = strdup(fallback_font_list);
            if (dbg)
                std::fprintf(dbg, fallback[kind], *outs[kind]);
        }
        if (dbg)
            std::fprintf(dbg, "\n");
    }
    if (dbg)
        std::fflush(dbg);
}

// Returns the viewer's own code, 0 for success. The table isn't copied, so it must outlive the
// help session.
int help_open(const char* volume, Widget top, const help_entry* table, int count)
{
    const int r = HelpOpen(&help_handle, top, volume, help_busy_cursor, help_error_callback);
    if (r == 0) {
        available = true;
        table_in_use = table;
        table_count = count;
    } else if (dbgEnable & 0x1000) {
        log_printf("Help open failed %d\n", r);
    }
    return r;
}

bool help_available() { return available; }

// Returns null for an unknown id, and also before help_open has succeeded, when there is no table
// to search.
const char* help_topic(int id)
{
    for (int i = 0; table_in_use && i < table_count; ++i)
        if (table_in_use[i].id == id)
            return table_in_use[i].topic;
    return nullptr;
}

// Expects exactly count Widget arguments after count; null ones are read and skipped. The function
// done runs from help_busy_cursor, not from here, and needs at least one widget in the list.
void help_show(int id, help_done_fn done, int count, ...)
{
    if (!available) {
        if (dbgEnable & 0x1000)
            log_printf("Help system not available\n");
        return;
    }
    // Stored before HelpDisplay because the busy callback reads both this and the widget list.
    pending_done = done;
    busy_widgets.clear();
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i)
        if (Widget w = va_arg(ap, Widget))
            busy_widgets.push_back(w);
    va_end(ap);
    const char* topic = help_topic(id);
    if (!topic) {
        show_help_error(0);
        return;
    }
    // The viewer is given a page name: id 36 of help_table becomes "KeyConfig.html".
    char file[84];
    std::snprintf(file, sizeof file, "%s.html", topic);
    const int r = HelpDisplay(help_handle, 0, 0, file);
    if (r != 0 && (dbgEnable & 0x1000))
        log_printf("Help display failed %d\n", r);
}

// May be called without an open viewer or twice in a row, since available guards HelpClose.
void help_close()
{
    if (available)
        HelpClose(help_handle);
    available = false;
    help_handle = nullptr;
}

// Callback for the viewer: nonzero in the low byte starts the hourglass, zero there ends it. The
// first widget supplies the display, so all widgets must belong to the same one.
void help_busy_cursor(int busy)
{
    if (busy_widgets.empty())
        return;
    Display* dpy = XtDisplay(busy_widgets.front());
    if (busy & 0xff) {
        if (!hourglass)
            make_hourglass(busy_widgets.front());
        // Unrealized widgets have no window, and a cursor request for them would be an X error.
        for (Widget w : busy_widgets)
            if (XtWindow(w))
                XDefineCursor(dpy, XtWindow(w), hourglass);
        // Waits until the server has handled the requests, so the hourglass is up before the
        // viewer goes on working.
        XSync(dpy, False);
    } else {
        for (Widget w : busy_widgets)
            if (XtWindow(w))
                XUndefineCursor(dpy, XtWindow(w));
        XFlush(dpy);
        if (pending_done)
            pending_done();
    }
}
