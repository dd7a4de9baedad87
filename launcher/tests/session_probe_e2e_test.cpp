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
#include <ctime>
#include <map>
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
    put(HOME + "/autoexec.bat", "REM the real file\r\n");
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
std::string run_probe(const std::string& script, const std::string& words, int* status, const std::string& env = "")
{
    put(FX + "/script", script);
    const std::string cmd = "cd " + WORK + " && env -i PATH=/usr/bin:/bin HOME=" + HOME + " KELVO_ROOT_HOME=" + HOME +
                            " VARKELVO=" + VAR + " STATICKELVO=" + STAT + " CTBPATH=" KELVO_CTB_DIR " " + env + " " SESSION_PROBE
                            " --log " + FX + "/log --mask 2008 -- " + words + " < " + FX + "/script > " + FX +
                            "/out 2> " + FX + "/err";
    int st = std::system(cmd.c_str());
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return slurp(FX + "/out") + slurp(FX + "/err");
}

// The probe's report in a private /usr/kelvo: "STATUS n\n" and its output;
// "SKIP why" when the probe or the private view cannot run here.
std::string session(const std::string& cfg, const std::string& words, const std::string& script,
                    const std::string& env = "")
{
    return run_in_private_admin([&] {
        make_fixture(cfg);
        int status = 0;
        std::string out = run_probe(script, words, &status, env);
        if (status == 77)
            return "SKIP " + out;
        return "STATUS " + std::to_string(status) + "\n" + out + "\nLOG\n" + slurp(FX + "/log");
    });
}

#define SESSION_OR_SKIP(var, ...)                               \
    const std::string var = session(__VA_ARGS__);                \
    if (var.rfind("SKIP", 0) == 0)                                \
        GTEST_SKIP() << var.substr(5);

// One command's report: the reply's fields and text, and what it wrote.
struct step {
    std::string head;   // "rm 3"
    std::string reply;  // the reply line
    std::string text;   // the reply text's bytes
    std::string peek;   // a peek's bytes
    std::map<std::string, unsigned long> f;
};

std::string bytes_of(const std::string& hex)
{
    std::string out;
    std::istringstream in(hex);
    std::string b;
    while (in >> b)
        out += static_cast<char>(std::strtoul(b.c_str(), nullptr, 16));
    return out;
}

std::vector<step> steps_of(const std::string& out)
{
    std::vector<step> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("rm ", 0) == 0 || line.rfind("bxp ", 0) == 0 || line.rfind("peek ", 0) == 0 ||
            line.rfind("poke ", 0) == 0 || line.rfind("packet ", 0) == 0)
            if (line.find(':') == std::string::npos) {
                v.push_back(step{line, "", "", "", {}});
                continue;
            }
        if (v.empty())
            continue;
        step& s = v.back();
        if (line.rfind("reply ", 0) == 0) {
            s.reply = line;
            std::istringstream w(line.substr(6));
            for (std::string word; w >> word;) {
                const auto eq = word.find('=');
                if (eq != std::string::npos)
                    s.f[word.substr(0, eq)] = std::strtoul(word.c_str() + eq + 1, nullptr, 0);
            }
        } else if (line.rfind("text:", 0) == 0) {
            s.text = bytes_of(line.substr(5));
        } else if (line.rfind("peek ", 0) == 0) {
            s.peek = bytes_of(line.substr(line.find(':') + 1));
        }
    }
    return v;
}

std::uint16_t u16(const std::string& b, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}

std::string z(const std::string& s) { return s + std::string(1, '\0'); }

std::string short_host()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    std::string h = name;
    h = h.substr(0, h.find('.'));
    return h.substr(0, 15);
}

const std::string PRINTERS = "lpt1=direct,20\nlpt2=lp1,30\nlpt3=lp80,40\n";

} // namespace

// The block decodes byte for byte over both transports: offsets from the
// stored sizes, 0xFF for the missing drives, the launcher's strings, the
// time-outs, country and code page, the date plus 2 seconds, mode 0xFFFF
// without a display.
TEST(SessionProbe, InitDataDecodesByteForByteOverRmAndBxp)
{
    const std::time_t before = std::time(nullptr);
    SESSION_OR_SKIP(out, PRINTERS, "+b dir /w", "rm req=39\nbxp req=39\n");
    const std::time_t after = std::time(nullptr);
    const auto v = steps_of(out);
    ASSERT_EQ(v.size(), 2u) << out;
    EXPECT_EQ(v[0].text, v[1].text) << "the same block over RM and BXP";
    for (const step& s : v) {
        SCOPED_TRACE(s.head);
        EXPECT_EQ(s.f.at("res"), 0u);
        EXPECT_EQ(s.f.at("xmit"), 41u);
        EXPECT_EQ(s.f.at("mode"), 0xFFFFu) << "no display";
        const std::string& b = s.text;
        ASSERT_GE(b.size(), 50u);
        EXPECT_EQ(s.f.at("t_cnt"), b.size());
        EXPECT_EQ(s.f.at("b_cnt"), b.size());
        EXPECT_EQ(u16(b, 0), b.size()) << "total";
        EXPECT_EQ(u16(b, 2), 50);
        EXPECT_EQ(u16(b, 4), 0);
        EXPECT_EQ(u16(b, 8), 0);
        // Drives: personal c, shared j, the fixed E:, no special message,
        // no display, initial c; one drive holds the start directory.
        const std::string fixed = b.substr(22, 10);
        EXPECT_EQ(fixed, std::string("\x02\x09\x04\x00\x01\x00\x02\xff\xff\x02", 10));
        EXPECT_EQ(u16(b, 32), 20);
        EXPECT_EQ(u16(b, 34), 30);
        EXPECT_EQ(u16(b, 36), 40);
        EXPECT_EQ(u16(b, 40), 1) << "country";
        EXPECT_EQ(u16(b, 42), 437) << "code page";
        const std::size_t at[12] = {u16(b, 2),  u16(b, 6),  u16(b, 10), u16(b, 12), u16(b, 14), u16(b, 16),
                                    u16(b, 18), u16(b, 20), u16(b, 38), u16(b, 44), u16(b, 46), u16(b, 48)};
        std::string str[12];
        for (int i = 0; i < 12; ++i) {
            const std::size_t end = i < 11 ? at[i + 1] : u16(b, 0);
            ASSERT_LE(at[i], end) << i;
            ASSERT_LE(end, b.size()) << i;
            str[i] = b.substr(at[i], end - at[i]);
        }
        EXPECT_EQ(str[0], z(z("/WORK"))) << "the start directory below drive c's root";
        EXPECT_EQ(str[1], std::string(2, '\0'));
        EXPECT_EQ(str[2], std::string(2, '\0'));
        EXPECT_EQ(str[3], z(z("j:\\kelvo\\lib\\devload.exe")));
        ASSERT_GE(str[4].size(), 4u);
        EXPECT_EQ(static_cast<std::uint8_t>(str[4][0]) + 3u, str[4].size()) << "count, text, CR, zero";
        EXPECT_EQ(str[4].substr(1, 8), ",c:\\tmp\\") << "the composite config.sys on the personal drive";
        EXPECT_EQ(str[4].substr(str[4].size() - 6), std::string(".sys\r\0", 6));
        EXPECT_EQ(str[5], z(z(z(z("COMSPEC=j:\\DOS\\COMMAND.COM") + z("PATH=j:\\dos;j:\\kelvo") +
                                z("DOS_SHARE_DRIVE=j")))));
        EXPECT_EQ(str[6], z(z("j:\\DOS\\COMMAND.COM")));
        EXPECT_EQ(str[7], std::string("\x0a/e:512 /p \r\0", 13));
        EXPECT_EQ(str[8], z(z(short_host())));
        EXPECT_EQ(str[9], z("")) << "a direct printer has no command";
        EXPECT_EQ(str[10], z("lp -d first"));
        EXPECT_EQ(str[11], z(std::string(80, 'p'))) << "80 characters are allowed";

        // The date and time of the reply: the moment plus 2 seconds.
        auto dos_stamp = [](std::time_t t) {
            std::tm tm{};
            localtime_r(&t, &tm);
            return (static_cast<unsigned long>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday) << 16) |
                   static_cast<unsigned long>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
        };
        const unsigned long got = s.f.at("date") << 16 | s.f.at("time");
        EXPECT_GE(got, dos_stamp(before + 2));
        EXPECT_LE(got, dos_stamp(after + 2));
    }
}

// Mode 1: the host-directory drives' letters up to b_cnt; mode 2: the boot
// drive; any other mode an empty answer.
TEST(SessionProbe, InitDataModesOneAndTwo)
{
    SESSION_OR_SKIP(out, PRINTERS, "+b dir",
                    "rm req=39 mode=1 b_cnt=26\nrm req=39 mode=1 b_cnt=1\nbxp req=39 mode=1 b_cnt=2\n"
                    "rm req=39 mode=1 b_cnt=0\nrm req=39 mode=2\nbxp req=39 mode=2\nrm req=39 mode=3\n"
                    "rm req=39 mode=0xffff\n");
    const auto v = steps_of(out);
    ASSERT_EQ(v.size(), 8u) << out;
    const struct {
        const char* text;
    } want[] = {{"cj"}, {"c"}, {"cj"}, {""}, {"i"}, {"i"}, {""}, {""}};
    for (std::size_t i = 0; i < v.size(); ++i) {
        SCOPED_TRACE(v[i].head);
        EXPECT_EQ(v[i].f.at("res"), 0u);
        EXPECT_EQ(v[i].f.at("xmit"), 41u);
        EXPECT_EQ(v[i].text, want[i].text);
        EXPECT_EQ(v[i].f.at("t_cnt"), std::strlen(want[i].text));
        EXPECT_EQ(v[i].f.at("b_cnt"), std::strlen(want[i].text));
    }
    EXPECT_NE(out.find("unknown init_data request"), std::string::npos) << out;
}

// After GET_INIT_DATA the virtual AUTOEXEC.BAT is served for exactly two
// open-close cycles, then the real file of the drive's root.
TEST(SessionProbe, VirtualAutoexecForExactlyTwoOpenCloseCycles)
{
    std::string cycle = "rm req=18 text=\"\\\\AUTOEXEC.BAT\" mode=0x40 pid=1\n"
                        "rm req=6 fdsc=@fdsc b_cnt=100 f_size=0x30000000 pid=1\n"
                        "rm req=5 fdsc=@fdsc pid=1\n";
    SESSION_OR_SKIP(out, PRINTERS, "+b dir",
                    "rm req=18 text=\"\\\\AUTOEXEC.BAT\" mode=0x40 pid=1\n"
                    "rm req=5 fdsc=@fdsc pid=1\n"
                    "rm req=39\n"
                    "rm req=62 text=\"\\\\AUTOEXEC.BAT\" attr=0x21\n" + cycle +
                        "rm req=18 text=\"\\\\AUTOEXEC.BAT\" mode=0x40 pid=1\n"
                        "rm req=6 fdsc=@fdsc b_cnt=5 f_size=0x30000000 offset=3 pid=1\n"
                        "rm req=6 fdsc=@fdsc b_cnt=100 f_size=0x30000000 offset=500 pid=1\n"
                        "rm req=5 fdsc=@fdsc pid=1\n" + cycle);
    const auto v = steps_of(out);
    ASSERT_EQ(v.size(), 14u) << out;
    const std::string real = "REM the real file\r\n";
    // Before the init data the name is the real file's.
    EXPECT_EQ(v[0].f.at("res"), 0u) << v[0].reply;
    EXPECT_EQ(v[0].f.at("f_size"), real.size());
    const std::size_t at = out.find("ae_batfile=");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string bat = out.substr(at + 11, out.find(" fakefile=", at) - at - 11);
    EXPECT_EQ(bat.substr(0, 8), "@c:\\tmp\\");
    EXPECT_EQ(bat.substr(bat.size() - 3), "\r\n\x1a");
    // FIND_FIRST: the virtual file's entry.
    EXPECT_EQ(v[3].f.at("f_size"), 21u);
    EXPECT_EQ(v[3].f.at("attr"), 0x21u);
    EXPECT_EQ(v[3].text, z("AUTOEXEC.BAT"));
    // The first cycle: the virtual descriptor, its text.
    EXPECT_EQ(v[4].f.at("attr"), 0x21u);
    EXPECT_EQ(v[4].f.at("mode"), 1u);
    EXPECT_EQ(v[4].f.at("inode"), 0x2A0u);
    EXPECT_EQ(v[4].f.at("f_size"), bat.size());
    EXPECT_EQ(v[5].text, bat);
    EXPECT_EQ(v[5].f.at("b_cnt"), bat.size());
    // The second: a read of 5 from offset 3, one past the end.
    EXPECT_EQ(v[7].f.at("f_size"), bat.size());
    EXPECT_EQ(v[8].text, bat.substr(3, 5));
    EXPECT_EQ(v[9].text, "");
    EXPECT_EQ(v[9].f.at("b_cnt"), 0u);
    // Then the real file again.
    EXPECT_EQ(v[11].f.at("res"), 0u) << v[11].reply;
    EXPECT_EQ(v[11].f.at("f_size"), real.size());
    EXPECT_EQ(v[12].f.at("b_cnt"), real.size()) << v[12].reply;
    EXPECT_NE(out.find("written 0x30000+" + std::to_string(real.size()) + ":"), std::string::npos) << out;
}

// A print command of 81 characters ends the session with BAD_PRINTER_CMD.
TEST(SessionProbe, APrintCommandOfEightyOneCharactersEndsTheSession)
{
    SESSION_OR_SKIP(out, "lpt1=direct,20\nlpt2=lp1,30\nlpt3=lp81,40\n", "+b dir", "rm req=39\nrm req=39\n");
    EXPECT_NE(out.find("server exit"), std::string::npos) << out;
    EXPECT_NE(out.find("The print command of printer lp81 is longer than 80 characters."), std::string::npos) << out;
    EXPECT_EQ(out.find("reply seq=1 req=39"), std::string::npos) << "no block was sent\n" << out;
}

// A block larger than the reply's text area: result 20, nothing written
// past the reply's header.
TEST(SessionProbe, ABlockThatDoesNotFitTheReplyIsRefused)
{
    SESSION_OR_SKIP(out, PRINTERS, "+b dir", "rm req=39\n", "DOSENV=BIG BIG=" + std::string(850, 'b'));
    const auto v = steps_of(out);
    ASSERT_EQ(v.size(), 1u) << out;
    EXPECT_EQ(v[0].f.at("res"), 20u) << out;
    EXPECT_EQ(v[0].f.at("t_cnt"), 0u);
    EXPECT_EQ(v[0].f.at("b_cnt"), 0u);
    EXPECT_EQ(out.find("written 0x9840"), std::string::npos) << out;
    EXPECT_NE(out.find("written 0x9800+64:"), std::string::npos) << out;
}

// A file written in several frames and read back, over RM (one data
// address a frame) and BXP (lists of several regions): the host file holds
// the guest's bytes and guest memory then holds the file.
TEST(SessionProbe, MultiFrameWriteAndReadBackOverRmAndBxp)
{
    std::string data;
    for (int i = 0; i < 2500; ++i)
        data += static_cast<char>((i * 7 + i / 256) & 0xFF);
    const std::string script =
        "poke addr=0x20000 file=/usr/kelvo/fx/data\n"
        "rm req=2 text=\"\\\\RM.DAT\" pid=1\n"
        "rm req=8 xmit=82 fdsc=@fdsc b_cnt=2500 t_cnt=1000 f_size=0x20000000 pid=1\n"
        "rm req=8 xmit=123 fdsc=@fdsc t_cnt=1000 f_size=0x200003e8 pid=1\n"
        "rm req=8 xmit=164 fdsc=@fdsc t_cnt=500 f_size=0x200007d0 pid=1\n"
        "rm req=5 fdsc=@fdsc pid=1\n"
        "rm req=18 text=\"\\\\RM.DAT\" mode=0x40 pid=1\n"
        "rm req=6 fdsc=@fdsc b_cnt=1000 f_size=0x30000000 pid=1\n"
        "rm req=6 fdsc=@fdsc b_cnt=1000 f_size=0x300003e8 pid=1\n"
        "rm req=6 fdsc=@fdsc b_cnt=1000 f_size=0x300007d0 pid=1\n"
        "rm req=5 fdsc=@fdsc pid=1\n"
        "peek addr=0x30000 len=2500\n"
        "bxp req=2 text=\"\\\\BXP.DAT\" pid=1\n"
        "bxp req=8 xmit=82 fdsc=@fdsc b_cnt=2500 t_cnt=1000 data=0x20000:300,0x2012c:200,0x201f4:500 pid=1\n"
        "bxp req=8 xmit=123 fdsc=@fdsc t_cnt=1000 data=0x203e8:1000 pid=1\n"
        "bxp req=8 xmit=164 fdsc=@fdsc t_cnt=500 data=0x207d0:100,0x20834:400 pid=1\n"
        "bxp req=5 fdsc=@fdsc pid=1\n"
        "bxp req=18 text=\"\\\\BXP.DAT\" mode=0x40 pid=1\n"
        "bxp req=6 fdsc=@fdsc b_cnt=1000 reply_data=0x34000:100,0x35000:900 pid=1\n"
        "bxp req=6 fdsc=@fdsc b_cnt=1000 reply_data=0x36000:1000 pid=1\n"
        "bxp req=6 fdsc=@fdsc b_cnt=1000 reply_data=0x37000:250,0x38000:250,0x39000:500 pid=1\n"
        "bxp req=5 fdsc=@fdsc pid=1\n"
        "peek addr=0x34000 len=100\npeek addr=0x35000 len=900\npeek addr=0x36000 len=1000\n"
        "peek addr=0x37000 len=250\npeek addr=0x38000 len=250\npeek addr=0x39000 len=500\n";
    std::string files;
    const std::string out = run_in_private_admin([&] {
        make_fixture(PRINTERS);
        put(FX + "/data", data);
        int status = 0;
        std::string o = run_probe(script, "+b dir", &status);
        if (status == 77)
            return "SKIP " + o;
        return "FILES " + std::to_string(slurp(HOME + "/rm.dat") == data) + std::to_string(slurp(HOME + "/bxp.dat") == data) +
               "\n" + o;
    });
    if (out.rfind("SKIP", 0) == 0)
        GTEST_SKIP() << out.substr(5);
    EXPECT_EQ(out.substr(0, 8), "FILES 11") << "both host files hold the guest's bytes\n" << out;
    const auto v = steps_of(out);
    ASSERT_EQ(v.size(), 28u) << out;
    for (const step& s : v) {
        if (!s.reply.empty()) {
            EXPECT_EQ(s.f.at("res"), 0u) << s.head << ": " << s.reply;
        }
    }
    EXPECT_EQ(v[11].peek, data) << "RM reads";
    std::string bxp;
    for (int i = 22; i < 28; ++i)
        bxp += v[static_cast<std::size_t>(i)].peek;
    ASSERT_EQ(bxp.size(), 3000u);
    EXPECT_EQ(bxp.substr(2500), std::string(500, '\0')) << "the last read's third region stays untouched";
    bxp.resize(data.size());
    for (std::size_t i = 0; i < data.size(); ++i)
        if (bxp[i] != data[i]) {
            ADD_FAILURE() << "BXP reads into six regions differ from byte " << i << "\n" << out;
            break;
        }
    EXPECT_EQ(v[18].f.at("b_cnt"), 1000u);
    EXPECT_EQ(v[20].f.at("b_cnt"), 500u) << "the rest of the file";
}

// A search for a last component of exactly "CON" or "con" finds the host
// terminal under the DOS name CON; "Con" is an ordinary (missing) name.
TEST(SessionProbe, ConInOneCaseIsTheTerminal)
{
    SESSION_OR_SKIP(out, PRINTERS, "+b dir",
                    "rm req=62 text=\"\\\\CON\" attr=0x16\nbxp req=62 text=\"\\\\con\" attr=0x16\n"
                    "rm req=62 text=\"\\\\Con\" attr=0x16\nrm req=62 text=\"\\\\WORK\\\\CON\" attr=0x16\n");
    const auto v = steps_of(out);
    ASSERT_EQ(v.size(), 4u) << out;
    struct stat tty;
    ASSERT_EQ(stat("/dev/tty", &tty), 0);
    for (std::size_t i : {0u, 1u, 3u}) {
        SCOPED_TRACE(v[i].head);
        EXPECT_EQ(v[i].f.at("res"), 0u) << out;
        EXPECT_EQ(v[i].text, z("CON"));
        EXPECT_EQ(v[i].f.at("mode"), tty.st_mode & 0xFFFF) << "the terminal's status";
    }
    EXPECT_EQ(v[2].f.at("res"), 2u) << "FILE_NOT_FOUND\n" << out;
    EXPECT_NE(out.find(" mapped '/con'  to '/dev/tty'"), std::string::npos) << out;
    EXPECT_EQ(out.find(" mapped '/Con'"), std::string::npos) << out;
}

// Over BXP the reply's text area is the guest's reply-text list: a block it
// cannot hold is refused with result 20 and nothing reaches the list.
TEST(SessionProbe, AReplyTextListTooSmallForTheBlockGetsResultTwenty)
{
    SESSION_OR_SKIP(out, PRINTERS, "+b dir",
                    "poke addr=0xD000 hex=eeeeeeee\n"
                    "bxp req=39 reply_data=0xD000:100\n"
                    "bxp req=39 mode=1 b_cnt=5 reply_data=0xD000:1\n"
                    "bxp req=39 mode=1 b_cnt=5 reply_data=0xD000:2\n"
                    "peek addr=0xD000 len=4\n");
    const auto v = steps_of(out);
    ASSERT_EQ(v.size(), 5u) << out;
    for (std::size_t i : {1u, 2u}) {
        SCOPED_TRACE(v[i].head);
        EXPECT_EQ(v[i].f.at("res"), 20u) << out;
        EXPECT_EQ(v[i].f.at("t_cnt"), 0u);
    }
    EXPECT_EQ(out.find("written 0xd000"), out.rfind("written 0xd000")) << "only the list that holds the letters\n"
                                                                         << out;
    EXPECT_EQ(v[3].f.at("res"), 0u);
    EXPECT_EQ(v[3].f.at("t_cnt"), 2u);
    EXPECT_EQ(v[4].peek, "cj\xee\xee");
}
