/*
 * Builds each dialog as a shell with one unmanaged top widget, and ties private records to widgets
 * for dialogs that can exist more than once. build_dialog makes the pair; its caller adds children
 * with make_child, routes the close button with route_close and shows the result with
 * popup_dialog. A record from alloc_context is attached by put_widget_context. A callback then
 * goes through with_widget_context, which looks the record up and publishes it in current_context
 * while the handler runs. toplevel has to exist before fonts can be converted.
 */
#include "framework.h"

#include "fonts_help.h"
#include "labels.h"
#include "sessconf.h"

#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <Xm/DialogS.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/MessageB.h>
#include <Xm/Protocols.h>
#include <Xm/SelectioB.h>

#include <cstring>
#include <string>

dialog_context* current_context = nullptr;

namespace {

// One key serves all records, so a widget holds one record at a time. Zero means that none was
// ever stored.
XContext context_quark = 0;

// XtFree matches the XtMalloc in alloc_context; a record allocated another way must not end up
// here.
void free_record(XtPointer record, XtIntervalId*) { XtFree(static_cast<char*>(record)); }

} // namespace

void set_text_resource(Widget w, const char* resource, const char* text)
{
    if (!text)
        text = "";
    // The typed argument makes the toolkit convert the string itself, and the size has to count
    // the terminating NUL.
    XtVaSetValues(w, XtVaTypedArg, resource, XmRString, text, static_cast<int>(std::strlen(text) + 1), nullptr);
}

Widget make_child(WidgetClass cls, const char* name, Widget parent, const char* label_text, ArgList args,
                  Cardinal nargs)
{
    Widget w = XtCreateManagedWidget(name, cls, parent, args, nargs);
    if (label_text)
        set_text_resource(w, XmNlabelString, label_text);
    return w;
}

Widget build_dialog(const dialog_spec& spec, ArgList extra, Cardinal nextra)
{
    Widget parent = spec.parent ? spec.parent : toplevel;
    const std::string shell_name = std::string(spec.name) + "_shell";
    Arg sargs[4];
    Cardinal n = 0;
    XtSetArg(sargs[n], XmNshellUnitType, XmPIXELS); n++;
    XtSetArg(sargs[n], XmNtitle, spec.name); n++;
    // With XmDO_NOTHING the window manager's close has no effect of its own; what happens is left
    // to the callback added by route_close.
    XtSetArg(sargs[n], XmNdeleteResponse, XmDO_NOTHING); n++;
    Widget shell = XmCreateDialogShell(parent, const_cast<char*>(shell_name.c_str()), sargs, n);

    XmString title = XmStringCreateLocalized(const_cast<char*>(spec.title ? spec.title : label(lb::GUI_TITLE)));
    // At most eight slots are filled below, so at least eight remain for the caller's extras; the
    // loop stops when the array is full.
    Arg args[16];
    n = 0;
    XtSetArg(args[n], XmNunitType, XmPIXELS); n++;
    XtSetArg(args[n], XmNautoUnmanage, spec.auto_unmanage ? True : False); n++;
    XtSetArg(args[n], XmNdialogTitle, title); n++;
    XtSetArg(args[n], XmNdialogStyle, spec.modal ? XmDIALOG_FULL_APPLICATION_MODAL : XmDIALOG_MODELESS); n++;
    // A font that cannot be converted is left out of the list, and the widget then falls back to
    // its own default.
    if (XmFontList f = convert_font_list(label_font_list)) {
        XtSetArg(args[n], XmNlabelFontList, f); n++;
    }
    if (XmFontList f = convert_font_list(label_font_list)) {
        XtSetArg(args[n], XmNbuttonFontList, f); n++;
    }
    if (XmFontList f = convert_font_list(text_font_list)) {
        XtSetArg(args[n], XmNtextFontList, f); n++;
    }
    if (spec.dialog_type >= 0 && spec.kind != dialog_kind::form) {
        XtSetArg(args[n], XmNdialogType, static_cast<unsigned char>(spec.dialog_type)); n++;
    }
    for (Cardinal i = 0; i < nextra && n < XtNumber(args); ++i)
        args[n++] = extra[i];
    char* name = const_cast<char*>(spec.name);
    Widget top = nullptr;
    switch (spec.kind) {
    case dialog_kind::form: top = XmCreateForm(shell, name, args, n); break;
    case dialog_kind::message_box: top = XmCreateMessageBox(shell, name, args, n); break;
    case dialog_kind::selection_box: top = XmCreateSelectionBox(shell, name, args, n); break;
    case dialog_kind::file_selection_box: top = XmCreateFileSelectionBox(shell, name, args, n); break;
    }
    // The box keeps its own copy of the title, so this one is freed only after creation.
    XmStringFree(title);
    return top;
}

void route_close(Widget shell, XtCallbackProc cb, XtPointer client)
{
    Atom protocols = XmInternAtom(XtDisplay(shell), const_cast<char*>("WM_PROTOCOLS"), False);
    Atom del = XmInternAtom(XtDisplay(shell), const_cast<char*>("WM_DELETE_WINDOW"), False);
    XmAddProtocolCallback(shell, protocols, del, cb, client);
}

void keep_min_size(Widget dialog)
{
    // The current size is read here, so the dialog must already have its final layout when this is
    // called.
    Dimension w = 0, h = 0;
    XtVaGetValues(dialog, XmNwidth, &w, XmNheight, &h, nullptr);
    XtVaSetValues(XtParent(dialog), XmNminWidth, w, XmNminHeight, h, nullptr);
}

Widget find_shell(Widget w)
{
    for (; w; w = XtParent(w))
        if (XtIsShell(w))
            return w;
    return nullptr;
}

int apply_to_dialog_child(Widget shell, void (*fn)(Widget))
{
    WidgetList kids = nullptr;
    Cardinal count = 0;
    XtVaGetValues(shell, XmNchildren, &kids, XmNnumChildren, &count, nullptr);
    for (Cardinal i = 0; i < count; ++i) {
        Widget k = kids[i];
        // Skips children without window geometry and plain Core widgets; the first real one gets
        // the call and ends the search.
        if (XtIsSubclass(k, rectObjClass) && XtClass(k) != coreWidgetClass) {
            fn(k);
            return 0;
        }
    }
    return -1;
}

int popup_dialog(Widget w, XtGrabKind grab)
{
    Widget shell = find_shell(w);
    if (!shell)
        return -1;
    // Managing the child of a dialog shell pops the shell up, with modality taken from
    // XmNdialogStyle, so `grab` counts only in the XtPopup branches.
    if (XtIsSubclass(shell, xmDialogShellWidgetClass)) {
        if (apply_to_dialog_child(shell, XtManageChild) != 0)
            XtPopup(shell, grab);
    } else {
        XtPopup(shell, grab);
    }
    return 0;
}

// XtMalloc does not return on failure and does not clear the memory, so the caller has to
// initialise the fields.
void* alloc_context(std::size_t size) { return XtMalloc(static_cast<Cardinal>(size)); }

int put_widget_context(Widget w, void* record)
{
    if (!w)
        return -1;
    if (!context_quark)
        context_quark = static_cast<XContext>(XrmUniqueQuark());
    // The widget pointer stands in for the X resource id, so lookups work before the widget is
    // realized.
    if (XSaveContext(XtDisplay(toplevel ? toplevel : w), reinterpret_cast<XID>(w), context_quark,
                     static_cast<XPointer>(record)) != 0)
        return -1;
    XtAddCallback(w, XmNdestroyCallback, forget_widget_context,
                  reinterpret_cast<XtPointer>(static_cast<long>(context_quark)));
    return 0;
}

void forget_widget_context(Widget w, XtPointer quark, XtPointer)
{
    // Without this, a later widget allocated at the same address would find the old record.
    XDeleteContext(XtDisplay(toplevel ? toplevel : w), reinterpret_cast<XID>(w),
                   static_cast<XContext>(reinterpret_cast<long>(quark)));
}

void* get_widget_context(Widget w)
{
    if (!w || !context_quark)
        return nullptr;
    XPointer record = nullptr;
    if (XFindContext(XtDisplay(toplevel ? toplevel : w), reinterpret_cast<XID>(w), context_quark, &record) != 0)
        return nullptr;
    return record;
}

void free_later(Widget w, XtPointer record, XtPointer)
{
    // The zero delay lets the remaining destroy callbacks still read the record before it is
    // freed.
    if (record)
        XtAppAddTimeOut(XtWidgetToApplicationContext(w), 0, free_record, record);
}

void with_widget_context(Widget w, context_handler handler, void (*store_option)(long), long option)
{
    // Saved and restored so that a handler that leads to another one finds its own record again. A
    // widget without a record still runs the handler, with current_context null and the option
    // dropped.
    dialog_context* saved = current_context;
    current_context = static_cast<dialog_context*>(get_widget_context(w));
    if (store_option && current_context)
        store_option(option);
    handler();
    current_context = saved;
}

XmFontList convert_font_list(const char* text)
{
    if (!text || !toplevel)
        return nullptr;
    XrmValue from, to;
    XmFontList list = nullptr;
    from.addr = const_cast<char*>(text);
    from.size = static_cast<unsigned>(std::strlen(text) + 1);
    to.addr = reinterpret_cast<XPointer>(&list);
    to.size = sizeof list;
    if (!XtConvertAndStore(toplevel, XmRString, &from, XmRFontList, &to))
        return nullptr;
    return list;
}
