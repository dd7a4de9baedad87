// Helpers for the launcher tests: scratch directories and forked children.
#pragma once

#include "../../runtime/tests/settings_test_util.h"

namespace launcher_test {
using settings_test::in_child;
using settings_test::scratch_dir;

inline std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
} // namespace launcher_test
