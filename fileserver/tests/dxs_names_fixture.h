// A drive rooted in a fresh directory on a chosen file system, the code-set
// tables of one host code set, and helpers for host trees.
#pragma once

#include "fileserver/dxs_context.h"
#include "fileserver/dxs_drive.h"
#include "fileserver/dxs_names.h"
#include "fileserver/dxs_nls.h"

#include "kelvo/ctb.h"
#include "kelvo/nls.h"
#include "kelvo/nlstable.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// Hands out pointers into its own strings, so a pointer from cur_dir() or current_drive_root()
// holds only until that string is next assigned; change_cwd() assigns cwd. The path given to
// change_cwd() is taken without a check, and success is reported whether or not the directory
// exists.
class test_drive final : public dxs_drive_services {
public:
    std::string root = "/", cwd = "/";
    int depth = 0;
    const char* cur_dir() override { return cwd.c_str(); }
    const char* current_drive_root() override { return root.c_str(); }
    int current_drive_depth() override { return depth; }
    void drive_label(char* buffer, int size) override { std::snprintf(buffer, std::size_t(size), "%s", "TEST"); }
    int change_cwd(const char* path) override
    {
        cwd = path;
        return 0;
    }
    void invalidate_cwd() override {}
};

// Counts the slashes that begin a component, so the root, a trailing slash and doubled slashes add
// nothing: "/" gives 0, "/dev/shm/names_ab" gives 3, and "/dev//shm/" gives 2.
inline int path_depth(const std::string& p)
{
    int n = 0;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i] == '/' && i + 1 < p.size() && p[i + 1] != '/')
            ++n;
    return n;
}

struct names_param {
    const char* codeset;  // host code set
    const char* fs;       // "tmpfs" or "build"
};

inline std::string PrintToString(const names_param& p) { return std::string(p.codeset) + "_" + p.fs; }

class NamesTest : public ::testing::TestWithParam<names_param> {
protected:
    test_drive drive;
    std::string root;

    void SetUp() override
    {
        dxs_reset_for_tests();
        names_reset_for_tests();
        ctbpath_default = KELVO_CTB_DIR;
        const char* cs = GetParam().codeset;
        unix_table = ctb_get_table(cs, KELVO_CTB_DIR);
        dos_table = ctb_get_table("pc437", KELVO_CTB_DIR);
        win_table = ctb_get_table("pc1252", KELVO_CTB_DIR);
        // A failed ASSERT returns from SetUp, but gtest still runs TearDown. That is why TearDown
        // copes with null tables and with a root that was never made.
        ASSERT_TRUE(unix_table && dos_table && win_table) << "tables in " << KELVO_CTB_DIR;
        std::snprintf(unix_table_name, sizeof unix_table_name, "%s", cs);
        set_cvt_source(1);
        const std::string base = std::string(GetParam().fs) == "tmpfs" ? "/dev/shm" : KELVO_NAMES_BUILD_DIR;
        std::string tmpl = base + "/names_XXXXXX";
        // mkdtemp replaces the six X characters in place. The length stays the same, so the
        // string's own buffer can be handed over.
        ASSERT_TRUE(mkdtemp(tmpl.data())) << base;
        root = tmpl;
        // Root and current directory start out equal, and the depth has to match the root just
        // made: two components for /dev/shm plus one for the new directory give 3.
        drive.root = drive.cwd = root;
        drive.depth = path_depth(root);
        dxs_set_drive_services(&drive);
    }
    void TearDown() override
    {
        // The global services pointer is taken back before the drive member it refers to is
        // destroyed with the fixture.
        dxs_set_drive_services(nullptr);
        std::error_code ec;
        // Root is still empty when SetUp stopped before making the directory, and then there is
        // nothing to remove. The error_code form keeps a failed removal from throwing.
        if (!root.empty())
            std::filesystem::remove_all(root, ec);
        for (ctb_table** t : {&unix_table, &dos_table, &win_table}) {
            if (*t)
                ctb_release_table(*t);
            *t = nullptr;
        }
        names_reset_for_tests();
        dxs_reset_for_tests();
    }
    bool utf8() const { return std::string(GetParam().codeset) == "UTF-8"; }
    // A UTF-8 literal in the host code set (Latin-1 under "8859").
    std::string h(const std::string& u) const
    {
        if (utf8())
            return u;
        std::string out;
        for (std::size_t i = 0; i < u.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(u[i]);
            if (c < 0x80) {
                out += char(c);
            } else if ((c & 0xE0) == 0xC0 && i + 1 < u.size()) {
                // Joins a two-byte sequence into one Latin-1 byte: C3 A9 gives (3 << 6) | 0x29 =
                // 0xE9. Only the lead bytes C2 and C3 fit in the result; higher ones lose their
                // upper bits, and longer sequences are dropped.
                out += char(((c & 0x1F) << 6) | (static_cast<unsigned char>(u[++i]) & 0x3F));
            }
        }
        return out;
    }
    std::string p(const std::string& rel) const { return root + "/" + rel; }
    void touch(const std::string& rel, mode_t mode = 0644) const
    {
        const int fd = ::open(p(rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
        ASSERT_GE(fd, 0) << rel;
        ::close(fd);
    }
    // The member hides the system call of the same name, so the call inside needs its leading
    // "::".
    void mkdir(const std::string& rel) const { ASSERT_EQ(::mkdir(p(rel).c_str(), 0755), 0) << rel; }
    static std::string read_link(const std::string& path)
    {
        char buf[600];
        // readlink writes no terminating zero, so the string is built from the returned count. A
        // target longer than the buffer is cut at 600 bytes, and a failure reads as an empty
        // string.
        const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
        return n < 0 ? "" : std::string(buf, std::size_t(n));
    }
};

// Expands to two macro arguments, the values and the name generator. The generator spells the code
// set without its hyphen, because gtest accepts only letters, digits and underscores in a test
// name.
#define NAMES_PARAMS                                                                               \
    ::testing::Values(names_param{"8859", "tmpfs"}, names_param{"8859", "build"},               \
                      names_param{"UTF-8", "tmpfs"}, names_param{"UTF-8", "build"}),              \
        [](const ::testing::TestParamInfo<names_param>& i) {                                       \
            return std::string(i.param.codeset == std::string("UTF-8") ? "utf8" : "latin1") + "_" + i.param.fs; \
        }
