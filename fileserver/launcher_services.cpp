// File-server and record-lock parameters handed over by the launcher.
#include "fileserver/fileserver.h"

#include <cstdlib>

const char* print_slot_name[PRINT_SLOTS] = {};
int print_slot_fd[PRINT_SLOTS] = {-1, -1, -1, -1, -1};

namespace {

int unique_len = 4;
bool namecache_on = true;

} // namespace

int set_unique_len(int n)
{
    if (n >= 2 && n <= 7)
        unique_len = n;
    return unique_len;
}

void disable_namecache() { namecache_on = false; }
bool namecache_enabled() { return namecache_on; }
