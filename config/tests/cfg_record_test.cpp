// Records, defaults, lists, error texts and the library's log lines.
#include "cfg_test_support.h"
#include "kelvo/msgtext.h"
#include "kelvo/program.h"

#include <gtest/gtest.h>

using namespace cfgtest;

namespace {

// Checks what KelvoConfigNew puts in a fresh record, how cfg_list_add keeps the customdev list,
// and which texts the error lookup and the log produce. The fixture points VARKELVO at a scratch
// directory with an empty .kelvo, so a test starts without templates there and writes the ones it
// needs; the plain tests run without it. The error text tests install a lookup of their own and
// put null back at the end, because the lookup is shared by the whole process. They capture
// stderr, where failed lookups are reported.
class TemplateDir : public ::testing::Test {
protected:
    std::string var;
    void SetUp() override
    {
        var = make_scratch_dir();
        mkdir((var + "/.kelvo").c_str(), 0755);
        // The 1 replaces a VARKELVO inherited from the environment; otherwise templates of an
        // installed copy could change the defaults tested here.
        setenv("VARKELVO", var.c_str(), 1);
    }
    void TearDown() override
    {
        // Later tests in this process must not be pointed at a directory that is about to be
        // removed.
        unsetenv("VARKELVO");
        remove_tree(var);
    }
};

// A name for KelvoConfigNew with the session and memory expected in the record.
struct default_case {
    const char* name;
    std::uint32_t session;
    std::int32_t memory;
};

TEST_F(TemplateDir, BuiltInDefaultsByName)
{
    // Null, empty and unknown names all give the DOS record with memory 1. "w" is enough for the
    // Windows record with memory 16, while "Win" is not, so case matters.
    const default_case cases[] = {
        {nullptr, SESSION_DOS, 1}, {"", SESSION_DOS, 1}, {"win", SESSION_WIN9X, 16},
        {"Win", SESSION_DOS, 1},   {"office", SESSION_DOS, 1}, {"w", SESSION_WIN9X, 16},
    };
    for (const auto& c : cases) {
        // str() gives the null name a printable form; a std::string cannot be built from null.
        SCOPED_TRACE(str(c.name));
        session_config* cfg = KelvoConfigNew(c.name);
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(cfg->session, c.session);
        EXPECT_EQ(cfg->memory, c.memory);
        KelvoConfigFree(cfg);
    }
}

TEST_F(TemplateDir, EveryDefaultField)
{
    session_config* c = KelvoConfigNew(nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->maxcolors, 2u);
    // Flags are checked by their sum: four flags that are each 1 give 4.
    EXPECT_EQ(c->autoexecglobal + c->autoexeclocal + c->configglobal + c->configlocal, 4);
    EXPECT_EQ(c->windowspaging, 1);
    EXPECT_EQ(c->startpersonal, 1);
    for (char* s : {c->autoexecprivate, c->configprivate, c->com1, c->com2, c->run, c->windowsdir})
        EXPECT_EQ(s, nullptr);
    EXPECT_EQ(c->autofreeze + c->autozoom + c->startzoomed + c->installcolormap + c->xcutandpaste + c->windowresizewin, 0);
    EXPECT_EQ(c->customdev_count, 0);
    EXPECT_EQ(c->customdev, nullptr);
    EXPECT_EQ(c->displaytype, 0u);
    EXPECT_EQ(c->dosfont, 0u);
    // The letter is set even for an unused drive: index 0 holds 'a', index 2 holds 'c'.
    for (int i = 0; i < cfg_drive_count; ++i) {
        EXPECT_EQ(c->drives[i].kind, 0u);
        EXPECT_EQ(c->drives[i].flags, 0u);
        EXPECT_EQ(c->drives[i].location, nullptr);
        EXPECT_EQ(c->drives[i].letter, 'a' + i);
    }
    EXPECT_EQ(c->personaldrive, 'c');
    EXPECT_EQ(str(c->lpt1), "doslp");
    // The three timeouts are checked together, as 15 + 15 + 15 = 45.
    EXPECT_EQ(c->lpt1_timeout + c->lpt2_timeout + c->lpt3_timeout, 45);
    EXPECT_EQ(c->ems, 0);
    EXPECT_EQ(str(c->mouse), "mouse");
    EXPECT_EQ(c->scaledosgraphics, 1u);
    EXPECT_EQ(str(c->unzoomkey), "shift F12");
    EXPECT_EQ(str(c->showmenukey), "shift F12");
    EXPECT_EQ(c->windowsmode, 1u);
    EXPECT_EQ(c->windowsizeauto, 1);
    EXPECT_EQ(c->windowresizefwin, 1);
    EXPECT_EQ(c->windowswidth, 640);
    EXPECT_EQ(c->windowsheight, 480);
    EXPECT_EQ(c->version, 0);
    // Separate copies: freeing one leaves the others.
    EXPECT_NE(c->lpt1, c->lpt2);
    EXPECT_NE(c->lpt2, c->lpt3);
    EXPECT_NE(c->unzoomkey, c->showmenukey);
    // If lpt1 and lpt2 shared one allocation, this call would leave lpt2 pointing at freed memory.
    set_string(c->lpt1, nullptr);
    EXPECT_EQ(str(c->lpt2), "doslp");
    KelvoConfigFree(c);
}

TEST_F(TemplateDir, TemplateUsedWhenReadable)
{
    // DOS templates end in .cfd and Windows ones in .cfw. Their values differ from the built-in
    // ones (memory 6 and 12 against 1 and 16, win3x against win9x), so a match proves that the
    // file was read.
    write_file(var + "/.kelvo/office.cfd", "session=dos\nversion=520-1\nmemory=6\n");
    write_file(var + "/.kelvo/win.cfw", "session=win3x\nversion=520-1\nmemory=12\n");
    write_file(var + "/.kelvo/broken.cfd", "session=beos\nversion=520-1\nmemory=6\n");
    session_config* office = KelvoConfigNew("office");
    ASSERT_NE(office, nullptr);
    EXPECT_EQ(office->memory, 6);
    session_config* win = KelvoConfigNew("win");
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(win->session, SESSION_WIN3X);
    EXPECT_EQ(win->memory, 12);
    // The unknown session makes the whole template unusable: the caller still gets a record, but
    // with the built-in memory 1 and version 0, and nothing taken over from the file.
    session_config* broken = KelvoConfigNew("broken");
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->memory, 1);
    EXPECT_EQ(broken->version, 0);
    KelvoConfigFree(office);
    KelvoConfigFree(win);
    KelvoConfigFree(broken);
}

TEST(CfgList, AddCopiesAndCounts)
{
    session_config* c = KelvoConfigNew(nullptr);
    char name[] = "sound";
    EXPECT_EQ(cfg_list_add(c, name), 1);
    // The caller's buffer now reads "round"; the list entry must still read "sound", which shows
    // that the list holds its own copy.
    name[0] = 'r';
    EXPECT_EQ(cfg_list_add(c, "dongle"), 1);
    // A null name or a null record returns 0 and adds nothing, so the count below stays 2.
    EXPECT_EQ(cfg_list_add(c, nullptr), 0);
    EXPECT_EQ(cfg_list_add(nullptr, "x"), 0);
    ASSERT_EQ(c->customdev_count, 2);
    EXPECT_EQ(str(c->customdev[0]), "sound");
    EXPECT_EQ(str(c->customdev[1]), "dongle");
    KelvoConfigFree(c);
    // A null list must be accepted whatever the count says; reading three entries here would
    // crash.
    KelvoFreeList(nullptr, 3);
}

struct text_case {
    int code;
    const char* text;
};

// Fails for every key, with null as the text and a nonzero code in *err, which forces the built-in
// English texts.
const char* no_catalogue(const char*, int* err)
{
    *err = -4;  // no catalogue file is open
    return nullptr;
}

TEST(CfgErrorText, EnglishDefaults)
{
    set_catalogue_lookup(no_catalogue);
    // Codes outside the table, such as 37 and -1, get the text of entry 0. Codes 31 and 3 give an
    // empty text, not that fallback.
    const text_case cases[] = {
        {0, "Internal error - no error."},
        {37, "Internal error - no error."},
        {-1, "Internal error - no error."},
        {31, ""},
        {3, ""},
        {15, "Cannot get user information."},
        {4, "Unrecognized boolean value.  Use \"true\" or \"false\"."},
        {23, "Illegal configuration name."},
        {25, "You cannot delete the \"dos\" or \"win\" configurations."},
        {35, "Unrecoginzed personaldrive setting."},
        {36, "A key name must be specified."},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        // Copied at once, because the returned pointer leads to a buffer that the next call
        // overwrites.
        std::string text = KelvoConfigErrorText(c.code);
        std::string note = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, c.text) << c.code;
        EXPECT_NE(note.find("txd_get_message"), std::string::npos);
    }
    // Left in place, no_catalogue would make the lookups of later tests in this process fail too.
    set_catalogue_lookup(nullptr);
}

TEST(CfgErrorText, CompiledCatalogueHasTheTexts)
{
    testing::internal::CaptureStderr();
    std::string text = KelvoConfigErrorText(23);
    // The text alone proves little, since the built-in English for 23 is the same; the empty
    // stderr shows that the catalogue supplied it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(text, "Illegal configuration name.");
}

// Knows two keys and refuses others with -5. The text for CFG_MEMORY has more than 255 characters,
// so it has to be cut.
const char* fake_catalogue(const char* key, int* err)
{
    *err = 0;
    if (std::strcmp(key, "CFG_BAD_NAME") == 0)
        return "Name not allowed.";
    if (std::strcmp(key, "CFG_MEMORY") == 0)
        return "A catalogue text longer than the buffer ......................................................"
               "..................................................................................................."
               "...................................................................................end";
    *err = -5;
    return nullptr;
}

TEST(CfgErrorText, CatalogueTextPreferredAndCut)
{
    set_catalogue_lookup(fake_catalogue);
    testing::internal::CaptureStderr();
    const char* first = KelvoConfigErrorText(CFG_BAD_NAME);
    EXPECT_STREQ(first, "Name not allowed.");
    const char* second = KelvoConfigErrorText(CFG_MEMORY);
    EXPECT_EQ(first, second);   // one buffer, overwritten
    // 255 characters and the terminating null fill 256 bytes.
    EXPECT_EQ(std::strlen(second), 255u);
    // This key is not in the fake catalogue, so the English text is used and the note on stderr
    // carries the key and the -5.
    EXPECT_STREQ(KelvoConfigErrorText(CFG_SYSERR), "System error.");
    std::string note = testing::internal::GetCapturedStderr();
    EXPECT_NE(note.find("txd_get_message CFG_SYSERR txd_errno=-5"), std::string::npos);
    set_catalogue_lookup(nullptr);
}

TEST(CfgErrorText, AnotherTableSharesTheLookup)
{
    static const code_text other[] = {{"X_NONE", "none"}, {"X_ONE", "one"}};
    static char buffer[code_text_size];
    testing::internal::CaptureStderr();
    // Index 1 is the last of two entries; index 2 is past the end and falls back to entry 0.
    EXPECT_STREQ(code_text_lookup(other, 2, 1, buffer), "one");
    EXPECT_STREQ(code_text_lookup(other, 2, 2, buffer), "none");
    // The text is dropped, but the capture has to be ended before another one can start.
    testing::internal::GetCapturedStderr();
}

TEST(CfgLog, ErrorLinesOnlyWhenLogIsOn)
{
    FILE* log = tmpfile();
    logFile = log;
    dbgEnable = 0;
    // Freeing null is the error used to provoke a log line; with dbgEnable at 0 it must write
    // nothing.
    KelvoConfigFree(nullptr);
    dbgEnable = 1;
    KelvoConfigFree(nullptr);
    logFile = nullptr;
    dbgEnable = 0;
    // Besides going back to the start, this allows the stream to change from writing to reading.
    rewind(log);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, log);
    fclose(log);
    std::string text(buf, n);
    // Position 0 shows that the first call, made with the log off, left nothing in front.
    EXPECT_EQ(text.find("Error in cfg_mem at "), 0u) << text;
    EXPECT_NE(text.find(":\nconfig is NULL\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Error in", 1), std::string::npos) << "one line pair only";
}

} // namespace
