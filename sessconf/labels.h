// Catalogue texts of the widgets: one buffer per id, filled once before the
// toolkit starts, from the catalogue with a built-in English default.
#pragma once

#include "labels_ids.h"

// The text of a label buffer or message template ("" before it is filled).
const char* label(lb id);

// The fillers, in the order main calls them.
void set_common_labels();
void set_main_labels();
void set_admin_labels();
// The main dialog's two window-option labels, by the session type of the
// configuration being loaded (3: Windows 9x).
void set_runtime_config_labels(unsigned session_type);

// A message with %1 filled in at the moment of use, cut to 255 characters;
// `id` is one of the ids of that kind, `dflt` its default text.
const char* format_message(char* out, int size, const char* id, const char* dflt, const char* arg);

// One row of the table of ids (for tests).
struct label_row {
    enum class filler : int { common, main, admin, runtime } who;
    const char* id;
    lb buffer;
    int size;          // characters with the NUL; 0 marks a template (held whole)
    const char* dflt;
};
const label_row* label_table(int* count);
