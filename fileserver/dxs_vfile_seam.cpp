#include "fileserver/dxs_vfile_seam.h"

namespace {

int no_swap_in(int, unsigned) { return -2; }
bool never_written(int) { return false; }
int no_lock(int, int, int, long, long) { return -1; }
void no_files(int) {}

const dxs_vfile_ops stand_in{no_swap_in, never_written, no_lock, no_files};
const dxs_vfile_ops* installed = nullptr;

} // namespace

const dxs_vfile_ops* dxs_set_vfile_ops(const dxs_vfile_ops* ops)
{
    const dxs_vfile_ops* previous = installed;
    installed = ops;
    return previous;
}

const dxs_vfile_ops& dxs_vfile() { return installed ? *installed : stand_in; }
