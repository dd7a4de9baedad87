/*
 * Shows two Motif path choosers and hands the accepted path to a callback. create_browser keeps
 * its callbacks in a browser_state that lives as long as its box, while create_dirbrowser builds
 * one dialog and keeps its widgets and current callback in file-level variables. In both, OK reads
 * the selection text and checks it; a rejected path leaves the dialog open, an accepted one
 * unmanages it before the callback runs.
 */
#include "browsers.h"

#include "fonts_help.h"
#include "formutil.h"
#include "framework.h"
#include "labels.h"
#include "sessconf.h"

#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/List.h>
#include <Xm/TextF.h>

#include <fcntl.h>

#include <cstdlib>

namespace {

// What one file browser keeps for its answer.
struct browser_state {
    // Both pointers may be null; the handlers test them before calling.
    browser_result_fn result;
    browser_cancel_fn cancel;
};

std::string box_selection(Widget box)
{
    XmString s = nullptr;
    // For this resource the widget returns a copy, which is freed below. A selection that yields
    // no text gives an empty string.
    XtVaGetValues(box, XmNtextString, &s, nullptr);
    std::string out;
    if (char* t = xmstring_to_text(s)) {
        out = t;
        std::free(t);
    }
    XmStringFree(s);
    return out;
}

void browserOk(Widget box, XtPointer client, XtPointer)
{
    auto* st = static_cast<browser_state*>(client);
    const std::string path = box_selection(box);
    // The resource is an unsigned char, and XtVaGetValues writes exactly that size, so the
    // variable must have this type.
    unsigned char mask = XmFILE_REGULAR;
    XtVaGetValues(box, XmNfileTypeMask, &mask, nullptr);
    bool ok = true;
    // Any other mask, such as XmFILE_ANY_TYPE, accepts the text without a check.
    if (mask == XmFILE_REGULAR)
        ok = check_file(box, path.c_str(), O_RDONLY) == 0;
    else if (mask == XmFILE_DIRECTORY)
        ok = check_dir(box, path.c_str()) == 0;
    if (!ok)
        return;
    XtUnmanageChild(box);
    // The pointer belongs to the local string, so the callback must copy whatever it wants to
    // keep.
    if (st->result)
        st->result(path.c_str());
}

void browserCancel(Widget box, XtPointer client, XtPointer)
{
    auto* st = static_cast<browser_state*>(client);
    XtUnmanageChild(box);
    if (st->cancel)
        st->cancel();
}

void browserHelp(Widget box, XtPointer, XtPointer) { help_show(7, nullptr, 1, box); }

// The close request arrives with the shell, while browserCancel needs the box, so the shell's
// first child is looked up and passed on. A shell without children is ignored.
void browserClose(Widget shell, XtPointer client, XtPointer)
{
    WidgetList kids = nullptr;
    Cardinal n = 0;
    XtVaGetValues(shell, XmNchildren, &kids, XmNnumChildren, &n, nullptr);
    if (n > 0)
        browserCancel(kids[0], client, nullptr);
}

// Runs when the box is destroyed, not when it is closed: OK and Cancel only unmanage the box, so
// the state has to outlast them.
void forget_state(Widget, XtPointer client, XtPointer) { delete static_cast<browser_state*>(client); }

void set_labels(Widget box)
{
    set_text_resource(box, XmNokLabelString, label(lb::GUI_OK));
    set_text_resource(box, XmNcancelLabelString, label(lb::GUI_CANCEL));
    set_text_resource(box, XmNhelpLabelString, label(lb::GUI_HELP));
}

// The directory browser, built once.
Widget dir_form = nullptr;
// Used by the handlers to reach the selection text, since the form around it is the dialog's outer
// widget.
Widget dir_box = nullptr;
Widget dir_parent = nullptr;
// Replaced on each create_dirbrowser call, so the one dialog answers its latest caller; null means
// no answer is wanted.
browser_result_fn dir_result = nullptr;

// Picking an entry in the directory list copies it into the selection text, which is where
// dirbrowserOk reads the path.
void dirbrowserSelect(Widget, XtPointer, XtPointer call)
{
    auto* cbs = static_cast<XmListCallbackStruct*>(call);
    XtVaSetValues(dir_box, XmNtextString, cbs->item, nullptr);
}

void dirbrowserOk(Widget, XtPointer, XtPointer)
{
    const std::string path = box_selection(dir_box);
    if (check_dir(dir_form, path.c_str()) != 0)
        return;
    XtUnmanageChild(dir_form);
    if (dir_result)
        dir_result(path.c_str());
}

void dirbrowserCancel(Widget, XtPointer, XtPointer) { XtUnmanageChild(dir_form); }
void dirbrowserHelp(Widget, XtPointer, XtPointer) { help_show(28, nullptr, 1, dir_form); }

} // namespace

Widget create_browser(Widget parent, browser_result_fn result, browser_cancel_fn cancel, const char* directory,
                      const char* selection)
{
    dialog_spec spec{.name = "browser", .parent = parent, .kind = dialog_kind::file_selection_box, .modal = true};
    Widget box = build_dialog(spec);
    set_labels(box);
    set_text_resource(box, XmNselectionLabelString, label(lb::GUI_SELECTION_LABEL));
    set_text_resource(box, XmNfilterLabelString, label(lb::GUI_FILTER_LABEL));
    set_text_resource(box, XmNapplyLabelString, label(lb::GUI_FILTER_LABEL));
    set_text_resource(box, XmNdirListLabelString, label(lb::GUI_DIRECTORIES_LABEL));
    set_text_resource(box, XmNfileListLabelString, label(lb::GUI_FILES_LABEL));
    // All the callbacks share this one state, and the destroy callback is its only release.
    auto* st = new browser_state{result, cancel};
    XtAddCallback(box, XmNokCallback, browserOk, st);
    XtAddCallback(box, XmNcancelCallback, browserCancel, st);
    XtAddCallback(box, XmNhelpCallback, browserHelp, st);
    XtAddCallback(box, XmNdestroyCallback, forget_state, st);
    route_close(XtParent(box), browserClose, st);
    if (directory)
        set_text_resource(box, XmNdirectory, directory);
    XtManageChild(box);
    // After the box's own search, which puts the directory into the text.
    if (selection)
        XmTextFieldSetString(XmFileSelectionBoxGetChild(box, XmDIALOG_TEXT), const_cast<char*>(selection));
    return box;
}

Widget create_dirbrowser(Widget parent, browser_result_fn result, const char* directory)
{
    // The parent matters only for the first build, but the callback takes effect on every call.
    dir_parent = parent;
    dir_result = result;
    if (!dir_form) {
        dialog_spec spec{.name = "dirbrowser", .parent = dir_parent, .kind = dialog_kind::form, .modal = true,
                         .title = " "};
        dir_form = build_dialog(spec);
        Arg args[8];
        Cardinal n = 0;
        XtSetArg(args[n], XmNtopAttachment, XmATTACH_FORM); n++;
        XtSetArg(args[n], XmNtopOffset, 5); n++;
        XtSetArg(args[n], XmNbottomAttachment, XmATTACH_FORM); n++;
        XtSetArg(args[n], XmNleftAttachment, XmATTACH_FORM); n++;
        XtSetArg(args[n], XmNrightAttachment, XmATTACH_FORM); n++;
        XtSetArg(args[n], XmNfileTypeMask, XmFILE_ANY_TYPE); n++;
        dir_box = XmCreateFileSelectionBox(dir_form, const_cast<char*>("dirbrowserSelBox"), args, n);
        set_labels(dir_box);
        set_text_resource(dir_box, XmNdirListLabelString, "Paths");
        set_text_resource(dir_box, XmNfileListLabelString, "Directories");
        set_text_resource(dir_box, XmNselectionLabelString, label(lb::GUI_SELECTION_LABEL));
        set_text_resource(dir_box, XmNfilterLabelString, label(lb::GUI_FILTER_LABEL));
        set_text_resource(dir_box, XmNapplyLabelString, label(lb::GUI_FILTER_LABEL));
        XtManageChild(dir_box);
        // The file list sits inside a scrolled window, so its parent is unmanaged to remove the
        // scroll bars with it. The list label goes too, leaving only the directory list to choose
        // from.
        Widget files = XmFileSelectionBoxGetChild(dir_box, XmDIALOG_LIST);
        XtUnmanageChild(XtParent(files));
        XtUnmanageChild(XmFileSelectionBoxGetChild(dir_box, XmDIALOG_LIST_LABEL));
        XtAddCallback(XmFileSelectionBoxGetChild(dir_box, XmDIALOG_DIR_LIST), XmNbrowseSelectionCallback,
                      dirbrowserSelect, nullptr);
        XtAddCallback(dir_box, XmNokCallback, dirbrowserOk, nullptr);
        XtAddCallback(dir_box, XmNcancelCallback, dirbrowserCancel, nullptr);
        XtAddCallback(dir_box, XmNhelpCallback, dirbrowserHelp, nullptr);
        route_close(XtParent(dir_form), dirbrowserCancel);
        // The minimum width leaves room for the box's four buttons at the size of Cancel, plus 50:
        // with a width of 70 and a border of 1 it is 4 * 71 + 50 = 334. The box is managed by now.
        Widget cancel = XmFileSelectionBoxGetChild(dir_box, XmDIALOG_CANCEL_BUTTON);
        Dimension w = 0, bw = 0;
        XtVaGetValues(cancel, XmNwidth, &w, XmNborderWidth, &bw, nullptr);
        XtVaSetValues(XtParent(dir_form), XmNminWidth, 4 * (w + bw) + 50, XmNminHeight, 23, nullptr);
    }
    // Without a directory, a reused dialog stays where it was last left.
    if (directory)
        set_text_resource(dir_box, XmNdirectory, directory);
    XtManageChild(dir_form);
    return dir_form;
}
