// Dialogs that are not part of this program yet: they say so.
#include "sessconf.h"

#include "admin.h"
#include "labels.h"
#include "messages.h"

// The token editor's own dialog.
Widget create_tokendialog(Widget parent)
{
    show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(lb::GUI_INTERNAL_ERROR));
    return nullptr;
}
