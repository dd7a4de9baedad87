// The real server through its probe: sessions that the real preparation made
// from test configurations, with printer tokens in a private /usr/kelvo, a
// program-level guest on the qemu back end, the requests as RM and BXP
// packets.
#include "config/tests/private_admin.h"
#include "launcher/session_probe_sum.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    std::string record; // a disk request's record after the answer
    std::vector<std::string> written;   // "ADDR+LEN" of each written range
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
            line.rfind("poke ", 0) == 0 || line.rfind("packet ", 0) == 0 || line.rfind("disk ", 0) == 0)
            if (line.find(':') == std::string::npos) {
                v.push_back(step{line, "", "", "", "", {}, {}});
                continue;
            }
        if (v.empty())
            continue;
        step& s = v.back();
        if (line.rfind("reply ", 0) == 0 || line.rfind("result ", 0) == 0) {
            s.reply = line;
            std::istringstream w(line.substr(line.find(' ') + 1));
            for (std::string word; w >> word;) {
                const auto eq = word.find('=');
                if (eq != std::string::npos)
                    s.f[word.substr(0, eq)] = std::strtoul(word.c_str() + eq + 1, nullptr, 0);
            }
        } else if (line.rfind("text:", 0) == 0) {
            s.text = bytes_of(line.substr(5));
        } else if (line.rfind("peek ", 0) == 0) {
            s.peek = bytes_of(line.substr(line.find(':') + 1));
        } else if (line.rfind("record:", 0) == 0) {
            s.record = bytes_of(line.substr(7));
        } else if (line.rfind("written ", 0) == 0) {
            s.written.push_back(line.substr(8, line.find(':') - 8));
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

namespace {

bool have(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

int quiet(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()); }

// The disk media of a session: a partitioned disk (a FAT partition of type 6
// at sector 63, an extended partition with two logical ones, the second
// holding P3.TXT), a 1.44 MB floppy image holding HELLO.TXT, an ISO 9660
// disc and the personal hard disk image of hard disk 0 (1 MB of random
// bytes); drives D: and E: are partitions 1 and 3 of the disk through
// DOSDRIVE tokens, F: the disc, A: the floppy image by
// KELVO_ADRIVE_AUTOSENSING. "" or why they cannot be made.
const std::string DISK = FX + "/disk.img", FLOPPY = FX + "/a.img", DISC = FX + "/disc.iso";
const std::string HD0 = HOME + "/.kelvo-DO_NOT_DELETE/hd0disk.img", BOOT = FX + "/boot.img";
const std::string DISK_CFG = "drive=d,hd0\ndrive=e,hd3\ndrive=f,cd," + DISC + "\n";

std::string make_disk_media()
{
    const std::string layout = "label: dos\nstart=63, size=20000, type=6\nstart=30000, size=80000, type=5\n"
                               "start=30063, size=20000, type=6\nstart=60063, size=20000, type=6\n";
    if (quiet("truncate -s 64M " + DISK) != 0 || quiet("printf '" + layout + "' | sfdisk " + DISK) != 0)
        return "sfdisk failed";
    for (unsigned start : {63u, 30063u, 60063u})
        if (quiet("mkfs.fat --offset " + std::to_string(start) + " " + DISK + " 10000") != 0)
            return "mkfs.fat failed";
    put(FX + "/p3.txt", "the third partition's file");
    put(FX + "/hello.txt", std::string(512, 'h'));
    if (quiet("mcopy -i " + DISK + "@@" + std::to_string(60063 * 512) + " " + FX + "/p3.txt ::P3.TXT") != 0 ||
        quiet("mkfs.fat -C " + FLOPPY + " 1440") != 0 || quiet("mcopy -i " + FLOPPY + " " + FX + "/hello.txt ::HELLO.TXT") != 0)
        return "mcopy failed";
    // The sector after partition 1 is no partition's: a read across the
    // partition's end must not see it.
    if (quiet("mkfs.fat -C " + BOOT + " 1440 && mlabel -i " + BOOT + " ::BOOTIMG") != 0)
        return "mkfs.fat failed";
    if (quiet("printf '%512s' | tr ' ' N | dd of=" + DISK + " bs=512 seek=20063 conv=notrunc") != 0 ||
        quiet("mkdir -p " + HOME + "/.kelvo-DO_NOT_DELETE && head -c 1048576 /dev/urandom > " + HD0) != 0)
        return "dd failed";
    quiet("mkdir -p " + FX + "/disc.d");
    put(FX + "/disc.d/README.TXT", "on the disc");
    if (quiet("xorriso -no_rc -outdev " + DISC + " -volid KELVOPRB -map " + FX + "/disc.d / -commit") != 0)
        return "xorriso failed";
    std::ofstream(std::string("/usr/kelvo/admin/tokens"), std::ios::app) << "$DOSDRIVE\nhd0:hd0.drv:Partition 1\n"
                                                                            "hd3:hd3.drv:Partition 3\n";
    put("/usr/kelvo/admin/hd0.drv", "attachtype=drive\ndrivename=" + DISK + ",1\n");
    put("/usr/kelvo/admin/hd3.drv", "attachtype=drive\ndrivename=" + DISK + ",3\n");
    return "";
}

// A piece of a medium after the session: its file, offset and length.
struct extract {
    std::string file;
    std::uint64_t at;
    std::size_t len;
};

std::string hex_of(const std::string& b)
{
    std::string out;
    char two[4];
    for (unsigned char c : b) {
        std::snprintf(two, sizeof two, "%02x ", c);
        out += two;
    }
    return out;
}

std::string piece(const std::string& path, std::uint64_t at, std::size_t len)
{
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    std::string s(len, '\0');
    f.read(s.data(), static_cast<std::streamsize>(len));
    s.resize(static_cast<std::size_t>(f.gcount()));
    return s;
}

// The probe on the disk media for "dos +b dir"; "SKIP why" when a tool,
// root or qemu is missing. The report ends with "MTYPE <hex>" (mtype's view
// of the floppy's HELLO.TXT after the session) and "PIECE i <hex>" for each
// piece, read before the session ("PIECE_BEFORE") and after it.
std::string disk_session(const std::string& script, const std::vector<extract>& pieces, const std::string& env = "")
{
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mtype", "xorriso"})
        if (!have(tool))
            return std::string("SKIP ") + tool + " is needed (packages fdisk, dosfstools, mtools, xorriso)";
    return run_in_private_admin([&] {
        make_fixture(PRINTERS + DISK_CFG);
        if (std::string why = make_disk_media(); !why.empty())
            return "SKIP " + why;
        std::string before;
        for (std::size_t i = 0; i < pieces.size(); ++i)
            before += "PIECE_BEFORE " + std::to_string(i) + " " + hex_of(piece(pieces[i].file, pieces[i].at, pieces[i].len)) + "\n";
        int status = 0;
        std::string out = run_probe(script, "+b dir", &status, "KELVO_ADRIVE_AUTOSENSING=" + FLOPPY + " " + env);
        if (status == 77)
            return "SKIP " + out;
        std::string report = "STATUS " + std::to_string(status) + "\n" + out + "\nLOG\n" + slurp(FX + "/log") + "\n";
        std::system(("mtype -i " + FLOPPY + " ::HELLO.TXT > " + FX + "/hello.out 2>&1").c_str());
        report += "MTYPE " + hex_of(slurp(FX + "/hello.out")) + "\n" + before;
        for (std::size_t i = 0; i < pieces.size(); ++i)
            report += "PIECE " + std::to_string(i) + " " + hex_of(piece(pieces[i].file, pieces[i].at, pieces[i].len)) + "\n";
        return report;
    });
}

} // namespace

// The report's pieces: "PIECE i" (after the session) or "PIECE_BEFORE i".
std::string piece_of(const std::string& out, const std::string& tag, std::size_t i)
{
    const std::string key = "\n" + tag + " " + std::to_string(i) + " ";
    const std::size_t at = out.find(key);
    if (at == std::string::npos)
        return "(no piece)";
    const std::size_t end = out.find('\n', at + key.size());
    return bytes_of(out.substr(at + key.size(), end - at - key.size()));
}

unsigned long crc(const std::string& b) { return probe_crc32(b.data(), b.size()); }

// What one disk request's answer holds; -1: not checked. `piece` names the
// medium's bytes (before the session) that the request's data equals.
struct disk_want {
    const char* what;
    const char* line;
    long status, count, ah, al, cf;
    int piece;
};

// Each disk step against its row: the fields the row gives and, where it
// names a piece, the data's sum against the medium's bytes.
template <std::size_t N>
void expect_rows(const std::vector<step>& v, const disk_want (&rows)[N], const std::string& out)
{
    for (std::size_t i = 0; i < v.size() && i < N; ++i) {
        const disk_want& w = rows[i];
        const step& s = v[i];
        SCOPED_TRACE(std::string(w.what) + ": " + s.reply);
        const struct {
            const char* key;
            long want;
        } fields[] = {{"status", w.status}, {"count", w.count}, {"ah", w.ah}, {"al", w.al}, {"cf", w.cf}};
        for (const auto& f : fields) {
            if (f.want >= 0) {
                EXPECT_EQ(static_cast<long>(s.f.at(f.key)), f.want) << f.key;
            }
        }
        if (w.piece >= 0) {
            EXPECT_EQ(s.f.at("sum"), crc(piece_of(out, "PIECE_BEFORE", static_cast<std::size_t>(w.piece))))
                << "the data are the medium's bytes";
        }
    }
}

// Sectors through every path of the real server, from the session's own
// configuration: BXP READ_REL in EDDS mode (two regions), RM type 4
// READ_REL (its EDDS in guest memory) and READ_DEV, INT 13h AH=02 in RM type
// 7 and BXP DRV_FLOP, the CD driver; partition 3 through the extended
// chain; writes that the media hold afterwards (mtype reads the file).
TEST(SessionProbe, DiskRequestsReadAndWriteTheConfiguredMedia)
{
    std::string sector33(512, '\0');
    for (std::size_t i = 0; i < sector33.size(); ++i)
        sector33[i] = static_cast<char>('A' + i % 26);
    std::string two(1024, '\0');
    for (std::size_t i = 0; i < two.size(); ++i)
        two[i] = static_cast<char>(i * 13 + 7);
    const std::vector<extract> pieces = {
        {DISK, 63 * 512, 2048},                  // 0 partition 1, sectors 0-3
        {DISK, 60063 * 512, 512},                // 1 partition 3's boot sector
        {DISK, (63 + (1 * 8 + 2) * 32 + 2) * 512, 1024},   // 2 partition 1, C/H/S 1/2/3 (8 heads, 32 sectors)
        {FLOPPY, 0, 512},                        // 3
        {FLOPPY, 19 * 512, 512},                 // 4 the root directory
        {DISC, 16 * 2048, 2048},                 // 5 the volume descriptor
        {FLOPPY, 33 * 512, 512},                 // 6 HELLO.TXT's cluster (written)
        {DISK, (63 + 500) * 512, 1024},          // 7 written
        {HD0, 0, 1024},                          // 8 hard disk 0
    };
    const disk_want rows[] = {
        {"BXP READ_REL in EDDS mode", "disk over=bxp fn=0 drive=3 rel=0 count=4 buf=0x20000:1000,0x21000:1048", 0, 4,
         -1, -1, -1, 0},
        {"RM type 4 READ_REL: partition 3 through the chain", "disk fn=0 drive=4 rel=0 count=1", 0, 1, -1, -1, -1, 1},
        {"RM type 4 READ_DEV", "disk fn=2 drive=3 cyl=1 head=2 sector=3 count=2", 0, 2, -1, -1, -1, 2},
        {"INT 13h AH=02: the first CHS read reports the change", "disk driver=flop fn=2 count=1 fill=0xEE", 6, 0, 6, 0,
         1, -1},
        {"INT 13h AH=02 in RM type 7", "disk driver=flop fn=2 count=1", 0, 1, 0, 1, 0, 3},
        {"INT 13h AH=02 over BXP DRV_FLOP", "disk driver=flop over=bxp fn=2 head=1 sector=2 count=1", 0, 1, 0, 1, 0, 4},
        {"the CD driver: the first open marks a change", "disk driver=cd over=bxp fn=0 drive=5 rel=64 count=4", 6, 0,
         -1, -1, -1, -1},
        {"the CD driver: the volume descriptor", "disk driver=cd over=bxp fn=0 drive=5 rel=64 count=4", 0, 4, -1, -1,
         -1, 5},
        {"hard disk 0: the personal image", "disk over=bxp fn=0 drive=0x80 rel=0 count=2", 0, 2, -1, -1, -1, 8},
        {"INT 13h AH=03: HELLO.TXT's cluster", "disk driver=flop fn=3 head=1 sector=16 count=1 buf=0x24000:512", 0,
         1, 0, 1, 0, -1},
        {"BXP WRITE_REL", "disk over=bxp fn=1 drive=3 rel=500 count=2 buf=0x25000:1024", 0, 2, -1, -1, -1, -1},
        {"RM READ_REL reads it back", "disk fn=0 drive=3 rel=500 count=2 buf=0x26000:1024", 0, 2, -1, -1, -1, -1},
        {"the CD is never written", "disk driver=cd over=bxp fn=1 drive=5 rel=64 count=1", 3, 0, -1, -1, -1, -1},
    };
    std::string script = "poke addr=0x24000 text=\"" + sector33 + "\"\n";
    for (const disk_want& r : rows)
        script += std::string(r.line) + "\n";
    // The write's data goes in by a poke of its hex bytes.
    std::string hex;
    for (unsigned char c : two) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    script = "poke addr=0x25000 hex=" + hex + "\n" + script;
    const std::string out = disk_session(script, pieces);
    if (out.rfind("SKIP", 0) == 0)
        GTEST_SKIP() << out.substr(5);
    ASSERT_EQ(out.rfind("STATUS 0", 0), 0u) << out.substr(0, 20000);
    auto v = steps_of(out);
    v.erase(std::remove_if(v.begin(), v.end(), [](const step& s) { return s.head.rfind("disk ", 0) != 0; }), v.end());
    ASSERT_EQ(v.size(), std::size(rows)) << out.substr(0, 20000);
    expect_rows(v, rows, out);
    EXPECT_EQ(v[3].written.size(), 0u) << "a reported change moves no data";
    EXPECT_EQ(v[4].written, std::vector<std::string>{"0x20000+512"});
    EXPECT_NE(piece_of(out, "PIECE_BEFORE", 4).find("HELLO   TXT"), std::string::npos);
    EXPECT_EQ(piece_of(out, "PIECE_BEFORE", 5).substr(40, 8), "KELVOPRB");
    EXPECT_EQ(piece_of(out, "PIECE", 6), sector33) << "INT 13h wrote the floppy's sector";
    EXPECT_NE(out.find("MTYPE " + hex_of(sector33) + "\n"), std::string::npos) << "mtype reads the written cluster";
    EXPECT_EQ(piece_of(out, "PIECE", 7), two) << "WRITE_REL wrote partition 1's sectors 500-501";
    EXPECT_EQ(v[11].f.at("sum"), crc(two));
    EXPECT_EQ(piece_of(out, "PIECE", 5), piece_of(out, "PIECE_BEFORE", 5));
}

// The requests' edge cases and bad input through the real server: reads
// bounded by the partition (the sector after it is another's: zero fill
// and count + 1 across the end, 4 past it), buffers and lists outside guest
// memory (4, nothing written), drives without an entry and unknown
// functions, the INT 13h CHS checks and the AH/AL/CF/BL packing, SET_MEDIA,
// DRIVE_QUERY, DISK_STAT, hard disk 0's parameters and INIT_DISK of the
// floppy image's last track (the image made anew with its header).
TEST(SessionProbe, DiskRequestEdgeCasesAndBadInput)
{
    const std::vector<extract> pieces = {
        {DISK, (63 + 19999) * 512, 1024},   // 0 partition 1's last sector and the sector after it
        {FLOPPY, 0, 16},                    // 1 the floppy image, made anew by INIT_DISK
    };
    const disk_want rows[] = {
        {"one past partition 1's end", "disk over=bxp fn=0 drive=3 rel=20000 count=1 fill=0xEE", 4, 0, -1, -1, -1, -1},
        {"across partition 1's end", "disk over=bxp fn=0 drive=3 rel=19999 count=2 fill=0xEE", 0, 2, -1, -1, -1, -1},
        {"a region outside guest memory", "disk over=bxp fn=0 drive=3 rel=0 count=2 buf=0x3FE00:1024", 4, 0, -1, -1,
         -1, -1},
        {"an EDDS outside guest memory", "disk fn=0 drive=3 rel=0 count=1 addr=0xFFFF0000", 4, 0, -1, -1, -1, -1},
        {"a write from outside guest memory", "disk over=bxp fn=1 drive=3 rel=0 count=2 buf=0x3FE00:1024", 4, 0, -1,
         -1, -1, -1},
        {"a drive without an entry", "disk fn=0 drive=30 rel=0 count=1", 1, 0, -1, -1, -1, -1},
        {"an unknown function", "disk fn=99 drive=3", 1, -1, -1, -1, -1, -1},
        {"the first CHS read: the change", "disk driver=flop fn=2 count=1", 6, 0, 6, 0, 1, -1},
        {"cylinder = count is accepted", "disk driver=flop fn=2 cyl=80 count=1", 0, -1, 0, -1, 0, -1},
        {"head 2 of 2", "disk driver=flop fn=2 head=2 count=1 fill=0xEE", 4, 0, 4, 0, 1, -1},
        {"sector 19 of 18", "disk driver=flop fn=2 sector=19 count=1", 4, 0, 4, 0, 1, -1},
        {"sector 0", "disk driver=flop fn=2 sector=0 count=1", 4, 0, 4, 0, 1, -1},
        {"AH 0Ch", "disk driver=flop fn=0x0C", 1, -1, 1, -1, 1, -1},
        {"READ_PARAMS", "disk driver=flop fn=8", 0, -1, 0, -1, 0, -1},
        {"READ_TYPE", "disk driver=flop fn=0x15", 0, -1, 2, -1, 0, -1},
        {"SET_MEDIA 79/18", "disk driver=flop fn=0x18 ch=79 cl=18 es=0x2800 di=0", 0, -1, 0, -1, 0, -1},
        {"DRIVE_QUERY", "disk fn=192 drive=3", 0, -1, -1, -1, -1, -1},
        {"DISK_STAT", "disk fn=6 drive=3 buf=0x23000:64 fill=0xEE", 0, -1, -1, -1, -1, -1},
        {"READ_PARAMS of hard disk 0", "disk driver=flop fn=8 dl=0x80", 0, -1, 0, -1, 0, -1},
        {"SET_MEDIA 80/18: 2 x 18 x 81", "disk driver=flop fn=0x18 ch=80 cl=18 es=0x2800 di=0x20", 0, -1, 0, -1, 0, -1},
        {"READ_PARAMS of 2 x 18 x 81", "disk driver=flop fn=8", 0x80, -1, 0x80, -1, 1, -1},
        {"SET_MEDIA 79/18 again", "disk driver=flop fn=0x18 ch=79 cl=18 es=0x2800 di=0x40", 0, -1, 0, -1, 0, -1},
        {"INIT_DISK of a track before the last", "disk driver=flop fn=5 cyl=79 head=0 count=18", 0, -1, 0, -1, 0,
         -1},
        {"INIT_DISK of the image's last track", "disk driver=flop fn=5 cyl=79 head=1 count=18", 0, -1, 0, -1, 0,
         -1},
    };
    std::string script;
    for (const disk_want& r : rows)
        script += std::string(r.line) + "\n";
    script += "peek addr=0x28000 len=13\npeek addr=0x23000 len=64\n";
    const std::string out = disk_session(script, pieces);
    if (out.rfind("SKIP", 0) == 0)
        GTEST_SKIP() << out.substr(5);
    ASSERT_EQ(out.rfind("STATUS 0", 0), 0u) << out.substr(0, 20000);
    auto all = steps_of(out);
    std::vector<step> v, peeks;
    for (const step& s : all)
        (s.head.rfind("disk ", 0) == 0 ? v : peeks).push_back(s);
    ASSERT_EQ(v.size(), std::size(rows)) << out.substr(0, 20000);
    ASSERT_EQ(peeks.size(), 2u);
    expect_rows(v, rows, out);
    // Refused reads leave the buffer as it was and write nothing there
    // (the server's start-up writes come with the first reply).
    auto wrote_at = [](const step& s, const char* addr) {
        return std::any_of(s.written.begin(), s.written.end(),
                           [&](const std::string& w) { return w.rfind(std::string(addr) + "+", 0) == 0; });
    };
    EXPECT_EQ(v[0].f.at("sum"), crc(std::string(512, '\xEE')));
    EXPECT_FALSE(wrote_at(v[0], "0x20000"));
    EXPECT_EQ(v[9].f.at("sum"), crc(std::string(512, '\xEE')));
    // Across the end: the partition's last sector, then zeros, not the
    // sector after the partition.
    const std::string near_end = piece_of(out, "PIECE_BEFORE", 0);
    ASSERT_EQ(near_end.size(), 1024u);
    EXPECT_EQ(near_end.substr(512), std::string(512, 'N'));
    EXPECT_EQ(v[1].f.at("sum"), crc(near_end.substr(0, 512) + std::string(512, '\0')));
    for (std::size_t i : {2u, 3u, 4u, 9u}) {
        EXPECT_TRUE(v[i].written.empty()) << rows[i].what;
    }
    EXPECT_TRUE(wrote_at(v[1], "0x20000"));
    EXPECT_NE(v[2].reply.find("sum=none"), std::string::npos);
    // READ_PARAMS: BL 4, CH 79, CL 18, DH 1, DL 1 (and BH 0).
    EXPECT_EQ(v[13].f.at("bl"), 4u);
    EXPECT_EQ(v[13].f.at("ch"), 79u);
    EXPECT_EQ(v[13].f.at("cl"), 18u);
    EXPECT_EQ(v[13].f.at("dh"), 1u);
    EXPECT_EQ(v[13].f.at("dl"), 1u);
    EXPECT_EQ(v[13].f.at("bh"), 0u);
    // SET_MEDIA 79/18 copies entry 4 of the media table to ES:DI.
    EXPECT_EQ(peeks[0].peek, std::string("\xAF\x02\x25\x02\x12\x1B\xFF\x6C\xF6\x0F\x0F\x4F\x00", 13));
    // DRIVE_QUERY: the host-directory drives C: and J:, the partitions D:
    // and E:, the disc F:, at record bytes 16, 20 and 24.
    const std::string q = v[16].record;
    ASSERT_EQ(q.size(), 32u);
    auto u32 = [&](std::size_t at) {
        std::uint32_t x;
        std::memcpy(&x, q.data() + at, 4);
        return x;
    };
    EXPECT_EQ(u32(16), 0x204u);
    EXPECT_EQ(u32(20), 0x18u);
    EXPECT_EQ(u32(24), 0x20u);
    // DISK_STAT: the drive's path at the buffer, the geometry of the
    // partition's boot sector (8 heads, 32 sectors).
    EXPECT_EQ(peeks[1].peek.substr(0, DISK.size() + 2), DISK + std::string("\0\xEE", 2));
    EXPECT_EQ(v[17].f.at("head"), 8u);
    EXPECT_EQ(v[17].f.at("sector"), 32u);
    // Hard disk 0 (the personal image): 128 heads, 63 sectors, cylinders
    // up to 0x3FD in CH and CL's top bits.
    EXPECT_EQ(v[18].f.at("dh"), 127u);
    EXPECT_EQ(v[18].f.at("ch"), 0xFFu);
    EXPECT_EQ(v[18].f.at("cl"), 63u | 0x40u);
    // INIT_DISK of the last track made the image anew: the 0xDE10 header
    // of 2 heads, 18 sectors, 80 cylinders, data from byte 512; the track
    // before left it as it was.
    EXPECT_EQ(piece_of(out, "PIECE", 1),
              std::string("\x10\xDE\x02\x00\x12\x00\x50\x00\x00\x02\x00\x00", 12));
    EXPECT_NE(piece_of(out, "PIECE_BEFORE", 1).substr(0, 2), "\x10\xDE");
}

// Drive 0 is the boot image (DOS_BOOTVDISK) until the guest asks for its
// start data; then it is A:, here the floppy image.
TEST(SessionProbe, DriveZeroIsTheBootImageUntilTheStartData)
{
    const std::vector<extract> pieces = {{BOOT, 0, 512}, {FLOPPY, 0, 512}};
    const std::string read0 = "disk over=bxp fn=0 drive=0 rel=0 count=1\n";
    const std::string out = disk_session(read0 + read0 + "rm req=39\n" + read0, pieces, "DOS_BOOTVDISK=" + BOOT);
    if (out.rfind("SKIP", 0) == 0)
        GTEST_SKIP() << out.substr(5);
    ASSERT_EQ(out.rfind("STATUS 0", 0), 0u) << out.substr(0, 20000);
    auto v = steps_of(out);
    ASSERT_EQ(v.size(), 4u) << out.substr(0, 20000);
    const std::string boot = piece_of(out, "PIECE_BEFORE", 0), a = piece_of(out, "PIECE_BEFORE", 1);
    ASSERT_NE(crc(boot), crc(a));
    for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(v[i].f.at("status"), 0u);
        EXPECT_EQ(v[i].f.at("sum"), crc(boot)) << "the boot image";
    }
    EXPECT_EQ(v[2].f.at("res"), 0u) << v[2].reply;
    EXPECT_EQ(v[3].f.at("status"), 0u);
    EXPECT_EQ(v[3].f.at("sum"), crc(a)) << "A: after the start data";
}
