// dos end to end with its libraries: the NLS set-up and the code-set tables,
// the log, and the Windows-session lock.
#include "dos_install.h"
#include "e2e_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string installed_dos = "/usr/bin/dos";

std::vector<std::string> with_dos(std::vector<std::string> opts, const std::vector<std::string>& cmd,
                                  const std::vector<std::string>& leave_out = {})
{
    e2e::add_dos_install(opts, leave_out);
    opts.push_back("--");
    opts.insert(opts.end(), cmd.begin(), cmd.end());
    return opts;
}

// A fixture /etc/default holding a settings file.
struct etc_fixture {
    std::string dir;
    explicit etc_fixture(const std::string& settings)
    {
        char tmpl[] = "/tmp/kelvo-e2e-etc-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/kelvo") << settings;
        chmod((dir + "/kelvo").c_str(), 0644);
    }
    ~etc_fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// The environment of a run without any locale setting.
const std::vector<std::string> no_locale = {"env", "-i", "PATH=/usr/bin:/bin", "HOME=/root"};

TEST(DosNlsE2E, CodesetWordNamesTheHostTableWithoutLoadingTables)
{
    struct {
        const char* name;
        std::vector<std::string> env;
        std::string out;
    } cases[] = {
        {"C.UTF-8", {"env", "-i", "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}, "HOST_CODESET=UTF-8\n"},
        {"no locale", no_locale, "HOST_CODESET=8859\n"},
        {"LOCALE_CODESET", {"env", "-i", "PATH=/usr/bin:/bin", "LOCALE_CODESET=pc850"}, "HOST_CODESET=pc850\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> cmd = c.env;
        cmd.push_back(installed_dos);
        cmd.push_back("+Codeset");
        // No tables at all: the word must not need them.
        e2e::result r = e2e::run(with_dos({}, cmd, {"8859.ctb", "pc437.ctb", "pc1252.ctb"}));
        E2E_SKIP_IF_REFUSED(r);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST(DosNlsE2E, MissingCodePageTableEndsTheRunBeforeTheDriver)
{
    struct {
        const char* name;
        std::string settings;
        std::vector<std::string> env;
        std::vector<std::string> leave_out;
        const char* table;
    } cases[] = {
        {"pc437 missing, UTF-8 host", "", {"env", "LC_ALL=C.UTF-8"}, {"pc437.ctb"}, "pc437"},
        {"pc437 missing, no locale", "", no_locale, {"pc437.ctb"}, "pc437"},
        {"CODEPAGE setting names a missing table", "CODEPAGE=pc850\n", {"env", "LC_ALL=C.UTF-8"}, {"pc850.ctb"},
         "pc850"},
        {"Windows table missing", "", {"env", "LC_ALL=C.UTF-8"}, {"pc1252.ctb"}, "pc1252"},
    };
    for (const auto& c : cases) {
        etc_fixture etc(c.settings);
        std::vector<std::string> cmd = c.env;
        cmd.push_back(installed_dos);
        e2e::result r = e2e::run(with_dos({"--etc-default", etc.dir}, cmd, c.leave_out));
        E2E_SKIP_IF_REFUSED(r);
        EXPECT_EQ(r.status, 10) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("ERROR: Cannot load the code-page table " + std::string(c.table) + " "),
                  std::string::npos)
            << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("session driver"), std::string::npos) << c.name << ": stops before the driver\n"
                                                                    << r.err;
    }
}

TEST(DosNlsE2E, AllTablesPresentGoesOnToTheDriver)
{
    for (const auto& env : {std::vector<std::string>{"env", "LC_ALL=C.UTF-8"}, no_locale}) {
        std::vector<std::string> cmd = env;
        cmd.push_back(installed_dos);
        e2e::result r = e2e::run(with_dos({}, cmd));
        E2E_SKIP_IF_REFUSED(r);
        EXPECT_EQ(r.status, 10) << r.err;
        EXPECT_EQ(r.err.find("Cannot load"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("The session driver is not available"), std::string::npos) << r.err;
    }
}

} // namespace
