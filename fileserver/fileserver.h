// The DOS file server's and record-lock library's entry points that the
// launcher calls before the server loop starts.
//
// The file server itself is later work; what is
// here keeps the parameters the launcher hands over. "later:" marks the
// places the full services fill in.
#pragma once

#include <cstdint>

// The virtual descriptor cache; its limits are set by set_file_limits
// before vf_init.
#include "fileserver/vfile.h"

// The file server's five print-file slots: the host path (owned, from
// strdup) and the virtual descriptor, -1 when the slot is free.
constexpr int PRINT_SLOTS = 5;
extern const char* print_slot_name[PRINT_SLOTS];
extern int print_slot_fd[PRINT_SLOTS];

// The record-lock library (fileserver/rlock).
#include "fileserver/rlock/rlock.h"
