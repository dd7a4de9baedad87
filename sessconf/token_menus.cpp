/*
 * Fills Motif option menus with tokens and reads the chosen one back. The fill functions bind a
 * button to each token they list, and the map from button to token name is the shared state that
 * menu_token consults through the menu's XmNmenuHistory. A button without a row in the map stands
 * for None, so reading it back succeeds and leaves a null field. Picking an entry marks the
 * configuration as changed.
 */
#include "token_menus.h"

#include "framework.h"
#include "labels.h"
#include "sessconf.h"

#include "kelvo/tokens.h"

#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>

#include <cstdlib>
#include <cstring>

#include <map>
#include <string>

namespace {

// The token behind each entry. Entries are told apart by what they keep,
// never by the text they show: descriptions that begin alike look the same
// once cut.
std::map<Widget, std::string> entry_tokens;

void forget_entry(Widget w, XtPointer, XtPointer) { entry_tokens.erase(w); }

void remember(Widget entry, const char* token)
{
    // The destroy callback is added just when the widget has no row yet, so giving an entry
    // another token does not stack callbacks. Without the callback, a later widget at the same
    // address could inherit a stale name.
    if (entry_tokens.find(entry) == entry_tokens.end())
        XtAddCallback(entry, XmNdestroyCallback, forget_entry, nullptr);
    entry_tokens[entry] = token;
}

void entry_chosen(Widget w, XtPointer client, XtPointer)
{
    mark_config_changed();
    XtVaSetValues(static_cast<Widget>(client), XmNmenuHistory, w, nullptr);
}

void bind_entry(Widget entry, Widget menu, const char* token)
{
    XtVaSetValues(entry, XmNuserData, menu, nullptr);
    XtAddCallback(entry, XmNactivateCallback, entry_chosen, menu);
    if (token)
        remember(entry, token);
}

// A null description gives an empty label; one of 40 bytes keeps its first 35.
std::string cut(const char* description) { return std::string(description ? description : "").substr(0, 35); }

Widget pane_first(Widget pane)
{
    WidgetList kids = nullptr;
    Cardinal n = 0;
    XtVaGetValues(pane, XmNchildren, &kids, XmNnumChildren, &n, nullptr);
    return n > 0 ? kids[0] : nullptr;
}

} // namespace

Widget add_device_menu_item(Widget menu, const char* name, const char* description)
{
    Widget pane = nullptr;
    XtVaGetValues(menu, XmNsubMenuId, &pane, nullptr);
    Widget entry = make_child(xmPushButtonWidgetClass, name, pane, cut(description).c_str());
    bind_entry(entry, menu, name);
    return entry;
}

void fill_option_menu(char** names, char** descriptions, int count, const char* configured, Widget menu,
                      Widget pane)
{
    Widget none = pane_first(pane);
    bind_entry(none, menu, nullptr);
    Widget current = none;
    for (int i = 0; i < count; ++i) {
        Widget e = add_device_menu_item(menu, names[i], descriptions[i]);
        if (configured && std::string(configured) == names[i])
            current = e;
    }
    XtVaSetValues(menu, XmNmenuHistory, current, nullptr);
}

void fill_lpt_menu(char** names, char** descriptions, dev_info** infos, int count, const char* configured,
                   Widget menu, Widget pane, Widget first, bool is_lpt1)
{
    (void)pane;
    bind_entry(first, menu, nullptr);
    // A token left from an earlier fill goes away here, so the first entry reads as None if the
    // loop takes no token.
    entry_tokens.erase(first);
    Widget current = first;
    bool took_first = false;
    for (int i = 0; i < count; ++i) {
        // infos may be null or hold null records. Such tokens stay listed, since a token is
        // skipped just when its record says it is direct.
        if (!is_lpt1 && infos && infos[i] && infos[i]->attach_type == ADM_ATTACH_DIRECT)
            continue;
        Widget e = first;
        if (!took_first) {
            set_text_resource(first, XmNlabelString, cut(descriptions[i]).c_str());
            remember(first, names[i]);
            took_first = true;
        } else {
            e = add_device_menu_item(menu, names[i], descriptions[i]);
        }
        if (configured && std::string(configured) == names[i])
            current = e;
    }
    XtVaSetValues(menu, XmNmenuHistory, current, nullptr);
}

const char* menu_token(Widget menu)
{
    Widget entry = nullptr;
    XtVaGetValues(menu, XmNmenuHistory, &entry, nullptr);
    auto it = entry_tokens.find(entry);
    // The pointer belongs to the map row, so it is good until the entry is destroyed or given
    // another token. get_menu_token hands out a copy instead.
    return it == entry_tokens.end() ? nullptr : it->second.c_str();
}

int get_menu_token(Widget menu, char** field)
{
    std::free(*field);
    *field = nullptr;
    const char* token = menu_token(menu);
    if (!token)
        return 1;
    *field = strdup(token);
    return *field != nullptr;
}

int get_lpt_setting(Widget menu, Widget time_out_field, char** name_field, std::int32_t* time_out)
{
    if (!get_menu_token(menu, name_field))
        return 0;
    // XmTextFieldGetString returns a copy that XtFree has to release. Blank or non-numeric text
    // gives 0.
    char* text = XmTextFieldGetString(time_out_field);
    *time_out = text ? std::atoi(text) : 0;
    XtFree(text);
    return 1;
}
