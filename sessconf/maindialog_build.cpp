// The main dialog's widget tree: every control under its name, in the order
// of the record's fields.
#include "maindialog.h"

#include "fonts_help.h"
#include "formutil.h"
#include "framework.h"
#include "labels.h"
#include "mainutil.h"
#include "sessconf.h"

#include <Xm/ArrowB.h>
#include <Xm/CascadeB.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/LabelG.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Scale.h>
#include <Xm/ScrolledW.h>
#include <Xm/SeparatoG.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace {

using res = std::initializer_list<std::pair<const char*, XtArgVal>>;

// These casts let widgets and strings share one resource list with plain numbers, because XtArgVal
// is an integer wide enough to hold a pointer. Only the address is stored, so what it points to
// must still be alive when the resource is applied.
XtArgVal av(Widget w) { return reinterpret_cast<XtArgVal>(w); }
XtArgVal av(const char* s) { return reinterpret_cast<XtArgVal>(s); }

// Resources in rs are passed at creation, while the label text is set afterwards through
// set_text_resource. A null text is for widgets without a label, such as frames, forms and arrows.
// With manage false the widget exists but takes no place in its parent's layout until it is
// managed.
Widget mk(WidgetClass cls, const char* name, Widget parent, const char* text, res rs = {}, bool manage = true)
{
    // The pairs are copied into Arg records because the Xt creation calls take a contiguous Arg
    // array and a count. The vector has to outlive the creation call below, which reads it through
    // data().
    std::vector<Arg> args;
    for (const auto& r : rs) {
        Arg a;
        XtSetArg(a, const_cast<char*>(r.first), r.second);
        args.push_back(a);
    }
    Widget w = manage ? XtCreateManagedWidget(name, cls, parent, args.data(), static_cast<Cardinal>(args.size()))
                      : XtCreateWidget(name, cls, parent, args.data(), static_cast<Cardinal>(args.size()));
    // Motif shows the widget's own name on a label or button that has no labelString, so a null
    // text on such a widget would put the field name on screen.
    if (text)
        set_text_resource(w, XmNlabelString, text);
    return w;
}

// Each pair becomes a separate XtVaSetValues call, applied in list order, so a later pair for the
// same resource wins. The values are already XtArgVal, which matters because a varargs call does
// no conversion: a plain int could be read back at the wrong width.
void set(Widget w, res rs)
{
    for (const auto& r : rs)
        XtVaSetValues(w, r.first, r.second, nullptr);
}

// Attachments: below a widget (or the form's top), right of a widget.
void below(Widget w, Widget above, int offset = 5)
{
    // The callers pass an above widget that is a child of the same form as w and already exists.
    // The offset is the gap in pixels, so 0 makes the two touch.
    if (above)
        set(w, {{XmNtopAttachment, XmATTACH_WIDGET}, {XmNtopWidget, av(above)}, {XmNtopOffset, offset}});
    else
        set(w, {{XmNtopAttachment, XmATTACH_FORM}, {XmNtopOffset, offset}});
}
// Counterpart of below() for the left side, with null standing for the form's left edge. It
// changes nothing on the other three sides, so calls for different sides can be combined in any
// order.
void right_of(Widget w, Widget left, int offset = 5)
{
    if (left)
        set(w, {{XmNleftAttachment, XmATTACH_WIDGET}, {XmNleftWidget, av(left)}, {XmNleftOffset, offset}});
    else
        set(w, {{XmNleftAttachment, XmATTACH_FORM}, {XmNleftOffset, offset}});
}
// On a widget that also has a left attachment this stretches it with the form; without one, the
// widget keeps its own width and follows the right edge.
void to_right(Widget w, int offset = 5)
{
    set(w, {{XmNrightAttachment, XmATTACH_FORM}, {XmNrightOffset, offset}});
}
// Used on the lowest widget of a form, this makes the form tall enough to keep the margin under
// it. If the widget's top is attached as well, it also absorbs any extra height the form is given.
void to_bottom(Widget w, int offset = 5)
{
    set(w, {{XmNbottomAttachment, XmATTACH_FORM}, {XmNbottomOffset, offset}});
}
// Positions are fractions of the form's width. XmNfractionBase is 100 by default and is not set
// here, so position 47 puts the left edge at 47 percent of the width.
void left_at(Widget w, int position) { set(w, {{XmNleftAttachment, XmATTACH_POSITION}, {XmNleftPosition, position}}); }
// The counterpart for the right edge. A column ending at 45 beside one starting at 47 leaves a gap
// of two percent of the width, which grows with the dialog.
void right_at(Widget w, int position)
{
    set(w, {{XmNrightAttachment, XmATTACH_POSITION}, {XmNrightPosition, position}});
}

// The result is left unmanaged: a pulldown pane appears when the option menu or cascade button
// that names it as XmNsubMenuId posts it. Motif puts a menu shell in between, so the pane's direct
// parent is that shell and not the widget passed in.
Widget pulldown(const char* name, Widget parent)
{
    return XmCreatePulldownMenu(parent, const_cast<char*>(name), nullptr, 0);
}
// The pane must exist before this call, and the callers also put its fixed items in first. The
// text becomes the label beside the menu, not one of its choices. The user data is a tag kept on
// the option menu: 1 and 2 for the COM ports, 0 for the printer ports and null for the display
// menus.
Widget option_menu(const char* name, Widget parent, Widget pane, const char* text, XtPointer user_data)
{
    Arg a[2];
    XtSetArg(a[0], XmNsubMenuId, pane);
    XtSetArg(a[1], XmNuserData, user_data);
    Widget m = XmCreateOptionMenu(parent, const_cast<char*>(name), a, 2);
    set_text_resource(m, XmNlabelString, text);
    // XmCreateOptionMenu returns an unmanaged widget, so without this call the menu would not be
    // laid out or shown.
    XtManageChild(m);
    return m;
}
Widget menu_bar(const char* name, Widget parent)
{
    Arg a[1];
    // The accelerator reacts to the release of F10, which moves keyboard traversal into the menu
    // bar.
    XtSetArg(a[0], XmNmenuAccelerator, "<KeyUp>F10");
    Widget m = XmCreateMenuBar(parent, const_cast<char*>(name), a, 1);
    XtManageChild(m);
    return m;
}
// Both directions have the same fixed size, so an up and a down arrow stacked with offset 0 form a
// block 28 pixels high (14 + 14) beside a text field.
Widget arrow(const char* name, Widget parent, bool up)
{
    return mk(xmArrowButtonWidgetClass, name, parent, nullptr,
              {{XmNarrowDirection, up ? XmARROW_UP : XmARROW_DOWN}, {XmNwidth, 20}, {XmNheight, 14}});
}
Widget frame(const char* name, Widget parent) { return mk(xmFrameWidgetClass, name, parent, nullptr); }
// With mapped false the form is still managed, so it takes its place in the layout and counts
// towards its parent's size, but its window is not shown. build_maindialog relies on this to lay
// out hidden panes in advance.
Widget form(const char* name, Widget parent, bool mapped = true)
{
    return mk(xmFormWidgetClass, name, parent, nullptr, {{XmNmappedWhenManaged, mapped ? True : False}});
}
// Titles are gadgets: they have no window of their own and are drawn by their parent.
Widget title(const char* name, Widget parent, const char* text) { return mk(xmLabelGadgetClass, name, parent, text); }
// The radio flag changes just the shape of the indicator. Turning the other choices off is the
// work of a parent row-column with XmNradioBehavior, so a radio toggle placed directly in a form
// gets no such help from Motif.
Widget toggle(const char* name, Widget parent, const char* text, bool radio = false)
{
    return mk(xmToggleButtonWidgetClass, name, parent, text,
              {{XmNindicatorType, radio ? XmONE_OF_MANY : XmN_OF_MANY}});
}
Widget push(const char* name, Widget parent, const char* text) { return mk(xmPushButtonWidgetClass, name, parent, text); }
Widget text_field(const char* name, Widget parent, res rs = {}) { return mk(xmTextFieldWidgetClass, name, parent, nullptr, rs); }

// A titled frame: the title above the frame in the pane's form.
void titled(Widget title_label, Widget frame_widget, Widget above, int offset = 8)
{
    // Only vertical attachments are made here; the caller sets the sides. Passing the previous
    // frame as above chains sections into a column: by default the title starts 8 pixels below
    // that frame, and the new frame 2 pixels below the title.
    below(title_label, above, offset);
    below(frame_widget, title_label, 2);
}

// Works only where a local variable r points to the record. The field is assigned after the
// expression has run, so the expression may use fields that were filled earlier but not the one
// being created.
#define MK(field, expr) (r->field = (expr))
// Gives the widget the same name as its field. Renaming a field therefore also renames the widget,
// and any X resource setting that addresses it by name stops matching.
#define N(field) #field

// Widgets are created before they are attached, since an attachment has to name a sibling that
// already exists. The COM and LPT frames form the left column and the custom device list the right
// one. Each port menu starts with a single item, the one for no device.
void build_devices(main_dialog_context* r, Widget pane)
{
    MK(labelGadget3, title(N(labelGadget3), pane, label(lb::GUI_COM_PORTS_LABEL)));
    MK(COMframe, frame(N(COMframe), pane));
    MK(COMform, form(N(COMform), r->COMframe));
    MK(COM1Pane, pulldown(N(COM1Pane), r->COMform));
    MK(optionMenu_p_b1, push(N(optionMenu_p_b1), r->COM1Pane, label(lb::GUI_NONE_LABEL)));
    // The tag is the port number, so code that is handed the menu can tell COM1 from COM2 without
    // comparing widgets.
    MK(COM1Menu, option_menu(N(COM1Menu), r->COMform, r->COM1Pane, label(lb::GUI_COM1_LABEL), XtPointer(1)));
    MK(COM2Pane, pulldown(N(COM2Pane), r->COMform));
    MK(optionMenu_p_b2, push(N(optionMenu_p_b2), r->COM2Pane, label(lb::GUI_NONE_LABEL)));
    MK(COM2Menu, option_menu(N(COM2Menu), r->COMform, r->COM2Pane, label(lb::GUI_COM2_LABEL), XtPointer(2)));
    below(r->COM1Menu, nullptr);
    right_of(r->COM1Menu, nullptr);
    below(r->COM2Menu, r->COM1Menu);
    right_of(r->COM2Menu, nullptr);
    to_bottom(r->COM2Menu);

    MK(labelGadget4, title(N(labelGadget4), pane, label(lb::GUI_LPT_PORTS_LABEL)));
    MK(LPTframe, frame(N(LPTframe), pane));
    MK(LPTform, form(N(LPTform), r->LPTframe));
    MK(timeoutLabelG, title(N(timeoutLabelG), r->LPTform, label(lb::GUI_TIMEOUT_LABEL)));
    // The row holds addresses of record fields, not widgets, because the fields are still empty
    // when the table is built. The creation loop fills them through these pointers and the layout
    // loop below reads them back.
    struct lpt_row {
        Widget *pane, *first, *menu, *up, *down;
        const char *pane_name, *first_name, *menu_name, *up_name, *down_name;
        lb text;
    };
    // The arrow fields do not follow one naming pattern: arrowButton and arrowButton2 belong to
    // LPT1, LPT2upArrow and arrowButton4 to LPT2, LPT3upArrow and arrowButton6 to LPT3. This table
    // is where that pairing is fixed.
    const lpt_row rows[] = {
        {&r->LPT1Pane, &r->LPT1Button1, &r->LPT1Menu, &r->arrowButton, &r->arrowButton2, N(LPT1Pane),
         N(LPT1Button1), N(LPT1Menu), N(arrowButton), N(arrowButton2), lb::GUI_LPT1_LABEL},
        {&r->LPT2Pane, &r->LPT2Button1, &r->LPT2Menu, &r->LPT2upArrow, &r->arrowButton4, N(LPT2Pane),
         N(LPT2Button1), N(LPT2Menu), N(LPT2upArrow), N(arrowButton4), lb::GUI_LPT2_LABEL},
        {&r->LPT3Pane, &r->LPT3Button1, &r->LPT3Menu, &r->LPT3upArrow, &r->arrowButton6, N(LPT3Pane),
         N(LPT3Button1), N(LPT3Menu), N(LPT3upArrow), N(arrowButton6), lb::GUI_LPT3_LABEL},
    };
    // Shared by the three timeout fields, which start at 15 and accept at most four characters.
    // Initializing the named list directly from braces keeps its backing array alive as long as
    // the list itself; assigning a braced list to it later would leave it pointing at a dead
    // array.
    const res lpt_text = {{XmNcolumns, 4}, {XmNmaxLength, 4}, {XmNvalue, av("15")}};
    for (const lpt_row& row : rows) {
        *row.pane = pulldown(row.pane_name, r->LPTform);
        *row.first = push(row.first_name, *row.pane, label(lb::GUI_NONE_LABEL));
        *row.menu = option_menu(row.menu_name, r->LPTform, *row.pane, label(row.text), XtPointer(0));
        *row.up = arrow(row.up_name, r->LPTform, true);
        *row.down = arrow(row.down_name, r->LPTform, false);
        // The test compares field addresses, so it holds in the first pass only. LPT1Text is
        // created here and the other two after the loop, which keeps creation in the order of the
        // record's field list, where LPT2Text and LPT3Text come after the last arrow.
        if (row.menu == &r->LPT1Menu)
            MK(LPT1Text, text_field(N(LPT1Text), r->LPTform, lpt_text));
    }
    MK(LPT2Text, text_field(N(LPT2Text), r->LPTform, lpt_text));
    MK(LPT3Text, text_field(N(LPT3Text), r->LPTform, lpt_text));
    below(r->timeoutLabelG, nullptr);
    to_right(r->timeoutLabelG);
    // Copies the widget pointers, so it has to come after all three text fields have been created.
    Widget texts[] = {r->LPT1Text, r->LPT2Text, r->LPT3Text};
    Widget above = r->timeoutLabelG;
    // Each row hangs from the menu of the row before it, the first from the timeout label. For i =
    // 1, above is LPT1Menu: the LPT2 menu goes 2 pixels below it, the text field and up arrow 4
    // pixels below it. From the right edge inwards come the text, the arrows, and then the menu at
    // the left.
    for (int i = 0; i < 3; ++i) {
        const lpt_row& row = rows[i];
        below(*row.menu, above, 2);
        right_of(*row.menu, nullptr);
        below(texts[i], above, 4);
        to_right(texts[i], 10);
        below(*row.up, above, 4);
        set(*row.up, {{XmNrightAttachment, XmATTACH_WIDGET}, {XmNrightWidget, av(texts[i])}, {XmNrightOffset, 2}});
        // Offset 0 makes the down arrow touch the up arrow, so the pair reads as one spin control.
        below(*row.down, *row.up, 0);
        set(*row.down, {{XmNrightAttachment, XmATTACH_WIDGET}, {XmNrightWidget, av(texts[i])}, {XmNrightOffset, 2}});
        above = *row.menu;
    }
    to_bottom(r->LPT3Menu);

    MK(frame5, frame(N(frame5), pane));
    MK(form6, form(N(form6), r->frame5));
    MK(devicesStatusLabel, title(N(devicesStatusLabel), r->form6, label(lb::GUI_DEVICES_STATUS_MSG)));
    MK(devicesDetailButton, push(N(devicesDetailButton), r->form6, " Detail... "));
    // With the automatic policy the scrolled window supplies its own clip area and scroll bars and
    // uses its child devicesList as the contents. Its requested size stays 330 by 260 however many
    // toggles the list holds.
    MK(devicesScrolledWindow, mk(xmScrolledWindowWidgetClass, N(devicesScrolledWindow), r->form6, nullptr,
                                 {{XmNscrollingPolicy, XmAUTOMATIC}, {XmNwidth, 330}, {XmNheight, 260}}));
    // Created empty. Toggles added later stack vertically without gaps, and the scrolled window
    // scrolls once they no longer fit.
    MK(devicesList, mk(xmRowColumnWidgetClass, N(devicesList), r->devicesScrolledWindow, nullptr,
                       {{XmNorientation, XmVERTICAL}, {XmNspacing, 0}}));
    MK(labelGadget7, title(N(labelGadget7), pane, label(lb::GUI_DEVICES_LABEL)));
    set(r->devicesStatusLabel, {{XmNalignment, XmALIGNMENT_BEGINNING}});
    below(r->devicesScrolledWindow, nullptr);
    right_of(r->devicesScrolledWindow, nullptr);
    to_right(r->devicesScrolledWindow);
    below(r->devicesStatusLabel, r->devicesScrolledWindow);
    right_of(r->devicesStatusLabel, nullptr);
    below(r->devicesDetailButton, r->devicesScrolledWindow);
    to_right(r->devicesDetailButton);
    // The label is tied to the scrolled window above and to the form below, so it absorbs the
    // extra height when the frame grows, while the list keeps its height.
    to_bottom(r->devicesStatusLabel);

    titled(r->labelGadget3, r->COMframe, nullptr, 5);
    titled(r->labelGadget4, r->LPTframe, r->COMframe);
    for (Widget w : {r->labelGadget3, r->COMframe, r->labelGadget4, r->LPTframe})
        right_of(w, nullptr, 10);
    // The left column ends at 45 percent and the right one starts at 47, so both widen with the
    // dialog and never meet.
    right_at(r->COMframe, 45);
    right_at(r->LPTframe, 45);
    titled(r->labelGadget7, r->frame5, nullptr, 5);
    left_at(r->labelGadget7, 47);
    left_at(r->frame5, 47);
    to_right(r->frame5, 10);
    // The right frame is attached on all four sides and so fills the rest of the pane, while the
    // left column keeps the height its contents ask for.
    to_bottom(r->frame5, 10);
}

// The AUTOEXEC.BAT and CONFIG.SYS frames have the same controls.
struct startup_widgets {
    // These point at the record fields that build_startup fills. Initialization is positional: 14
    // field pointers, then 14 names in the same order, then 3 labels. All the pointers have one
    // type, so two swapped entries still compile and put widgets into the wrong fields.
    Widget *frame, *form, *system, *personal, *bar, *pane, *sys_item, *pers_item, *other_item, *cascade, *other,
        *browse, *spacer, *text;
    // Widget names, each at the same place in the sequence as its field pointer above.
    const char *n_frame, *n_form, *n_system, *n_personal, *n_bar, *n_pane, *n_sys_item, *n_pers_item,
        *n_other_item, *n_cascade, *n_other, *n_browse, *n_spacer, *n_text;
    // Texts of the three edit menu items, which differ between the two frames. The toggles and the
    // menu title use the same labels in both.
    lb sys_label, pers_label, other_label;
};

// Creates the controls through the field pointers, so one routine serves both frames. The pulldown
// pane is a child of the menu bar and gets its items before the cascade button that opens it,
// because the button needs the finished pane as its submenu.
void build_startup(Widget pane, const startup_widgets& s)
{
    *s.frame = frame(s.n_frame, pane);
    *s.form = form(s.n_form, *s.frame);
    *s.system = toggle(s.n_system, *s.form, label(lb::GUI_RUN_SYS_LABEL));
    *s.personal = toggle(s.n_personal, *s.form, label(lb::GUI_PERSONAL_LABEL));
    *s.bar = menu_bar(s.n_bar, *s.form);
    *s.pane = pulldown(s.n_pane, *s.bar);
    *s.sys_item = push(s.n_sys_item, *s.pane, label(s.sys_label));
    *s.pers_item = push(s.n_pers_item, *s.pane, label(s.pers_label));
    *s.other_item = push(s.n_other_item, *s.pane, label(s.other_label));
    *s.cascade = mk(xmCascadeButtonWidgetClass, s.n_cascade, *s.bar, label(lb::GUI_EDIT_LABEL),
                    {{XmNsubMenuId, av(*s.pane)}});
    *s.other = toggle(s.n_other, *s.form, label(lb::GUI_OTHER_LABEL));
    *s.browse = push(s.n_browse, *s.form, "Select File...");
    *s.spacer = title(s.n_spacer, *s.form, "");
    *s.text = text_field(s.n_text, *s.form, {{XmNcolumns, 8}});
    below(*s.system, nullptr);
    right_of(*s.system, nullptr);
    // The bar is attached to the top and right, which places the edit menu opposite the system
    // toggle.
    below(*s.bar, nullptr, 0);
    to_right(*s.bar);
    below(*s.personal, *s.system, 0);
    right_of(*s.personal, nullptr);
    below(*s.other, *s.personal, 0);
    right_of(*s.other, nullptr);
    // The text field and the other-file toggle both hang from the personal toggle, so they share a
    // row. The field starts after the toggle and stretches to the right edge, which makes its 8
    // columns a starting width, not a limit.
    below(*s.text, *s.personal, 0);
    right_of(*s.text, *s.other);
    to_right(*s.text);
    below(*s.browse, *s.text, 3);
    to_right(*s.browse);
    below(*s.spacer, *s.browse, 0);
    // The spacer is the lowest widget, so its bottom attachment closes the form and keeps a margin
    // under the browse button.
    to_bottom(*s.spacer, 2);
    right_of(*s.spacer, nullptr);
}

// Fills the pane section by section, then arranges the frames at the end, when the frames that
// others hang from all exist. Attachments inside a frame are made next to its controls and do not
// depend on the outer arrangement.
void build_options(main_dialog_context* r, Widget pane)
{
    MK(labelGadget11, title(N(labelGadget11), pane, label(lb::GUI_AUTOEXEC_LABEL)));
    MK(winSelectionFrame, frame(N(winSelectionFrame), pane));
    MK(winSelectionForm, form(N(winSelectionForm), r->winSelectionFrame));
    // The row-column's radio behavior keeps the two Windows types mutually exclusive. The enhanced
    // mode and paging toggles sit beside it in the form, outside the row-column, so they can be
    // set independently.
    MK(winSelectionRC, mk(xmRowColumnWidgetClass, N(winSelectionRC), r->winSelectionForm, nullptr,
                          {{XmNradioBehavior, True}, {XmNorientation, XmVERTICAL}}));
    MK(win95Button, toggle(N(win95Button), r->winSelectionRC, "Windows 95/98/Me", true));
    MK(win31Button, toggle(N(win31Button), r->winSelectionRC, "Windows 3.1", true));
    MK(enhModeButton, toggle(N(enhModeButton), r->winSelectionForm, label(lb::GUI_ENH_MODE_LABEL)));
    MK(pagingButton, toggle(N(pagingButton), r->winSelectionForm, label(lb::GUI_PAGING_LABEL)));
    MK(winSelectionLabelG, title(N(winSelectionLabelG), pane, label(lb::GUI_WINDOWS_SELECT_LABEL)));
    below(r->winSelectionRC, nullptr, 2);
    right_of(r->winSelectionRC, nullptr);
    below(r->enhModeButton, nullptr, 5);
    right_of(r->enhModeButton, r->winSelectionRC, 20);
    below(r->pagingButton, r->enhModeButton, 0);
    right_of(r->pagingButton, r->winSelectionRC, 20);
    to_bottom(r->winSelectionRC, 2);

    // In this table autoMenu is the menu bar, menuBar_p1 its pulldown pane and menuBar_top_b1 the
    // cascade button. The order must match startup_widgets entry for entry, in both the pointers
    // and the names.
    startup_widgets a{&r->autoexecFrame, &r->autoexecForm, &r->autoSystemButton, &r->autoPersonalButton,
                      &r->autoMenu, &r->menuBar_p1, &r->autoSystemMenuButton, &r->autoPersonalMenuButton,
                      &r->autoOtherMenuButton, &r->menuBar_top_b1, &r->autoOtherButton, &r->autoBrowse,
                      &r->labelGadget13, &r->autoOtherText, N(autoexecFrame), N(autoexecForm),
                      N(autoSystemButton), N(autoPersonalButton), N(autoMenu), N(menuBar_p1),
                      N(autoSystemMenuButton), N(autoPersonalMenuButton), N(autoOtherMenuButton),
                      N(menuBar_top_b1), N(autoOtherButton), N(autoBrowse), N(labelGadget13), N(autoOtherText),
                      lb::GUI_SYS_AUTO_LABEL, lb::GUI_PERSONAL_AUTO_LABEL, lb::GUI_OTHER_AUTO_LABEL};
    build_startup(pane, a);
    MK(labelGadget12, title(N(labelGadget12), pane, "CONFIG.SYS"));
    // Same layout as the AUTOEXEC.BAT table, with configMenu as the bar, menuBar_p2 as the pane
    // and menuBar_top_b2 as the cascade button.
    startup_widgets c{&r->configsysFrame, &r->configsysForm, &r->configSystemButton, &r->configPersonalButton,
                      &r->configMenu, &r->menuBar_p2, &r->configSystemMenuButton, &r->configPersonalMenuButton,
                      &r->configOtherMenuButton, &r->menuBar_top_b2, &r->configOtherButton, &r->configBrowse,
                      &r->labelGadget2, &r->configOtherText, N(configsysFrame), N(configsysForm),
                      N(configSystemButton), N(configPersonalButton), N(configMenu), N(menuBar_p2),
                      N(configSystemMenuButton), N(configPersonalMenuButton), N(configOtherMenuButton),
                      N(menuBar_top_b2), N(configOtherButton), N(configBrowse), N(labelGadget2), N(configOtherText),
                      lb::GUI_SYS_CONFIG_LABEL, lb::GUI_PERSONAL_CONFIG_LABEL, lb::GUI_OTHER_CONFIG_LABEL};
    build_startup(pane, c);

    MK(labelGadget14, title(N(labelGadget14), pane, label(lb::GUI_COMMAND_LABEL)));
    MK(frame9, frame(N(frame9), pane));
    MK(form10, form(N(form10), r->frame9));
    MK(commandText, text_field(N(commandText), r->form10));
    below(r->commandText, nullptr);
    right_of(r->commandText, nullptr);
    to_right(r->commandText);
    // Attached on all four sides, the command field fills its frame and widens with the dialog.
    to_bottom(r->commandText);

    MK(frame1, frame(N(frame1), pane));
    MK(form2, form(N(form2), r->frame1));
    MK(standardLabelGadget, title(N(standardLabelGadget), r->form2, label(lb::GUI_STANDARD_LABEL)));
    MK(arrowButton3, arrow(N(arrowButton3), r->form2, true));
    MK(arrowButton5, arrow(N(arrowButton5), r->form2, false));
    // Four characters at most, so a decimal entry cannot go above 9999 here. The limit is on
    // length alone and does not keep out characters that are not digits.
    MK(standardMemTextF, text_field(N(standardMemTextF), r->form2, {{XmNcolumns, 4}, {XmNmaxLength, 4}}));
    MK(EMSIncArrow, arrow(N(EMSIncArrow), r->form2, true));
    MK(EMSDecArrow, arrow(N(EMSDecArrow), r->form2, false));
    MK(EMSMemTextF, text_field(N(EMSMemTextF), r->form2, {{XmNcolumns, 4}, {XmNmaxLength, 4}}));
    MK(EMSLabelGadget, title(N(EMSLabelGadget), r->form2, label(lb::GUI_EMS_LABEL)));
    MK(labelGadget1, title(N(labelGadget1), pane, label(lb::GUI_MEMORY_LABEL)));
    below(r->standardLabelGadget, nullptr, 10);
    right_of(r->standardLabelGadget, nullptr);
    below(r->standardMemTextF, nullptr, 5);
    right_of(r->standardMemTextF, r->standardLabelGadget);
    below(r->arrowButton3, nullptr, 5);
    right_of(r->arrowButton3, r->standardMemTextF, 2);
    below(r->arrowButton5, r->arrowButton3, 0);
    right_of(r->arrowButton5, r->standardMemTextF, 2);
    below(r->EMSLabelGadget, r->standardMemTextF, 12);
    right_of(r->EMSLabelGadget, nullptr);
    below(r->EMSMemTextF, r->standardMemTextF, 5);
    // The EMS field is placed against the standard memory label, not its own, so that both number
    // fields start at the same horizontal position.
    right_of(r->EMSMemTextF, r->standardLabelGadget);
    below(r->EMSIncArrow, r->standardMemTextF, 5);
    right_of(r->EMSIncArrow, r->EMSMemTextF, 2);
    below(r->EMSDecArrow, r->EMSIncArrow, 0);
    right_of(r->EMSDecArrow, r->EMSMemTextF, 2);
    to_bottom(r->EMSDecArrow);

    // Left column: Windows, AUTOEXEC.BAT, CONFIG.SYS; right: memory; the command across.
    titled(r->winSelectionLabelG, r->winSelectionFrame, nullptr, 5);
    // From here each section hangs from the frame before it, so a taller Windows or AUTOEXEC.BAT
    // frame pushes down everything below it in this column.
    titled(r->labelGadget11, r->autoexecFrame, r->winSelectionFrame);
    titled(r->labelGadget12, r->configsysFrame, r->autoexecFrame);
    titled(r->labelGadget14, r->frame9, r->configsysFrame);
    for (Widget w : {r->winSelectionLabelG, r->winSelectionFrame, r->labelGadget11, r->autoexecFrame,
                     r->labelGadget12, r->configsysFrame, r->labelGadget14, r->frame9})
        right_of(w, nullptr, 10);
    // The left column stops at 62 percent to leave room for the memory frame, which starts at 65.
    // The command frame is left out of this loop and runs to the right edge instead.
    for (Widget w : {r->winSelectionFrame, r->autoexecFrame, r->configsysFrame})
        right_at(w, 62);
    to_right(r->frame9, 10);
    // The command frame is the lowest in the pane and attached at the bottom, so it takes the
    // extra height when the pane is taller than its contents.
    to_bottom(r->frame9, 10);
    titled(r->labelGadget1, r->frame1, nullptr, 5);
    left_at(r->labelGadget1, 65);
    left_at(r->frame1, 65);
    to_right(r->frame1, 10);
}

// A list of drives with three column headings on the left and a column of buttons on the right,
// all inside a single frame that fills the pane.
void build_drives(main_dialog_context* r, Widget pane)
{
    MK(frame16, frame(N(frame16), pane));
    MK(form13, form(N(form13), r->frame16));
    MK(addButton, push(N(addButton), r->form13, "Add...    "));
    MK(delButton, push(N(delButton), r->form13, "Detach    "));
    MK(propertiesButton, push(N(propertiesButton), r->form13, "Properties..."));
    MK(startPersonalButton, toggle(N(startPersonalButton), r->form13, "Start on personal drive"));
    MK(driveLabelG, title(N(driveLabelG), r->form13, "    Drive "));
    // With this policy the scrolled window leaves scrolling to its child, and a Motif list inside
    // a scrolled window brings its own scroll bar. These are the settings XmCreateScrolledList
    // uses; the automatic policy of the device list would scroll the whole list widget instead.
    MK(driveWindow, mk(xmScrolledWindowWidgetClass, N(driveWindow), r->form13, nullptr,
                       {{XmNscrollingPolicy, XmAPPLICATION_DEFINED}, {XmNvisualPolicy, XmVARIABLE},
                        {XmNscrollBarDisplayPolicy, XmSTATIC}}));
    // Browse selection allows one selected drive at a time. The 14 visible rows set the preferred
    // height, not the number of drives the list can hold.
    MK(driveList, mk(xmListWidgetClass, N(driveList), r->driveWindow, nullptr,
                     {{XmNvisibleItemCount, 14}, {XmNselectionPolicy, XmBROWSE_SELECT}}));
    MK(labelGadget25, title(N(labelGadget25), r->form13, "Type  "));
    MK(labelGadget15, title(N(labelGadget15), r->form13, "Volume"));
    // If the font list cannot be had, the list keeps its default font and the dialog is still
    // built.
    if (XmFontList f = convert_font_list(text_font_list))
        XtVaSetValues(r->driveList, XmNfontList, f, nullptr);
    below(r->driveLabelG, nullptr);
    right_of(r->driveLabelG, nullptr);
    below(r->labelGadget25, nullptr);
    right_of(r->labelGadget25, r->driveLabelG, 10);
    below(r->labelGadget15, nullptr);
    right_of(r->labelGadget15, r->labelGadget25, 10);
    // The window hangs from the first heading alone, so the three headings should keep the same
    // height. Its right side is tied to the Add button, which makes it widen with the dialog while
    // the buttons stay at the right edge.
    below(r->driveWindow, r->driveLabelG, 2);
    right_of(r->driveWindow, nullptr);
    set(r->driveWindow, {{XmNrightAttachment, XmATTACH_WIDGET}, {XmNrightWidget, av(r->addButton)},
                         {XmNrightOffset, 10}});
    to_bottom(r->driveWindow, 10);
    below(r->addButton, r->driveLabelG, 2);
    to_right(r->addButton, 10);
    below(r->delButton, r->addButton);
    to_right(r->delButton, 10);
    below(r->propertiesButton, r->delButton);
    to_right(r->propertiesButton, 10);
    set(r->startPersonalButton, {{XmNleftAttachment, XmATTACH_OPPOSITE_WIDGET}, {XmNleftWidget, av(r->addButton)}});
    below(r->startPersonalButton, r->propertiesButton, 20);
    set(r->startPersonalButton, {{XmNleftAttachment, XmATTACH_NONE}});
    // With its left side unattached, the toggle is placed by its right edge and keeps its natural
    // width.
    to_right(r->startPersonalButton, 10);
    below(r->frame16, nullptr, 10);
    right_of(r->frame16, nullptr, 10);
    to_right(r->frame16, 10);
    to_bottom(r->frame16, 10);
}

// DOS settings and the Windows size form the left column; colors, options and special keys form
// the right one. Controls are created frame by frame and the two columns are put together at the
// end.
void build_display(main_dialog_context* r, Widget pane)
{
    MK(labelGadget6, title(N(labelGadget6), pane, label(lb::GUI_DOS_SIZE_LABEL)));
    MK(dosSizeFrame, frame(N(dosSizeFrame), pane));
    MK(dosSizeForm, form(N(dosSizeForm), r->dosSizeFrame));
    // The optionMenu_p fields hold pulldown panes; the visible option menus are dosFontMenu,
    // scaleMenu and displayMenu. Each pane is filled before the menu that refers to it is made.
    MK(optionMenu_p1, pulldown(N(optionMenu_p1), r->dosSizeForm));
    MK(autoFontButton, push(N(autoFontButton), r->optionMenu_p1, label(lb::GUI_AUTOMATIC_LABEL)));
    MK(smallFontButton, push(N(smallFontButton), r->optionMenu_p1, label(lb::GUI_SMALL_LABEL)));
    MK(mediumFontButton, push(N(mediumFontButton), r->optionMenu_p1, label(lb::GUI_MEDIUM_LABEL)));
    MK(dosFontMenu, option_menu(N(dosFontMenu), r->dosSizeForm, r->optionMenu_p1, label(lb::GUI_DOS_FONT_LABEL),
                                nullptr));
    MK(optionMenu_p2, pulldown(N(optionMenu_p2), r->dosSizeForm));
    MK(scaleAutoButton, push(N(scaleAutoButton), r->optionMenu_p2, label(lb::GUI_AUTOMATIC_LABEL)));
    MK(scaleX1Button, push(N(scaleX1Button), r->optionMenu_p2, label(lb::GUI_X1_LABEL)));
    MK(scaleX2Button, push(N(scaleX2Button), r->optionMenu_p2, label(lb::GUI_X2_LABEL)));
    MK(scaleMenu, option_menu(N(scaleMenu), r->dosSizeForm, r->optionMenu_p2, label(lb::GUI_SCALE_DOS_LABEL),
                              nullptr));
    MK(optionMenu_p3, pulldown(N(optionMenu_p3), r->dosSizeForm));
    MK(displayAutoButton, push(N(displayAutoButton), r->optionMenu_p3, label(lb::GUI_AUTOMATIC_LABEL)));
    MK(displayMDAButton, push(N(displayMDAButton), r->optionMenu_p3, label(lb::GUI_MDA_LABEL)));
    MK(displayHercButton, push(N(displayHercButton), r->optionMenu_p3, label(lb::GUI_HERCULES_LABEL)));
    MK(displayCGAButton, push(N(displayCGAButton), r->optionMenu_p3, label(lb::GUI_CGA_LABEL)));
    MK(displayVGAButton, push(N(displayVGAButton), r->optionMenu_p3, label(lb::GUI_VGA_LABEL)));
    MK(displayMenu, option_menu(N(displayMenu), r->dosSizeForm, r->optionMenu_p3,
                                label(lb::GUI_DISPLAY_TYPE_LABEL), nullptr));
    below(r->dosFontMenu, nullptr);
    right_of(r->dosFontMenu, nullptr);
    below(r->scaleMenu, r->dosFontMenu);
    right_of(r->scaleMenu, nullptr);
    below(r->displayMenu, r->scaleMenu);
    right_of(r->displayMenu, nullptr);
    to_bottom(r->displayMenu);

    MK(colormapLabelG, title(N(colormapLabelG), pane, "Colormap"));
    MK(win31SizeFrame, frame(N(win31SizeFrame), pane));
    MK(windowsSizeForm, form(N(windowsSizeForm), r->win31SizeFrame));
    MK(rowColumn5, mk(xmRowColumnWidgetClass, N(rowColumn5), r->windowsSizeForm, nullptr,
                      {{XmNradioBehavior, True}, {XmNorientation, XmVERTICAL}}));
    MK(windowSizeAutoButton, toggle(N(windowSizeAutoButton), r->rowColumn5, label(lb::GUI_AUTOMATIC_LABEL), true));
    MK(windowSizeCustomButton, toggle(N(windowSizeCustomButton), r->rowColumn5, label(lb::GUI_CUSTOM_LABEL), true));
    // The width and height labels have a row-column of their own and are not attached to the
    // scales. The fixed spacing of 22 and the offset of 14 below bring them level with the scales,
    // so a change to the scales' height needs new distances here.
    MK(rowColumn7, mk(xmRowColumnWidgetClass, N(rowColumn7), r->windowsSizeForm, nullptr,
                      {{XmNorientation, XmVERTICAL}, {XmNspacing, 22}}));
    MK(labelGadget38, title(N(labelGadget38), r->rowColumn7, label(lb::GUI_WIDTH_LABEL)));
    MK(labelGadget39, title(N(labelGadget39), r->rowColumn7, label(lb::GUI_HEIGHT_LABEL)));
    // Brings the starting value into the range first, because a Motif scale expects its value to
    // lie between minimum and maximum. With an upper limit of 640, for example, a starting width
    // of 800 would become 640. The scales are created insensitive, so they show a size but cannot
    // be moved until they are enabled.
    auto scale = [&](const char* name, int value, int lo, int hi) {
        if (value < lo)
            value = lo;
        if (value > hi)
            value = hi;
        return mk(xmScaleWidgetClass, name, r->windowsSizeForm, nullptr,
                  {{XmNorientation, XmHORIZONTAL}, {XmNshowValue, True}, {XmNminimum, lo}, {XmNmaximum, hi},
                   {XmNvalue, value}, {XmNsensitive, False}, {XmNscaleWidth, 180}});
    };
    MK(widthScale, scale(N(widthScale), 800, min_windows_width, max_windows_width));
    MK(heightScale, scale(N(heightScale), 600, min_windows_height, max_windows_height));
    MK(pushButton4, push(N(pushButton4), r->windowsSizeForm, label(lb::GUI_RESIZE_LABEL)));
    MK(labelGadget40, title(N(labelGadget40), r->windowsSizeForm, ""));
    MK(win31SizeLabelG, title(N(win31SizeLabelG), pane, label(lb::GUI_WINDOW_RESIZE_LABEL)));
    below(r->rowColumn5, nullptr, 2);
    right_of(r->rowColumn5, nullptr);
    below(r->rowColumn7, r->rowColumn5, 14);
    right_of(r->rowColumn7, nullptr);
    below(r->widthScale, r->rowColumn5, 0);
    right_of(r->widthScale, r->rowColumn7);
    below(r->heightScale, r->widthScale, 0);
    right_of(r->heightScale, r->rowColumn7);
    below(r->pushButton4, r->heightScale);
    right_of(r->pushButton4, nullptr);
    below(r->labelGadget40, r->pushButton4, 0);
    right_of(r->labelGadget40, nullptr);
    // The label below the resize button is the lowest widget, so it is the one that closes the
    // form at the bottom.
    to_bottom(r->labelGadget40, 2);

    MK(frame4, frame(N(frame4), pane));
    MK(form3, form(N(form3), r->frame4));
    // This toggle and privateColorButton are children of the form, not of a radio row-column, so
    // Motif does not switch one off when the other is set; that is left to the code handling them.
    MK(sharedColorButton, toggle(N(sharedColorButton), r->form3, "Use Shared Colormap", true));
    MK(labelGadget42, title(N(labelGadget42), r->form3, "256 Color Allocation Level"));
    MK(frame11, frame(N(frame11), r->form3));
    // The three allocation levels have their own radio group, separate from the choice between
    // shared and private.
    MK(colorLevel, mk(xmRowColumnWidgetClass, N(colorLevel), r->frame11, nullptr,
                      {{XmNradioBehavior, True}, {XmNorientation, XmHORIZONTAL}}));
    MK(colorHighButton, toggle(N(colorHighButton), r->colorLevel, "High", true));
    MK(colorMediumButton, toggle(N(colorMediumButton), r->colorLevel, "Medium", true));
    MK(colorLowButton, toggle(N(colorLowButton), r->colorLevel, "Low", true));
    // Each toggle carries its level as user data, 2 for high, 1 for medium and 0 for low, so the
    // level can be read from the toggle itself. Zero is also what an unset XmNuserData yields.
    XtVaSetValues(r->colorHighButton, XmNuserData, XtPointer(2), nullptr);
    XtVaSetValues(r->colorMediumButton, XmNuserData, XtPointer(1), nullptr);
    XtVaSetValues(r->colorLowButton, XmNuserData, XtPointer(0), nullptr);
    MK(privateColorButton, toggle(N(privateColorButton), r->form3, "Use Private Colormap", true));
    below(r->sharedColorButton, nullptr, 2);
    right_of(r->sharedColorButton, nullptr);
    below(r->labelGadget42, r->sharedColorButton, 2);
    // The indent of 25 pixels, here and on the frame below, shows the allocation level as a part
    // of the shared colormap choice.
    right_of(r->labelGadget42, nullptr, 25);
    below(r->frame11, r->labelGadget42, 2);
    right_of(r->frame11, nullptr, 25);
    below(r->privateColorButton, r->frame11, 2);
    right_of(r->privateColorButton, nullptr);
    to_bottom(r->privateColorButton, 2);

    MK(labelGadget43, title(N(labelGadget43), pane, label(lb::GUI_OPTIONS_LABEL)));
    MK(frame14, frame(N(frame14), pane));
    // No radio behavior here, so the four options can be set in any combination.
    MK(rowColumn9, mk(xmRowColumnWidgetClass, N(rowColumn9), r->frame14, nullptr, {{XmNorientation, XmVERTICAL}}));
    MK(option_1_Button, toggle(N(option_1_Button), r->rowColumn9, label(lb::WINDOW_OPTION1)));
    MK(option_2_Button, toggle(N(option_2_Button), r->rowColumn9, label(lb::WINDOW_OPTION2)));
    MK(autofreezeButton, toggle(N(autofreezeButton), r->rowColumn9, "Autofreeze"));
    MK(clipboardButton, toggle(N(clipboardButton), r->rowColumn9, label(lb::GUI_CLIPBOARD_LABEL)));
    MK(labelGadget60, title(N(labelGadget60), pane, "Special Keys"));
    MK(frame64, frame(N(frame64), pane));
    MK(form61, form(N(form61), r->frame64));
    MK(showmenuButton, push(N(showmenuButton), r->form61, "Show Menu..."));
    MK(unzoomButton, push(N(unzoomButton), r->form61, "Unzoom..."));
    below(r->showmenuButton, nullptr);
    right_of(r->showmenuButton, nullptr);
    to_bottom(r->showmenuButton);
    below(r->unzoomButton, nullptr);
    right_of(r->unzoomButton, r->showmenuButton, 10);

    titled(r->labelGadget6, r->dosSizeFrame, nullptr, 5);
    titled(r->win31SizeLabelG, r->win31SizeFrame, r->dosSizeFrame);
    for (Widget w : {r->labelGadget6, r->dosSizeFrame, r->win31SizeLabelG, r->win31SizeFrame})
        right_of(w, nullptr, 10);
    // Left column to 50 percent, right column from 52, with the same gap of two percent as in the
    // devices pane.
    right_at(r->dosSizeFrame, 50);
    right_at(r->win31SizeFrame, 50);
    titled(r->colormapLabelG, r->frame4, nullptr, 5);
    titled(r->labelGadget43, r->frame14, r->frame4);
    titled(r->labelGadget60, r->frame64, r->frame14);
    for (Widget w : {r->colormapLabelG, r->frame4, r->labelGadget43, r->frame14, r->labelGadget60, r->frame64})
        left_at(w, 52);
    for (Widget w : {r->frame4, r->frame14, r->frame64})
        to_right(w, 10);
}

} // namespace

// main_context must already point to a record with its parent set. The function fills the widget
// fields and maindialog, but leaves changed, current_pane, current_pane_button and option to the
// caller, although the options pane is the one made visible.
Widget build_maindialog()
{
    main_dialog_context* r = main_context;
    Arg top_args[1];
    // With this policy the form grows when its contents need more room but does not shrink again
    // when they need less, so the dialog does not jump in size.
    XtSetArg(top_args[0], XmNresizePolicy, XmRESIZE_GROW);
    dialog_spec spec{.name = "maindialog", .parent = r->parent, .kind = dialog_kind::form, .modal = false,
                     .title = label(lb::GUI_PERSONAL_SESS_CFG_TITLE)};
    maindialog = build_dialog(spec, top_args, 1);
    Widget top = maindialog;

    MK(sessionLabel, title(N(sessionLabel), top, "Session Name"));
    MK(maindialogHelpButton, push(N(maindialogHelpButton), top, label(lb::GUI_HELP)));
    MK(maindialogCancelButton, push(N(maindialogCancelButton), top, label(lb::GUI_CANCEL)));
    MK(startButton, push(N(startButton), top, label(lb::GUI_START_LABEL)));
    MK(saveAsButton, push(N(saveAsButton), top, label(lb::GUI_SAVE_AS_LABEL)));
    MK(saveButton, push(N(saveButton), top, label(lb::GUI_SAVE_LABEL)));
    MK(form1, form(N(form1), top));
    MK(optionsButton, push(N(optionsButton), r->form1, label(lb::GUI_OPTIONS_BUTTON_LABEL)));
    MK(drivesButton, push(N(drivesButton), r->form1, "Drives & Filesystem"));
    MK(devicesButton, push(N(devicesButton), r->form1, label(lb::GUI_DEVICES_BUTTON_LABEL)));
    MK(displayButton, push(N(displayButton), r->form1, "Display"));
    MK(separatorGadget2, mk(xmSeparatorGadgetClass, N(separatorGadget2), top, nullptr));
    MK(separatorGadget3, mk(xmSeparatorGadgetClass, N(separatorGadget3), top, nullptr));
    Widget prev = nullptr;
    // The first button starts at the form's left edge with offset 0, and each later one 2 pixels
    // right of the one before. Attaching every button at top and bottom gives them all the same
    // height even if their labels differ.
    for (Widget b : {r->optionsButton, r->drivesButton, r->devicesButton, r->displayButton}) {
        below(b, nullptr, 0);
        right_of(b, prev, prev ? 2 : 0);
        to_bottom(b, 0);
        prev = b;
    }
    below(r->form1, nullptr, 5);
    right_of(r->form1, nullptr, 5);
    below(r->sessionLabel, nullptr, 10);
    to_right(r->sessionLabel, 10);
    below(r->separatorGadget2, r->form1, 5);
    right_of(r->separatorGadget2, nullptr, 0);
    to_right(r->separatorGadget2, 0);
    // The bottom row is positioned from the form's lower edge. Save comes first because the lower
    // separator is attached to it, and through that separator the bottom of the panes.
    to_bottom(r->saveButton);
    right_of(r->saveButton, nullptr, 5);
    to_bottom(r->maindialogHelpButton);
    to_right(r->maindialogHelpButton, 5);
    struct at {
        Widget w;
        int position;
    };
    // The three middle buttons start at 30, 50 and 71 percent of the width, between Save at the
    // left edge and Help at the right.
    for (at a : {at{r->saveAsButton, 30}, at{r->startButton, 50}, at{r->maindialogCancelButton, 71}}) {
        to_bottom(a.w);
        left_at(a.w, a.position);
    }
    set(r->separatorGadget3, {{XmNbottomAttachment, XmATTACH_WIDGET}, {XmNbottomWidget, av(r->saveButton)},
                              {XmNbottomOffset, 5}});
    right_of(r->separatorGadget3, nullptr, 0);
    to_right(r->separatorGadget3, 0);

    // All panes get the same rectangle between the two separators, so both separators must exist
    // first. Since hidden panes stay managed, the dialog is sized for the largest of them, and
    // showing another pane is a matter of mapping, with no new layout.
    auto pane = [&](const char* name, bool mapped) {
        Widget p = form(name, top, mapped);
        set(p, {{XmNtopAttachment, XmATTACH_WIDGET}, {XmNtopWidget, av(r->separatorGadget2)},
                {XmNbottomAttachment, XmATTACH_WIDGET}, {XmNbottomWidget, av(r->separatorGadget3)},
                {XmNleftAttachment, XmATTACH_FORM}, {XmNrightAttachment, XmATTACH_FORM}});
        return p;
    };
    // Panes are built in the order of the record's fields, so devices comes first although options
    // is the one mapped at the start.
    MK(devicesForm, pane(N(devicesForm), false));
    build_devices(r, r->devicesForm);
    MK(optionsForm, pane(N(optionsForm), true));
    build_options(r, r->optionsForm);
    MK(drivesForm, pane(N(drivesForm), false));
    build_drives(r, r->drivesForm);
    MK(displayForm, pane(N(displayForm), false));
    build_display(r, r->displayForm);

    // Return activates Save and Escape activates Cancel. Both resources take widgets, so this has
    // to wait until the buttons exist.
    XtVaSetValues(top, XmNdefaultButton, r->saveButton, XmNcancelButton, r->maindialogCancelButton, nullptr);
    // The record belongs to this dialog and is handed to free_later when the form is destroyed. Xt
    // runs the destroy callbacks of children before those of their parent, so the children's
    // callbacks come before this one.
    XtAddCallback(top, XmNdestroyCallback, free_later, r);
#define MAIN_DIALOG_TIE(name) put_widget_context(r->name, r);
    // Expands to one call per name in the widget list, tying each control to the record so that a
    // callback can get from any of them back to it. Every listed field must have been filled by
    // now: a name added to the list also needs a line in a builder that creates its widget.
    MAIN_DIALOG_WIDGETS(MAIN_DIALOG_TIE)
#undef MAIN_DIALOG_TIE
    put_widget_context(top, r);
    return top;
}
