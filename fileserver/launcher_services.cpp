// File-server parameters handed over by the launcher.
#include "fileserver/fileserver.h"

const char* print_slot_name[PRINT_SLOTS] = {};
int print_slot_fd[PRINT_SLOTS] = {-1, -1, -1, -1, -1};
