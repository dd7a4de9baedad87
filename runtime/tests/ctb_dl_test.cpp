// Converter libraries named in dll_xref.
#include "ctb_fixture.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace ctbtest;

namespace {

const unsigned char* b(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

constexpr char good_line[] = "pc999 conv.so testconv_in testconv_out testconv_errno testconv_bytes\n";

class CtbLibrary : public ctb_test {
protected:
    void SetUp() override
    {
        ctb_test::SetUp();
        install_library("conv.so", 0755);
    }
    void install_library(const std::string& name, unsigned mode)
    {
        std::filesystem::copy_file(KELVO_CTB_TESTCONV, libdir.file(name),
                                   std::filesystem::copy_options::overwrite_existing);
        chmod(libdir.file(name).c_str(), mode);
    }
    void index(const std::string& text, unsigned mode = 0644) { libdir.write_text("dll_xref", text, mode); }
};

TEST_F(CtbLibrary, IndexedLibraryConverts)
{
    index("# converters\n\nother x.so a b c d\n" + std::string(good_line));
    ctb_table* t = load("pc999");
    ASSERT_NE(t, nullptr) << ctb_errno;
    EXPECT_TRUE(t->flags & CTB_MULTIBYTE);
    EXPECT_TRUE(t->input.empty() && t->output.empty());
    select(t, t);
    ucs2 cp[4];
    ctb_input_bytes_processed = 0;
    EXPECT_EQ(ctb_convert_in(cp, 4, b("AB"), 2), 2);
    EXPECT_EQ(cp[0], 0x141);
    EXPECT_EQ(cp[1], 0x142);
    EXPECT_EQ(ctb_input_bytes_processed, 2u) << "the library counts through our counter";

    unsigned char out[8];
    ctb_output_bytes_processed = 0;
    EXPECT_EQ(ctb_convert_out(out, 8, cp, 2), 2);
    EXPECT_EQ(str(out, 2), "AB");
    EXPECT_EQ(ctb_output_bytes_processed, 2u);
    ctb_errno = 0;
    ucs2 bad[] = {0x41};
    EXPECT_EQ(ctb_convert_out(out, 8, bad, 1), 0);
    EXPECT_EQ(ctb_errno, CTB_NO_MAPPING) << "the library reports through our error variable";

    // Translation through the library on both sides.
    EXPECT_EQ(ctb_translate_string(out, 8, b("xyz")), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(out), "xyz");
}

TEST_F(CtbLibrary, LookupCutsTheDirectoryList)
{
    index(good_line);
    std::string dirs = "/nonexistent:" + libdir.path + ":/other";
    ctb_dl_record r{};
    EXPECT_EQ(lookup_dl_lib("pc999", dirs.data(), &r), 0);
    EXPECT_STREQ(dirs.c_str(), libdir.path.c_str());
    EXPECT_STREQ(r.library, "conv.so");
    EXPECT_STREQ(r.convert_in, "testconv_in");
    EXPECT_STREQ(r.bytes_ptr, "testconv_bytes");
    std::string again = libdir.path;
    EXPECT_EQ(lookup_dl_lib("pc998", again.data(), &r), -1);
}

TEST_F(CtbLibrary, UnloadableLibraryFallsBackToTableFiles)
{
    struct {
        const char* what;
        std::string index;
        unsigned index_mode;
        int err;
    } cases[] = {
        {"missing library, later lines not consulted",
         "pc999 missing.so testconv_in testconv_out testconv_errno testconv_bytes\n" +
             std::string(good_line),
         0644, CTB_NO_ROOM},
        {"missing symbol", "pc999 conv.so testconv_in nosuch testconv_errno testconv_bytes\n", 0644,
         CTB_NO_ROOM},
        {"library named by a path", "pc999 " + std::string(KELVO_CTB_TESTCONV) +
                                        " testconv_in testconv_out testconv_errno testconv_bytes\n",
         0644, CTB_NO_ROOM},
        {"library outside the directory", "pc999 ../conv.so testconv_in testconv_out testconv_errno testconv_bytes\n",
         0644, CTB_NO_ROOM},
        {"group-writable library", "pc999 gw.so testconv_in testconv_out testconv_errno testconv_bytes\n",
         0644, CTB_NO_ROOM},
        {"index writable by others", good_line, 0646, CTB_NOT_FOUND},
        {"index writable by the group", good_line, 0664, CTB_NOT_FOUND},
        {"word too long", "pc999 conv.so testconv_in testconv_out testconv_errno " + std::string(40, 'x') + "\n" + good_line,
         0644, CTB_NO_ROOM},
        {"too few words", "pc999 conv.so testconv_in\n" + std::string(good_line), 0644, CTB_NO_ROOM},
        {"a longer table name is another table", "pc9999 conv.so testconv_in testconv_out testconv_errno testconv_bytes\n",
         0644, CTB_NOT_FOUND},
        {"tail of an overlong line", std::string(250, '#') + " " + good_line, 0644, CTB_NOT_FOUND},
    };
    install_library("gw.so", 0775);
    dir.write("pc999.ctb", table_builder{}.input_linear(0, 0xFF, 0).output_linear(0, 0xFF, 0).build());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        index(c.index, c.index_mode);
        ctb_errno = 0;
        EXPECT_EQ(ctb_get_dl_lib("pc999"), nullptr);
        EXPECT_EQ(ctb_errno, c.err);
        ctb_table* t = load("pc999");
        ASSERT_NE(t, nullptr);
        EXPECT_FALSE(t->input.empty()) << "the table file was used";
    }
}

TEST_F(CtbLibrary, IndexIsNeverLookedUpAlongCtbpath)
{
    // An index beside the user's tables is ignored.
    dir.write_text("dll_xref", good_line);
    std::filesystem::copy_file(KELVO_CTB_TESTCONV, dir.file("conv.so"));
    chmod(dir.file("conv.so").c_str(), 0755);
    setenv("CTBPATH", dir.path.c_str(), 1);
    EXPECT_EQ(ctb_get_table("pc999", nullptr), nullptr);
    EXPECT_EQ(ctb_errno, CTB_NOT_FOUND);
}

} // namespace
