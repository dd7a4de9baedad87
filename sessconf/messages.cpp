#include "messages.h"

#include "framework.h"
#include "labels.h"
#include "sessconf.h"

#include <Xm/MessageB.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>

namespace {

struct queued_message {
    std::string text;
    int type;
    int style;
};

Widget message_box = nullptr;
int shown = 0;
std::deque<queued_message> message_queue;

void show_in_box(const char* text, int type, int style)
{
    XmString s = XmStringCreateLtoR(const_cast<char*>(text), const_cast<char*>(XmFONTLIST_DEFAULT_TAG));
    XtVaSetValues(message_box, XmNdialogStyle, static_cast<unsigned char>(style), XmNdialogType,
                  static_cast<unsigned char>(type), XmNmessageString, s, nullptr);
    XmStringFree(s);
    XtManageChild(message_box);
}

void messageOk(Widget, XtPointer, XtPointer)
{
    if (startup_fatal)
        exit_program(1);
    if (shown > 0)
        --shown;
    if (!message_queue.empty()) {
        queued_message m = std::move(message_queue.front());
        message_queue.pop_front();
        show_in_box(m.text.c_str(), m.type, m.style);
    }
}

// The window manager's close acts as OK; OK itself is unmanaged by Motif.
void messageClose(Widget, XtPointer, XtPointer)
{
    XtUnmanageChild(message_box);
    messageOk(message_box, nullptr, nullptr);
}

// One question's answers travel with its own widget.
struct question {
    answer_fn yes;
    answer_fn no;
    bool answered = false;
};

void answer(Widget box, question* q, bool yes)
{
    if (q->answered)
        return;
    q->answered = true;
    XtUnmanageChild(box);
    if (answer_fn fn = yes ? q->yes : q->no)
        fn();
    // The answer may have replaced the program; otherwise the question goes.
    XtDestroyWidget(XtParent(box));
}

void questionYes(Widget w, XtPointer client, XtPointer) { answer(w, static_cast<question*>(client), true); }
void questionNo(Widget w, XtPointer client, XtPointer) { answer(w, static_cast<question*>(client), false); }

// The close message arrives on the shell; the box is its child.
void questionClose(Widget shell, XtPointer client, XtPointer)
{
    WidgetList kids = nullptr;
    Cardinal n = 0;
    XtVaGetValues(shell, XmNchildren, &kids, XmNnumChildren, &n, nullptr);
    if (n > 0)
        answer(kids[0], static_cast<question*>(client), false);
}

void delete_question(Widget, XtPointer client, XtPointer) { delete static_cast<question*>(client); }

// The box lives under the widget it was first shown over; when that goes
// (a dialog rebuilt on every pop-up), so does the box: the next message
// makes a new one.
void forget_message_box(Widget, XtPointer, XtPointer)
{
    message_box = nullptr;
    shown = 0;
    message_queue.clear();
}

} // namespace

Widget show_message(Widget parent, int type, int style, const char* text)
{
    if (!text)
        text = "";
    if (!message_box) {
        dialog_spec spec{.name = "message", .parent = parent, .kind = dialog_kind::message_box,
                         .modal = true, .auto_unmanage = true};
        message_box = build_dialog(spec);
        set_text_resource(message_box, XmNokLabelString, label(lb::GUI_OK));
        XtUnmanageChild(XmMessageBoxGetChild(message_box, XmDIALOG_CANCEL_BUTTON));
        XtUnmanageChild(XmMessageBoxGetChild(message_box, XmDIALOG_HELP_BUTTON));
        XtAddCallback(message_box, XmNokCallback, messageOk, nullptr);
        XtAddCallback(message_box, XmNdestroyCallback, forget_message_box, nullptr);
        // Closing the window acts as OK.
        route_close(XtParent(message_box), messageClose);
    }
    if (shown++ == 0)
        show_in_box(text, type, style);
    else {
        // Without memory for the entry the message is lost; the count still holds it.
        try {
            message_queue.push_back({text, type, style});
        } catch (const std::bad_alloc&) {
        }
    }
    return message_box;
}

Widget ask_question(Widget parent, const char* text, answer_fn yes, answer_fn no)
{
    dialog_spec spec{.name = "question", .parent = parent, .kind = dialog_kind::message_box, .modal = true,
                     .auto_unmanage = false, .dialog_type = XmDIALOG_QUESTION};
    Widget box = build_dialog(spec);
    auto* q = new question{yes, no};
    set_text_resource(box, XmNokLabelString, label(lb::GUI_YES));
    set_text_resource(box, XmNcancelLabelString, label(lb::GUI_NO));
    XtUnmanageChild(XmMessageBoxGetChild(box, XmDIALOG_HELP_BUTTON));
    XmString s = XmStringCreateLtoR(const_cast<char*>(text ? text : ""), const_cast<char*>(XmFONTLIST_DEFAULT_TAG));
    XtVaSetValues(box, XmNmessageString, s, nullptr);
    XmStringFree(s);
    XtAddCallback(box, XmNokCallback, questionYes, q);
    XtAddCallback(box, XmNcancelCallback, questionNo, q);
    XtAddCallback(box, XmNdestroyCallback, delete_question, q);
    route_close(XtParent(box), questionClose, q);
    XtManageChild(box);
    return box;
}

int shown_message_count() { return shown; }
