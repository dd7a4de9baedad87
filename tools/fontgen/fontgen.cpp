// Build-time generator of the host's display fonts: the 8x8, 8x14 and 8x16
// glyphs of the machine's console fonts (PSF files, gzip-compressed), put in
// code-page 437 order through their Unicode tables and the host's iconv, as a
// C++ source of tables. A character the font lacks is left blank.
//
//   kelvo_fontgen OUT.cpp FONT8 FONT14 FONT16     (or OUT.cpp --none: no fonts)
#include <iconv.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

bool read_gz(const char* path, std::vector<std::uint8_t>* out)
{
    gzFile f = gzopen(path, "rb");
    if (!f)
        return false;
    std::uint8_t buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0)
        out->insert(out->end(), buf, buf + n);
    gzclose(f);
    return n == 0;
}

// The glyphs of a PSF font (version 1 or 2) by Unicode code point.
bool parse_psf(const std::vector<std::uint8_t>& d, int height, std::map<std::uint32_t, const std::uint8_t*>* by_code,
               std::string* why)
{
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, d.data() + at, 4);
        return v;
    };
    std::size_t glyphs = 0, size = 0, at = 0;
    bool psf2 = false, table = false;
    if (d.size() >= 4 && d[0] == 0x36 && d[1] == 0x04) {
        glyphs = (d[2] & 1) ? 512 : 256;
        table = (d[2] & 2) != 0;
        size = d[3];
        at = 4;
    } else if (d.size() >= 32 && u32(0) == 0x864AB572u) {
        psf2 = true;
        at = u32(8);
        table = (u32(12) & 1) != 0;
        glyphs = u32(16);
        size = u32(20);
        if (u32(28) != 8) {
            *why = "not 8 pixels wide";
            return false;
        }
    } else {
        *why = "not a PSF font";
        return false;
    }
    if (size != static_cast<std::size_t>(height)) {
        *why = "glyphs of " + std::to_string(size) + " bytes, not " + std::to_string(height);
        return false;
    }
    if (!table) {
        *why = "no Unicode table";
        return false;
    }
    const std::size_t first = at;
    std::size_t p = first + glyphs * size;
    if (p > d.size()) {
        *why = "truncated";
        return false;
    }
    for (std::size_t g = 0; g < glyphs && p < d.size(); ++g) {
        const std::uint8_t* glyph = d.data() + first + g * size;
        if (!psf2) {
            bool in_sequence = false;
            while (p + 1 < d.size()) {
                std::uint16_t u = static_cast<std::uint16_t>(d[p] | (d[p + 1] << 8));
                p += 2;
                if (u == 0xFFFF)
                    break;
                if (u == 0xFFFE)
                    in_sequence = true;
                else if (!in_sequence)
                    by_code->emplace(u, glyph);
            }
        } else {
            bool in_sequence = false;
            while (p < d.size()) {
                std::uint8_t b = d[p];
                if (b == 0xFF) {
                    ++p;
                    break;
                }
                if (b == 0xFE) {
                    in_sequence = true;
                    ++p;
                    continue;
                }
                // One UTF-8 sequence.
                int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
                std::uint32_t u = len == 1 ? b : b & (0x7F >> len);
                for (int i = 1; i < len && p + i < d.size(); ++i)
                    u = (u << 6) | (d[p + i] & 0x3F);
                p += static_cast<std::size_t>(len);
                if (!in_sequence)
                    by_code->emplace(u, glyph);
            }
        }
    }
    return true;
}

// The Unicode code point of each code-page 437 byte (0 where iconv has none).
std::vector<std::uint32_t> cp437()
{
    std::vector<std::uint32_t> u(256, 0);
    iconv_t cd = iconv_open("UTF-32LE", "CP437");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return u;
    for (int c = 1; c < 256; ++c) {
        char in = static_cast<char>(c);
        std::uint32_t out = 0;
        char* ip = &in;
        char* op = reinterpret_cast<char*>(&out);
        std::size_t il = 1, ol = 4;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1))
            u[static_cast<std::size_t>(c)] = out;
    }
    iconv_close(cd);
    return u;
}

void emit(std::FILE* f, const char* name, const std::vector<std::uint8_t>& bytes)
{
    std::fprintf(f, "const std::uint8_t %s[%zu] = {", name, bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        std::fprintf(f, "%s0x%02X,", i % 16 ? "" : "\n    ", bytes[i]);
    std::fprintf(f, "\n};\n");
}

} // namespace

int main(int argc, char** argv)
{
    const bool none = argc == 3 && std::strcmp(argv[2], "--none") == 0;
    if (argc != 5 && !none) {
        std::fprintf(stderr, "usage: kelvo_fontgen OUT.cpp FONT8 FONT14 FONT16 | OUT.cpp --none\n");
        return 2;
    }
    std::vector<std::vector<std::uint8_t>> tables;
    if (!none) {
        const std::vector<std::uint32_t> uni = cp437();
        const int heights[3] = {8, 14, 16};
        for (int i = 0; i < 3; ++i) {
            std::vector<std::uint8_t> data;
            std::map<std::uint32_t, const std::uint8_t*> by_code;
            std::string why;
            if (!read_gz(argv[2 + i], &data) || !parse_psf(data, heights[i], &by_code, &why)) {
                std::fprintf(stderr, "kelvo_fontgen: %s: %s\n", argv[2 + i], why.empty() ? "unreadable" : why.c_str());
                return 1;
            }
            std::vector<std::uint8_t> t(256 * static_cast<std::size_t>(heights[i]), 0);
            for (int c = 1; c < 256; ++c) {
                auto it = by_code.find(uni[static_cast<std::size_t>(c)]);
                if (uni[static_cast<std::size_t>(c)] != 0 && it != by_code.end())
                    std::memcpy(t.data() + c * heights[i], it->second, static_cast<std::size_t>(heights[i]));
            }
            tables.push_back(std::move(t));
        }
    }
    std::FILE* f = std::fopen(argv[1], "w");
    if (!f)
        return 1;
    std::fprintf(f, "// Generated by kelvo_fontgen from the host's console fonts; do not edit.\n");
    std::fprintf(f, "#include <cstdint>\n\nnamespace {\n");
    if (!none) {
        emit(f, "font8", tables[0]);
        emit(f, "font14", tables[1]);
        emit(f, "font16", tables[2]);
        // No fix-ups of our own: each list is its end mark.
        std::fprintf(f, "const std::uint8_t fixups14[1] = {0};\nconst std::uint8_t fixups16[1] = {0};\n");
    }
    std::fprintf(f, "} // namespace\n\n");
    std::fprintf(f, "// 8x8, 8x14, 8x14 fix-ups, 8x16, 8x16 fix-ups; null without the host's fonts.\n");
    std::fprintf(f, "extern const std::uint8_t* const kelvo_host_fonts[5];\n");
    if (none)
        std::fprintf(f, "const std::uint8_t* const kelvo_host_fonts[5] = {};\n");
    else
        std::fprintf(f, "const std::uint8_t* const kelvo_host_fonts[5] = {font8, font14, fixups14, font16, fixups16};\n");
    return std::fclose(f) == 0 ? 0 : 1;
}
