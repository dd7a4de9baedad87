// Fixtures of the main dialog's tests, written by the libraries themselves:
// a token index with every class's section, tokens from token-file lines,
// and configurations; and what the tests read back of the files. Include
// gtest first.
#pragma once

#include "kelvo/config.h"
#include "kelvo/tokens.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

inline void write_token_index(const std::string& admin_dir)
{
    std::ofstream index(admin_dir + "/tokens");
    for (int c = 0; c < ADM_CLASS_COUNT; ++c)
        index << adm_class_header(c) << "\n";
}

inline void add_library_token(int cls, const char* name, const char* description, const std::string& lines)
{
    dev_info* info = KelvoAdminNewDevInfo();
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);)
        ASSERT_EQ(KelvoAdminParseLine(info, line.data()), 0) << line;
    ASSERT_EQ(KelvoAdminAddToken(cls, name, description, info, 0), 0) << name;
    KelvoAdminFreeDevInfo(info);
}

inline void write_library_config(const char* name, const std::function<void(session_config*)>& edit)
{
    session_config* c = KelvoConfigNew(nullptr);
    ASSERT_NE(c, nullptr);
    edit(c);
    ASSERT_EQ(KelvoConfigWrite(name, c, 1), 0) << name;
    KelvoConfigFree(c);
}

inline std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A directory's files in name order, each as its name and its contents.
inline std::string directory_snapshot(const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::string out;
    for (const auto& f : files)
        out += f.filename().string() + "\n" + file_text(f) + "\n--\n";
    return out;
}
