// The dialog pattern every window of the configuration program follows:
// one builder helper (shell, top widget, modality, fonts, title, close
// routing), the per-instance records of multi-instance dialogs, and the
// run-time helpers under them.
#pragma once

#include <X11/Intrinsic.h>
#include <Xm/Xm.h>

#include <cstddef>

// What kind of top widget a dialog has.
enum class dialog_kind { form, message_box, selection_box, file_selection_box };

struct dialog_spec {
    const char* name;             // "config": shell "config_shell", top widget "config"
    Widget parent = nullptr;      // nullptr: toplevel
    dialog_kind kind = dialog_kind::form;
    bool modal = true;            // full-application-modal
    bool auto_unmanage = false;
    int dialog_type = -1;         // message and selection boxes: XmNdialogType, -1 none
    const char* title = nullptr;  // XmNdialogTitle; nullptr: GUI_TITLE
};

// Build a dialog's shell and its unmanaged top widget; `args` are more
// resources of the top widget. Returns the top widget.
Widget build_dialog(const dialog_spec& spec, ArgList args = nullptr, Cardinal nargs = 0);

// A String resource (label, message) set from a text, converted to a compound string.
void set_text_resource(Widget w, const char* resource, const char* text);
// A managed child created by name with a label.
Widget make_child(WidgetClass cls, const char* name, Widget parent, const char* label_text,
                  ArgList args = nullptr, Cardinal nargs = 0);

// The dialog's shell may not be made smaller than the dialog is now.
void keep_min_size(Widget dialog);

// The window manager's close on the dialog's shell runs `cb`.
void route_close(Widget shell, XtCallbackProc cb, XtPointer client = nullptr);

Widget find_shell(Widget w);
int apply_to_dialog_child(Widget shell, void (*fn)(Widget));
int popup_dialog(Widget w, XtGrabKind grab);

// Per-instance records.
struct dialog_context;   // each multi-instance dialog defines the fields it uses
extern dialog_context* current_context;
void* alloc_context(std::size_t size);
int put_widget_context(Widget w, void* record);
void* get_widget_context(Widget w);
void forget_widget_context(Widget w, XtPointer quark, XtPointer call_data);
// Destroy callback: frees `record` on the next pass of the main loop.
void free_later(Widget w, XtPointer record, XtPointer call_data);

// Run `handler` with the record of the widget that called made current;
// `store_option` puts the callback's value into the record's option field.
using context_handler = void (*)();
void with_widget_context(Widget w, context_handler handler, void (*store_option)(long) = nullptr,
                         long option = 0);

// A font-list text as chosen by setFonts turned into a Motif font list; 0 on failure.
XmFontList convert_font_list(const char* text);
