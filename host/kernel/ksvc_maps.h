// Where the calling process has mapped a file: the driver learns the
// addresses of a shared area a caller hands over, as a kernel knows the
// caller's address space.
#pragma once

#include <cstdint>

// The shared mapping of the file `fd` at offset 0 in the calling process:
// 0 with its start and length, ENOENT when there is none (or it is private),
// or another errno.
int caller_shared_mapping(int fd, std::uint64_t* start, std::uint64_t* length);
