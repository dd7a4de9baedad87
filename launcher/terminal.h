// The terminal module: a session on a text terminal or on the console. Before
// the start it checks the terminal and chooses the mode; init_tty puts the
// line into raw mode and the terminal into the session's modes (scan codes, PC
// character set, full screen); restore_tty undoes all of it.
#pragma once

#include <cstdint>
#include <string>

// 'c' console, 'k' terminal with a switchable scan-code mode, 'a' plain
// ASCII terminal. The launch stores its choice here.
extern char tmode;
// The console screen is attached to the VM directly (set by the launch).
extern int sc_attached;

// 0 usable, 1 TERM unset or empty (name ""), 2 no terminal description
// (name: the one tried). Runs once per process.
int check_TERM_val(std::string* name);
// 0 usable (scroll_by_region 1: by region, 0: by line insertion), 1 not.
int check_term_caps(int* scroll_by_region);
char ascii_or_scancode();
// 0 done, 1 failed (what was changed is left to restore_tty).
int init_tty();
void restore_tty();
void set_pc_charset(int on);
int termSetSS(int fd, int start, int stop);

int tty_putc(int c);
void tty_flush();

// The session keyboard's escape keys.
struct scancode_escapes {
    std::uint8_t sep_key1;
    std::uint8_t sep_mask1;
    std::uint8_t sep_key2;
    std::uint8_t sep_mask2;
};
void parse_scancode_escape(const char* s, std::uint8_t* key, std::uint8_t* mask);
void get_scancode_escapes(scancode_escapes* block);

// Where the session's end and the console's release and acquisition reach
// the terminal module; nothing to do there.
void tty_exit_hook();
void tty_release_hook(int fd);
void tty_acquire_hook(int vm_id, int mouse_fd);
