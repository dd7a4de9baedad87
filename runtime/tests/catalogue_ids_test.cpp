// Every message id the code passes to the printer exists in the compiled
// English catalogue. Scans every *.cpp/*.h/*.cc/*.hpp outside tests and build
// trees for printmsg("ID", get_nls_string("ID" and msgid("ID").
#include "kelvo/txd.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct id_use {
    std::string id;
    // Path relative to the scanned root, a colon and the line number, as in "area/a.cpp:2".
    std::string where;
};

bool skipped_dir(const fs::path& p)
{
    std::string n = p.filename().string();
    // The last test is a prefix match, so "build", "build-gcc" and "builder" are all skipped,
    // while "rebuild" is not.
    return n == "tests" || n == ".git" || n.rfind("build", 0) == 0;
}

std::vector<id_use> scan_sources(const fs::path& root)
{
    // Group 2 is the id. The \s* also matches line breaks, so a call whose id stands on a later
    // line is found. A call that passes a variable does not match, since a quote must follow the
    // bracket.
    static const std::regex use(R"re(\b(printmsg|get_nls_string|msgid)\s*\(\s*"([^"\\]*)")re");
    std::vector<id_use> uses;
    fs::recursive_directory_iterator it(root), end;
    for (; it != end; ++it) {
        if (it->is_directory() && skipped_dir(it->path())) {
            // Without this the iterator would skip only the directory entry itself and still go
            // down into its contents.
            it.disable_recursion_pending();
            continue;
        }
        std::string ext = it->path().extension().string();
        if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".cc" && ext != ".hpp"))
            continue;
        std::ifstream f(it->path());
        std::stringstream ss;
        ss << f.rdbuf();
        // The whole file is held as one string because a match may span lines, and the match
        // iterator refers to this string while it runs.
        std::string text = ss.str();
        for (std::sregex_iterator m(text.begin(), text.end(), use), e; m != e; ++m) {
            // Counts the line breaks before the match, so a call split over several lines is
            // reported at the line of the function name, not of the id.
            std::size_t line = 1 + std::size_t(std::count(text.begin(), text.begin() + m->position(), '\n'));
            uses.push_back({(*m)[2].str(), fs::relative(it->path(), root).string() + ":" + std::to_string(line)});
        }
    }
    return uses;
}

TEST(CatalogueIds, EveryIdTheCodeUsesIsInTheCatalogue)
{
    std::string tmpl = std::string(KELVO_CATALOGUE_DIR) + "/%N/%L.%C";
    int fd = txd_open_thisfile("kelvomsg", "En", tmpl.c_str());
    ASSERT_GE(fd, 0) << "no compiled catalogue under " << KELVO_CATALOGUE_DIR << ", txd_errno " << txd_errno;
    ASSERT_EQ(txd_push_domain("QRT.DXS.UNIX"), 0);
    ASSERT_EQ(txd_push_domain("QRT.DXS.UNIX.TOVIN"), 0);

    std::vector<id_use> uses = scan_sources(KELVO_SOURCE_DIR);
    std::set<std::string> seen;
    for (const id_use& u : uses) {
        seen.insert(u.id);
        // The null default makes a missing id show up as a null result rather than as fallback
        // text.
        EXPECT_NE(txd_get_message(u.id.c_str(), nullptr), nullptr)
            << "message id " << u.id << " used at " << u.where << " is not in the catalogue";
    }
    // The scan itself works: the printer's own prompt is among the uses.
    EXPECT_TRUE(seen.count("ENTER_TO_CONT"));
    txd_reset();
}

TEST(CatalogueIds, ScannerFindsUsesAndSkipsTestsAndBuildTrees)
{
    // The process id keeps test runs going on at the same time out of each other's directory.
    fs::path root = fs::temp_directory_path() / ("kelvo-scan-" + std::to_string(getpid()));
    fs::create_directories(root / "area" / "tests");
    fs::create_directories(root / "build" / "gcc");
    // Each temporary stream is closed at the end of its statement, so the files are complete on
    // disk before the scan reads them.
    std::ofstream(root / "area" / "a.cpp") << "x;\n  printmsg(\n   \"FIRST_ID\", 0, stderr);\n"
                                           << "get_nls_string(\"SECOND_ID\", \"d\"); msgid(\"THIRD_ID\");\n";
    std::ofstream(root / "area" / "b.h") << "printmsg(id, 0, stderr);\n";
    std::ofstream(root / "area" / "tests" / "t.cpp") << "printmsg(\"IN_TEST\", 0, stderr);\n";
    std::ofstream(root / "build" / "gcc" / "g.cpp") << "printmsg(\"IN_BUILD\", 0, stderr);\n";
    std::vector<id_use> uses = scan_sources(root);
    // Removed before the checks, so a failed assertion leaves no directory behind.
    fs::remove_all(root);
    ASSERT_EQ(uses.size(), 3u);
    // The order is fixed although directory order is not: all three uses come from a.cpp, and b.h
    // passes a variable.
    EXPECT_EQ(uses[0].id, "FIRST_ID");
    EXPECT_EQ(uses[0].where, "area/a.cpp:2");
    EXPECT_EQ(uses[1].id, "SECOND_ID");
    EXPECT_EQ(uses[2].id, "THIRD_ID");
}

} // namespace
