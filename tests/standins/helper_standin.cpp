// Stands in for the session's outside helper programs, by the name it is
// started under:
//   crt          draws the guest's text screen on its terminal whenever the
//                display device reports a change;
//   keyrelay     turns the keys typed on its terminal into scan codes for
//                the keyboard device;
//   xwinscreen   tells the driver it is ready (sync bit 8) and waits;
//   soundrelay   waits.
// Each stays until it is stopped (SIGTERM).
// Each first writes a report to $KELVO_STANDIN_DIR/<name>.report: its
// arguments, pid, capability sets and open descriptors.
#include "host/devnode/devnode.h"
#include "kelvo/klvcall.h"
#include "kelvo/paths.h"
#include "klv/display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string base_name(const char* p)
{
    const char* s = std::strrchr(p, '/');
    return s ? s + 1 : p;
}

void write_report(const std::string& name, int argc, char** argv)
{
    const char* dir = std::getenv("KELVO_STANDIN_DIR");
    if (!dir)
        return;
    std::ostringstream out;
    for (int i = 0; i < argc; ++i)
        out << "arg" << i << ":\t" << argv[i] << "\n";
    out << "pid:\t" << getpid() << "\n";
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Cap", 0) == 0)
                out << line << "\n";
    }
    for (int fd = 0; fd < 64; ++fd) {
        char link[64], target[512];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            out << "fd" << fd << ":\t" << target << "\n";
        }
    }
    std::string path = std::string(dir) + "/" + name + ".report";
    std::string tmp = path + ".new";
    std::ofstream(tmp) << out.str();
    std::rename(tmp.c_str(), path.c_str());
}

void write_all(int fd, const std::string& s)
{
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// The 80 x 25 text screen at 0xB8000 (0xB0000 for a monochrome one), drawn
// from the top of the terminal.
int crt(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    int image = std::atoi(argv[1]), dsp = std::atoi(argv[2]);
    std::string type = argv[3];
    const std::size_t base = type == "mono" || type == "herc" ? 0xB0000 : 0xB8000;
    void* map = mmap(nullptr, base + 4000, PROT_READ, MAP_SHARED, image, 0);
    if (map == MAP_FAILED)
        return 3;
    const auto* cells = static_cast<const std::uint8_t*>(map) + base;
    for (;;) {
        std::string screen = "\x1b[H";
        for (int row = 0; row < 25; ++row) {
            std::string line;
            for (int col = 0; col < 80; ++col) {
                std::uint8_t c = cells[(row * 80 + col) * 2];
                line += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : ' ';
            }
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            screen += line + "\x1b[K" + (row < 24 ? "\r\n" : "");
        }
        write_all(1, screen);
        if (dev_ioctl(dsp, VDSP_WAIT_CHANGE, nullptr) < 0 && errno != EINTR)
            return 0;
        std::uint8_t record[900];
        dev_read(dsp, record, sizeof record);
    }
}

// Set 1 make codes of the keys a test types; a break code is make | 0x80.
std::uint8_t scan_code(char c)
{
    static const char* rows[] = {"1234567890", "qwertyuiop", "asdfghjkl", "zxcvbnm"};
    static const std::uint8_t first[] = {0x02, 0x10, 0x1E, 0x2C};
    if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    for (int r = 0; r < 4; ++r)
        if (const char* p = std::strchr(rows[r], c); p && c)
            return static_cast<std::uint8_t>(first[r] + (p - rows[r]));
    switch (c) {
    case ' ': return 0x39;
    case '\r':
    case '\n': return 0x1C;
    case 0x1B: return 0x01;
    default: return 0;
    }
}

int keyrelay(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    int kbd = std::atoi(argv[2]);
    char c;
    for (;;) {
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        std::uint8_t code = scan_code(c);
        if (!code)
            continue;
        std::uint8_t seq[2] = {code, static_cast<std::uint8_t>(code | 0x80)};
        if (dev_write(kbd, seq, sizeof seq) < 0 && errno != EINTR)
            return 0;
    }
}

int xwinscreen(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    // A test's own driver host, where the test names one.
    static kelvo::fixed_paths table;
    if (const char* socket = std::getenv("KELVO_STANDIN_KLVD_SOCKET")) {
        table = kelvo::builtin_paths();
        table.klvd_socket = socket;
        kelvo::kelvo_paths_override(&table);
    }
    if (open_klv_generic() < 0 || setsync(std::atoi(argv[1]), SYNC_XSCREEN) < 0)
        return 3;
    for (;;)
        pause();
}

} // namespace

int main(int argc, char** argv)
{
    std::string name = base_name(argv[0]);
    write_report(name, argc, argv);
    // The server ends the session when its screen or keyboard program
    // leaves: once their device or terminal is gone they wait to be stopped.
    if (name == "crt")
        crt(argc, argv);
    else if (name == "keyrelay")
        keyrelay(argc, argv);
    else if (name == "xwinscreen")
        return xwinscreen(argc, argv);
    for (;;)
        pause();
}
