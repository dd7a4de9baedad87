// The new-token dialog: a token name and, for COM and custom devices, the
// attach type; OK hands both to the caller's creation callback.
#pragma once

#include <X11/Intrinsic.h>

// name, class (0 printer .. 4 drive), attach type (0 direct, 1 virtual, 2 drive, 3 spooler)
using newtoken_create_fn = void (*)(void* user_data, const char* name, int dev_class, int attach_type);
using newtoken_cancel_fn = void (*)(void* user_data);

Widget create_newtokendialog(Widget parent, int dev_class, newtoken_create_fn create, void* user_data,
                             newtoken_cancel_fn cancel = nullptr, void* cancel_data = nullptr);

// Run after a token was created: the token dialog lays its common frame out
// again here.
extern void (*newtoken_created_layout)();

// The help topic of the dialog for a class.
int newtoken_help_topic(int dev_class);
