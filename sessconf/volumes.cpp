// The virtual disk volume dialog (volmaker, then the mode of the new file)
// and the DOS image dialog (imagebuild in a terminal in the background).
#include "admin.h"

#include "browsers.h"
#include "commands.h"
#include "fonts_help.h"
#include "formutil.h"
#include "framework.h"
#include "labels.h"
#include "messages.h"
#include "sessconf.h"

#include "kelvo/log.h"
#include "kelvo/paths.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"

#include <Xm/ArrowB.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/RowColumn.h>
#include <Xm/Scale.h>
#include <Xm/ToggleB.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Volume size limits in megabytes. They bound the scale and the arrows, and partOk falls back to
// the lower one. The texts "8MB" and "32MB" under the scale are written out separately, so a
// change here needs a change there too.
constexpr int min_size = 8, max_size = 32;

// The volume dialog is built once and kept. It is null until the first create_partdialog, and OK
// or Cancel only unmanages it, so later calls find the same widgets and have to refresh their
// contents.
Widget part_dialog = nullptr;
Widget part_parent = nullptr;
Widget part_label, size_label, arrow_dec, arrow_inc, scale, min_label, max_label, reserve, perm_frame;
Widget perm_none, perm_ro, perm_rw;
// State of the current use, replaced by every create_partdialog call and read by partOk when the
// user presses OK.
std::string part_path;
volume_done_fn part_done = nullptr;
int part_mode = 0;

void error_over(Widget parent, const char* text) { show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, text); }

// The mode goes onto the file volmaker made, reached without following a
// link and only when it is a regular file.
int apply_mode(const char* path, mode_t mode)
{
    // O_NOFOLLOW makes a symbolic link in the last path component fail the open. O_NONBLOCK keeps
    // a FIFO from blocking the dialog, and O_NOCTTY keeps a terminal device from becoming the
    // controlling terminal.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // The type check and the mode change both use the descriptor, so they act on the same file
    // even if the path is renamed or replaced in between.
    int r = fstat(fd, &st);
    if (r == 0 && !S_ISREG(st.st_mode)) {
        // fstat succeeded here and left no error code, so one is set for the message the caller
        // builds from errno.
        errno = EINVAL;
        r = -1;
    }
    if (r == 0)
        r = fchmod(fd, mode);
    // close may overwrite errno, and partOk prints it after a failure.
    const int saved = errno;
    close(fd);
    errno = saved;
    return r;
}

// Runs volmaker, then sets the mode of the file it made, then reports completion. A failure in
// either step shows an error over the dialog and leaves it open, without calling part_done.
void partOk(Widget, XtPointer, XtPointer)
{
    // The expanded path is owned here and has to be freed on every return below.
    char* full = expand_token_path(part_path.c_str());
    if (!full)
        return;
    int value = min_size;
    XmScaleGetValue(scale, &value);
    char size[16];
    std::snprintf(size, sizeof size, "%d", value);
    const std::string program = std::string(getSTATICKELVO()).substr(0, 1000) + "/volmaker";
    const bool reserve_space = XmToggleButtonGetState(reserve);
    // Both calls differ only in "-s", passed when the reserve toggle is set. The size goes as
    // decimal text, such as "8", and the null pointer ends the argument list.
    const int rc = reserve_space ? execCmd(program.c_str(), "volmaker", "-s", full, size, nullptr)
                                 : execCmd(program.c_str(), "volmaker", full, size, nullptr);
    if (dbgEnable)
        log_printf("partOk: %s %s %s -> %d\n", program.c_str(), full, size, last_exit_status);
    if (rc != 0) {
        char text[256];
        std::snprintf(text, sizeof text, "%s: %d\n", program.c_str(), last_exit_status);
        error_over(part_dialog, text);
        std::free(full);
        return;
    }
    // Owner-only access is the fallback if no toggle is set. Otherwise the mode is the number that
    // perm_toggle stored in the set button's user data.
    mode_t mode = 0600;
    for (Widget t : {perm_none, perm_ro, perm_rw})
        if (XmToggleButtonGetState(t)) {
            XtPointer data = nullptr;
            XtVaGetValues(t, XmNuserData, &data, nullptr);
            mode = static_cast<mode_t>(reinterpret_cast<long>(data));
        }
    // This can only follow a successful volmaker run, because apply_mode opens an existing file
    // and never creates one.
    if (apply_mode(full, mode) != 0) {
        char text[512];
        std::snprintf(text, sizeof text, "%s: %s\n", full, std::strerror(errno));
        error_over(part_dialog, text);
        std::free(full);
        return;
    }
    std::free(full);
    // Reached only when both the volume and its mode are in place. The completion function is
    // optional and runs while the dialog is still managed.
    if (part_done)
        part_done(0);
    XtUnmanageChild(part_dialog);
}

void partCancel(Widget, XtPointer, XtPointer) { XtUnmanageChild(part_dialog); }
void partHelp(Widget, XtPointer, XtPointer) { help_show(27, nullptr, 1, part_dialog); }

// Shared by both arrows, with the step of -1 or 1 carried in the client data. A step beyond the
// limits is dropped: at 32 the right arrow gives 33, so the scale stays at 32.
void partArrow(Widget, XtPointer step, XtPointer)
{
    int value = min_size;
    XmScaleGetValue(scale, &value);
    const int next = value + static_cast<int>(reinterpret_cast<long>(step));
    if (next >= min_size && next <= max_size)
        XmScaleSetValue(scale, next);
}

// Keeps the file mode in the button's user data, cast through long, so partOk needs no table
// linking buttons to modes.
Widget perm_toggle(const char* name, Widget rc, lb text, long mode)
{
    Widget t = make_child(xmToggleButtonWidgetClass, name, rc, label(text));
    XtVaSetValues(t, XmNuserData, reinterpret_cast<XtPointer>(mode), nullptr);
    return t;
}

void build_partdialog()
{
    // With auto_unmanage off, the dialog can stay up after an error, so partOk and partCancel must
    // unmanage it themselves.
    dialog_spec spec{.name = "partdialog", .parent = part_parent, .kind = dialog_kind::message_box, .modal = true,
                     .auto_unmanage = false, .dialog_type = XmDIALOG_TEMPLATE, .title = " "};
    part_dialog = build_button_box(spec, label(lb::GUI_CREATE_LABEL), label(lb::GUI_CANCEL), label(lb::GUI_HELP));
    XtVaSetValues(XtParent(part_dialog), XmNtitle, "partdialog", nullptr);
    XtAddCallback(part_dialog, XmNokCallback, partOk, nullptr);
    XtAddCallback(part_dialog, XmNcancelCallback, partCancel, nullptr);
    XtAddCallback(part_dialog, XmNhelpCallback, partHelp, nullptr);
    // Closing the window from its frame takes the same path as Cancel.
    route_close(XtParent(part_dialog), partCancel);

    Widget form = XtVaCreateManagedWidget("form3", xmFormWidgetClass, part_dialog, nullptr);
    part_label = make_child(xmLabelWidgetClass, "partLabel", form, "");
    // The form is laid out from top to bottom, each widget attached to one made earlier. The order
    // of creation matters, since an attachment needs the other widget to exist.
    XtVaSetValues(part_label, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNtopOffset, 10,
                  XmNleftOffset, 10, nullptr);
    size_label = make_child(xmLabelWidgetClass, "partSizeLabel", form, label(lb::GUI_SIZE_LABEL));
    XtVaSetValues(size_label, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, part_label, XmNtopOffset, 10,
                  XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 10, nullptr);
    arrow_dec = XtVaCreateManagedWidget("partArrowDec", xmArrowButtonWidgetClass, form, XmNarrowDirection,
                                        XmARROW_LEFT, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, size_label,
                                        XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 10, nullptr);
    scale = XtVaCreateManagedWidget("partScale", xmScaleWidgetClass, form, XmNorientation, XmHORIZONTAL,
                                    XmNminimum, min_size, XmNmaximum, max_size, XmNvalue, min_size, XmNshowValue,
                                    True, XmNwidth, 200, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget,
                                    size_label, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, arrow_dec,
                                    nullptr);
    arrow_inc = XtVaCreateManagedWidget("partArrowInc", xmArrowButtonWidgetClass, form, XmNarrowDirection,
                                        XmARROW_RIGHT, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, size_label,
                                        XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, scale,
                                        XmNrightAttachment, XmATTACH_FORM, XmNrightOffset, 10, nullptr);
    XtAddCallback(arrow_dec, XmNactivateCallback, partArrow, reinterpret_cast<XtPointer>(-1L));
    XtAddCallback(arrow_inc, XmNactivateCallback, partArrow, reinterpret_cast<XtPointer>(1L));
    // The opposite-widget attachment lines this label up with the left edge of the scale; the
    // maximum label lines up with the right edge in the same way.
    min_label = make_child(xmLabelWidgetClass, "partMinLabel", form, "8MB");
    XtVaSetValues(min_label, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, scale, XmNleftAttachment,
                  XmATTACH_OPPOSITE_WIDGET, XmNleftWidget, scale, nullptr);
    max_label = make_child(xmLabelWidgetClass, "partMaxLabel", form, "32MB");
    XtVaSetValues(max_label, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, scale, XmNrightAttachment,
                  XmATTACH_OPPOSITE_WIDGET, XmNrightWidget, scale, nullptr);
    reserve = make_child(xmToggleButtonWidgetClass, "partReserveSpace", form, label(lb::GUI_RESERVE_SPACE_LABEL));
    XtVaSetValues(reserve, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, min_label, XmNtopOffset, 10,
                  XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 10, nullptr);
    // Only the left, right and bottom sides are attached here. create_partdialog attaches the top
    // to the reserve toggle.
    perm_frame = XtVaCreateManagedWidget("partPermFrame", xmFrameWidgetClass, form, XmNleftAttachment,
                                         XmATTACH_FORM, XmNleftOffset, 10, XmNrightAttachment, XmATTACH_FORM,
                                         XmNrightOffset, 10, XmNbottomAttachment, XmATTACH_FORM,
                                         XmNbottomOffset, 10, nullptr);
    Widget title = make_child(xmLabelWidgetClass, "label5", perm_frame, label(lb::GUI_OTHER_PERMISSION_LABEL));
    XtVaSetValues(title, XmNchildType, XmFRAME_TITLE_CHILD, nullptr);
    Widget rc = XtVaCreateManagedWidget("partPermRC", xmRowColumnWidgetClass, perm_frame, XmNradioBehavior, True,
                                        nullptr);
    // The owner can read and write in all three modes. The choice changes the bits for group and
    // others alike: none, read, or read and write.
    perm_none = perm_toggle("partPermNone", rc, lb::GUI_OTHER_NO_ACCESS_LABEL, 0600);
    perm_ro = perm_toggle("partPermRO", rc, lb::GUI_OTHER_READ_ONLY_LABEL, 0644);
    perm_rw = perm_toggle("partPermRW", rc, lb::GUI_OTHER_READ_WRITE_LABEL, 0666);
}

// Image dialog.
Widget image_dialog = nullptr;
// Also the widget that is made insensitive while an image is being built.
Widget image_parent = nullptr;

// Runs when the background terminal ends and gives the parent back to the user.
void image_built(void*) { XtSetSensitive(image_parent, True); }

void imageOk(Widget, XtPointer, XtPointer)
{
    // The parent stays insensitive for the whole background run, not just for this callback.
    XtSetSensitive(image_parent, False);
    const auto& p = kelvo::paths();
    // The first entry is the name the terminal program sees as its own. "-e" makes it run the
    // imagebuild program that follows.
    char* argv[] = {const_cast<char*>("imagebuild"), const_cast<char*>("-e"), const_cast<char*>(p.imagebuild),
                    nullptr};
    // Cleared so that a failure that sets no errno can be told apart; it is then reported as
    // EBUSY.
    errno = 0;
    // A terminal that cannot be executed would end at once as if built.
    if (access(p.xterm, X_OK) != 0 || execCmdP(p.xterm, argv, 0, image_built, nullptr) < 0) {
        const int saved = errno ? errno : EBUSY;
        // Nothing was started, so image_built will not come to undo the earlier call. Without this
        // the parent would stay insensitive.
        XtSetSensitive(image_parent, True);
        char text[256];
        std::snprintf(text, sizeof text, "%s\n", std::strerror(saved));
        error_over(image_parent, text);
    }
}

void imageHelp(Widget, XtPointer, XtPointer) { help_show(18, nullptr, 2, image_dialog, image_parent); }

void build_imagedialog()
{
    // Here auto_unmanage is on, so imageOk has no unmanage call and Cancel needs no callback of
    // its own.
    dialog_spec spec{.name = "imagedialog", .parent = image_parent, .kind = dialog_kind::message_box,
                     .modal = true, .auto_unmanage = true, .dialog_type = XmDIALOG_TEMPLATE,
                     .title = label(lb::GUI_CREATE_IMAGE_TITLE)};
    image_dialog = build_button_box(spec, label(lb::GUI_CREATE_LABEL), label(lb::GUI_CANCEL), label(lb::GUI_HELP));
    XtVaSetValues(XtParent(image_dialog), XmNtitle, "imagedialog", nullptr);
    XtAddCallback(image_dialog, XmNokCallback, imageOk, nullptr);
    XtAddCallback(image_dialog, XmNhelpCallback, imageHelp, nullptr);
}

} // namespace

// Stores the request, builds the dialog on first use, then refreshes label and permission toggles
// before showing it. The scale and the reserve toggle are not reset, so they keep their last
// setting.
Widget create_partdialog(Widget parent, const char* path, int mode, volume_done_fn completion)
{
    part_parent = parent;
    part_done = completion;
    part_mode = mode;
    part_path = path ? path : "";
    if (!part_dialog)
        build_partdialog();
    if (part_path.size() > 80)
        part_path.resize(79);
    char text[80];
    std::snprintf(text, sizeof text, "%s: %s", label(lb::GUI_VOLUME_LABEL), part_path.c_str());
    set_text_resource(part_label, XmNlabelString, text);
    for (Widget w : {size_label, arrow_dec, arrow_inc, scale, min_label, max_label, reserve})
        XtManageChild(w);
    XtVaSetValues(perm_frame, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, reserve, XmNtopOffset, 10, nullptr);
    // The preset comes from the path as given, not expanded.
    struct stat st;
    Widget preset;
    // An existing file presets the toggle from its bits for others, write tested before read. Mode
    // 0644 has no 0002 bit but has 0004, so read-only is chosen. If stat fails, root starts with
    // read and write, anyone else with no access.
    if (stat(part_path.c_str(), &st) == 0)
        preset = (st.st_mode & 0002) ? perm_rw : (st.st_mode & 0004) ? perm_ro : perm_none;
    else
        preset = is_root ? perm_rw : perm_none;
    // All three toggles are set, so a choice from an earlier use does not linger. The last False
    // suppresses the value-changed callbacks.
    for (Widget t : {perm_none, perm_ro, perm_rw})
        XmToggleButtonSetState(t, t == preset ? True : False, False);
    XtManageChild(part_dialog);
    keep_min_size(part_dialog);
    return part_dialog;
}

// Builds the dialog on first use and only manages it again later. It returns at once; the work
// starts in imageOk.
Widget create_imagedialog(Widget parent)
{
    image_parent = parent;
    if (!image_dialog)
        build_imagedialog();
    XtManageChild(image_dialog);
    return image_dialog;
}
