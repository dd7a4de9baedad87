// Helpers for the launcher tests: scratch directories and forked children.
#pragma once

#include "../../runtime/tests/settings_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace launcher_test {
using settings_test::in_child;
using settings_test::output_of_child;
using settings_test::read_to_end;
using settings_test::scratch_dir;

inline std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The first child of `pid` other than `except` (0: none).
inline pid_t child_of(pid_t pid, pid_t except = -1)
{
    std::istringstream s(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    pid_t kid;
    while (s >> kid)
        if (kid != except)
            return kid;
    return 0;
}

// The memory image as another process sees it: the launcher's shared
// mapping of the (unlinked) file, opened through /proc.
inline std::string image_as_seen_from_outside(pid_t dos, std::size_t len)
{
    std::string pid = std::to_string(dos);
    std::ifstream maps("/proc/" + pid + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/dosmemimg." + pid + " (deleted)") == std::string::npos)
            continue;
        std::string range = line.substr(0, line.find(' '));
        int fd = open(("/proc/" + pid + "/map_files/" + range).c_str(), O_RDONLY);
        if (fd < 0)
            return "<no map_files: " + std::string(std::strerror(errno)) + ">";
        std::string buf(len, '\0');
        ssize_t n = pread(fd, buf.data(), len, 0);
        close(fd);
        if (n != static_cast<ssize_t>(len))
            return "<short>";
        return buf;
    }
    return "<no mapping>";
}

// Reads the first `len` bytes of dos's memory image into `seen` until
// `ready()` (which looks at `seen`) holds for a whole image, at most `tries`
// times; `seen` is then what was read last.
template <class Ready>
void watch_image(pid_t dos, std::size_t len, std::string& seen, Ready ready, int tries)
{
    for (int i = 0; i < tries; ++i) {
        seen = image_as_seen_from_outside(dos, len);
        if (seen.size() == len && ready())
            break;
        poll(nullptr, 0, 10);
    }
}

// Has the process of `pidfd` ended (within a minute)?
inline bool wait_exit(int pidfd)
{
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 60000) == 1;
}

// The names in `dir` other than dot files, each followed by a blank.
inline std::string dir_listing(const std::string& dir)
{
    std::string out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out += std::string(e->d_name) + " ";
        closedir(d);
    }
    return out;
}
} // namespace launcher_test
