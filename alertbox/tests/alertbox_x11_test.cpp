// The message box on a private X server, driven by real input.
#include <gtest/gtest.h>

#include "x11_harness.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace kelvo::x11;

// What the pixels of a message box show: the separator above the button
// row, the OK button below it and the text lines beside the symbol.
struct box_layout {
    // Set as the last step of analyse, so a box that is only partly drawn leaves it false while
    // the fields found so far stay filled in.
    bool found = false;
    int separator_y = -1;
    rectangle ok;            // relative to the box
    int symbol_right = -1;   // last column of the symbol
    int text_lines = 0;
    // Goes into failure messages. A field still at its initial value, such as separator_y=-1,
    // shows how far the analysis came.
    std::string describe() const
    {
        std::ostringstream s;
        s << "found=" << found << " separator_y=" << separator_y << " ok=" << ok.x << "," << ok.y
          << " " << ok.width << "x" << ok.height << " symbol_right=" << symbol_right
          << " text_lines=" << text_lines;
        return s.str();
    }
};

// Serves to find the background colour. The image must have at least one pixel, since the maximum
// of an empty map would be its end iterator.
std::uint32_t most_common(const image& img)
{
    std::map<std::uint32_t, int> count;
    for (std::uint32_t p : img.pixels)
        ++count[p];
    return std::max_element(count.begin(), count.end(),
                            [](auto& a, auto& b) { return a.second < b.second; })->first;
}

// Runs of indices where `set(i)` holds, merging gaps shorter than `gap`.
std::vector<std::pair<int, int>> runs(int n, int gap, const std::function<bool(int)>& set)
{
    // Each pair holds the first and last index of a run, both included. With gap 4 the set indices
    // 2, 3, 7 and 12 give {2,7} and {12,12}: 7 - 3 is 4 and joins, 12 - 7 is 5 and starts a new
    // run. With gap 1 only neighbouring indices join.
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < n; ++i) {
        if (!set(i))
            continue;
        if (!out.empty() && i - out.back().second <= gap)
            out.back().second = i;
        else
            out.push_back({i, i});
    }
    return out;
}

// Works from the bottom up: separator, button, button label, then symbol and text above the
// separator. Each step relies on the coordinates of the one before, and the first one missing
// returns with found still false, which callers treat as "not drawn yet".
box_layout analyse(const image& img)
{
    box_layout b;
    // The scans below leave margins of up to 8 pixels at the edges, and most_common needs pixels
    // to count, so a tiny image is given up here.
    if (img.width < 20 || img.height < 20)
        return b;
    const std::uint32_t background = most_common(img);
    // The separator: the lowest row that crosses the whole box in a colour
    // other than the background.
    for (int y = img.height - 8; y > 8 && b.separator_y < 0; --y) {
        int other = 0;
        for (int x = 4; x < img.width - 4; ++x)
            other += img.at(x, y) != background;
        // Nine tenths of the scanned width must differ from the background. In a 300 pixel wide
        // box 292 columns are scanned and 262 must differ. The first hit also ends the loop
        // through its condition on separator_y.
        if (other >= (img.width - 8) * 9 / 10)
            b.separator_y = y;
    }
    if (b.separator_y < 0)
        return b;
    // The button: the dark pixels (label, frame) below the separator.
    int x0 = img.width, y0 = img.height, x1 = -1, y1 = -1;
    // Starts three rows down so that the separator's own rows are not taken for part of the
    // button. The bounds start inverted and close in on the dark pixels.
    for (int y = b.separator_y + 3; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (image::dark(img.at(x, y))) {
                x0 = std::min(x0, x), x1 = std::max(x1, x);
                y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
    // x1 keeps its starting value of -1 when no dark pixel was met.
    if (x1 < 0)
        return b;
    // Both bounds are included, hence the + 1 in width and height.
    b.ok = {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    // The label inside the button's frame.
    bool label = false;
    // Only the middle of the button is searched, a quarter being left out on each side, so the
    // frame cannot pass for the label. A button with its frame but not yet its label counts as
    // undrawn.
    for (int y = y0 + b.ok.height / 4; y < y1 - b.ok.height / 4; ++y)
        for (int x = x0 + b.ok.width / 4; x < x1 - b.ok.width / 4; ++x)
            label = label || image::dark(img.at(x, y));
    if (!label)
        return b;
    // Above it: the symbol is the first group of dark columns, the text the rest.
    const int top = b.separator_y - 2;
    // Looks only at rows above the separator, so the button row adds no columns.
    auto dark_column = [&](int x) {
        for (int y = 0; y < top; ++y)
            if (image::dark(img.at(x, y)))
                return true;
        return false;
    };
    // Gap 4 bridges up to three clear columns, which keeps small breaks inside a drawing from
    // splitting it. Fewer than two groups means that the symbol or the text is not there yet.
    const auto columns = runs(img.width, 4, dark_column);
    if (columns.size() < 2)
        return b;
    b.symbol_right = columns.front().second;
    // The letters and words form many groups of columns, so the text spans from the second group
    // to the last one.
    const int text_left = columns[1].first, text_right = columns.back().second;
    // Rows are tested within the text's columns alone, otherwise the symbol beside the text would
    // join separate lines. With gap 1 a single clear row ends a line, and an empty line adds
    // nothing to the count.
    const auto rows = runs(top, 1, [&](int y) {
        for (int x = text_left; x <= text_right; ++x)
            if (image::dark(img.at(x, y)))
                return true;
        return false;
    });
    b.text_lines = static_cast<int>(rows.size());
    b.found = true;
    return b;
}

// Runs the real program on the harness's server with a temporary directory as VARKELVO. Tests
// start boxes with run_box, wait for them with shown, and then act on the window they get back.
class alertbox_x11 : public x11_test {
protected:
    void SetUp() override
    {
        x11_test::SetUp();
        // The base set-up can skip or fail the test without leaving this function. dir_ then stays
        // empty, which TearDown checks before removing anything.
        if (IsSkipped() || HasFatalFailure())
            return;
        char tmpl[] = "/tmp/alertbox-x11-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        save_failure_screenshot(); // while the boxes are still up
        // The program objects go before the directory their processes were given and before the
        // base class tears down the rest.
        boxes_.clear();
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
        x11_test::TearDown();
    }

    // The returned reference stays valid when further boxes are started, because the vector holds
    // pointers and only those move when it grows.
    test_program& run_box(std::vector<std::string> args,
                          std::map<std::string, std::optional<std::string>> env = {})
    {
        args.insert(args.begin(), ALERTBOX_PROGRAM);
        auto full = display_env();
        full["LANG"] = "C.UTF-8";
        // LC_ALL would take precedence over LANG, so it is removed to make the locale the same
        // wherever the tests run.
        full["LC_ALL"] = std::nullopt;
        full["VARKELVO"] = dir_;
        // The caller's entries come last and so replace the defaults above.
        for (auto& [k, v] : env)
            full[k] = v;
        boxes_.push_back(std::make_unique<test_program>(args, full));
        return *boxes_.back();
    }

    // The box titled `title` once it is mapped and drawn (with `lines`
    // lines of text, when given).
    Window shown(const std::string& title, box_layout* layout, int lines = -1)
    {
        // The comparison runs again on each poll, so a window whose title is set late is still
        // found.
        return shown_if([&](Window w) { return wm_name(w) == title; }, layout, lines);
    }
    // Returns 0 on failure, after recording it, so tests stop with ASSERT_NE(w, 0u). The caller's
    // layout holds the last analysis in either case.
    Window shown_if(const std::function<bool(Window)>& match, box_layout* layout, int lines = -1)
    {
        std::optional<Window> w;
        const bool drawn = wait_until([&] {
            // The window is looked up until it is found once and then remembered, while its
            // picture is taken afresh on each poll until the layout is complete.
            if (!w)
                w = find_viewable_if(match);
            return w && (*layout = analyse(grab(geometry(*w)))).found &&
                   (lines < 0 || layout->text_lines == lines);
        });
        EXPECT_TRUE(drawn) << (w ? "the box was not drawn: " + layout->describe()
                                 : std::string("no box appeared"));
        return drawn ? *w : 0;
    }

    // The button's rectangle is relative to the box and a click needs root coordinates, so the
    // window's current position is added. The target is the middle of the button.
    void click_ok(Window w, const box_layout& b)
    {
        const rectangle g = geometry(w);
        click(g.x + b.ok.x + b.ok.width / 2, g.y + b.ok.y + b.ok.height / 2);
    }

    std::string dir_;
    std::vector<std::unique_ptr<test_program>> boxes_;
};

TEST_F(alertbox_x11, error_box_with_two_lines_exits_with_its_value_on_ok)
{
    // The doubled backslash passes a backslash and the letter n as two characters; the program
    // itself has to turn them into a line break, hence the two lines expected.
    test_program& box = run_box({"-e", "-x", "3", "-T", "title", "a\\nb"});
    box_layout layout;
    const Window w = shown("title", &layout, 2);
    ASSERT_NE(w, 0u) << "no error box with two lines of text";
    // This is the name create_message_box gives the dialog shell; other tests find the box by it.
    EXPECT_EQ(wm_class_name(w), "msgBoxShell");
    click_ok(w, layout);
    EXPECT_EQ(box.wait_exit(), 3);
}

TEST_F(alertbox_x11, close_message_exits_with_the_value)
{
    test_program& box = run_box({"-e", "-x", "3", "-T", "title", "a\\nb"});
    box_layout layout;
    const Window w = shown("title", &layout);
    ASSERT_NE(w, 0u);
    // A window that does not announce the protocol need not react to the message, so this is
    // checked before it is sent.
    ASSERT_TRUE(supports_protocol(w, "WM_DELETE_WINDOW"));
    send_delete_window(w);
    EXPECT_EQ(box.wait_exit(), 3);
}

TEST_F(alertbox_x11, return_key_presses_the_default_ok)
{
    test_program& box = run_box({"-m", "-x", "4", "-T", "keys", "Press Return"});
    box_layout layout;
    const Window w = shown("keys", &layout);
    ASSERT_NE(w, 0u);
    // Key events go to the window with the focus, so the box must have it before the key is
    // pressed.
    set_focus(w);
    press_key("Return");
    EXPECT_EQ(box.wait_exit(), 4);
}

TEST_F(alertbox_x11, time_out_exits_with_the_value_by_itself)
{
    test_program& box = run_box({"-O", "1", "-x", "7", "-T", "timed", "Going away"});
    box_layout layout;
    // Waiting for the box first proves that it was shown; the test then sends no input, which
    // leaves the timer as the cause of the exit.
    ASSERT_NE(shown("timed", &layout), 0u);
    EXPECT_EQ(box.wait_exit(), 7);
}

TEST_F(alertbox_x11, decorations_and_centre)
{
    run_box({"-w", "Disk full"});
    box_layout layout;
    // No -T is given, so the title comes from the message type.
    const Window w = shown("Warning", &layout);
    ASSERT_NE(w, 0u);
    const auto hints = motif_hints(w);
    ASSERT_TRUE(hints.has_value());
    // Bit 2 of the flags says that the decorations field is valid. Its value 10 is border (2) plus
    // title (8), the pair that create_message_box asks for.
    EXPECT_TRUE(hints->flags & 2) << "decorations given";
    EXPECT_EQ(hints->decorations, 10u) << "border and title bar only";
    EXPECT_EQ(hints->input_mode, 0) << "modeless";
    const rectangle g = geometry(w);
    // Same integer division as in create_message_box, so an odd remainder is rounded alike on both
    // sides.
    EXPECT_EQ(g.x, (server().width() - g.width) / 2);
    EXPECT_EQ(g.y, (server().height() - g.height) / 2);
    send_delete_window(w);
}

TEST_F(alertbox_x11, title_per_type_and_symbol_per_type)
{
    // The title of an information box is read from KELVONAME in this file, so it has to exist
    // before the box starts. The other two types have fixed titles.
    std::ofstream(dir_ + "/Version") << "KELVOVERSION=4\nKELVONAME=Kelvo Test Site\n";
    const struct {
        std::vector<std::string> args;
        const char* title;
    } cases[] = {
        {{"-e", "Disk full"}, "Error"},
        {{"-e", "-w", "Disk full"}, "Warning"},
        {{"-w", "-m", "Disk full"}, "Kelvo Test Site"},
    };
    std::vector<std::vector<std::uint32_t>> symbols;
    for (const auto& c : cases) {
        test_program& box = run_box(c.args);
        box_layout layout;
        const Window w = shown(c.title, &layout);
        ASSERT_NE(w, 0u) << c.title;
        const rectangle g = geometry(w);
        // The crop ends at the symbol's last column and above the separator, so text and button
        // stay out of the comparison. It is taken while the box is still up.
        symbols.push_back(grab({g.x, g.y, layout.symbol_right + 1, layout.separator_y}).pixels);
        send_delete_window(w);
        // Each box is gone before the next one starts, and without -x the status is 0.
        EXPECT_EQ(box.wait_exit(), 0);
    }
    EXPECT_NE(symbols[0], symbols[1]) << "error and warning symbols";
    EXPECT_NE(symbols[1], symbols[2]) << "warning and information symbols";
    EXPECT_NE(symbols[0], symbols[2]) << "error and information symbols";
}

TEST_F(alertbox_x11, information_box_without_an_installation_name_has_an_empty_title)
{
    std::ofstream(dir_ + "/Version") << "KELVOVERSION=4\n";
    test_program& box = run_box({"-x", "6", "No name here"});
    box_layout layout;
    // The title is what this test checks, so the window is found by its class name instead.
    const Window w = shown_if([&](Window win) { return wm_class_name(win) == "msgBoxShell"; }, &layout);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(wm_name(w), "");
    send_delete_window(w);
    EXPECT_EQ(box.wait_exit(), 6);
}

TEST_F(alertbox_x11, lines_shown_in_the_box)
{
    // Forty letters without a space wrap unless -N is given. A backslash followed by n breaks the
    // line even inside a path, so C:\newdir takes two lines and C:\DOS one. Several line breaks in
    // a row still show two lines, because empty ones have no dark rows.
    const struct {
        std::vector<std::string> args;
        int lines;
    } cases[] = {
        {{std::string(40, 'w')}, 2},
        {{"-N", std::string(40, 'w')}, 1},
        {{"first\\nsecond"}, 2},
        {{"first\nsecond"}, 2},
        {{"a\n\n\nb"}, 2},
        {{"C:\\DOS"}, 1},
        {{"C:\\newdir"}, 2},
        {{}, 2}, // "alertbox: must specify a message string", wrapped
    };
    int n = 0;
    for (const auto& c : cases) {
        // A title of its own for each case keeps a window from another case from being matched.
        const std::string title = "lines " + std::to_string(n++);
        // -T goes in front because the options end at the first operand.
        std::vector<std::string> args = {"-T", title};
        args.insert(args.end(), c.args.begin(), c.args.end());
        test_program& box = run_box(args);
        box_layout layout;
        // The expected count is part of the wait, so a wrong number of lines appears as a
        // time-out, with the last layout in the message.
        const Window w = shown(title, &layout, c.lines);
        ASSERT_NE(w, 0u) << title << ": " << layout.describe();
        send_delete_window(w);
        EXPECT_EQ(box.wait_exit(), 0);
    }
}

TEST_F(alertbox_x11, unknown_option_prints_usage_and_the_box_still_shows)
{
    // The options after the unknown one must still count: the title finds the box and the status
    // is 5.
    test_program& box = run_box({"-q", "-x", "5", "-T", "usage", "text"});
    box_layout layout;
    const Window w = shown("usage", &layout);
    ASSERT_NE(w, 0u);
    send_delete_window(w);
    EXPECT_EQ(box.wait_exit(), 5);
    // The whole error output is compared, so the usage line must appear exactly once and alone. It
    // repeats usage_format and has to change along with it.
    EXPECT_EQ(box.err(), "usage: alertbox [-m] [-w] [-e] [-s] [-N] [-O timeout] [-T title] "
                         "[-x exitvalue] \"message\"\n");
}

TEST_F(alertbox_x11, system_modal_box_takes_back_top_and_focus)
{
    test_program& box = run_box({"-s", "-x", "2", "-T", "modal", "Stay on top"});
    box_layout layout;
    const Window w = shown("modal", &layout);
    ASSERT_NE(w, 0u);
    const auto hints = motif_hints(w);
    ASSERT_TRUE(hints.has_value());
    // Bit 4 of the flags says that the input mode field is valid; 2 is the system-modal value.
    EXPECT_TRUE(hints->flags & 4) << "input mode given";
    EXPECT_EQ(hints->input_mode, 2) << "system modal";

    // Another window is mapped right over the box and, as a window manager
    // would do, given the focus.
    const rectangle g = geometry(w);
    const Window other = XCreateSimpleWindow(dpy, root, g.x, g.y, static_cast<unsigned>(g.width),
                                             static_cast<unsigned>(g.height), 0, 0, 0x336699);
    XMapRaised(dpy, other);
    XSync(dpy, False);
    // Focus can be given only to a viewable window, so the mapping has to be complete first.
    ASSERT_TRUE(wait_until([&] { return viewable(other); }));
    set_focus(other);

    // Stacking is compared by index in the root's list of children, where a higher index lies
    // nearer the top.
    auto position = [&](Window win) {
        const auto kids = children(root);
        return std::find(kids.begin(), kids.end(), win) - kids.begin();
    };
    // The box acts only when its one-second timer fires, so both conditions are polled. Stacking
    // is judged by the top-level window and focus by descent, since the focus may sit on a child
    // of the box.
    EXPECT_TRUE(wait_until([&] {
        return position(top_level(w)) > position(other) && is_ancestor_or_self(w, focus());
    })) << "the box stays under the other window or without the focus";
    // Removed while the box still runs, so that the close message and the exit status are checked
    // without it.
    XDestroyWindow(dpy, other);
    send_delete_window(w);
    EXPECT_EQ(box.wait_exit(), 2);
}

TEST_F(alertbox_x11, debug_prints_its_lines)
{
    test_program& box = run_box({"-D", "-w", "-O", "1", "-x", "5", "-T", "T", "hello"});
    // The one-second time-out ends the program, so the complete output can be read without finding
    // the window.
    EXPECT_EQ(box.wait_exit(), 5);
    // Cuts the output where the conversion steps begin, leaving exactly the lines of print_debug.
    // If that marker were missing, the whole output would be compared.
    EXPECT_EQ(box.out().substr(0, box.out().find("wrapped=")),
              "msgtype=WARNING\nmodal=0\nwrapLines=1\ntimeoutVal=1\ntitleString=T\nexitVal=5\n"
              "msgStr=\"hello\"\n");
    // Then the steps of the text conversion.
    EXPECT_NE(box.out().find("wrapped=\"hello\"\nline=\"hello\"\n"), std::string::npos) << box.out();
}

// The argument lists the runtime library's message printer builds.
TEST_F(alertbox_x11, message_printer_argument_lists)
{
    // The messages end in a newline, which must not add a line: the wait below asks for exactly
    // one. No Version file is written here, so the information box has an empty title.
    const struct {
        std::vector<std::string> args;
        const char* title;
        int status;
    } cases[] = {
        // A fatal message, while the X display program runs.
        {{"-e", "-N", "-x", "10", "-s", "dos: the session cannot start\n"}, "Error", 10},
        {{"-e", "-N", "-x", "10", "dos: the session cannot start\n"}, "Error", 10},
        {{"-m", "-O", "30", "-x", "0", "Information for the user\n"}, "", 0},
    };
    for (const auto& c : cases) {
        test_program& box = run_box(c.args);
        box_layout layout;
        // Class and title must both match, since an empty title alone says little about which
        // window it is.
        const Window w = shown_if([&](Window win) {
            return wm_class_name(win) == "msgBoxShell" && wm_name(win) == c.title;
        }, &layout, 1);
        ASSERT_NE(w, 0u) << c.args.back();
        // Clicked well before the 30 seconds of the last case are over, so the status comes from
        // the button.
        click_ok(w, layout);
        EXPECT_EQ(box.wait_exit(), c.status) << c.args.back();
    }
}

TEST_F(alertbox_x11, fonts_the_box_asks_for_are_on_the_server)
{
    // From xfonts-75dpi and xfonts-100dpi; the base fonts lack helvetica.
    for (const char* pattern : {"-*-helvetica-medium-r-normal--*-140-*-*-*-*-*",
                                "-*-*-medium-r-normal--16-*-*-*-c-*"}) {
        // These patterns repeat message_fontlist in box.cpp and must follow it. Ten names are
        // enough, as only an empty result matters.
        int count = 0;
        char** names = XListFonts(dpy, pattern, 10, &count);
        EXPECT_GT(count, 0) << pattern;
        // XListFonts returns null when nothing matches, and then there is no list to free.
        if (names)
            XFreeFontNames(names);
    }
}

// Taken with a real window manager, for people to look at.
TEST_F(alertbox_x11, reference_screenshot_under_a_window_manager)
{
    const std::string twm = find_program("twm");
    if (twm.empty())
        GTEST_SKIP() << "twm is not installed";
    test_program& box = run_box({"-e", "-x", "3", "-T", "title", "a\\nb"});
    box_layout layout;
    const Window w = shown("title", &layout);
    ASSERT_NE(w, 0u);

    // The window manager adopts the box that is already on the screen. Its
    // title bar carries no buttons, so that the whole title shows.
    std::ofstream(dir_ + "/.twmrc") << "NoDefaults\n";
    // HOME points to the test's directory so that twm reads the file just written and not the
    // settings of the user running the tests.
    test_program wm({twm}, {{"DISPLAY", display_name()}, {"HOME", dir_}});
    auto framed_and_drawn = [&] {
        const Window frame = top_level(w);
        // Until twm reparents the box, the box is its own top-level window.
        if (frame == w)
            return false;
        // The title bar is the strip between the top of the frame and the top of the box, taken
        // two pixels in from each side to leave out the borders.
        const rectangle f = geometry(frame), c = geometry(w);
        // The bar is painted with its background by the server; the name
        // is what twm draws on it.
        const image bar = grab({f.x + 2, f.y + 2, f.width - 4, c.y - f.y - 4});
        // With no strip between frame and box there is nothing to count, and most_common needs at
        // least one pixel.
        if (bar.pixels.empty())
            return false;
        const std::uint32_t background = most_common(bar);
        const auto drawn = std::count_if(bar.pixels.begin(), bar.pixels.end(),
                                         [&](std::uint32_t p) { return p != background; });
        // More than 20 pixels off the background count as a drawn name. The layout is analysed
        // again because the box may have been redrawn, and the click at the end uses this newer
        // result.
        return drawn > 20 && (layout = analyse(grab(c))).found && layout.text_lines == 2;
    };
    ASSERT_TRUE(wait_until(framed_and_drawn)) << "twm did not frame the box: " << layout.describe();
    // Leaves a margin of 16 pixels around the frame, so width and height grow by 32.
    const rectangle f = geometry(top_level(w));
    const std::string path =
        save_screenshot({f.x - 16, f.y - 16, f.width + 32, f.height + 32}, "alertbox-error");
    EXPECT_FALSE(path.empty());
    std::printf("reference screenshot: %s\n", path.c_str());

    click_ok(w, layout);
    EXPECT_EQ(box.wait_exit(), 3);
}

// No server at all: the message must still reach the user.
TEST(alertbox_without_display, text_on_standard_error_with_the_exit_value)
{
    // A message that already ends in a newline is printed as it is, while "Disk full" gets one
    // added, so that each message ends its line.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-e", "-N", "-x", "10", "Fatal: the session cannot start\n"}, 10,
         "Fatal: the session cannot start\n"},
        {{"-w", "Disk full"}, 0, "Disk full\n"},
        {{"-x", "3", "two\nlines"}, 3, "two\nlines\n"},
        // The toolkit's own options are not taken for the box's.
        {{"-x", "4", "-display", ":99998", "-geometry", "+1+1", "-e", "still here"}, 4,
         "still here\n"},
    };
    // DISPLAY unset, and DISPLAY naming a display that has no server (the
    // harness's servers take the lowest free numbers).
    for (const auto& display : {std::optional<std::string>{}, std::optional<std::string>{":99999"}}) {
      // Both ways of having no display must give the same status and text for each case.
      for (const auto& c : cases) {
        std::vector<std::string> argv = {ALERTBOX_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test_program box(argv, {{"DISPLAY", display}});
        EXPECT_EQ(box.wait_exit(), c.status) << c.err;
        // An exact match also shows that no complaint of the toolkit about the display reaches the
        // user.
        EXPECT_EQ(box.err(), c.err);
      }
    }
}

} // namespace
