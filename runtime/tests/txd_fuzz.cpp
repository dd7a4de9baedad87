// Fuzzes the catalogue reader with arbitrary files and tokens, and the
// formatter with arbitrary templates, formats and argument kinds.
//
// Input: tokens separated by '\n', a 0xFF byte, then the catalogue file.
// The last token is also used as a template and the one before as a format.
#include "kelvo/txd.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto* end = data + size;
    const auto* split = static_cast<const std::uint8_t*>(std::memchr(data, 0xFF, size));
    if (!split)
        return 0;
    std::vector<std::string> tokens;
    std::string cur;
    for (const auto* p = data; p < split && tokens.size() < 8; ++p) {
        if (*p == '\n') {
            tokens.push_back(cur);
            cur.clear();
        } else if (*p) {
            cur += char(*p);
        }
    }
    tokens.push_back(cur);

    int fd = memfd_create("txd_fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    std::size_t file_size = std::size_t(end - (split + 1));
    if (file_size && write(fd, split + 1, file_size) != ssize_t(file_size)) {
        close(fd);
        return 0;
    }
    std::string name = std::to_string(fd);
    int h = txd_open_thisfile(name.c_str(), "En", "/proc/self/fd/%N");
    if (h >= 0) {
        for (const std::string& t : tokens) {
            txd_get_message(t.c_str(), nullptr);
            if (txd_push_domain(t.c_str()) == 0) {
                for (const std::string& u : tokens)
                    txd_get_message(u.c_str(), nullptr);
                txd_fast_domain(t.c_str());
            }
        }
    }
    txd_reset();
    close(fd);

    if (tokens.size() >= 2) {
        const std::string& tmpl = tokens.back();
        const std::string& format = tokens[tokens.size() - 2];
        txd_arg args[9];
        for (std::size_t i = 0; i < 9; ++i) {
            std::uint8_t k = i < tokens[0].size() ? std::uint8_t(tokens[0][i]) : 0;
            args[i].kind = txd_arg_kind(k % 5);
            args[i].i = std::int64_t(k) * 0x1234567;
            args[i].d = double(k) * 1.5e300;
            args[i].s = (k & 8) ? nullptr : tmpl.c_str();
        }
        char small[16];
        txd_format_string_args(nullptr, 0, tmpl.c_str(), format.c_str(), args, 9);
        txd_format_string_args(small, sizeof small, tmpl.c_str(), format.c_str(), args, 9);
    }
    return 0;
}
