// The Windows 95 setup's system.ini hook on real files: when fromfunny
// copies the X display driver in, and how a failure leaves the files.
#include "bridge/bxp.h"
#include "bridge/init_data.h"

#include "fileserver/dxs_names.h"
#include "kelvo/program.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class Win95Install : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/win95-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const char* d : {"/static", "/static/windrv", "/static/windrv/f", "/c", "/c/wininst0.400"})
            ASSERT_EQ(mkdir((dir + d).c_str(), 0755), 0);
        // More than one copy block, so the loop is seen.
        put(dir + "/static/windrv/f/vw.ver", "[vw]\r\n" + std::string(5000, 'v'));
        put(dir + "/static/windrv/f/vw.drv", std::string(9000, 'd'));
        ini = dir + "/c/wininst0.400/system.ini";
        put(ini, "[boot]\r\n");
        init_inputs.static_dir = dir + "/static";
        bridge_session.xwin_in_use = 1;
        setenv("KELVO_REDIRECT_VGADRV", "on", 1);
        log = open_memstream(&log_buf, &log_len);
        logFile = log;
        dbgEnable = 0x8;
    }
    void TearDown() override
    {
        logFile = nullptr;
        dbgEnable = 0;
        std::fclose(log);
        std::free(log_buf);
        unsetenv("KELVO_REDIRECT_VGADRV");
        bridge_session.xwin_in_use = 0;
        init_inputs = init_data_inputs{};
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    int hook(const std::string& path, const char* operation)
    {
        char p[NAME_PATH_MAX];
        std::snprintf(p, sizeof p, "%s", path.c_str());
        return fromfunny(p, 0, operation);
    }
    std::string log_text()
    {
        std::fflush(log);
        return std::string(log_buf, log_len);
    }
    std::string dir, ini;
    std::FILE* log = nullptr;
    char* log_buf = nullptr;
    std::size_t log_len = 0;
};

TEST_F(Win95Install, AnOpenOfTheSetupsSystemIniCopiesTheDriverIn)
{
    EXPECT_EQ(hook(ini, "open"), 0) << "the path itself stays";
    EXPECT_EQ(slurp(ini), "[boot]\r\n[vw]\r\n" + std::string(5000, 'v'));
    EXPECT_EQ(slurp(dir + "/c/wininst0.400/vga.drv"), std::string(9000, 'd'));
    struct stat st;
    ASSERT_EQ(stat((dir + "/c/wininst0.400/vga.drv").c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_NE(log_text().find("hack_win95_install(" + ini + ")\n"), std::string::npos) << log_text();
}

TEST_F(Win95Install, NothingHappensOutsideItsCase)
{
    const struct {
        const char* why;
        std::string path;
        const char* operation;
        int xwin;
        const char* setting;
    } cases[] = {
        {"a search", ini, "search", 1, "on"},
        {"not in X mode", ini, "open", 0, "on"},
        {"the setting off", ini, "open", 1, "off"},
        {"the setting unset", ini, "open", 1, nullptr},
        {"another directory", dir + "/c/wininst0.401/system.ini", "open", 1, "on"},
        {"another file", dir + "/c/wininst0.400/win.ini", "open", 1, "on"},
        {"nothing before the directory", "wininst0.400/system.ini", "open", 1, "on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        bridge_session.xwin_in_use = c.xwin;
        if (c.setting)
            setenv("KELVO_REDIRECT_VGADRV", c.setting, 1);
        else
            unsetenv("KELVO_REDIRECT_VGADRV");
        EXPECT_EQ(hook(c.path, c.operation), 0);
        EXPECT_EQ(slurp(ini), "[boot]\r\n");
        EXPECT_NE(access((dir + "/c/wininst0.400/vga.drv").c_str(), F_OK), 0);
    }
}

TEST_F(Win95Install, AMissingSourceStopsWithATraceAndChangesNothing)
{
    unlink((dir + "/static/windrv/f/vw.ver").c_str());
    EXPECT_EQ(hook(ini, "open"), 0);
    EXPECT_EQ(slurp(ini), "[boot]\r\n");
    EXPECT_NE(access((dir + "/c/wininst0.400/vga.drv").c_str(), F_OK), 0);
    EXPECT_NE(log_text().find("hack_win95_install couldn't open " + dir + "/static/windrv/f/vw.ver for reading, errno 2\n"),
              std::string::npos)
        << log_text();

    // A static directory longer than 1,006 characters: only the trace.
    init_inputs.static_dir = "/" + std::string(1006, 's');
    EXPECT_EQ(hook(ini, "open"), 0);
    EXPECT_NE(log_text().find("hack_win95_install statickelvo_path too long 1007\n"), std::string::npos) << log_text();
}

} // namespace
