// The dispatcher in its own process: scripted requests through the probe to
// the test server over a packet socket, with the real code-set tables, the
// real log set-up and the packet trace.
#include "dxs_probe_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The tests share nothing but this fixture: run() writes the script, starts the probe on dir/root
// and returns its output, and log_text() reads what that run logged. The script, the log and other
// files directly in dir lie outside the served root.
class DxsE2e : public ::testing::Test {
protected:
    fs::path dir;
    dxsprobe::salted_keys keys;

    void SetUp() override
    {
        // The process id and the test name together keep two test processes running side by side
        // out of each other's directory.
        dir = fs::path(::testing::TempDir()) / ("dxs_e2e_" + std::to_string(getpid()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir / "root");
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the probe with `script`; DOS_LOG is `log_mask` (hex) into dir/log
    // when given. Returns the probe's output.
    std::string run(const std::string& script, const std::string& codeset,
                    const char* log_mask = nullptr, const std::string& server_options = "")
    {
        // The temporary stream is destroyed at the end of this statement, so the script is flushed
        // and closed before the probe opens it.
        std::ofstream(dir / "script") << script;
        std::string env;
        if (log_mask)
            env = std::string("DOS_LOG=") + log_mask + ":" + (dir / "log").string();
        return dxsprobe::run_probe((dir / "script").string(),
                                   "--root " + (dir / "root").string() + " --salt " + keys.salt() + " --codeset " +
                                       codeset + " " + server_options,
                                   env);
    }
    std::string log_text()
    {
        // A log that was not made reads as an empty string: the stream stays closed and nothing is
        // inserted.
        std::ifstream in(dir / "log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The 128 upper-case bytes of code page 437 from 0x80 as the probe prints them.
const char pc437_upper[] =
    "text: 80 9a 90 83 8e 85 8f 80 88 89 8a 8b 8c 8d 8e 8f 90 92 92 93 99 95 96 97 98 99 9a 9b 9c "
    "9d 9e 9f a0 a1 a2 a3 a5 a5";

} // namespace

TEST_F(DxsE2e, UnhandledRequestThenExtendedError)
{
    // The order matters: request 42 answers with the error of the request before it, so it follows
    // once after the unhandled request and once after the failed open. Four backslashes in the
    // literal are two in the script, which stand for one in the DOS name.
    const std::string out = run("req=26 seq=1\n"
                                "req=42 seq=2\n"
                                "req=18 seq=3 text=\"\\\\FILE.TXT\"\n"
                                "req=42 seq=4\n"
                                "req=8 xmit=0 seq=5\n"
                                "req=7 xmit=0 seq=6\n",
                                "8859");
    EXPECT_NE(out.find("reply seq=1 req=26(PROBE) res=1(INVALID_FUNCTION) xmit=0 select=1"),
              std::string::npos) << out;
    // Here res is the answer itself, the code left by seq 1, and not a failure of request 42. The
    // three bytes counted in t_cnt are the text line checked next.
    EXPECT_NE(out.find("reply seq=2 req=42(GET_EXT_ERROR) res=1(INVALID_FUNCTION) xmit=0 select=1 t_cnt=3"),
              std::string::npos) << out;
    EXPECT_NE(out.find("text: 07 04 ff\n"), std::string::npos) << out;
    // A handled request's failure becomes the last error.
    EXPECT_NE(out.find("reply seq=3 req=18(NEW_OPEN) res=2(FILE_NOT_FOUND)"), std::string::npos) << out;
    EXPECT_NE(out.find("reply seq=4 req=42(GET_EXT_ERROR) res=2(FILE_NOT_FOUND) xmit=0 select=1 t_cnt=3"),
              std::string::npos) << out;
    EXPECT_NE(out.find("reply seq=5 req=8(WRITE_SEQ) res=1(INVALID_FUNCTION) xmit=0"), std::string::npos) << out;
    EXPECT_NE(out.find("reply seq=6 req=7(READ_RAN) res=1(INVALID_FUNCTION) xmit=41"), std::string::npos) << out;
    // A server that broke down after its last reply would still have printed the lines above; the
    // exit line catches that.
    EXPECT_NE(out.find("server exit 0"), std::string::npos) << out;
}

TEST_F(DxsE2e, FeaturesAndNlsInfoUnderBothHostCodeSets)
{
    // The hex text is two little-endian 16-bit words, country and code page: 52 03 is 0x0352 =
    // 850, b5 01 is 0x01b5 = 437 and e7 03 is 0x03e7 = 999. The fourth request cuts the text to
    // two bytes, so the code page is missing from it.
    const std::string script = "req=63 text=\"FAST_LSEEK=1.0,WIN4=1.0,MAXRWSIZE=8192\"\n"
                               "req=64 hex=01005203 b_cnt=200\n"   // country 1, code page 850
                               "req=64 hex=0100b501 b_cnt=200\n"   // code page 437
                               "req=64 hex=0100b501 t_cnt=2\n"
                               "req=64 hex=0100e703 b_cnt=10\n";   // 999: no such table
    // The case tables belong to the code page asked for, so both host code sets must give the same
    // bytes; the host's name shows up in the feature string alone.
    for (const std::string codeset : {"8859", "UTF-8"}) {
        const std::string out = run(script, codeset);
        EXPECT_NE(out.find("string: F=1,DXS=6.2.0,CTBTBL=" + codeset +
                           ",EMFIRST=1.0,FAST_LSEEK=1.0,WIN4=1.0,MAXRWSIZE=8192\n"),
                  std::string::npos) << out;
        EXPECT_NE(out.find("req=64(DOS_NLS_INFO) res=0(SUCCESS) xmit=0 select=1 t_cnt=128"),
                  std::string::npos) << out;
        // The fourth entry tells the two tables apart: byte 0x83 becomes b6 in code page 850 but
        // stays 83 in 437.
        EXPECT_NE(out.find("text: 80 9a 90 b6 8e b7 8f 80 d2 d3 d4 d8 d7 de 8e 8f"), std::string::npos)
            << codeset << " code page 850\n" << out;
        EXPECT_NE(out.find(pc437_upper), std::string::npos) << codeset << " code page 437\n" << out;
        EXPECT_NE(out.find("res=11(FORMAT_INVALID)"), std::string::npos) << out;
        EXPECT_NE(out.find("req=64(DOS_NLS_INFO) res=255((unknown))"), std::string::npos) << out;
    }
}

TEST_F(DxsE2e, TraceLinesAppearWithTheMask)
{
    const std::string script = "req=63 seq=9 text=\"WIN4=1.0\"\nreq=26 seq=10\n";
    // The mask is hex: 0x400006 has the bits 0x400000, 0x4 and 0x2, and the packet frames hang on
    // 0x2.
    run(script, "8859", "400006");
    const std::string log = log_text();
    EXPECT_NE(log.find("SEQ 9 RECEIVED: GET_SITE_ATTR/SUCCESS (63/0)\n"), std::string::npos) << log;
    // The eight characters of WIN4=1.0 are followed by 00, as the terminator travels with the
    // text.
    EXPECT_NE(log.find("--> text: 57 49 4e 34 3d 31 2e 30 00"), std::string::npos) << log;
    EXPECT_NE(log.find("get version string:\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SEQ 9 TRANSMIT: GET_SITE_ATTR/SUCCESS (63/0)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SEQ 10 TRANSMIT: PROBE/INVALID_FUNCTION (26/1)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("invalid function: 26\n"), std::string::npos) << log;

    // The old log has to go first, or the frames of the first run would be found again by the
    // search below.
    fs::remove(dir / "log");
    run(script, "8859", "1000");
    EXPECT_EQ(log_text().find("SEQ 9"), std::string::npos) << "frames traced without bit 0x2";
}

namespace {

// The text of the reply with sequence number `seq`, or "(none)".
std::string reply_string(const std::string& out, int seq, std::string* header = nullptr)
{
    // The space after the number keeps seq=1 from matching seq=10.
    const std::string tag = "reply seq=" + std::to_string(seq) + " ";
    const auto at = out.find(tag);
    if (at == std::string::npos)
        return "(none)";
    const auto eol = out.find('\n', at);
    // The header is filled for a reply without text too, and left untouched when the reply is not
    // found.
    if (header)
        *header = out.substr(at, eol - at);
    // A string line belongs to this reply only if it comes before the next one; otherwise a reply
    // without text would be given the text of a later reply.
    const auto next = out.find("reply seq=", eol);
    const auto str = out.find("string: ", eol);
    if (str == std::string::npos || (next != std::string::npos && str > next))
        return "";
    return out.substr(str + 8, out.find('\n', str) - str - 8);
}

} // namespace

TEST_F(DxsE2e, MapnameInAllThreeStyles)
{
    const fs::path root = dir / "root";
    std::ofstream(root / "Long Name.txt") << "x";
    fs::create_directories(root / "Sub Dir");
    std::ofstream(root / "Sub Dir" / "Inner File.txt") << "y";
    const std::string host = (root / "Long Name.txt").string();
    const std::string inner = (root / "Sub Dir" / "Inner File.txt").string();
    for (const char* style : {"2", "1", "3"}) {
        const std::string opts = std::string("--style ") + style;
        // The modes used here fit a simple layout: the low bit says that the input is a host path,
        // and the bits above choose the result, 0 for the host path, 1 for the long DOS name and 2
        // for the short one. So 5 is host to short, 3 is host to long, 1 gives the host path back,
        // and 7 asks for a fourth form that is refused.
        const std::string out = run("req=51 mode=5 text=\"" + host + "\"\n"
                                    "req=51 mode=3 text=\"" + host + "\"\n"
                                    "req=51 mode=1 text=\"" + host + "\"\n"
                                    "req=51 mode=7 text=\"" + host + "\"\n"
                                    "req=51 mode=5 text=\"" + inner + "\"\n",
                                    "8859", nullptr, opts);
        const std::string short_name = reply_string(out, 1);
        std::string header;
        if (std::string(style) == "2") {
            EXPECT_EQ(short_name, "\\LON'QWYB.TXT") << out;
        } else if (std::string(style) == "3") {
            EXPECT_EQ(short_name, "\\LONGNA~1.TXT") << out;
            // Style 3 keeps its mapping on disk, as a link in the root named like the short name.
            EXPECT_TRUE(fs::is_symlink(root / ".mappedfiles" / "LONGNA~1.TXT"));
        } else {
            // A style 1 name changes with the inode and so from run to run, which leaves just its
            // beginning to compare.
            EXPECT_EQ(short_name.rfind("\\LO'", 0), 0u) << out;
            EXPECT_NE(short_name, "\\LON'QWYB.TXT") << "style 1 follows the inode";
        }
        EXPECT_EQ(reply_string(out, 2, &header), "\\Long Name.txt") << out;
        EXPECT_NE(header.find("res=0(SUCCESS) xmit=41"), std::string::npos) << header;
        // The path has 14 characters with its leading backslash, and the terminator makes 15. The
        // space after the number rules out longer counts such as 150.
        EXPECT_NE(header.find("t_cnt=15 "), std::string::npos) << header;
        EXPECT_EQ(reply_string(out, 3), host) << out;
        reply_string(out, 4, &header);
        EXPECT_NE(header.find("res=13(DATA_INVALID)"), std::string::npos) << header;
        EXPECT_NE(header.find("t_cnt=0 "), std::string::npos) << header;
        const std::string inner_short = reply_string(out, 5);
        // The search starts at 1 to skip the leading backslash; a second one shows that the
        // directory is still a component of its own in the short path.
        ASSERT_EQ(inner_short.find('\\', 1) != std::string::npos, true) << out;

        // And back: the DOS names lead to the host files.
        const std::string missing = std::string(style) == "3" ? "\\\\NOSUCH~9.TXT" : "\\\\NOSUCH'QQ.TXT";
        // The names come out of one run and are resolved in another, so .mappedfiles must stay in
        // place until this run is over.
        const std::string back = run("req=51 mode=0 text=\"" + dxsprobe::esc(short_name) + "\"\n"
                                     "req=51 mode=0 text=\"" + dxsprobe::esc(inner_short) + "\"\n"
                                     "req=51 mode=4 text=\"" + missing + "\"\n"
                                     "req=51 mode=2 text=\"" + dxsprobe::esc(short_name) + "\"\n",
                                     "8859", nullptr, opts);
        EXPECT_EQ(reply_string(back, 1), host) << style << "\n" << back;
        EXPECT_EQ(reply_string(back, 2), inner) << style << "\n" << back;
        reply_string(back, 3, &header);
        EXPECT_NE(header.find("res=2(FILE_NOT_FOUND)"), std::string::npos) << header;
        EXPECT_NE(header.find("t_cnt=0 "), std::string::npos) << header;
        EXPECT_EQ(reply_string(back, 4), "\\Long Name.txt") << back;
        // The next style starts without links from this one. remove_all accepts a missing
        // directory, so the line serves whether or not the style made one.
        fs::remove_all(root / ".mappedfiles");
    }
}

TEST_F(DxsE2e, PlantedLinkLeadsNowhereAndBadBytesFailTheInput)
{
    const fs::path root = dir / "root";
    std::ofstream(dir / "outside.txt") << "secret";
    fs::create_directories(root / ".mappedfiles");
    // Link targets count from .mappedfiles: "../outside.txt" is root/outside.txt, which does not
    // exist, while "../../outside.txt" is the real file beside the root. The second would lead out
    // of the drive if it were followed.
    fs::create_symlink("../outside.txt", root / ".mappedfiles" / "OUTSID~1.TXT");
    fs::create_symlink("../../outside.txt", root / ".mappedfiles" / "UP~1.TXT");
    const std::string out = run("req=51 mode=0 text=\"\\\\OUTSID~1.TXT\"\n"
                                "req=51 mode=0 text=\"\\\\UP~1.TXT\"\n"
                                "req=51 mode=0 text=\"\\\\..\\\\outside.txt\"\n"
                                "req=51 mode=0 hex=5c41c42e54585400\n",
                                "8859", nullptr, "--style 3");
    for (int seq : {1, 2}) {
        std::string header;
        reply_string(out, seq, &header);
        EXPECT_NE(header.find("res=2(FILE_NOT_FOUND)"), std::string::npos) << out;
    }
    // ".." at the drive root stays at the root.
    EXPECT_EQ(reply_string(out, 3), (root / "outside.txt").string()) << out;
    std::string header;
    reply_string(out, 4, &header);
    EXPECT_NE(header.find("res=2(FILE_NOT_FOUND) xmit=0 select=1 t_cnt=0"), std::string::npos) << out;
}
