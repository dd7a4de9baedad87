// The custom devices detail viewer: the Devices pane's tokens (all,
// attached or available) and the selected one's token record as text.
#include "maindialog.h"

#include "fonts_help.h"
#include "formutil.h"
#include "framework.h"
#include "labels.h"
#include "mainutil.h"

#include "kelvo/tokens.h"

#include <Xm/Form.h>
#include <Xm/List.h>
#include <Xm/PanedW.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Text.h>
#include <Xm/ToggleB.h>

#include <string>
#include <vector>

namespace {

// Null until the first create_detaildialog; later calls reuse the same widgets.
Widget detail_form = nullptr;
Widget view_menu = nullptr;
Widget view_all = nullptr;
Widget detail_list = nullptr;
Widget detail_text = nullptr;
Widget detail_parent = nullptr;
// Remembered because view_chosen receives just the mode and still needs the toggles to refill the
// list.
Widget detail_row_column = nullptr;
// Gives, for each list line counted from 0, the index of its toggle among the row column's
// children, which also serves as the index into custom_tokens. If toggles 1 and 4 alone are set,
// mode 2 yields {1, 4}, and the second line leads to token 4.
std::vector<int> detail_index_map;

// Reads the mode from the user data of the menu's current entry. With no entry, or a value outside
// 1 to 3, it falls back to 1, which lists everything.
int current_mode()
{
    Widget entry = nullptr;
    XtVaGetValues(view_menu, XmNmenuHistory, &entry, nullptr);
    XtPointer data = nullptr;
    if (entry)
        XtVaGetValues(entry, XmNuserData, &data, nullptr);
    const long mode = reinterpret_cast<long>(data);
    return mode >= 1 && mode <= 3 ? static_cast<int>(mode) : 1;
}

void view_chosen(Widget, XtPointer client, XtPointer)
{
    fill_detail_list(detail_row_column, detail_list, static_cast<int>(reinterpret_cast<long>(client)));
    // Refilling drops the selection, so the old device's text must not stay behind.
    XmTextSetString(detail_text, const_cast<char*>(""));
}

void line_selected(Widget, XtPointer, XtPointer call)
{
    auto* cbs = static_cast<XmListCallbackStruct*>(call);
    show_device_detail(cbs->item_position - 1, detail_text);
}

void close_detail(Widget, XtPointer, XtPointer) { XtUnmanageChild(detail_form); }
void detail_help(Widget, XtPointer, XtPointer) { help_show(11, nullptr, 2, detail_form, maindialog); }

void build_detaildialog(Widget parent)
{
    dialog_spec spec{.name = "detaildialog", .parent = parent, .kind = dialog_kind::form, .modal = true,
                     .title = label(lb::GUI_DETAIL_VIEW_TITLE)};
    Arg sz[2];
    XtSetArg(sz[0], XmNwidth, 520);
    XtSetArg(sz[1], XmNheight, 345);
    detail_form = build_dialog(spec, sz, 2);
    // The pane has to exist before the option menu, which takes it as its submenu when created.
    Widget pane = XmCreatePulldownMenu(detail_form, const_cast<char*>("optionMenu_p4"), nullptr, 0);
    view_all = make_child(xmPushButtonWidgetClass, "detailViewAllItem", pane, label(lb::GUI_ALL_LABEL));
    Widget attached =
        make_child(xmPushButtonWidgetClass, "detailViewAttachedItem", pane, label(lb::GUI_ATTACHED_DEVICE_LABEL));
    Widget available =
        make_child(xmPushButtonWidgetClass, "detailViewAvailableItem", pane, label(lb::GUI_AVAILABLE_DEVICE_LABEL));
    // Numbers the entries 1 for all, 2 for attached and 3 for available, as fill_detail_list
    // expects. The number is stored twice: as client data for the click, and as user data so that
    // current_mode can find it without one.
    long mode = 1;
    for (Widget e : {view_all, attached, available}) {
        XtVaSetValues(e, XmNuserData, reinterpret_cast<XtPointer>(mode), nullptr);
        XtAddCallback(e, XmNactivateCallback, view_chosen, reinterpret_cast<XtPointer>(mode));
        ++mode;
    }
    Arg ma[1];
    XtSetArg(ma[0], XmNsubMenuId, pane);
    view_menu = XmCreateOptionMenu(detail_form, const_cast<char*>("detailViewMenu"), ma, 1);
    set_text_resource(view_menu, XmNlabelString, label(lb::GUI_VIEW_LABEL));
    XtManageChild(view_menu);
    Widget ok = make_child(xmPushButtonWidgetClass, "detailOKButton", detail_form, label(lb::GUI_CLOSE));
    Widget paned = make_child(xmPanedWindowWidgetClass, "panedWindow1", detail_form, nullptr);
    Arg la[4];
    Cardinal n = 0;
    XtSetArg(la[n], XmNselectionPolicy, XmSINGLE_SELECT); n++;
    XtSetArg(la[n], XmNwidth, 200); n++;
    XtSetArg(la[n], XmNheight, 200); n++;
    XtSetArg(la[n], XmNvisibleItemCount, 8); n++;
    detail_list = XmCreateScrolledList(paned, const_cast<char*>("detailList"), la, n);
    XtManageChild(detail_list);
    Arg ta[6];
    n = 0;
    XtSetArg(ta[n], XmNeditable, False); n++;
    XtSetArg(ta[n], XmNeditMode, XmMULTI_LINE_EDIT); n++;
    XtSetArg(ta[n], XmNwordWrap, True); n++;
    XtSetArg(ta[n], XmNwidth, 495); n++;
    XtSetArg(ta[n], XmNheight, 80); n++;
    XtSetArg(ta[n], XmNcursorPositionVisible, False); n++;
    detail_text = XmCreateScrolledText(paned, const_cast<char*>("detailText"), ta, n);
    XtManageChild(detail_text);
    Widget help = make_child(xmPushButtonWidgetClass, "detailHelpButton", detail_form, label(lb::GUI_HELP));

    XtVaSetValues(view_menu, XmNtopAttachment, XmATTACH_FORM, XmNtopOffset, 5, XmNleftAttachment, XmATTACH_FORM,
                  XmNleftOffset, 5, nullptr);
    XtVaSetValues(ok, XmNbottomAttachment, XmATTACH_FORM, XmNbottomOffset, 5, XmNleftAttachment,
                  XmATTACH_POSITION, XmNleftPosition, 5, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition,
                  30, nullptr);
    XtVaSetValues(help, XmNbottomAttachment, XmATTACH_FORM, XmNbottomOffset, 5, XmNleftAttachment,
                  XmATTACH_POSITION, XmNleftPosition, 70, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition,
                  95, nullptr);
    XtVaSetValues(paned, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, view_menu, XmNtopOffset, 5,
                  XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 5, XmNrightAttachment, XmATTACH_FORM,
                  XmNrightOffset, 5, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, ok, XmNbottomOffset, 5,
                  nullptr);
    XtAddCallback(detail_list, XmNsingleSelectionCallback, line_selected, nullptr);
    XtAddCallback(ok, XmNactivateCallback, close_detail, nullptr);
    XtAddCallback(help, XmNactivateCallback, detail_help, nullptr);
    XtVaSetValues(detail_form, XmNdefaultButton, ok, XmNinitialFocus, paned, nullptr);
    // The scrolled list sits inside a scrolled window, and that window, not the list, is the
    // pane's direct child, so the focus is set on the parent.
    XtVaSetValues(paned, XmNinitialFocus, XtParent(detail_list), nullptr);
    route_close(XtParent(detail_form), close_detail);
    // Makes the first current_mode return 1.
    XtVaSetValues(view_menu, XmNmenuHistory, view_all, nullptr);
}

} // namespace

// Refills the list and the index map together; show_device_detail relies on them matching line by
// line. Mode 1 takes each toggle, 2 the set ones and 3 the unset ones.
void fill_detail_list(Widget row_column, Widget list, int mode)
{
    WidgetList kids = nullptr;
    Cardinal count = 0;
    // The children array belongs to the row column and must be neither changed nor freed.
    XtVaGetValues(row_column, XmNchildren, &kids, XmNnumChildren, &count, nullptr);
    XmListDeleteAllItems(list);
    detail_index_map.clear();
    detail_index_map.reserve(count + 1);
    for (Cardinal i = 0; i < count; ++i) {
        // Skipped children still count in i, so the map holds true child indexes.
        if (!XmIsToggleButton(kids[i]))
            continue;
        const bool set = XmToggleButtonGetState(kids[i]) != False;
        if (mode == 1 || (mode == 2 && set) || (mode == 3 && !set)) {
            detail_index_map.push_back(static_cast<int>(i));
            XmString s = nullptr;
            XtVaGetValues(kids[i], XmNlabelString, &s, nullptr);
            XmListAddItemUnselected(list, s, 0);
            // Reading a label string from a Motif label gives a copy that the caller has to free.
            XmStringFree(s);
        }
    }
}

// Leaves the text as it is when the line is outside the map or its token has no record.
void show_device_detail(int line, Widget text)
{
    if (line < 0 || static_cast<std::size_t>(line) >= detail_index_map.size())
        return;
    const int i = detail_index_map[static_cast<std::size_t>(line)];
    // The index came from the widgets, so it is checked again against the token arrays before they
    // are read.
    if (i < 0 || i >= custom_tokens.count || !custom_tokens.infos || !custom_tokens.infos[i])
        return;
    const std::string detail = device_detail_text(custom_tokens.names[i], custom_tokens.infos[i]);
    XmTextSetString(text, const_cast<char*>(detail.c_str()));
}

// The menu keeps its last choice between openings, so the list comes back in the same view, though
// with the current toggle states and an empty text.
Widget create_detaildialog(Widget parent, Widget row_column)
{
    detail_parent = parent;
    detail_row_column = row_column;
    if (!detail_form) {
        build_detaildialog(parent);
        // Taken once, straight after building, so a size the user later drags the window to never
        // becomes the minimum.
        Dimension w = 0, h = 0;
        XtVaGetValues(XtParent(detail_form), XmNwidth, &w, XmNheight, &h, nullptr);
        XtVaSetValues(XtParent(detail_form), XmNminWidth, w, XmNminHeight, h, nullptr);
    }
    fill_detail_list(row_column, detail_list, current_mode());
    XmTextSetString(detail_text, const_cast<char*>(""));
    XtManageChild(detail_form);
    return detail_form;
}
