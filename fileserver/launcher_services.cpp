// File-server and record-lock parameters handed over by the launcher.
#include "fileserver/fileserver.h"

#include <cstdlib>

int maxUDesc = 0;
int vfCacheSize = 0;
const char* print_slot_name[PRINT_SLOTS] = {};
int print_slot_fd[PRINT_SLOTS] = {-1, -1, -1, -1, -1};

namespace {

int* vf_table = nullptr;
int vf_size = 0;
int unique_len = 4;
bool namecache_on = true;

} // namespace

int vf_init()
{
    if (vfCacheSize <= 0)
        return -1;
    int* t = static_cast<int*>(std::calloc(static_cast<std::size_t>(vfCacheSize), sizeof(int)));
    if (!t)
        return -1;
    for (int i = 0; i < vfCacheSize; ++i)
        t[i] = -1;
    std::free(vf_table);
    vf_table = t;
    vf_size = vfCacheSize;
    return 0;
}

int vf_table_size() { return vf_size; }

int set_unique_len(int n)
{
    if (n >= 2 && n <= 7)
        unique_len = n;
    return unique_len;
}

void disable_namecache() { namecache_on = false; }
bool namecache_enabled() { return namecache_on; }
