// Which screen a session uses, and whether the installation lets it run.
#pragma once

// The display type: 'n' automatic (from the configuration), else 'm', 'h',
// 'c', 'v'; after select_screen also 't' (a terminal that is no console).
extern char screen_type;
// The X display mode letter, 0 for none.
extern char xwinscreen_running;

void select_screen();
char xkelvo_mode();
void set_screen_type(char xmode);

// The installation checks before a session may start; each refusal is a
// fatal message, or sessconf takes the process's place.
void prerun_checks();
void check_install_markers();
void check_dos_installed();
void check_win_installed();
void run_first_user_dosinst();
void run_sessconf_win();
