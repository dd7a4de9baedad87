// The real server through its probe: sessions that the real preparation made
// from test configurations, with printer tokens in a private /usr/kelvo, a
// program-level guest on the qemu back end, the requests as RM and BXP
// packets.
#include "config/tests/private_admin.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string FX = "/usr/kelvo/fx";
const std::string HOME = FX + "/home", WORK = HOME + "/work", VAR = FX + "/var", STAT = FX + "/static";

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The tree of a session: home (drive c, the start directory below it), the
// shared DOS drive j, printer tokens; `cfg` is added to the configuration.
void make_fixture(const std::string& cfg)
{
    for (const std::string& d : {FX, HOME, HOME + "/.kelvo", WORK, WORK + "/sub", VAR, VAR + "/dosroot",
                                 VAR + "/dosroot/dos", STAT, std::string("/usr/kelvo/admin")})
        mkdir(d.c_str(), 0755);
    put(HOME + "/.kelvo/dos.cfd", "session=dos\nversion=520-1\nmemory=4\n"
                                  "drive=c,unix," + HOME + ",map_standard\n"
                                  "drive=j,sdos," + VAR + "/dosroot\n" + cfg);
    put(VAR + "/dosroot/config.sys", "files=30\r\n");
    put(VAR + "/dosroot/autoexec.bat", "@echo off\r\n");
    put(HOME + "/AUTOEXEC.BAT", "REM the real file\r\n");
    put("/usr/kelvo/admin/lp1.prt", "attachtype=spooler\nprintercommand=lp -d first\n");
    put("/usr/kelvo/admin/lp80.prt", "attachtype=spooler\nprintercommand=" + std::string(80, 'p') + "\n");
    put("/usr/kelvo/admin/lp81.prt", "attachtype=spooler\nprintercommand=" + std::string(81, 'q') + "\n");
    put("/usr/kelvo/admin/direct.prt", "attachtype=direct\n");
    put("/usr/kelvo/admin/tokens", "$PRINTER\n"
                                   "doslp:lp1.prt:Default\n"
                                   "lp1:lp1.prt:First floor\n"
                                   "lp80:lp80.prt:Eighty\n"
                                   "lp81:lp81.prt:Too long\n"
                                   "direct:direct.prt:Direct port\n"
                                   "$MOUSE\n"
                                   "mouse:mouse.mse:The mouse\n");
    put("/usr/kelvo/admin/mouse.mse", slurp(KELVO_DEFAULT_TOKENS "/mouse.mse"));
}

// Runs the probe on `script` for "dos WORDS" in the start directory; its
// exit status and output (standard error after standard output).
std::string run_probe(const std::string& script, const std::string& words, int* status)
{
    put(FX + "/script", script);
    const std::string cmd = "cd " + WORK + " && env -i PATH=/usr/bin:/bin HOME=" + HOME + " KELVO_ROOT_HOME=" + HOME +
                            " VARKELVO=" + VAR + " STATICKELVO=" + STAT + " CTBPATH=" KELVO_CTB_DIR " " SESSION_PROBE
                            " --log " + FX + "/log --mask 2008 -- " + words + " < " + FX + "/script > " + FX +
                            "/out 2> " + FX + "/err";
    int st = std::system(cmd.c_str());
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return slurp(FX + "/out") + slurp(FX + "/err");
}

// The probe's report in a private /usr/kelvo: "STATUS n\n" and its output;
// "SKIP why" when the probe or the private view cannot run here.
std::string session(const std::string& cfg, const std::string& words, const std::string& script)
{
    return run_in_private_admin([&] {
        make_fixture(cfg);
        int status = 0;
        std::string out = run_probe(script, words, &status);
        if (status == 77)
            return "SKIP " + out;
        return "STATUS " + std::to_string(status) + "\n" + out + "\nLOG\n" + slurp(FX + "/log");
    });
}

#define SESSION_OR_SKIP(var, cfg, words, script)                 \
    const std::string var = session(cfg, words, script);         \
    if (var.rfind("SKIP", 0) == 0)                                \
        GTEST_SKIP() << var.substr(5);

} // namespace

TEST(SessionProbe, Look)
{
    SESSION_OR_SKIP(out, "lpt1=direct,20\nlpt2=lp1,30\nlpt3=lp80,40\n", "+b dir /w",
                    "rm req=39\nbxp req=39\nrm req=39 mode=1 b_cnt=2\nrm req=39 mode=2\nrm req=39 mode=7\n");
    std::cout << out;
}
