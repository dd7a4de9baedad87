// The virtual descriptor cache and the record-lock library as the status,
// lock and exit handlers use them. Until the cache serves the file server,
// these operations stand in: no descriptor is open, so every descriptor
// request answers FILDES_INVALID and EXIT has no files to close. The cache
// installs its own operations with dxs_set_vfile_ops.
#pragma once

struct dxs_vfile_ops {
    // The host descriptor of virtual descriptor `vdesc`: -2 when it is not
    // open (or names another inode), -1 when its reopen failed.
    int (*swap_in)(int vdesc, unsigned inode);
    // The descriptor has been written.
    bool (*was_written)(int vdesc);
    // Locks (mode 0) or unlocks (mode 1) a byte range: 0, or -1 with the
    // record-lock library's error in rlockErr.
    int (*lock_file)(int vdesc, int pid, int mode, long offset, long length);
    // Closes every descriptor of a DOS process.
    void (*close_pid_files)(int pid);
    // Opens `path` for reading with deny-all sharing for DOS process `pid`
    // and closes it again: 0, or the negative DOS result (-32 while another
    // DOS process holds it open in a mode that forbids it). nullptr: 0.
    int (*deny_all_check)(const char* path, int pid, int req);
    // The file position the cache keeps for `vdesc`, nullptr when it keeps
    // none. nullptr: no positions.
    unsigned* (*position)(int vdesc);
};

// Installs the operations (nullptr: the stand-ins); returns the previous ones.
const dxs_vfile_ops* dxs_set_vfile_ops(const dxs_vfile_ops* ops);
const dxs_vfile_ops& dxs_vfile();
// The server's own descriptor cache (fileserver/vfile.h), joined to the
// name layer.
void dxs_use_descriptor_cache();
