// The registered drive services, or the built-in ones of a server without
// drives.
#include "fileserver/dxs_drive.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Answers the file server's questions about the session's drives: dxs_drive returns the registered
// object, or the fallback while none is registered. The fallback asks the process for its
// directory at each cur_dir call, so it keeps nothing that a directory change could make stale.
class no_drive final : public dxs_drive_services {
public:
    const char* cur_dir() override
    {
        if (!getcwd(cwd_, sizeof cwd_))
            std::snprintf(cwd_, sizeof cwd_, "/");
        // The text lies in cwd_ and is overwritten by the next call.
        return cwd_;
    }
    const char* current_drive_root() override { return "/"; }
    int current_drive_depth() override { return 0; }
    void drive_label(char* buffer, int size) override
    {
        if (size > 0)
            buffer[0] = 0;
    }
    int change_cwd(const char* path) override { return chdir(path); }
    void invalidate_cwd() override {}

private:
    char cwd_[1024];
};

no_drive fallback;
dxs_drive_services* registered = nullptr;

} // namespace

dxs_drive_services* dxs_set_drive_services(dxs_drive_services* services)
{
    dxs_drive_services* previous = registered;
    registered = services;
    return previous;
}

dxs_drive_services& dxs_drive() { return registered ? *registered : fallback; }
