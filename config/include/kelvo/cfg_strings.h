// Small helpers shared by the configuration and token readers.
#pragma once

// Strip blanks and tabs at both ends in place; the first non-blank character.
char* cfg_trim(char* s);
// Fold ASCII upper case to lower case in place.
void cfg_lower(char* s);
// Open a regular file with `flags` (O_RDONLY, O_RDWR...; close-on-exec is
// added). The open itself does not block, so a FIFO in the file's place
// cannot stall the caller; anything but a regular file is refused with
// EINVAL. The descriptor is blocking again on return; -1 with errno set.
int cfg_open_regular(const char* path, int flags);
