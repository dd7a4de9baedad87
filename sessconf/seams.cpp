// Dialogs that are not part of this program yet: each says so and ends the
// start-up with status 1 once the message is acknowledged.
#include "sessconf.h"

#include "admin.h"
#include "config_list.h"

#include "labels.h"
#include "messages.h"
#include "mainutil.h"
#include "formutil.h"

#include "kelvo/config.h"

#include <cstring>

namespace {

Widget not_built(Widget parent)
{
    show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(lb::GUI_INTERNAL_ERROR));
    startup_fatal = 1;
    return nullptr;
}

} // namespace

// The main dialog opens the list's two fixed entries itself; until it
// exists this seam does that part of it and nothing more.
Widget create_maindialog(Widget parent, const char* option_text)
{
    if (option_text && std::strcmp(strip_personal_prefix(option_text), label(lb::GUI_SYSTEM_OPTION_STR)) == 0) {
        remembered_list_form = config_form;
        return create_admindialog(toplevel);
    }
    if (option_text && std::strcmp(strip_personal_prefix(option_text), label(lb::GUI_PERSONALA_OPTION_STR)) == 0) {
        remembered_list_form = config_form;
        return create_peradmdialog(toplevel);
    }
    return not_built(parent);
}

// Errors of the startup-file editors go over the main dialog once it exists.
Widget main_dialog_widget() { return toplevel; }

// The token editor's own dialog is not part of this program yet.
Widget create_tokendialog(Widget parent)
{
    show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(lb::GUI_INTERNAL_ERROR));
    return nullptr;
}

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
