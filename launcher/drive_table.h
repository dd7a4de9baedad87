// The host drive table: the root, saved directory and label of each DOS
// drive that is a Unix directory, the current drive, and the process's
// working directory kept in step with it (tracked in working_dir).
#pragma once

constexpr int DRIVE_CWD_MAX = 1023;

struct host_drive {
    int root_len;
    char* root;   // null: not in the table
    int depth;
    char* cwd;    // DRIVE_CWD_MAX + 1 bytes
    char* label;
    int label_len;
};
extern host_drive host_drive_table[27];

void clear_drive_table();
void add_to_drive_table(int drive, const char* root, const char* cwd);
void remove_from_drive_table(int drive);
char* set_drive_cwd(int drive, const char* path);
const char* get_drive_root(int drive);
int get_drive_root_len(int drive);
int get_drive_depth(int drive);
const char* get_drive_cwd(int drive);
int get_current_drive();
const char* get_current_drive_root();
int get_current_drive_depth();
int get_initial_drive();
const char* set_initial_drive(int drive);
int drivenum_set(int drive);
int change_cwd(const char* path);
void invalidate_cwd();
char* get_drive_label(char* buf, int size);

// Makes the table the file server's view of the drives.
void register_file_server_drives();

// Tests: the table as at program start.
void drive_table_reset_for_tests();
