// The Load Windows CD dialog: the source (CD-ROM device or directory), the
// search for the installation subdirectory on the mounted CD by the search
// script in the background, and the load by the CD loader in a terminal in
// the background. The busy token keeps a load from starting while a search
// runs.
#include "admin.h"

#include "browsers.h"
#include "commands.h"
#include "fonts_help.h"
#include "formutil.h"
#include "framework.h"
#include "labels.h"
#include "messages.h"
#include "sessconf.h"

#include "kelvo/config.h"
#include "kelvo/log.h"
#include "kelvo/paths.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"

#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/LabelG.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Upper limit for the argument vector, tested in runWindowsCdLoad before a search is started.
constexpr int max_vector = 50;
// Longest directory name accepted from the search result: 79 characters are kept, 80 are left out.
constexpr int max_line = 79;

// cd_parent decides what follows a finished load: with toplevel as parent the program ends,
// otherwise control goes back to the parent window.
Widget cd_dialog = nullptr, cd_parent = nullptr;
Widget method_label, method_dev, method_dir, form4, dev_form, dir_form, dev_menu, dev_pane, other_form, other_text,
    dir_text, setup_form, setup_menu, setup_pane, auto_search;
// Tells which half of the dialog is showing and therefore which fields runWindowsCdLoad reads. The
// two method callbacks keep it in step with the toggles.
bool device_method = true;
// True after a search that found several directories. It lets the setup menu reappear when the
// user switches to the directory method and back.
bool search_has_results = false;
int menu_changed = 0;

// The load's argument vector and the strings it owns.
std::vector<std::string> load_strings;
// Holds pointers into load_strings, so it is rebuilt from them right before use; changing the
// strings afterwards would leave it dangling.
std::vector<char*> load_vector;

// The search in progress.
struct search_record {
    std::string device;
    std::string mount_dir;
    std::string result_file;
    std::string script;
};
// Static because the search outlives the function that starts it; setupSearchDone reads the device
// and paths from here to clean up.
search_record search;
Widget busy_dialog = nullptr;

// The first entry is argv[0] of the terminal. What follows "-e" is the command it runs, and the
// null slot is replaced by the loader's path when the vector is built.
const char* const fixed_entries[] = {"Loading Windows CD", "-title", "Loading Windows CD", "-fn", "fixed",
                                     "-geometry", "72x20", "-bg", "cyan", "-fg", "black", "-sb", "-e",
                                     nullptr /* the loader */, "gui"};

void loadWinCDDone(void*)
{
    XtSetSensitive(cd_dialog, True);
    XtUnmanageChild(cd_dialog);
    if (cd_parent == toplevel)
        exit_program(0);
}

// Step 4 of the load: the vector is complete.
void start_load()
{
    // Reached directly when the subdirectory or source directory is known, or from setupSearchDone
    // when the search settled on one.
    load_vector.clear();
    for (std::string& s : load_strings)
        load_vector.push_back(s.data());
    // The vector has to end with a null pointer, as for any exec call.
    load_vector.push_back(nullptr);
    // A terminal that cannot be executed would still "complete": the load
    // would count as done (and a load from the command line end with 0).
    const char* xterm = kelvo::paths().xterm;
    if (access(xterm, X_OK) != 0 || execCmdP(xterm, load_vector.data(), 0, loadWinCDDone, nullptr) < 0) {
        show_message(cd_dialog, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(lb::GUI_WIN9X_XTERM_ERR));
        // loadWinCDDone will not run after a failed start, so the dialog has to be made usable
        // again here.
        XtSetSensitive(cd_dialog, True);
    }
}

std::string widget_name_text(Widget w)
{
    XmString s = nullptr;
    // The label is returned as a copy that belongs to the caller, hence the XmStringFree below.
    // The entry's label is read, not its widget name.
    XtVaGetValues(w, XmNlabelString, &s, nullptr);
    char* t = s ? xmstring_to_text(s) : nullptr;
    std::string r = t ? t : "";
    std::free(t);
    if (s)
        XmStringFree(s);
    return r;
}

Widget current_entry(Widget menu)
{
    Widget w = nullptr;
    // An option menu keeps its last chosen button in XmNmenuHistory, and that button is the
    // current choice.
    XtVaGetValues(menu, XmNmenuHistory, &w, nullptr);
    return w;
}

// The auto-search entry carries 1 and found directories carry 0. A null widget also gives 0, so
// callers test for null separately.
long user_data_of(Widget w)
{
    XtPointer d = nullptr;
    if (w)
        XtVaGetValues(w, XmNuserData, &d, nullptr);
    return reinterpret_cast<long>(d);
}

void destroy_busy()
{
    // Destroying the parent shell takes the box with it. The null test makes a second call
    // harmless.
    if (busy_dialog) {
        XtDestroyWidget(XtParent(busy_dialog));
        busy_dialog = nullptr;
    }
}

// Runs when the search script ends. The dialog has been insensitive since Install was pressed, so
// each way out of here must either make it sensitive again or hand over to start_load, which does
// so itself.
void setupSearchDone(void*)
{
    destroy_busy();
    // The CD is released before the result is read, which works because the result file lies under
    // the home directory and not on the CD.
    unmount_cdrom(cd_dialog, search.device.c_str(), search.mount_dir.c_str(), label(lb::GUI_WIN9XUMNTERR));
    FILE* f = std::fopen(search.result_file.c_str(), "re");
    if (!f) {
        unlink(search.result_file.c_str());
        show_message(cd_dialog, MSG_INFO_TYPE, MSG_STYLE_MODAL, label(lb::GUI_SETUPDIR_SEARCH_FAIL));
        XtSetSensitive(cd_dialog, True);
        return;
    }
    WidgetList children = nullptr;
    Cardinal count = 0;
    XtVaGetValues(setup_pane, XmNchildren, &children, XmNnumChildren, &count, nullptr);
    // The child list belongs to the toolkit and can change as widgets are destroyed, so the loop
    // walks a copy. The auto-search entry stays, which lets the user ask for another search.
    std::vector<Widget> old(children, children + count);
    for (Widget w : old)
        if (w != auto_search)
            XtDestroyWidget(w);
    std::vector<std::string> found;
    std::string line;
    // The second condition gives a last line without a newline one more pass. For "I386\nWIN98"
    // the newline stores "I386", and end of file then stores "WIN98" before the loop breaks.
    for (int c; (c = std::fgetc(f)) != EOF || !line.empty();) {
        if (c != EOF && c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        // A name the menu cannot hold whole is left out rather than cut
        // into entries that name no directory.
        if (line.size() > max_line) {
            if (dbgEnable)
                log_printf("setupSearchDone: line of %zu characters left out\n", line.size());
        } else if (!line.empty()) {
            found.push_back(line);
        }
        line.clear();
        if (c == EOF)
            break;
    }
    std::fclose(f);
    unlink(search.result_file.c_str());
    Widget first = nullptr;
    for (const std::string& name : found) {
        // Null user data marks the entry as a real directory, which runWindowsCdLoad takes as the
        // answer instead of searching again.
        Widget b = XtVaCreateManagedWidget(name.c_str(), xmPushButtonWidgetClass, setup_pane, XmNuserData,
                                           static_cast<XtPointer>(nullptr), nullptr);
        set_text_resource(b, XmNlabelString, name.c_str());
        if (!first)
            first = b;
    }
    // Makes the first directory found the preselected choice.
    if (first)
        XtVaSetValues(setup_menu, XmNmenuHistory, first, nullptr);
    // A single match needs no question. load_strings still ends with "cddevice" and the device
    // from the interrupted runWindowsCdLoad, so adding "subdir" and the name completes it and the
    // load starts at once.
    if (found.size() == 1) {
        load_strings.push_back("subdir");
        load_strings.push_back(found[0]);
        XtUnmanageChild(setup_form);
        search_has_results = false;
        XtVaSetValues(setup_menu, XmNuserData, static_cast<XtPointer>(nullptr), nullptr);
        start_load();
    } else if (found.size() > 1) {
        // With several matches the user picks one and presses Install again; runWindowsCdLoad then
        // finds setup_form managed and uses the chosen entry.
        XtManageChild(setup_form);
        search_has_results = true;
        XtVaSetValues(setup_menu, XmNuserData, reinterpret_cast<XtPointer>(1L), nullptr);
        XtSetSensitive(cd_dialog, True);
    } else {
        // Hiding the form makes the next press of Install start a fresh search.
        XtUnmanageChild(setup_form);
        search_has_results = false;
        XtVaSetValues(setup_menu, XmNuserData, static_cast<XtPointer>(nullptr), nullptr);
        show_message(cd_dialog, MSG_INFO_TYPE, MSG_STYLE_MODAL, label(lb::GUI_SETUPDIR_NOT_FOUND));
        XtSetSensitive(cd_dialog, True);
    }
}

// Returns 1 once the script is running, with the dialog left insensitive until setupSearchDone.
// Returns 0 when nothing was started and whatever had been set up is undone.
int startSetupSearch(const std::string& device)
{
    Arg args[2];
    Cardinal n = 0;
    XtSetArg(args[n], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL); n++;
    busy_dialog = XmCreateWorkingDialog(cd_dialog, const_cast<char*>("busy"), args, n);
    XtVaSetValues(XtParent(busy_dialog), XmNtitle, "Directory search", nullptr);
    set_text_resource(busy_dialog, XmNmessageString, label(lb::GUI_SETUPDIR_WAIT));
    // The box has nothing to press; destroy_busy takes it down when the search ends or fails to
    // start.
    for (unsigned char c : {XmDIALOG_SEPARATOR, XmDIALOG_OK_BUTTON, XmDIALOG_CANCEL_BUTTON, XmDIALOG_HELP_BUTTON})
        XtUnmanageChild(XmMessageBoxGetChild(busy_dialog, c));
    XtManageChild(busy_dialog);

    // The process id keeps two running copies of the program from sharing a mount point or result
    // file: process 4711 uses "cd-search.4711" and "findoutput.4711".
    const std::string pid = std::to_string(getpid());
    search.device = device;
    search.mount_dir = std::string(getVARKELVO()) + "/cd-search." + pid;
    search.script = std::string(getSTATICKELVO()) + "/srcscan.sh";
    search.result_file = std::string(get_env_HOME()) + "/.kelvo/findoutput." + pid;
    // Reading a configuration makes ~/.kelvo exist for the result file.
    if (session_config* cfg = KelvoConfigRead(nullptr, "dos"))
        KelvoConfigFree(cfg);
    // The mount has to be in place before the script starts, since the script is given the mount
    // directory to look through.
    if (!mount_cdrom(cd_dialog, device.c_str(), search.mount_dir.c_str(), label(lb::GUI_WIN9XMNTERR))) {
        destroy_busy();
        return 0;
    }
    // The pointers lead into `search`, not into local strings, so they stay valid after this
    // function returns.
    char* argv[] = {search.script.data(), search.mount_dir.data(), search.result_file.data(), nullptr};
    if (execCmdP(search.script.c_str(), argv, 0, setupSearchDone, nullptr) >= 0)
        return 1;
    // The script never started, so setupSearchDone will not run and its clean-up is done here.
    unmount_cdrom(cd_dialog, device.c_str(), search.mount_dir.c_str(), label(lb::GUI_WIN9XUMNTERR));
    unlink(search.result_file.c_str());
    destroy_busy();
    show_message(cd_dialog, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(lb::GUI_SETUPDIR_NOT_FOUND));
    return 0;
}

// Returns 1 when a search or load was handed on, 0 when input is missing or the search could not
// start. The caller relies on this to decide whether the dialog becomes sensitive again.
int runWindowsCdLoad()
{
    // Each press builds the list anew, which drops the device or directory left by an earlier
    // attempt.
    load_strings.clear();
    for (const char* e : fixed_entries)
        load_strings.emplace_back(e ? e : kelvo::paths().mediaimport);
    if (device_method) {
        std::string device;
        Widget entry = current_entry(dev_menu);
        // The entry is recognised by its widget name, so that name has to match the one given
        // where the menu is built.
        if (entry && std::strcmp(XtName(entry), "Other...") == 0) {
            char* t = getTrimmedText(other_text);
            device = t ? t : "";
            std::free(t);
        } else if (entry) {
            device = widget_name_text(entry);
        }
        if (device.empty())
            return 0;
        load_strings.push_back("cddevice");
        load_strings.push_back(device);
        Widget sub = current_entry(setup_menu);
        // A search is needed when no result list is showing, when nothing is selected or when the
        // auto-search entry is selected.
        if (!XtIsManaged(setup_form) || !sub || user_data_of(sub) == 1) {
            // Leaves room for "subdir", its value and the closing null. The 15 fixed entries plus
            // "cddevice" and the device make 17, well below the limit of 47.
            if (load_strings.size() > max_vector - 3)
                return 0;
            // load_strings is left unfinished on purpose; setupSearchDone appends to it or the
            // next press rebuilds it.
            return startSetupSearch(device);
        }
        load_strings.push_back("subdir");
        load_strings.push_back(widget_name_text(sub));
    } else {
        char* t = getTrimmedText(dir_text);
        const std::string dir = t ? t : "";
        std::free(t);
        if (dir.empty())
            return 0;
        load_strings.push_back("fromdir");
        load_strings.push_back(dir);
    }
    start_load();
    // Also returned when the terminal could not be started: start_load has then shown its message
    // and restored the dialog, so no bell is wanted.
    return 1;
}

void loadWinCDOk(Widget, XtPointer, XtPointer)
{
    // Made insensitive first so that a second press cannot start another load while a search or
    // load is under way.
    XtSetSensitive(cd_dialog, False);
    if (runWindowsCdLoad() == 0) {
        XtSetSensitive(cd_dialog, True);
        XBell(XtDisplay(cd_dialog), 0);
    }
}

void loadWinCDExit(Widget, XtPointer, XtPointer)
{
    XtUnmanageChild(cd_dialog);
    exit_program(0);
}

void loadWinCDHelp(Widget, XtPointer, XtPointer) { help_show(19, nullptr, 1, cd_dialog); }

void loadWinCDDevMethod(Widget, XtPointer, XtPointer call)
{
    auto* cbs = static_cast<XmToggleButtonCallbackStruct*>(call);
    // In a radio box the button being switched off reports as well; that call is ignored so that
    // only the newly set method acts.
    if (cbs && !cbs->set)
        return;
    if (!XtIsManaged(dev_form)) {
        // The old form goes before the new one comes, because both are attached to the same corner
        // of form4.
        XtUnmanageChild(dir_form);
        XtManageChild(dev_form);
    }
    device_method = true;
    if (search_has_results)
        XtManageChild(setup_form);
}

void loadWinCDDirMethod(Widget, XtPointer, XtPointer call)
{
    auto* cbs = static_cast<XmToggleButtonCallbackStruct*>(call);
    if (cbs && !cbs->set)
        return;
    if (!XtIsManaged(dir_form)) {
        XtUnmanageChild(dev_form);
        XtManageChild(dir_form);
    }
    device_method = false;
    // The text field can take the focus only once its form is managed, so this comes after the
    // swap.
    XmProcessTraversal(dir_text, XmTRAVERSE_CURRENT);
    // The subdirectory choice belongs to a CD device. search_has_results is kept, so switching
    // back shows the menu again.
    XtUnmanageChild(setup_form);
}

void other_chosen(Widget, XtPointer, XtPointer) { XtManageChild(other_form); }
void device_chosen(Widget, XtPointer, XtPointer) { XtUnmanageChild(other_form); }

// Keeps the trailing slash: "/dev/sr0" gives "/dev/", while an empty text or a bare "sr0" gives
// the default.
std::string directory_of(const std::string& path, const std::string& dflt)
{
    if (path.empty())
        return dflt;
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? dflt : path.substr(0, slash + 1);
}

void device_browsed(const char* path) { XmTextFieldSetString(other_text, const_cast<char*>(path)); }
void dir_browsed(const char* path) { XmTextFieldSetString(dir_text, const_cast<char*>(path)); }

void loadWinCDBrowseDevice(Widget, XtPointer, XtPointer)
{
    char* t = XmTextFieldGetString(other_text);
    const std::string text = t ? t : "";
    XtFree(t);
    Widget fsb = create_browser(cd_dialog, device_browsed, nullptr, directory_of(text, "/dev/").c_str(),
                                text.c_str());
    // The filter works on an existing selection box, so it is set after creation and skipped when
    // there is none.
    if (fsb)
        set_device_filter(fsb);
}

void loadWinCDBrowseDir(Widget, XtPointer, XtPointer)
{
    char* t = XmTextFieldGetString(dir_text);
    const std::string text = t ? t : "";
    XtFree(t);
    create_dirbrowser(cd_dialog, dir_browsed, directory_of(text, get_env_HOME()).c_str());
}

// Returns the widget so that it can wrap a creation call. A null `above` attaches the widget to
// the top of the form, otherwise it goes five pixels below that neighbour.
Widget attach_top(Widget w, Widget above)
{
    if (above)
        XtVaSetValues(w, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above, XmNtopOffset, 5, nullptr);
    else
        XtVaSetValues(w, XmNtopAttachment, XmATTACH_FORM, XmNtopOffset, 5, nullptr);
    XtVaSetValues(w, XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 5, nullptr);
    return w;
}

void build()
{
    // Destroying the old shell destroys its children too, so the static widget variables are stale
    // until the code below has assigned them again.
    if (cd_dialog) {
        XtDestroyWidget(XtParent(cd_dialog));
        cd_dialog = nullptr;
    }
    // The new setup menu holds just the auto-search entry, so results of an earlier dialog no
    // longer apply.
    search_has_results = false;
    dialog_spec spec{.name = "loadWinCDdialog", .parent = cd_parent, .kind = dialog_kind::message_box,
                     .modal = true, .auto_unmanage = false, .dialog_type = XmDIALOG_TEMPLATE,
                     .title = "Load Windows CD"};
    cd_dialog = build_button_box(spec, label(lb::GUI_INSTALL), label(lb::GUI_EXIT), label(lb::GUI_HELP));
    XtAddCallback(cd_dialog, XmNokCallback, loadWinCDOk, nullptr);
    XtAddCallback(cd_dialog, XmNcancelCallback, loadWinCDExit, nullptr);
    XtAddCallback(cd_dialog, XmNhelpCallback, loadWinCDHelp, nullptr);
    // Closing the window from its frame does the same as the Exit button.
    route_close(XtParent(cd_dialog), loadWinCDExit);

    Widget main_rc = XtVaCreateManagedWidget("mainRC", xmRowColumnWidgetClass, cd_dialog, nullptr);
    Widget form3 = XtVaCreateManagedWidget("form3", xmFormWidgetClass, main_rc, nullptr);
    method_label = attach_top(make_child(xmLabelGadgetClass, "methodLabel", form3, "Load Windows CD"), nullptr);
    Widget frame = attach_top(XtVaCreateManagedWidget("methodFrame", xmFrameWidgetClass, form3, nullptr),
                              method_label);
    Widget method_rc = XtVaCreateManagedWidget("methodRC", xmRowColumnWidgetClass, frame, XmNradioBehavior, True,
                                               nullptr);
    method_dev = make_child(xmToggleButtonWidgetClass, "methodDev", method_rc, "Install from CD-ROM device");
    method_dir = make_child(xmToggleButtonWidgetClass, "methodDir", method_rc, "Install from a directory");
    XtAddCallback(method_dev, XmNvalueChangedCallback, loadWinCDDevMethod, nullptr);
    XtAddCallback(method_dir, XmNvalueChangedCallback, loadWinCDDirMethod, nullptr);

    form4 = XtVaCreateManagedWidget("form4", xmFormWidgetClass, main_rc, nullptr);
    // Created unmanaged, like dir_form below; the method callbacks manage one and unmanage the
    // other.
    dev_form = XtVaCreateWidget("devForm", xmFormWidgetClass, form4, XmNtopAttachment, XmATTACH_FORM,
                                XmNleftAttachment, XmATTACH_FORM, nullptr);
    Widget l1 = attach_top(make_child(xmLabelGadgetClass, "labelGadget1", dev_form, "CD ROM Install"), nullptr);
    // The pane comes before its option menu, which takes it as XmNsubMenuId. Its device entries
    // are added later by create_loadWinCDdialog.
    dev_pane = XmCreatePulldownMenu(dev_form, const_cast<char*>("devPane"), nullptr, 0);
    Arg args[2];
    Cardinal n = 0;
    XtSetArg(args[n], XmNsubMenuId, dev_pane); n++;
    dev_menu = XmCreateOptionMenu(dev_form, const_cast<char*>("devMenu"), args, n);
    set_text_resource(dev_menu, XmNlabelString, "Device");
    XtManageChild(attach_top(dev_menu, l1));
    other_form = attach_top(XtVaCreateManagedWidget("cdOtherForm", xmFormWidgetClass, dev_form, nullptr), dev_menu);
    Widget lo = attach_top(make_child(xmLabelGadgetClass, "labelGadgetOther", other_form, "Other CD-ROM Device"),
                           nullptr);
    Widget ob = attach_top(make_child(xmPushButtonWidgetClass, "cdOtherBrowse", other_form, "Browse"), lo);
    XtAddCallback(ob, XmNactivateCallback, loadWinCDBrowseDevice, nullptr);
    other_text = XtVaCreateManagedWidget("cdOtherText", xmTextFieldWidgetClass, other_form, XmNtopAttachment,
                                         XmATTACH_WIDGET, XmNtopWidget, lo, XmNleftAttachment, XmATTACH_WIDGET,
                                         XmNleftWidget, ob, XmNleftOffset, 5, XmNcolumns, 30, nullptr);

    dir_form = XtVaCreateWidget("dirForm", xmFormWidgetClass, form4, XmNtopAttachment, XmATTACH_FORM,
                                XmNleftAttachment, XmATTACH_FORM, nullptr);
    Widget l2 = attach_top(make_child(xmLabelGadgetClass, "labelGadget2", dir_form, "From Directory"), nullptr);
    Widget db = attach_top(make_child(xmPushButtonWidgetClass, "configBrowse", dir_form, "Browse"), l2);
    XtAddCallback(db, XmNactivateCallback, loadWinCDBrowseDir, nullptr);
    dir_text = XtVaCreateManagedWidget("configOtherText", xmTextFieldWidgetClass, dir_form, XmNtopAttachment,
                                       XmATTACH_WIDGET, XmNtopWidget, l2, XmNleftAttachment, XmATTACH_WIDGET,
                                       XmNleftWidget, db, XmNleftOffset, 5, XmNcolumns, 30, nullptr);

    setup_form = XtVaCreateManagedWidget("setupPathForm", xmFormWidgetClass, main_rc, nullptr);
    setup_pane = XmCreatePulldownMenu(setup_form, const_cast<char*>("setupPathPane"), nullptr, 0);
    // User data 1 is what runWindowsCdLoad tests to tell this entry from a directory name.
    auto_search = XtVaCreateManagedWidget("setupPathAutoSearch", xmPushButtonWidgetClass, setup_pane, XmNuserData,
                                          reinterpret_cast<XtPointer>(1L), nullptr);
    set_text_resource(auto_search, XmNlabelString, label(lb::GUI_SETUPDIR_SEARCH_LABEL));
    n = 0;
    XtSetArg(args[n], XmNsubMenuId, setup_pane); n++;
    setup_menu = XmCreateOptionMenu(setup_form, const_cast<char*>("setupPathMenu"), args, n);
    set_text_resource(setup_menu, XmNlabelString, "Install from subdirectory:");
    XtManageChild(attach_top(setup_menu, nullptr));
}

} // namespace

// Skips leading white space and keeps the rest unchanged, so "  /dev/sr0" gives "/dev/sr0".
// Returns null for an empty or blank field; otherwise the caller releases the copy with std::free.
char* getTrimmedText(Widget text_field)
{
    char* t = XmTextFieldGetString(text_field);
    if (!t)
        return nullptr;
    const char* p = t;
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    char* r = *p ? strdup(p) : nullptr;
    XtFree(t);
    return r;
}

Widget create_loadWinCDdialog(Widget parent)
{
    cd_parent = parent;
    build();
    set_text_resource(method_label, XmNlabelString, "Load Windows CD");
    XtManageChild(dev_form);
    // The second True runs the callback, which sets device_method even if an earlier dialog ended
    // with the directory method. dev_form is already managed by then, so no forms are swapped.
    XmToggleButtonSetState(method_dev, True, True);
    XtManageChild(cd_dialog);
    XtUnmanageChild(other_form);
    Dimension w = 0, h = 0;
    // setup_form is still managed while the size is read and is hidden further down, so the
    // minimum size allows for the subdirectory menu appearing later.
    XtVaGetValues(cd_dialog, XmNwidth, &w, XmNheight, &h, nullptr);
    XtVaSetValues(XtParent(cd_dialog), XmNminWidth, w + 10, XmNminHeight, h + 10, nullptr);
    build_cdrom_menu(dev_menu, dev_pane, &menu_changed, nullptr, other_chosen, device_chosen);
    // Hidden until a search finds several directories; a hidden form is also what makes the first
    // Install press search.
    XtUnmanageChild(setup_form);
    return cd_dialog;
}
