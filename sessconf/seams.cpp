// Dialogs that are not part of this program yet: each says so and ends the
// start-up with status 1 once the message is acknowledged.
#include "sessconf.h"

#include "labels.h"
#include "messages.h"
#include "mainutil.h"
#include "formutil.h"

#include "kelvo/config.h"

namespace {

Widget not_built(Widget parent)
{
    show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(lb::GUI_INTERNAL_ERROR));
    startup_fatal = 1;
    return nullptr;
}

} // namespace

Widget create_maindialog(Widget parent, const char*) { return not_built(parent); }
Widget create_loadWinCDdialog(Widget parent) { return not_built(parent); }
Widget startWindowsInstall(Widget parent) { return not_built(parent); }

// Saving reads the values back from the main dialog, which is not built yet.
void save_config(const char*)
{
    show_message(toplevel, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(lb::GUI_INTERNAL_ERROR));
}

// Until the main dialog's size scales exist the chosen size goes straight
// into the configuration being edited, clamped as the scales would.
void set_windows_size(int width, int height)
{
    clamp_windows_size(&width, &height);
    if (!edited_config)
        return;
    edited_config->windowswidth = width;
    edited_config->windowsheight = height;
    edited_config->windowsizeauto = 0;
}

// The changed flag lives in the main dialog's record once the dialog exists;
// until then it is this word.
int config_changed = 0;
void mark_config_changed() { config_changed = 1; }
