// Feeds damaged table files to the loader, then converts through whatever
// loads, so both the loader's bounds and the conversion's indexes are tried.
#include "ctb_internal.h"
#include "kelvo/ctb.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

void convert_through(ctb_table* t, const std::uint8_t* data, std::size_t size)
{
    ctb_set_tables(t, t);
    ctb_set_options(size ? std::uint16_t(data[size - 1] & 0x1F) : 0, 0x4142, 0);

    ucs2 codes[256];
    int n = ctb_convert_in(codes, 256, data, int(size < 512 ? size : 512));
    unsigned char bytes[1024];
    if (n > 0)
        ctb_convert_out(bytes, sizeof bytes, codes, n);

    // The edges of every output sub-table and a few points past them.
    std::vector<ucs2> probe;
    for (std::size_t i = 0; i < t->output.size() && i < 64; ++i) {
        const auto& s = t->output[i];
        for (int d : {-1, 0, 1, 127, 128, 255, 256})
            probe.push_back(ucs2(s.first + d)), probe.push_back(ucs2(s.last + d));
    }
    for (std::size_t i = 0; i + 1 < size && probe.size() < 2048; i += 2)
        probe.push_back(ucs2(data[i] | data[i + 1] << 8));
    if (!probe.empty())
        ctb_convert_out(bytes, sizeof bytes, probe.data(), int(probe.size()));

    std::vector<unsigned char> text(data, data + (size < 256 ? size : 256));
    text.push_back(0);
    ucs2 buffer[300];
    ctb_set_translate_buffer(buffer, 300);
    ctb_translate_string(bytes, sizeof bytes, text.data());
    ctb_set_translate_buffer(nullptr, 0);
    ctb_translate_string(bytes, sizeof bytes, text.data());
    ctb_translate_buffer(bytes, sizeof bytes, data, int(size < 256 ? size : 256));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ctb_table* t = ctb_table_from_image(std::vector<std::uint8_t>(data, data + size));
    if (!t)
        return 0;
    convert_through(t, data, size);
    ctb_release_table(t);
    ctb_release_table(t);  // a second release is refused, never a use after free
    return 0;
}
