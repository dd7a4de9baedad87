// The token library over the fixed admin directory /usr/kelvo/admin, with no
// path override, in a private mount namespace: a tmpfs over /usr/kelvo (on an
// overlay of /usr whose upper directory is in a tmpfs when /usr/kelvo does
// not exist), so nothing of the host changes.
#include "kelvo/paths.h"
#include "kelvo/tokens.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Sets up the private view of /usr/kelvo; an empty string or the reason it
// could not be set up.
std::string private_admin_dir()
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private propagation: ") + std::strerror(errno);
    if (!exists("/usr/kelvo")) {
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=0700") != 0)
            return std::string("tmpfs on /tmp: ") + std::strerror(errno);
        if (mkdir("/tmp/upper", 0755) != 0 || mkdir("/tmp/work", 0755) != 0)
            return std::string("overlay directories: ") + std::strerror(errno);
        if (mount("overlay", "/usr", "overlay", 0, "lowerdir=/usr,upperdir=/tmp/upper,workdir=/tmp/work") != 0)
            return std::string("overlay on /usr: ") + std::strerror(errno);
        if (mkdir("/usr/kelvo", 0755) != 0)
            return std::string("mkdir /usr/kelvo: ") + std::strerror(errno);
    }
    if (mount("tmpfs", "/usr/kelvo", "tmpfs", 0, "mode=0755") != 0)
        return std::string("tmpfs on /usr/kelvo: ") + std::strerror(errno);
    if (mkdir("/usr/kelvo/admin", 0775) != 0)
        return std::string("mkdir /usr/kelvo/admin: ") + std::strerror(errno);
    return "";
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
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        std::string why = private_admin_dir();
        std::string report = why.empty() ? exercise_fixed_path() : "SKIP " + why;
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(exists("/usr/kelvo"), host_had_dir) << "the host's /usr changed";
    if (report.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << report.substr(5);
    EXPECT_EQ(report, "ok");
}

} // namespace
