// The handlers that change the name space: DELETE (with DOS wildcards),
// RENAME and RENAME_NEW (with DOS wildcard targets), MKDIR and RMDIR, and
// the host-program helpers they fall back to.
#pragma once

#include "fileserver/dxs_dispatch.h"

#include <cstdint>

dxs_frame* dxs_delete(dxs_call& call);
dxs_frame* dxs_rename(dxs_call& call);
dxs_frame* dxs_mkdir(dxs_call& call);
dxs_frame* dxs_rmdir(dxs_call& call);

// 1 when the file at host path `path` was removed, else 0 with reply.res
// saying why; the services (may be null) count the removed file's version.
int delete_common(const char* path, int pid, std::uint8_t req, dxs_frame& reply, dxs_services* services);
// The DOS rename pattern applied to one name; out holds NAME_COMPONENT_MAX
// bytes and the result is cut to fit.
void expand_rename_pattern(const char* name, const char* pattern, char* out);
// Renames source to target without replacing an existing target, falling
// back to the program (through PATH) across file systems, with the special
// attributes carried over: 0 renamed, 1 failed, 2 permission refused,
// 3 the target exists.
int rename_or_move(const char* program, const char* source, const char* target);
// The result of the final rmdir, or -1 with errno.
int rmdir_mapped(const char* path);
// Runs the program (through PATH) without privileges, with /dev/null as its
// standard descriptors and nothing else open: its wait status, -1 when it
// could not be started.
int run_and_wait(const char* program, char* const argv[]);
// /dev/null read-only on 0 and duplicated to 1 and 2, and every descriptor
// from 3 up closed at the next exec; 0, or -1.
int null_stdio();

// The temporary-file aliases of the scratch directory, as delete and rename
// use them. The alias table installs its operations; until then there are
// no aliases and no scratch directory.
struct dxs_alias_ops {
    // The first alias after `after` (nullptr: from the start) whose DOS
    // name matches `dos_name` (a pattern with wildcards) under cvtMode.
    void* (*find)(std::uint32_t cvtMode, const char* dos_name, void* after);
    // The alias's host name (last component) in the scratch directory.
    const char* (*host_name)(void* alias);
    // The record that follows `alias` (for a search that goes on after a
    // removal), and the removal.
    void* (*next)(void* alias);
    void (*remove)(void* alias);
    // The scratch directory, and the host path of the pipe file of a
    // "/%pipe" name (out: NAME_PATH_MAX bytes; false when there is none).
    const char* (*scratch_dir)();
    bool (*pipe_path)(const char* name, char* out);
};
const dxs_alias_ops* dxs_set_alias_ops(const dxs_alias_ops* ops);

// Installs the four handlers in the dispatcher's slots.
void dxs_install_nameops_handlers();
