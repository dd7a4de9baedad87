// What the file server needs to know of the session's DOS drives: the current
// directory, the current drive's root, depth and label, and the change of the
// working directory. The launcher's drive table implements it and registers
// it at start; the test server implements it over its root. Without a
// registered one the file server sees no drive: root "/", depth 0, and the
// process's working directory as the current directory.
#pragma once

class dxs_drive_services {
public:
    virtual ~dxs_drive_services() = default;
    // The host path of the current drive's current directory (CurDir).
    virtual const char* cur_dir() = 0;
    // The current drive's host root, "/" when no drive is set.
    virtual const char* current_drive_root() = 0;
    // The number of path components of that root, 0 when no drive is set.
    virtual int current_drive_depth() = 0;
    // The current drive's label cut to fit `size`, or its drive letter.
    virtual void drive_label(char* buffer, int size) = 0;
    // Changes the process's working directory and CurDir together: 0, or -1
    // with errno.
    virtual int change_cwd(const char* path) = 0;
    // The working directory no longer matches the current drive.
    virtual void invalidate_cwd() = 0;
};

// Registers the drive services (nullptr: none); returns the previous ones.
dxs_drive_services* dxs_set_drive_services(dxs_drive_services* services);
// The registered services, or the built-in ones without a drive.
dxs_drive_services& dxs_drive();
