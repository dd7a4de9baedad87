// Files at user-chosen paths (the log, the message save file), opened with
// the real user's identity whatever privileges the process holds.
#pragma once

#include <functional>

namespace kelvo {

enum class user_open { truncate, append };

// Open `path` for writing as the real user:
// - no file there: created with mode 0600;
// - an existing regular file owned by the real user: opened with O_NOFOLLOW,
//   emptied (truncate) or positioned for appending (append), set to 0600;
// - anything else (a symlink, another owner, a directory, a device, a FIFO):
//   refused with -1 and errno EPERM, ELOOP or EISDIR, without opening it.
// The descriptor is close-on-exec.
int open_user_file(const char* path, user_open how);

// Run `fn` with the effective capabilities lowered and the filesystem ids set
// to the real ids; both are put back afterwards. False (errno EPERM), without
// running `fn`, when the capabilities could not be lowered.
bool with_real_user_identity(const std::function<void()>& fn);

} // namespace kelvo
