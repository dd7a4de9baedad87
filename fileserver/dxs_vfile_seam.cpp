#include "fileserver/dxs_vfile_seam.h"

#include "fileserver/dxs_names.h"
#include "fileserver/vfile.h"

#include <sys/stat.h>

namespace {

int no_swap_in(int, unsigned) { return -2; }
bool never_written(int) { return false; }
int no_lock(int, int, int, long, long) { return -1; }
void no_files(int) {}

const dxs_vfile_ops stand_in{no_swap_in, never_written, no_lock, no_files, nullptr, nullptr};

int cache_swap_in(int vdesc, unsigned inode) { return swap_in(vdesc, inode); }
bool cache_written(int vdesc) { return vf_was_written(vdesc); }
int cache_lock(int vdesc, int pid, int mode, long offset, long length)
{
    return lock_file(vdesc, pid, mode, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length));
}
void cache_close_pid_files(int pid) { close_pid_files(pid); }
// The open itself is the test: a sharing conflict comes back as its negative result, and a
// successful open is closed at once so that it holds nothing.
int cache_deny_all_check(const char* path, int pid, int req)
{
    const int v = open_file(path, 0, 1, pid, req, 0);
    if (v < 0)
        return v;
    close_file(v, vfile_table[v].inode);
    return 0;
}
unsigned* cache_position(int vdesc)
{
    // The lookup is tied to the current session; an invalid descriptor gives nullptr.
    vfile_entry* e = validFid(vdesc, vf_svc.session_id());
    return e ? &e->offset : nullptr;
}

const dxs_vfile_ops descriptor_cache{cache_swap_in,         cache_written,        cache_lock,
                                     cache_close_pid_files, cache_deny_all_check, cache_position};
const dxs_vfile_ops* installed = nullptr;

} // namespace

const dxs_vfile_ops* dxs_set_vfile_ops(const dxs_vfile_ops* ops)
{
    const dxs_vfile_ops* previous = installed;
    installed = ops;
    return previous;
}

const dxs_vfile_ops& dxs_vfile() { return installed ? *installed : stand_in; }

void dxs_use_descriptor_cache()
{
    dxs_set_vfile_ops(&descriptor_cache);
    // The cache follows the name layer: the drive's mapping style, mapped
    // names of new files and their hidden and system attributes.
    vf_svc.map_style = [] { return map_style; };
    vf_svc.ensure_mapname = ensure_mapname;
    vf_svc.set_special_attrs = [](const char* path, int attrs) {
        struct stat st;
        if (stat(path, &st) != 0)
            return -1;
        return save_spec_attr(st.st_dev, st.st_ino, static_cast<std::uint8_t>(attrs)) ? 0 : -1;
    };
}
