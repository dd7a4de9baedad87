/*
 * Turns the names of clashing devices into one modal error text and reports the outcome as 1 or 0,
 * leaving the search itself to conflicting_devices.
 */
#include "conflicts.h"

#include "labels.h"
#include "mainutil.h"
#include "messages.h"

#include "kelvo/printmsg.h"

int check_device_conflicts(Widget parent, const std::vector<const dev_info*>& devices,
                           const std::vector<std::string>& names)
{
    const std::vector<std::string> found = conflicting_devices(devices, names);
    if (found.empty())
        return 1;
    // The names share these 1024 bytes with the surrounding text; the size is passed along to
    // bound the result.
    char text[1024];
    format_message(text, sizeof text, msgid("GUI_CONFLICT_MSG"),
                   "There are hardware conflicts among the following devices:\n%1.\nTo resolve the conflicts "
                   "deselect one or more of these items\nin the \"Devices\" area.  If you want to use these "
                   "devices\ntogether you will have to reconfigure one or more of them\nto avoid a hardware "
                   "conflict.",
                   conflict_list_text(found).c_str());
    show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, text);
    return 0;
}
