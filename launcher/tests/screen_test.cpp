// The screen choice: the X display mode from the option, XKELVO and the X
// switch, and the screen type it completes.
#include "launcher/screen.h"

#include "launcher/vt_switch.h"
#include "kelvo/printmsg.h"
#include "launcher/launch.h"
#include "launcher/options.h"
#include "launcher/prepare.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct screen_case {
    const char* name;
    char x_option;        // 0 not given, else '+' or '-'
    const char* xkelvo;   // nullptr: unset
    int use_x;
    char override_;
    char mode;
};

void given(const screen_case& c)
{
    reset_options();
    if (c.x_option)
        store_option(find_option('x', dos_options), c.x_option, "", 0, dos_options, 0);
    if (c.xkelvo)
        setenv("XKELVO", c.xkelvo, 1);
    else
        unsetenv("XKELVO");
    use_X = c.use_x;
    screen_override = c.override_;
}

} // namespace

TEST(ScreenSelection, XDisplayMode)
{
    const screen_case cases[] = {
        {"nothing", 0, nullptr, 0, 'n', 0},
        {"X switch", 0, nullptr, 1, 'n', 'v'},
        {"X override", 0, nullptr, 0, 'x', 'v'},
        {"XKELVO herc", 0, "herc", 0, 'n', 'h'},
        {"XKELVO cga", 0, "c", 0, 'n', 'c'},
        {"XKELVO mono", 0, "mono", 1, 'n', 'm'},
        {"XKELVO other word", 0, "yes", 0, 'n', 'v'},
        {"XKELVO empty", 0, "", 0, 'n', 'v'},
        {"-x over XKELVO", '-', "herc", 1, 'x', 0},
        {"+x keeps XKELVO", '+', "herc", 0, 'n', 'h'},
    };
    for (const auto& c : cases) {
        given(c);
        EXPECT_EQ(xkelvo_mode(), c.mode) << c.name;
    }
    unsetenv("XKELVO");
    use_X = 0;
    screen_override = 'n';
    reset_options();
}

TEST(ScreenSelection, ScreenTypeCompletesAutomatic)
{
    // Standard output here is no console (a test runner's pipe or terminal
    // that is not a VT): an automatic display becomes 't', or the X mode.
    struct {
        const char* name;
        char configured;
        int no_disp;
        char xmode;
        char want;
    } cases[] = {
        {"configured VGA stays", 'v', 0, 'h', 'v'},
        {"configured mono stays", 'm', 1, 0, 'm'},
        {"automatic without a display", 'n', 1, 'v', 'm'},
        {"automatic on a terminal with X", 'n', 0, 'c', 'c'},
        {"automatic on a terminal", 'n', 0, 0, 't'},
    };
    if (console_disptype() != 't')
        GTEST_SKIP() << "standard output is a console here; the cases need a terminal that is none";
    for (const auto& c : cases) {
        screen_type = c.configured;
        no_display = c.no_disp;
        set_screen_type(c.xmode);
        EXPECT_EQ(screen_type, c.want) << c.name;
    }
    no_display = 0;
    screen_type = 'n';
}
