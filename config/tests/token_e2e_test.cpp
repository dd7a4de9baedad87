// The token library over the fixed admin directory /usr/kelvo/admin, with no
// path override, in a private mount namespace: a tmpfs over /usr/kelvo (on an
// overlay of /usr whose upper directory is in a tmpfs when /usr/kelvo does
// not exist), so nothing of the host changes.
#include "config/tests/private_admin.h"
#include "kelvo/paths.h"
#include "kelvo/tokens.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool exists(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0;
}

std::string slurp(const char* path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs in the child: the first failure, or "ok".
std::string exercise_fixed_path()
{
    if (std::strcmp(kelvo::paths().admin_dir, "/usr/kelvo/admin") != 0)
        return std::string("admin dir is ") + kelvo::paths().admin_dir;
    std::ofstream("/usr/kelvo/admin/tokens") << "$PRINTER\n$CUSTOM\n";

    dev_info* info = KelvoAdminNewDevInfo();
    info->attach_type = ADM_ATTACH_SPOOLER;
    info->user_access = 1;
    info->printer_command = strdup("lp -d main");
    int rc = KelvoAdminAddToken(ADM_CLASS_PRINTER, "lp1", "Main printer", info, 0);
    KelvoAdminFreeDevInfo(info);
    if (rc != 0)
        return "add gave " + std::to_string(rc);
    if (slurp("/usr/kelvo/admin/tokens") != "$PRINTER\nlp1:lp1.prt:Main printer\n$CUSTOM\n")
        return "index is " + slurp("/usr/kelvo/admin/tokens");

    dev_info* read = KelvoAdminGetTokenInfo(ADM_CLASS_ANY, "lp1");
    if (!read)
        return "read gave " + std::to_string(adm_errno);
    bool good = read->dev_class == ADM_CLASS_PRINTER && read->user_access == 1 && read->printer_command &&
                std::strcmp(read->printer_command, "lp -d main") == 0;
    KelvoAdminFreeDevInfo(read);
    if (!good)
        return "token read back differs";

    if ((rc = KelvoAdminDeleteToken(ADM_CLASS_PRINTER, "lp1")) != 0)
        return "delete gave " + std::to_string(rc);
    if (exists("/usr/kelvo/admin/lp1.prt") || slurp("/usr/kelvo/admin/tokens") != "$PRINTER\n$CUSTOM\n")
        return "delete left the token";
    return "ok";
}

TEST(TokenFixedPath, AddReadAndDeleteUnderUsrKelvoAdmin)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    bool host_had_dir = exists("/usr/kelvo");
    std::string report = run_in_private_admin(exercise_fixed_path);
    EXPECT_EQ(exists("/usr/kelvo"), host_had_dir) << "the host's /usr changed";
    if (report.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << report.substr(5);
    EXPECT_EQ(report, "ok");
}

} // namespace
