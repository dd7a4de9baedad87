// A private admin directory for the token tests: a fresh temporary directory
// put in force as the admin directory for the life of the fixture.
#pragma once

#include "kelvo/paths.h"
#include "kelvo/tokens.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class AdminDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kelvo-admin-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        table_ = kelvo::builtin_paths();
        table_.admin_dir = dir_.c_str();
        kelvo::kelvo_paths_override(&table_);
        adm_errno = 0;
    }

    void TearDown() override
    {
        kelvo::kelvo_paths_override(nullptr);
        std::filesystem::remove_all(dir_);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(path(name), std::ios::trunc) << text;
    }

    std::string read(const std::string& name) const
    {
        std::ifstream in(path(name));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

    std::string dir_;
    kelvo::fixed_paths table_{};
};

// Frees a pair of lists from KelvoAdminGetTokens.
inline void free_list(char** list, int count)
{
    for (int i = 0; i < count; ++i)
        std::free(list[i]);
    std::free(list);
}
