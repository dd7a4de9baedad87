// The printer list and spool printing over real token files in /usr/kelvo/admin
// (a private mount namespace with /usr/kelvo on a tmpfs), printed through a
// stand-in spooler script that records its arguments, descriptors, environment
// and standard input.
#include "bridge/bridge.h"
#include "bridge/bxp.h"
#include "bridge/bxp_packet.h"
#include "bridge/spool.h"
#include "bridge/trace.h"
#include "config/tests/private_admin.h"

#include <gtest/gtest.h>

#include <fcntl.h>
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

const std::string OUT = "/usr/kelvo/out";
const std::string SPOOL = "/usr/kelvo/dosroot/tmp";
// Works against a 1024-byte entry: 1018 characters plus the colon and the ending NUL leave 1024 -
// 1020 = 4.
const std::string LONG_NAME(1018, 'n');   // leaves 4 characters of room

// A missing file reads as an empty string, so callers that expect some text also catch output that
// was never written.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat looks at the name itself and not at what it points to, so a symbolic link counts as
// present whatever became of its target.
bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// mode changes. chmod then gives exactly `mode`, which the umask would otherwise reduce.
void put(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// The token index and files, the stand-in spooler and the spool directory.
// lp1 and lp3 are usable; rootlp is for root only, direct is not a spooler,
// the long name does not fit an entry.
std::string set_up()
{
    setenv("VARKELVO", "/usr/kelvo", 1);
    // mkdir fails on a directory that already exists, so this needs a fresh tmpfs for every run. A
    // non-empty return value is the reason for failure.
    if (mkdir(OUT.c_str(), 0777) != 0 || mkdir("/usr/kelvo/dosroot", 0755) != 0 ||
        mkdir(SPOOL.c_str(), 0777) != 0 || chdir(OUT.c_str()) != 0)
        return "directories";
    // The argument count comes first, then one argument per line. The descriptor glob sorts by
    // name, so descriptor 0 heads the fds file. cat runs last and drains standard input into data.
    put("/usr/kelvo/spooler.sh",
        "#!/bin/sh\n"
        "printf '%s\\n' \"$#\" \"$@\" > " + OUT + "/args\n"
        "for f in /proc/$$/fd/*; do readlink \"$f\"; done > " + OUT + "/fds\n"
        "env > " + OUT + "/env\n"
        "cat > " + OUT + "/data\n",
        0755);
    // The quotes must be honoured when the command is split: this line has to arrive as the two
    // arguments "one" and "two words".
    put("/usr/kelvo/admin/lp1.prt", "attachtype=spooler\nprintercommand=/usr/kelvo/spooler.sh one 'two words'\n");
    put("/usr/kelvo/admin/root.prt",
        "attachtype=spooler\nuseraccess=root\nprintercommand=/usr/kelvo/spooler.sh root\n");
    put("/usr/kelvo/admin/direct.prt", "attachtype=direct\n");
    // $PRINTER opens the section under test and $MOUSE starts another one. lp3 shares lp1's token
    // file, but its 1500-character description is longer than a whole entry.
    put("/usr/kelvo/admin/tokens", "$PRINTER\n"
                                   "lp1:lp1.prt:First floor\n"
                                   "rootlp:root.prt:Root only\n"
                                   "direct:direct.prt:Direct port\n" +
                                       LONG_NAME + ":lp1.prt:Long\n"
                                       "lp3:lp1.prt:" + std::string(1500, 'd') + "\n"
                                       "$MOUSE\n");
    // Traces go to an unnamed temporary file, which log_text reads back and replaces.
    std::FILE* log = std::tmpfile();
    if (!log)
        return "log";
    logFile = log;
    dbgEnable |= DOS_TRACE_BIT;
    return "";
}

// Returns what was traced since the previous call: the file is closed and a new one takes its
// place. Each check therefore sees its own traces, and a second call in a row finds nothing.
std::string log_text()
{
    std::fflush(logFile);
    std::string s;
    std::rewind(logFile);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, logFile)) > 0)
        s.append(buf, n);
    std::fclose(logFile);
    logFile = std::tmpfile();
    return s;
}

// Runs `body` (after set_up) in the private view; skips without root.
#define RUN_PRIVATE(body)                                                               \
    do {                                                                                \
        if (geteuid() != 0)                                                             \
            GTEST_SKIP() << "needs root for a private mount namespace";                 \
        std::string report = run_in_private_admin([] {                                  \
            std::string why = set_up();                                                 \
            return why.empty() ? std::string(body()) : "set-up failed: " + why;         \
        });                                                                             \
        if (report.rfind("SKIP ", 0) == 0)                                              \
            GTEST_SKIP() << report.substr(5);                                           \
        EXPECT_EQ(report, "ok");                                                        \
    } while (0)

// Two printers are expected throughout: lp1 and lp3. Lengths and offsets below follow from
// 1024-byte entries.
std::string listing()
{
    if (query_printers(0, nullptr) != 2)
        return "count 0 gave " + std::to_string(query_printers(0, nullptr));
    if (log_text().find("WARNING: token info too long\n") == std::string::npos)
        return "no trace for the long name";
    // The loop's list query with a count of 0 answers the number alone.
    std::uint8_t packet[64] = {};
    // The two inline bytes after the header stay zero from the initialiser, which makes the
    // requested count 0. The reply is read back from the same buffer.
    bxp_packet head{};
    head.driver_id = DRV_KLVFSD;
    head.event = EV_QUERY_PRINTERS;
    head.inline_len = 2;
    std::memcpy(packet, &head, sizeof head);
    bxp.rcv_len = BXP_HDR_SIZE + 2;
    handle_bxp_packet(packet);
    std::int16_t answered;
    std::memcpy(&answered, packet + BXP_HDR_SIZE, sizeof answered);
    std::memcpy(&head, packet, sizeof head);
    if (answered != 2 || head.event != EV_QUERY_PRINTERS)
        return "EV_QUERY_PRINTERS count 0 answered " + std::to_string(answered);
    // Throws away the traces of the query made through the packet.
    log_text();
    // Room for three entries, filled with 0xee so that an entry nobody wrote can be told by its
    // first byte.
    std::vector<std::uint8_t> buf(3 * 1024, 0xee);
    // The result is the number of usable printers, not of entries written: a count of 1 still
    // answers 2 but fills one entry.
    if (query_printers(1, buf.data()) != 2)
        return "count 1 did not count both";
    if (std::string(reinterpret_cast<char*>(buf.data())) != "lp1:First floor")
        return "first entry " + std::string(reinterpret_cast<char*>(buf.data()));
    if (buf[1024] != 0xee)
        return "count 1 wrote a second entry";
    if (query_printers(3, buf.data()) != 2)
        return "count 3";
    std::string second(reinterpret_cast<char*>(buf.data() + 1024));
    // The description is cut to fit: 4 characters of "lp3:" plus 1019 of the 1500 make 1023, and
    // the NUL completes 1024.
    if (second != "lp3:" + std::string(1019, 'd'))
        return "second entry has " + std::to_string(second.size()) + " characters";
    if (buf[2048] != 0xee)
        return "count 3 wrote past the printers";
    return "ok";
}

TEST(PrinterList, CountsAndListsOnlySpoolersForEveryone) { RUN_PRIVATE(listing); }

// Prints one spool file through lp1 and returns an empty string on success, or else the first
// mismatch. The script's output is read right after spool_print, so that call must not return
// before the command has finished.
std::string print_one(const std::string& name, const std::string& bytes)
{
    put(SPOOL + "/" + name, bytes);
    spool_print((name + ":lp1").c_str());
    if (slurp(OUT + "/data") != bytes)
        return "'" + name + "': printed '" + slurp(OUT + "/data") + "'";
    if (slurp(OUT + "/args") != "2\none\ntwo words\n")
        return "'" + name + "': arguments " + slurp(OUT + "/args");
    std::string fds = slurp(OUT + "/fds");
    // Only the start is compared, because Linux appends " (deleted)" to the link text once an open
    // file has been unlinked.
    if (fds.find(SPOOL + "/" + name) != 0)
        return "'" + name + "': standard input is not the spool file: " + fds;
    // The newline makes this match the directory itself and not the spool file's path, which
    // begins with the same text.
    if (fds.find(SPOOL + "\n") != std::string::npos)
        return "'" + name + "': the spool directory's descriptor leaked: " + fds;
    if (slurp(OUT + "/env").find(name) != std::string::npos)
        return "'" + name + "': the name reached the environment";
    if (exists(SPOOL + "/" + name))
        return "'" + name + "': the spool file is still there";
    if (log_text().find("completed spooling\n") == std::string::npos)
        return "'" + name + "': no completion trace";
    return "";
}

std::string printing()
{
    // Names with shell separators, a pipe, command substitutions and a space. If a shell ever
    // parsed one, touch would create "pwned" in the working directory, OUT.
    for (const char* name : {"a;b c", "m;touch pwned", "p|touch pwned", "$(touch pwned)", "`touch pwned`", "q r"}) {
        // The name is part of the contents, so output left by the previous round cannot pass for
        // this one. The last two bytes check that data outside printable ASCII gets through
        // unchanged.
        std::string e = print_one(name, std::string("bytes of ") + name + "\n\x01\xff");
        if (!e.empty())
            return e;
    }
    if (exists(OUT + "/pwned"))
        return "a spool file name was executed";
    // With this variable set, the file must survive under its name plus ".sav", and the plain name
    // must be gone.
    setenv("KELVO_PRESERVE_SPOOL_FILES", "", 1);
    put(SPOOL + "/a;b c", "kept");
    spool_print("a;b c:lp1");
    unsetenv("KELVO_PRESERVE_SPOOL_FILES");
    if (slurp(SPOOL + "/a;b c.sav") != "kept" || exists(SPOOL + "/a;b c"))
        return "not kept as .sav";
    return "ok";
}

TEST(SpoolPrint, PrintsTheFileAsStandardInputAndRemovesIt) { RUN_PRIVATE(printing); }

// Requests that print nothing: what stays, and the trace each leaves.
std::string refusals()
{
    // Sits one level above the spool directory, so "../victim", the absolute path and the link
    // below would all reach it if followed.
    put("/usr/kelvo/dosroot/victim", "host file");
    symlink("/usr/kelvo/dosroot/victim", (SPOOL + "/link").c_str());
    // No process ever writes to this FIFO, so a plain blocking open for reading would hang the
    // test.
    mkfifo((SPOOL + "/fifo").c_str(), 0666);
    put(SPOOL + "/held", "held");
    put(SPOOL + "/empty", "");
    // A null trace means that no particular message is required; the checks for printed data and
    // for a print child still apply.
    struct Case {
        const char* text;
        const char* trace;
    } cases[] = {
        {"held", "WARNING: Invalid spool intext format\n"},
        {"held:nosuch", nullptr},
        {"held:rootlp", nullptr},
        {"held:direct", nullptr},
        {"../victim:lp1", "Refused spool file name (../victim)\n"},
        {"/usr/kelvo/dosroot/victim:lp1", "Refused spool file name (/usr/kelvo/dosroot/victim)\n"},
        {"..:lp1", "Refused spool file name (..)\n"},
        {".:lp1", "Refused spool file name (.)\n"},
        {".hidden:lp1", "Refused spool file name (.hidden)\n"},
        {"link:lp1", "Cannot stat spool file (/usr/kelvo/dosroot/tmp/link)\n"},
        {"fifo:lp1", "Cannot stat spool file (/usr/kelvo/dosroot/tmp/fifo)\n"},
        {"missing:lp1", "Cannot stat spool file (/usr/kelvo/dosroot/tmp/missing)\n"},
        {"empty:lp1", "0-length spool file (/usr/kelvo/dosroot/tmp/empty)\n"},
    };
    for (const Case& c : cases) {
        spool_print(c.text);
        std::string log = log_text();
        if (c.trace && log.find(c.trace) == std::string::npos)
            return std::string(c.text) + ": trace missing in '" + log + "'";
        // No request in this test may print, so data must never appear and needs no clearing
        // between cases.
        if (exists(OUT + "/data"))
            return std::string(c.text) + ": something was printed";
        if (log.find("completed spooling") != std::string::npos)
            return std::string(c.text) + ": a print child ran";
    }
    if (slurp("/usr/kelvo/dosroot/victim") != "host file" || slurp(SPOOL + "/held") != "held" ||
        !exists(SPOOL + "/link") || !exists(SPOOL + "/fifo"))
        return "a refused request removed or changed a file";
    // The empty file is the exception: nothing is printed, yet it is removed.
    if (exists(SPOOL + "/empty"))
        return "the empty spool file stays";
    return "ok";
}

TEST(SpoolPrint, BadRequestsPrintNothingAndRemoveNothing) { RUN_PRIVATE(refusals); }

// A relay that ends while the print command runs is reaped by the print's
// wait and leaves the child list; the session goes on. The command goes on
// only once the relay has been reaped, so the order is fixed.
std::string relay_during_print()
{
    // Opening a FIFO blocks until the other end is opened too, and that is what keeps the relay
    // and the print command in step.
    if (mkfifo("/usr/kelvo/go", 0666) != 0 || mkfifo("/usr/kelvo/done", 0666) != 0)
        return "fifos";
    pid_t relay = fork();
    if (relay == 0) {
        char c;
        // Waits here until the print command writes to "go", so the relay cannot end before
        // printing has begun.
        int go = open("/usr/kelvo/go", O_RDONLY);
        (void)!read(go, &c, 1);
        // Returns once the script has opened "done" for reading. The exit then closes it, and the
        // script's read sees end of file.
        open("/usr/kelvo/done", O_WRONLY);
        // _exit skips the exit handlers and stdio buffers this child copied from the test process.
        _exit(0);
    }
    add_child(relay);
    put("/usr/kelvo/relaypid", std::to_string(relay));
    // A dead but unreaped process keeps its /proc entry, so the loop ends only when the parent has
    // reaped the relay. If the print's wait ignored other children, this test would hang instead
    // of failing.
    put("/usr/kelvo/relay.sh",
        "#!/bin/sh\n"
        "printf g > /usr/kelvo/go\n"
        "read x < /usr/kelvo/done\n"
        "while [ -e /proc/$(cat /usr/kelvo/relaypid) ]; do :; done\n"
        "cat > " + OUT + "/data\n",
        0755);
    // Replaces the token file from set_up, so lp1 now runs the relay script.
    put("/usr/kelvo/admin/lp1.prt", "attachtype=spooler\nprintercommand=/usr/kelvo/relay.sh\n");
    put(SPOOL + "/job", "job");
    spool_print("job:lp1");
    if (slurp(OUT + "/data") != "job")
        return "not printed";
    if (child_count() != 0)
        return "the relay is still listed";
    if (last_reaped_child_pid != relay)
        return "the relay did not go through childExit";
    if (end_count != 0)
        return "the session ended";
    int status;
    // -1 means there are no children at all; 0 would mean one still running, and a pid one that
    // had just been reaped here.
    if (waitpid(-1, &status, WNOHANG) != -1)
        return "a child was left unreaped";
    return "ok";
}

TEST(SpoolPrint, ARelayEndingDuringThePrintLeavesTheChildList) { RUN_PRIVATE(relay_during_print); }

} // namespace
