// The update lock of the token index.
//
// An open file description lock (F_OFD_SETLK) on the index file: it stays
// held while the library opens and closes the index again for its look-ups,
// and ends when the updater's last descriptor of that open file is closed.
#pragma once

namespace kelvo::adm {

// Open the index for reading and writing and write-lock it without waiting.
// The locked file is checked to still be the index: an update that replaced
// it in the meantime makes this open the new index and try again. 0 with
// *fd set, ADM_SYSERR (cannot open) or ADM_LOCK (held by another update).
int lock_index(int* fd);

// Whether the open file `fd` is the file now at `path`.
bool is_current_file(int fd, const char* path);

} // namespace kelvo::adm
