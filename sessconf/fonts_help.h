// The three font sets every dialog uses, chosen by the screen's height, and
// context help through the help viewer with an hourglass while it works.
#pragma once

#include <X11/Intrinsic.h>

#include <string>

extern char* text_font_list;
extern char* label_font_list;
extern char* bold_label_font_list;
extern const char* const fallback_font_list;

void setFonts(Widget top);
char* font_set_entry(const char* name);
// Size class of a screen height: 0 small, 1 medium, 2 large.
int font_size_class(int screen_height);

struct help_entry {
    int id;
    const char* topic;
};
extern const help_entry help_table[29];

int help_open(const char* volume, Widget top, const help_entry* table, int count);
using help_done_fn = void (*)();
void help_show(int id, help_done_fn done, int count, ...);
void help_close();
const char* help_topic(int id);
void help_busy_cursor(int busy);
bool help_available();
