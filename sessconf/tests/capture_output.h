// What a piece of code writes to one of the process's standard descriptors,
// read back through a file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

template <class F> std::string output_of(int fd_to_catch, F fn)
{
    char path[] = "/tmp/sessconf-out-XXXXXX";
    const int fd = mkstemp(path);
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved = dup(fd_to_catch);
    dup2(fd, fd_to_catch);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved, fd_to_catch);
    close(saved);
    close(fd);
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    unlink(path);
    return ss.str();
}

template <class F> std::string stderr_of(F fn) { return output_of(2, fn); }
