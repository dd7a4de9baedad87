// Random configuration files into the reader. A record that comes back must
// keep the record's invariants, and what it writes must read back to the
// same text.
#include "kelvo/config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A valid prelude in front of half the inputs, so that the body's keyword
// handlers are reached without a seed corpus.
constexpr char prelude[] = "session=dos\nversion=520-1\n";

session_config* read_text(const std::string& text)
{
    std::string copy = text;
    copy.push_back('\0');   // fmemopen needs a non-empty buffer
    FILE* in = fmemopen(copy.data(), text.size() ? text.size() : 1, "r");
    if (!in)
        std::abort();
    if (text.empty())
        std::fgetc(in);
    return InputFile(in, "fuzz", 0);
}

std::string write_text(session_config* cfg, int* rc)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    *rc = OutputAll(out, cfg);
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return text;
}

void check_invariants(const session_config* cfg)
{
    for (int i = 0; i < cfg_drive_count; ++i) {
        const drive_record& d = cfg->drives[i];
        if (d.letter != 'a' + i || (d.kind == DRIVE_UNIX && !d.location) || d.kind > DRIVE_FLOPPY)
            std::abort();
    }
    if ((cfg->customdev_count == 0) != (cfg->customdev == nullptr))
        std::abort();
    for (int i = 0; i < cfg->customdev_count; ++i)
        if (!cfg->customdev[i])
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        text = prelude + text;
    session_config* cfg = read_text(text);
    if (!cfg)
        return 0;
    check_invariants(cfg);
    int rc = 0;
    std::string written = write_text(cfg, &rc);
    KelvoConfigFree(cfg);
    if (rc != 0)
        return 0;
    session_config* again = read_text(written);
    if (!again || config_errno != 0)
        std::abort();
    std::string rewritten = write_text(again, &rc);
    if (rc != 0 || rewritten != written)
        std::abort();
    KelvoConfigFree(again);
    return 0;
}
