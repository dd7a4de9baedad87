// Dialogs that are not part of this program yet. The installation dialogs
// say so and end the start-up with status 1 once the message is
// acknowledged; the others trace that they were asked for.
#include "sessconf.h"

#include "labels.h"
#include "maindialog.h"
#include "messages.h"

#include "kelvo/log.h"
#include "kelvo/program.h"

#include <cstdio>

namespace {

Widget not_built(Widget parent)
{
    show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(lb::GUI_INTERNAL_ERROR));
    startup_fatal = 1;
    return nullptr;
}

void trace(const char* what, const char* detail = "")
{
    std::fprintf(stderr, "sessconf: %s%s is not built yet\n", what, detail);
    if (dbgEnable)
        log_printf("%s%s is not built yet\n", what, detail);
}

} // namespace

Widget create_loadWinCDdialog(Widget parent) { return not_built(parent); }
Widget startWindowsInstall(Widget parent) { return not_built(parent); }

// The System-Wide Administration and Personal Windows Setup entries of the
// configuration list (their dialogs open the token editor).
void open_admin_dialog(Widget parent) { not_built(parent); }
void open_personal_windows_setup(Widget parent) { not_built(parent); }

// The volume dialog that creates a missing DOS-drive image.
void create_partdialog(Widget, char* path, int) { trace("the volume dialog for ", path); }

// Startup file editing.
void edit_file(Widget, int kind, const char* path)
{
    char detail[64];
    std::snprintf(detail, sizeof detail, " (kind %d%s%s)", kind, path ? ", " : "", path ? "file" : "");
    trace("startup file editing", detail);
}
int startup_file_usable(int) { return 1; }
