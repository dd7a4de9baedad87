/*
 * Shows a mock window whose drawing area the user stretches to choose a size. create_resize builds
 * the widgets on first use, applies the starting size and shows the form. Each resize of
 * windows_area runs windowsAreaResized, which refreshes the two numbers and stretches area_form to
 * match. The chosen size is held nowhere but in the widget: OK reads it back from windows_area and
 * passes it to set_windows_size, while Cancel just hides the form.
 */
#include "resize.h"

#include "formutil.h"
#include "framework.h"
#include "labels.h"
#include "sessconf.h"

#include <Xm/CascadeBG.h>
#include <Xm/DrawingA.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/LabelG.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>

#include <cstdio>

namespace {

// create_resize takes a non-null value as the sign that build_resize has run and that the other
// pointers here are set too.
Widget resize_form = nullptr;
Widget windows_area = nullptr;
Widget area_form = nullptr;
Widget width_value = nullptr;
Widget height_value = nullptr;

void area_size(int* width, int* height)
{
    // Xt writes these resources as Dimension, which is narrower than int, so they are fetched into
    // variables of that type and widened afterwards. Passing the int pointers straight on would
    // fill only part of each.
    Dimension w = 0, h = 0;
    XtVaGetValues(windows_area, XmNwidth, &w, XmNheight, &h, nullptr);
    *width = w;
    *height = h;
}

void show_number(Widget label_widget, int v)
{
    // Room for any 32-bit int: "-2147483648" takes 11 characters and the null.
    char text[16];
    std::snprintf(text, sizeof text, "%d", v);
    set_text_resource(label_widget, XmNlabelString, text);
}

// Both the resize callback and a direct call from create_resize lead here; the arguments are not
// used.
void windowsAreaResized(Widget, XtPointer, XtPointer)
{
    int w = 0, h = 0;
    area_size(&w, &h);
    show_number(width_value, w);
    show_number(height_value, h);
    // X does not allow a window with a zero side, so in that case area_form keeps its last size.
    if (w > 0 && h > 0)
        XtVaSetValues(area_form, XmNwidth, w, XmNheight, h, nullptr);
}

// The header of set_windows_size says that it clamps, so the raw widget size is passed on as it
// is.
void resizeOk(Widget, XtPointer, XtPointer)
{
    int w = 0, h = 0;
    area_size(&w, &h);
    set_windows_size(w, h);
    XtUnmanageChild(resize_form);
}

void resizeCancel(Widget, XtPointer, XtPointer) { XtUnmanageChild(resize_form); }

// One cascade button with a pull-down of one inert entry.
Widget dummy_menu(Widget bar, const char* cascade, const char* pane, const char* entry, const char* cascade_label,
                  const char* entry_label)
{
    Widget pd = XmCreatePulldownMenu(bar, const_cast<char*>(pane), nullptr, 0);
    make_child(xmPushButtonWidgetClass, entry, pd, entry_label);
    Arg args[1];
    // The cascade button receives its pane at creation, so the pane must exist first. It is left
    // unmanaged because the button posts it.
    XtSetArg(args[0], XmNsubMenuId, pd);
    return make_child(xmCascadeButtonGadgetClass, cascade, bar, cascade_label, args, 1);
}

// The order of creation follows the attachments: the frame and the menu bar come before
// windows_area, which is attached to both, and the message label comes before the row column that
// hangs below it.
void build_resize(Widget parent)
{
    dialog_spec spec{.name = "resize", .parent = parent, .kind = dialog_kind::form, .modal = true,
                     .title = label(lb::GUI_RESIZE_TITLE)};
    resize_form = build_dialog(spec);
    // The place on the screen belongs to the dialog's shell, hence XtParent.
    XtVaSetValues(XtParent(resize_form), XmNx, 320, XmNy, 210, nullptr);

    // One array serves the widgets in turn, with n set back to 0 before each list. The longest
    // list, for rowColumn4, has 10 entries; one with more than 12 needs a larger array.
    Arg a[12];
    Cardinal n = 0;
    XtSetArg(a[n], XmNwidth, 600); n++;
    XtSetArg(a[n], XmNx, 10); n++;
    XtSetArg(a[n], XmNy, 370); n++;
    XtSetArg(a[n], XmNleftAttachment, XmATTACH_FORM); n++;
    XtSetArg(a[n], XmNrightAttachment, XmATTACH_FORM); n++;
    XtSetArg(a[n], XmNbottomAttachment, XmATTACH_FORM); n++;
    Widget frame = make_child(xmFrameWidgetClass, "frame10", resize_form, nullptr, a, n);
    make_child(xmLabelGadgetClass, "labelGadget27", frame, label(lb::GUI_STATUS_MSG));

    n = 0;
    XtSetArg(a[n], XmNtopAttachment, XmATTACH_FORM); n++;
    XtSetArg(a[n], XmNleftAttachment, XmATTACH_FORM); n++;
    XtSetArg(a[n], XmNrightAttachment, XmATTACH_FORM); n++;
    XtSetArg(a[n], XmNmenuAccelerator, "<KeyUp>F10"); n++;
    Widget bar = XmCreateMenuBar(resize_form, const_cast<char*>("menuBar1"), a, n);
    XtManageChild(bar);
    dummy_menu(bar, "menuBar_top_b3", "menuBar_p3", "menuBar_p3_b2", label(lb::XWINSCREEN_FILE), "Dummy");
    dummy_menu(bar, "menuBar1_top_b2", "menuBar1_p3", "menuBar1_p3_b1", label(lb::XWINSCREEN_OPTIONS), "Dummy");
    Widget help = dummy_menu(bar, "dummyHelpWidget", "menuBar1_p4", "menuBar1_p4_b1", " ", "dummy");
    // Motif sets the help entry apart at the far end of the bar.
    XtVaSetValues(bar, XmNmenuHelpWidget, help, nullptr);

    const Pixel black = BlackPixelOfScreen(XtScreen(resize_form));
    const Pixel white = WhitePixelOfScreen(XtScreen(resize_form));
    n = 0;
    XtSetArg(a[n], XmNwidth, 640); n++;
    XtSetArg(a[n], XmNheight, 480); n++;
    XtSetArg(a[n], XmNx, 20); n++;
    XtSetArg(a[n], XmNy, 40); n++;
    XtSetArg(a[n], XmNmarginWidth, 0); n++;
    XtSetArg(a[n], XmNmarginHeight, 0); n++;
    XtSetArg(a[n], XmNbackground, black); n++;
    XtSetArg(a[n], XmNborderWidth, 0); n++;
    // Created unmanaged, and managed only at the end of this function, when its attachments and
    // contents are in place.
    windows_area = XtCreateWidget("windowsArea", xmDrawingAreaWidgetClass, resize_form, a, n);
    // With all four sides attached, resizing the dialog resizes the area, and that fires the
    // callback registered below.
    XtVaSetValues(windows_area, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, bar, XmNbottomAttachment,
                  XmATTACH_WIDGET, XmNbottomWidget, frame, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                  XmATTACH_FORM, nullptr);
    XtAddCallback(windows_area, XmNresizeCallback, windowsAreaResized, nullptr);

    n = 0;
    XtSetArg(a[n], XmNwidth, 640); n++;
    XtSetArg(a[n], XmNheight, 480); n++;
    XtSetArg(a[n], XmNbackground, black); n++;
    XtSetArg(a[n], XmNforeground, white); n++;
    // A drawing area does not fit its children to its own size, which is why windowsAreaResized
    // must set the size of this form.
    area_form = make_child(xmFormWidgetClass, "windowsAreaForm", windows_area, nullptr, a, n);

    n = 0;
    XtSetArg(a[n], XmNtopAttachment, XmATTACH_FORM); n++;
    XtSetArg(a[n], XmNtopOffset, 5); n++;
    XtSetArg(a[n], XmNleftAttachment, XmATTACH_FORM); n++;
    XtSetArg(a[n], XmNleftOffset, 5); n++;
    XtSetArg(a[n], XmNbackground, black); n++;
    XtSetArg(a[n], XmNforeground, white); n++;
    Widget msg = make_child(xmLabelGadgetClass, "resizeMsg", area_form, label(lb::GUI_RESIZE_MESSAGE), a, n);

    n = 0;
    XtSetArg(a[n], XmNbottomAttachment, XmATTACH_FORM); n++;
    XtSetArg(a[n], XmNbottomOffset, 5); n++;
    XtSetArg(a[n], XmNleftAttachment, XmATTACH_FORM); n++;
    XtSetArg(a[n], XmNleftOffset, 5); n++;
    Widget ok = make_child(xmPushButtonWidgetClass, "resizeOK", area_form, label(lb::GUI_OK), a, n);
    n = 0;
    XtSetArg(a[n], XmNbottomAttachment, XmATTACH_FORM); n++;
    XtSetArg(a[n], XmNbottomOffset, 5); n++;
    XtSetArg(a[n], XmNleftAttachment, XmATTACH_POSITION); n++;
    XtSetArg(a[n], XmNleftPosition, 50); n++;
    // The left edge sits at half the form's width less 29 pixels: for a width of 640 that is 320 -
    // 29 = 291, which centres a button 58 pixels wide.
    XtSetArg(a[n], XmNleftOffset, -29); n++;
    Widget cancel = make_child(xmPushButtonWidgetClass, "resizeCancel", area_form, label(lb::GUI_CANCEL), a, n);
    XtAddCallback(ok, XmNactivateCallback, resizeOk, nullptr);
    XtAddCallback(cancel, XmNactivateCallback, resizeCancel, nullptr);

    n = 0;
    XtSetArg(a[n], XmNtopAttachment, XmATTACH_WIDGET); n++;
    XtSetArg(a[n], XmNtopWidget, msg); n++;
    XtSetArg(a[n], XmNtopOffset, 5); n++;
    XtSetArg(a[n], XmNleftAttachment, XmATTACH_FORM); n++;
    XtSetArg(a[n], XmNleftOffset, 5); n++;
    XtSetArg(a[n], XmNnumColumns, 2); n++;
    XtSetArg(a[n], XmNpacking, XmPACK_COLUMN); n++;
    XtSetArg(a[n], XmNorientation, XmVERTICAL); n++;
    XtSetArg(a[n], XmNbackground, white); n++;
    XtSetArg(a[n], XmNforeground, black); n++;
    Widget rc = make_child(xmRowColumnWidgetClass, "rowColumn4", area_form, nullptr, a, n);
    // Vertical packing in two columns fills the first column before the second, so the labels
    // stand left and the values right. Height must come before width in both pairs, or a number
    // would stand beside the wrong label.
    make_child(xmLabelGadgetClass, "labelHeight", rc, label(lb::GUI_HEIGHT_LABEL));
    make_child(xmLabelGadgetClass, "labelWidth", rc, label(lb::GUI_WIDTH_LABEL));
    // Both initial texts are overwritten by create_resize before the dialog is shown.
    height_value = make_child(xmLabelGadgetClass, "heightValue", rc, "480");
    width_value = make_child(xmLabelGadgetClass, "widthValue", rc, "640");
    XtManageChild(windows_area);
    equalize_widths(2, ok, cancel);
}

} // namespace

Widget create_resize(Widget parent, int width, int height)
{
    if (!resize_form)
        build_resize(parent);
    // A size with a side of zero or less is ignored as a whole: for 0 by 600 the area keeps the
    // size it had, which on a later opening is the one last left there.
    if (width > 0 && height > 0)
        XtVaSetValues(windows_area, XmNwidth, width, XmNheight, height, nullptr);
    // Called directly because setting an unchanged size brings no resize callback; it must follow
    // the size change to show the right numbers.
    windowsAreaResized(windows_area, nullptr, nullptr);
    XtManageChild(resize_form);
    return resize_form;
}
