// The generated tables against the charmaps of the locales package, the
// host's iconv at run time and values picked by hand.
#include "ctb_fixture.h"

#include <fstream>
#include <iconv.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#ifdef KELVO_HAVE_ZLIB
#include <zlib.h>
#endif

using namespace ctbtest;

namespace {

const char* const generated_dir = KELVO_CTB_DIR;
const char* const charmap_dir = "/usr/share/i18n/charmaps";

class CtbGenerated : public ctb_test {
protected:
    ctb_table* generated(const char* name)
    {
        ctb_table* t = keep(ctb_get_table(name, generated_dir));
        EXPECT_NE(t, nullptr) << name << " in " << generated_dir;
        return t;
    }
    // Code point of one byte, or none.
    std::optional<ucs2> decode(ctb_table* t, unsigned char byte)
    {
        ctb_set_tables(t, t);
        ucs2 cp[2];
        ctb_errno = 0;
        return ctb_convert_in(cp, 1, &byte, 1) == 1 ? std::optional<ucs2>(cp[0]) : std::nullopt;
    }
    // Bytes of one code point in strict mode, or none.
    std::optional<std::string> encode(ctb_table* t, ucs2 c, std::uint16_t mode = CTB_MODE_STRICT)
    {
        ctb_set_tables(t, t);
        ctb_set_options(mode, 0, 0);
        unsigned char out[16];
        ctb_errno = 0;
        int n = ctb_convert_out(out, 16, &c, 1);
        ctb_set_options(0, 0, 0);
        return n > 0 && !ctb_errno ? std::optional<std::string>(str(out, n)) : std::nullopt;
    }
};

// byte -> code point from a charmap file ("<U00E9> /x82 ...").
std::optional<std::map<unsigned, unsigned>> read_charmap(const std::string& name)
{
#ifdef KELVO_HAVE_ZLIB
    std::string path = std::string(charmap_dir) + "/" + name + ".gz";
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f)
        return std::nullopt;
    std::string text;
    char buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0)
        text.append(buf, std::size_t(n));
    gzclose(f);
    std::map<unsigned, unsigned> map;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("CHARMAP", 0) == 0) {
            inside = true;
            continue;
        }
        if (line.rfind("END CHARMAP", 0) == 0)
            break;
        unsigned cp, byte;
        char tail;
        if (inside && std::sscanf(line.c_str(), "<U%x> /x%x%c", &cp, &byte, &tail) >= 2 &&
            line.find("..") == std::string::npos && byte < 256 && !map.count(byte))
            map[byte] = cp;
    }
    return map;
#else
    (void)name;
    return std::nullopt;
#endif
}

struct charmap_case {
    const char* table;
    const char* charmap;
};

class CtbCharmap : public CtbGenerated, public ::testing::WithParamInterface<charmap_case> {};

TEST_P(CtbCharmap, EveryByteMatchesTheCharmap)
{
    auto map = read_charmap(GetParam().charmap);
    if (!map)
        GTEST_SKIP() << "charmap " << GetParam().charmap << " not readable (package locales, zlib)";
    ASSERT_GE(map->size(), 250u) << "the charmap was read";
    ctb_table* t = generated(GetParam().table);
    ASSERT_NE(t, nullptr);
    for (unsigned byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << byte);
        auto cp = decode(t, std::uint8_t(byte));
        auto it = map->find(byte);
        if (it == map->end()) {
            EXPECT_FALSE(cp.has_value()) << "a byte the charmap leaves undefined is not covered";
            EXPECT_EQ(ctb_errno, CTB_BAD_TABLE);
            continue;
        }
        ASSERT_TRUE(cp.has_value());
        EXPECT_EQ(*cp, it->second);
        EXPECT_EQ(encode(t, ucs2(it->second)), std::string(1, char(byte))) << "exact output";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, CtbCharmap,
    ::testing::Values(charmap_case{"8859", "ISO-8859-1"}, charmap_case{"pc437", "IBM437"},
                      charmap_case{"pc850", "IBM850"}, charmap_case{"pc852", "IBM852"},
                      charmap_case{"pc860", "IBM860"}, charmap_case{"pc863", "IBM863"},
                      charmap_case{"pc865", "IBM865"}, charmap_case{"pc866", "IBM866"},
                      charmap_case{"pc1250", "CP1250"}, charmap_case{"pc1251", "CP1251"},
                      charmap_case{"pc1252", "CP1252"}),
    [](const auto& info) { return std::string(info.param.table); });

TEST_F(CtbGenerated, HandPickedValues)
{
    struct {
        const char* table;
        unsigned byte;
        ucs2 code;
    } cases[] = {
        {"pc437", 0x82, 0x00E9},  {"pc437", 0x9B, 0x00A2},  {"pc437", 0xE1, 0x00DF},
        {"pc437", 0xB0, 0x2591},  {"pc437", 0xDB, 0x2588},  {"pc437", 0xFE, 0x25A0},
        {"pc437", 0xE3, 0x03C0},  {"pc437", 0x9F, 0x0192},  {"pc437", 0x41, 0x0041},
        {"pc850", 0xD5, 0x0131},  {"pc850", 0x9E, 0x00D7},  {"pc850", 0x9B, 0x00F8},
        {"pc852", 0xA5, 0x0105},  {"pc860", 0x84, 0x00E3},  {"pc863", 0x84, 0x00C2},
        {"pc865", 0x9B, 0x00F8},  {"pc866", 0x80, 0x0410},  {"pc866", 0xF0, 0x0401},
        {"pc1250", 0x8A, 0x0160}, {"pc1251", 0xC0, 0x0410}, {"pc1252", 0x80, 0x20AC},
        {"pc1252", 0x9F, 0x0178}, {"pc1252", 0x85, 0x2026}, {"8859", 0xE9, 0x00E9},
        {"ISO8859-1", 0xFF, 0x00FF}, {"iso88591", 0xA4, 0x00A4}, {"ISO-8859-1", 0xD0, 0x00D0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.table << " 0x" << std::hex << c.byte);
        ctb_table* t = generated(c.table);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(decode(t, std::uint8_t(c.byte)), c.code);
        EXPECT_EQ(encode(t, c.code), std::string(1, char(c.byte)));
    }
    // Undefined bytes of pc1252 are not covered.
    ctb_table* w = generated("pc1252");
    for (unsigned byte : {0x81u, 0x8Du, 0x8Fu, 0x90u, 0x9Du})
        EXPECT_FALSE(decode(w, std::uint8_t(byte)).has_value()) << byte;
}

TEST_F(CtbGenerated, SubstitutesAndDefaults)
{
    ctb_table* t = generated("pc437");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->flags & CTB_MULTIBYTE);
    EXPECT_EQ(encode(t, 0x2026), std::nullopt) << "no exact mapping";
    EXPECT_EQ(encode(t, 0x2026, 0), "...") << "multi-byte substitute";
    EXPECT_EQ(encode(t, 0x2026, CTB_MODE_NO_MULTI), ".") << "best single byte";
    EXPECT_EQ(encode(t, 0x4E00, 0), "?") << "the default code";
    EXPECT_EQ(encode(t, 0x0152, 0), "OE");
}

// Round trip of all 256 bytes through our tables and the host's iconv.
struct iconv_case {
    const char* table;
    const char* iconv_name;
    std::vector<unsigned> undefined;  // bytes that neither side maps
};

class CtbIconv : public CtbGenerated, public ::testing::WithParamInterface<iconv_case> {};

std::optional<std::string> iconv_convert(const char* to, const char* from, const std::string& in)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1))
        return std::nullopt;
    std::string out(16, '\0');
    char* ip = const_cast<char*>(in.data());
    std::size_t il = in.size(), ol = out.size();
    char* op = out.data();
    std::size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == std::size_t(-1) || il)
        return std::nullopt;
    out.resize(out.size() - ol);
    return out;
}

TEST_P(CtbIconv, AllBytesRoundTrip)
{
    const auto& p = GetParam();
    if (!iconv_convert("UTF-8", p.iconv_name, "A"))
        GTEST_SKIP() << "iconv lacks " << p.iconv_name;
    ctb_table* t = generated(p.table);
    ctb_table* utf8 = keep(ctb_get_utf8_table());
    ASSERT_TRUE(t && utf8);
    int agreed = 0;
    for (unsigned byte = 1; byte < 256; ++byte) {
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << byte);
        std::string in(1, char(byte));
        auto theirs = iconv_convert("UTF-8", p.iconv_name, in);
        bool undefined = std::find(p.undefined.begin(), p.undefined.end(), byte) != p.undefined.end();
        ctb_set_tables(utf8, t);
        unsigned char ours[8];
        int r = ctb_translate_string(ours, 8, reinterpret_cast<const unsigned char*>(in.c_str()));
        if (undefined) {
            EXPECT_FALSE(theirs.has_value());
            EXPECT_EQ(r, -1);
            continue;
        }
        ASSERT_TRUE(theirs.has_value());
        ASSERT_EQ(r, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(ours)), *theirs) << "to UTF-8";
        ctb_set_tables(t, utf8);
        unsigned char back[8];
        ASSERT_EQ(ctb_translate_string(back, 8, ours), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back)), in) << "back from UTF-8";
        EXPECT_EQ(iconv_convert(p.iconv_name, "UTF-8", *theirs), in);
        ++agreed;
    }
    EXPECT_EQ(agreed, 255 - int(p.undefined.size()));
}

INSTANTIATE_TEST_SUITE_P(Tables, CtbIconv,
                         ::testing::Values(iconv_case{"pc437", "CP437", {}},
                                           iconv_case{"pc850", "CP850", {}},
                                           iconv_case{"pc1252", "CP1252", {0x81, 0x8D, 0x8F, 0x90, 0x9D}}),
                         [](const auto& info) { return std::string(info.param.table); });

TEST_F(CtbGenerated, AliasesHoldThe8859Table)
{
    std::ifstream base(std::string(generated_dir) + "/8859.ctb", std::ios::binary);
    std::string a((std::istreambuf_iterator<char>(base)), {});
    ASSERT_FALSE(a.empty());
    for (const char* alias : {"ISO-8859-1", "ISO8859-1", "iso88591", "88591"}) {
        std::ifstream f(std::string(generated_dir) + "/" + alias + ".ctb", std::ios::binary);
        std::string b((std::istreambuf_iterator<char>(f)), {});
        EXPECT_EQ(a, b) << alias;
    }
}

} // namespace
