// The command line: option table rules, errors, the attach string, the call
// types and the DOS command line.
#include "prep_test_support.h"

#include "kelvo/printmsg.h"

#include <gtest/gtest.h>

using namespace prep_test;

namespace {

// States of the options given with a sign, as "letter state value number;".
std::string given()
{
    // Options come out in table order, not in the order typed: "+m16 -x -t" gives
    // "m+16,0;t-,0;x-,0;". The text value stands before the comma and the number after it, so
    // +m600 shows as "m+600,0;" but +s3600 as "s+,3600;".
    std::string s;
    for (const dos_option& o : dos_options)
        if (o.state == '+' || o.state == '-')
            s += std::string(1, o.letter) + o.state + o.value + "," + std::to_string(o.number) + ";";
    return s;
}

struct parsed {
    int call_type;
    std::string options;
    std::string attach;
    std::string cmdline;
    int use_win;
    int use_x;
};

// Runs the whole command-line step in a child: dosx_ppcl, then dosx_pcl.
child_end parse(std::vector<std::string> words, session_config* cfg = nullptr)
{
    // The child gives each parse fresh globals and lets a fatal message end the process without
    // ending the test program.
    return run_in_child([&] {
        reset_all();
        // Must follow reset_all, which sets session_cfg to null.
        session_cfg = cfg;
        argv_words av(words);
        av.install();
        const char* short_name = "";
        int ct = dosx_ppcl(&short_name);
        // Depends on dosx_ppcl having run: it takes the call type and short name from there, and
        // dos_argc and dos_argv as that step left them.
        dosx_pcl(ct, short_name, "/", dos_argv[0], dos_cmdline, dos_argc, dos_argv);
        return std::to_string(ct) + "|" + given() + "|" + attach_string + "|" + dos_cmdline + "|" +
               std::to_string(use_win) + "|" + std::to_string(use_X);
    });
}

// One row of the option table. A null expected means that only a normal exit is checked, which
// spares the length cases from spelling out their long command lines.
struct option_case {
    std::vector<std::string> words;
    const char* fatal;     // "" when the run goes on
    const char* expected;  // call type|options|attach|cmdline|use_win|use_X
};

TEST(Options, TableOfOptionsAndErrors)
{
    // Replacing an attach token leaves the blank that stood before it: " +ems1" is cut to " ",
    // then " +ems4" is added, hence the two blanks in "  +ems4". The command line may hold 125
    // characters, blanks between words included: 62 + 1 + 62 = 125 passes, 62 + 1 + 63 = 126 is
    // CL_TOOLONG. A leading dash in a command word becomes a slash unless -t is given; the dash
    // inside "a-b" stays in both cases.
    const option_case cases[] = {
        // call types
        {{"dos"}, "", "2||||0|0"},
        {{"/usr/bin/win"}, "", "2|w+,0;||win|2|0"},
        {{"dos", "+m16", "-x", "edit", "a-b", "-c"}, "", "3|m+16,0;x-,0;||edit a-b /c|0|0"},
        {{"dos", "+m16", "-x", "-t", "edit", "a-b", "-c"}, "", "3|m+16,0;t-,0;x-,0;||edit a-b -c|0|0"},
        {{"dos", "dir", "a/b/c"}, "", "3|||dir a\\b\\c|0|0"},
        {{"dos", "+x"}, "", "2|x+,0;|||0|1"},
        // attach string: same-class replacement, -a alone empties
        {{"dos", "+aems1", "+aems4"}, "", "2|a+  +ems4,0;|  +ems4||0|0"},
        {{"dos", "+avga", "+amouse2", "-acga"}, "", "2|a-  +mouse2 -cga,0;|  +mouse2 -cga||0|0"},
        {{"dos", "+acom1", "-a"}, "", "2|a-,0;|||0|0"},
        {{"dos", "+aems1=2", "+aems"}, "", "2|a+  +ems,0;|  +ems||0|0"},
        // memory
        {{"dos", "+m600"}, "", "2|m+600,0;|||0|0"},
        {{"dos", "+m200"}, "MEM_OOR", ""},
        {{"dos", "+m0"}, "MEM_OOR", ""},
        {{"dos", "+mx"}, "ILL_MX", ""},
        {{"dos", "-m4"}, "BAD_OPT_USAGE", ""},
        // printer time-out
        {{"dos", "+s"}, "", "2|s+,15;|||0|0"},
        {{"dos", "+s0"}, "", "2|s+,0;|||0|0"},
        {{"dos", "+s3600"}, "", "2|s+,3600;|||0|0"},
        {{"dos", "+s4"}, "SOPT_USAGE", ""},
        {{"dos", "+s3601"}, "SOPT_USAGE", ""},
        {{"dos", "-s9"}, "BAD_OPT_USAGE", ""},
        // e, f, p, a, k usage
        {{"dos", "+e"}, "", "2||||0|0"},
        {{"dos", "-e"}, "", "2|e-,0;|||0|0"},
        {{"dos", "-ex"}, "BAD_OPT_USAGE", ""},
        {{"dos", "-f"}, "BAD_OPT_USAGE", ""},
        {{"dos", "-pfile"}, "BAD_OPT_USAGE", ""},
        {{"dos", "-p"}, "", "2|p-,0;|||0|0"},
        {{"dos", "+a"}, "BAD_OPT_USAGE", ""},
        {{"dos", "-k"}, "BAD_OPT_USAGE", ""},
        {{"dos", "+k"}, "BAD_OPT_USAGE", ""},
        {{"dos", "+k../../etc/x"}, "BAD_OPT_USAGE", ""},
        {{"dos", "+kbob:sub/x"}, "BAD_OPT_USAGE", ""},
        {{"dos", "+k.."}, "BAD_OPT_USAGE", ""},
        // ignored, illegal and unprintable letters; help
        {{"dos", "+c", "-d"}, "", "2||||0|0"},
        {{"dos", "+q"}, "ILL_OPT", ""},
        {{"dos", "+_"}, "ILL_OPT", ""},
        {{"dos", "+A"}, "ILL_OPT", ""},
        {{"dos", "+\x01"}, "ILL_OPT", ""},
        {{"dos", "+"}, "ILL_OPT", ""},
        {{"dos", "+l" + std::string(985, 'x')}, "ILL_OPT", ""},
        {{"dos", "+h"}, "HELP_EXEC", ""},
        // windows
        {{"dos", "+w"}, "", "2|w+,0;|||1|0"},
        {{"dos", "-W"}, "", "2|w+,0;W-,0;||win|2|0"},
        {{"dos", "+w", "dir"}, "", "3|w+,0;||dir|1|0"},
        {{"dos", "+W", "dir"}, "", "3|w+,0;W+,0;||win dir|2|0"},
        // no-display needs a command
        {{"dos", "+b"}, "BOPT_ERR", ""},
        {{"dos", "+b", "dir"}, "", "3|b+,0;||dir|0|0"},
        // command-line length
        {{"dos", std::string(125, 'c')}, "", nullptr},
        {{"dos", std::string(126, 'c')}, "CL_TOOLONG", ""},
        {{"dos", std::string(62, 'c'), std::string(62, 'd')}, "", nullptr},
        {{"dos", std::string(62, 'c'), std::string(63, 'd')}, "CL_TOOLONG", ""},
    };
    for (const option_case& c : cases) {
        std::string label;
        // Words are cut to 20 characters, since some cases carry hundreds of letters that would
        // flood a failure message.
        for (const auto& w : c.words)
            label += w.substr(0, 20) + " ";
        child_end r = parse(c.words);
        EXPECT_EQ(r.fatal, c.fatal) << label;
        if (*c.fatal) {
            // The fatal cases share exit status 10, the help option among them, so a crash or a
            // normal end cannot pass for one.
            EXPECT_EQ(r.status, 10) << label;
        } else if (c.expected) {
            EXPECT_EQ(r.out, c.expected) << label;
        } else {
            EXPECT_EQ(r.status, 0) << label;
        }
    }
}

TEST(Options, CalledByCommandName)
{
    child_end r = run_in_child([] {
        reset_all();
        // The program name is not "dos", so the call type is 1 and the last word is taken as the
        // path of the command. It moves to the front in place of the name typed, and the four
        // words become three.
        argv_words av({"/usr/local/bin/edit", "+m16", "a.txt", "/usr/bin/edit"});
        av.install();
        const char* short_name = "";
        int ct = dosx_ppcl(&short_name);
        std::string v;
        for (int i = 0; i < dos_argc; ++i)
            v += std::string(dos_argv[i]) + ",";
        return std::to_string(ct) + "|" + short_name + "|" + v + "|" + given();
    });
    // no option is scanned: +m16 stays a word of the command
    EXPECT_EQ(r.out, "1|edit|/usr/bin/edit,+m16,a.txt,|");
}

TEST(Options, WindowsStartCommand)
{
    // The session type and windowsmode choose the switch added to "win": mode 1 gives /a for
    // SESSION_WIN9X and /s for SESSION_WIN3X. A KELVO_WIN_COMMAND value replaces the whole
    // command, switches included.
    struct {
        std::uint32_t session_type;
        std::uint32_t mode;
        const char* win_command;
        const char* cmdline;
    } cases[] = {
        {SESSION_WIN9X, 1, nullptr, "win /a"},
        {SESSION_WIN3X, 1, nullptr, "win /s"},
        {SESSION_WIN3X, 0, nullptr, "win"},
        {SESSION_WIN3X, 0, "win /3 /d:x", "win /3 /d:x"},
    };
    for (const auto& c : cases) {
        child_end r = run_in_child([&] {
            // Set in the child only, so the value cannot reach later cases or tests.
            if (c.win_command)
                setenv("KELVO_WIN_COMMAND", c.win_command, 1);
            fixture_config f;
            f.cfg.session = c.session_type;
            f.cfg.windowsmode = c.mode;
            reset_all();
            // Assigned after reset_all, which clears the pointer; f lives until the body returns,
            // so the record stays valid through both steps.
            session_cfg = &f.cfg;
            argv_words av({"win"});
            av.install();
            const char* sn = "";
            int ct = dosx_ppcl(&sn);
            dosx_pcl(ct, sn, "/", dos_argv[0], dos_cmdline, dos_argc, dos_argv);
            return std::string(dos_cmdline);
        });
        EXPECT_EQ(r.out, c.cmdline);
    }
}

// Configuration files in a fixture home and template directory: the owner
// and name of "+k", the named-user mode, and the missing and unreadable
// configurations the option refuses.
TEST(Options, ConfigurationNameAndOwner)
{
    const std::string templ = std::string(cfg_template_user);
    // An owner before the colon makes the search use the var tree: "mine" present only in home is
    // CONFIG_NE there. An empty owner with a colon still turns the named-user mode on but finds
    // its file in home.
    struct {
        std::string value;
        const char* owner;
        const char* name;
        int named;
        const char* file;  // made before the run: "home:" or "var:" and a name
        const char* fatal;
    } cases[] = {
        {"+kmine", "", "mine", 0, "home:mine.cfd", ""},
        {"+k" + templ + ":work", cfg_template_user, "work", 1, "var:work.cfd", ""},
        {"+k:work", "", "work", 1, "home:work.cfw", ""},
        {"+k.tmp1234", "", ".tmp1234", 0, "home:.tmp1234.cfd", ""},
        {"+kgone", "", "gone", 0, "", "CONFIG_NE"},
        {"+k" + templ + ":mine", cfg_template_user, "mine", 1, "home:mine.cfd", "CONFIG_NE"},
        {"+klocked", "", "locked", 0, "home:locked.cfd/", "CONFIG_NR"},
    };
    for (const auto& c : cases) {
        tree t;
        const std::string home = t.dir("home"), var = t.dir("var");
        t.dir("home/.kelvo");
        t.dir("var/.kelvo");
        // The default configuration exists in each case, so CONFIG_NE for "+kgone" shows that a
        // missing name does not fall back to it.
        t.file("home/.kelvo/dos.cfd", "session=dos\nversion=520-1\n");
        std::string f = c.file;
        if (!f.empty()) {
            std::string where = f.substr(0, f.find(':')) == "home" ? "home" : "var";
            // The part before the colon picks the tree and the rest is the file name:
            // "var:work.cfd" becomes "var/.kelvo/work.cfd".
            std::string rel = where + "/.kelvo/" + f.substr(f.find(':') + 1);
            if (rel.back() == '/')
                t.dir(rel);  // a directory in the file's place: not readable
            else
                t.file(rel, "session=dos\nversion=520-1\n");
        }
        child_end r = run_in_child([&] {
            reset_all();
            // Both home variables point into the fixture, which keeps the tester's own
            // configurations out of the search.
            setenv("HOME", home.c_str(), 1);
            setenv("KELVO_ROOT_HOME", home.c_str(), 1);
            setenv("VARKELVO", var.c_str(), 1);
            setenv("STATICKELVO", t.root.c_str(), 1);
            argv_words av({"dos", c.value});
            av.install();
            const char* sn = "";
            // The configuration is already settled by this first step, so dosx_pcl is not run.
            dosx_ppcl(&sn);
            // A null config_owner is read as an empty one. The two mode flags are joined without a
            // separator, giving "00" or "11".
            return std::string(config_owner ? config_owner : "") + "|" + config_name + "|" + config_word + "|" +
                   std::to_string(config_user_named) + std::to_string(cfg_named_user_mode);
        });
        EXPECT_EQ(r.fatal, c.fatal) << c.value;
        if (!*c.fatal) {
            // config_word keeps the text after "+k" as typed, colon and owner included: "+k:work"
            // gives "|work|:work|11".
            EXPECT_EQ(r.out, std::string(c.owner) + "|" + c.name + "|" + c.value.substr(2) + "|" +
                                 std::to_string(c.named) + std::to_string(c.named))
                << c.value;
        }
    }
}

TEST(Options, AttachStringLimitIsFatal)
{
    child_end r = run_in_child([] {
        reset_all();
        // With a blank before each, the 200 tokens would need 60 + 630 + 800 = 1490 characters,
        // well past the limit, so the loop ends in the fatal message.
        for (int i = 0; i < 200; ++i)
            set_attach_token(("+dev" + std::to_string(i)).c_str(), attach_string, 1);
        return std::string();
    });
    EXPECT_EQ(r.fatal, "AOPT_TOOMANY");
    child_end ok = run_in_child([] {
        reset_all();
        // 1000 characters before the last token is added still fit
        std::string big(998, 'x');
        // The blank, the sign and 998 letters make exactly 1000 characters.
        set_attach_token(("+" + big).c_str(), attach_string, 1);
        return std::to_string(std::strlen(attach_string));
    });
    EXPECT_EQ(ok.fatal, "");
    EXPECT_EQ(ok.out, "1000");
}

TEST(Options, AttachTokenSearchIsWholeWord)
{
    // This test runs in the test process itself, so state left by an earlier test has to be
    // cleared first.
    reset_options();
    std::strcpy(attach_string, " +xems1 +ems12 -ems1=4 +ems");
    // The name must match from the sign up to a blank, "=" or the end: "+xems1" and "+ems12" are
    // passed over, and either sign is accepted. The result points at the sign, inside
    // attach_string.
    char* p = find_attach_token("ems1", attach_string);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), "-ems1=4 +ems");
    EXPECT_EQ(find_attach_token("ems2", attach_string), nullptr);
    // Cuts in place through that pointer; the blanks on both sides of the word remain, so two
    // stand before "+ems".
    cut_first_word(p);
    EXPECT_EQ(std::string(attach_string), " +xems1 +ems12  +ems");
}

TEST(Options, StoreWithoutOverrideKeepsFirst)
{
    reset_options();
    int m = find_option('m', dos_options);
    // The last argument is the override flag: with 0 a value already stored wins, with 1 the new
    // one replaces it.
    store_option(m, '+', "16", 0, dos_options, 0);
    store_option(m, '+', "32", 0, dos_options, 0);
    EXPECT_STREQ(dos_options[m].value, "16");
    store_option(m, '+', "32", 0, dos_options, 1);
    EXPECT_STREQ(dos_options[m].value, "32");
    EXPECT_EQ(store_option(28, '+', "", 0, dos_options, 1), 1);
    // Without override, a token of the same class already present keeps its place and the new one
    // is dropped.
    set_attach_token("+ems1", attach_string, 0);
    set_attach_token("+ems4", attach_string, 0);
    EXPECT_STREQ(attach_string, " +ems1");
}

TEST(Options, MemorySize)
{
    // The option text goes before the configured megabytes, which count when the text is empty or
    // null. The result is held between 2 and 128 MB and given in KB: "1" is raised to 2048, 64
    // gives 64 * 1024 = 65536, and 300 is lowered to 131072.
    struct {
        const char* m;
        int configured;
        int kb;
    } cases[] = {{"600", 1, 128 * 1024}, {"1", 64, 2048}, {"", 1, 2048}, {"", 64, 65536}, {nullptr, 300, 131072}};
    for (const auto& c : cases) {
        set_dos_memsize(c.m, c.configured);
        EXPECT_EQ(get_dosmemsize_k(), c.kb) << (c.m ? c.m : "null") << " " << c.configured;
    }
    // 1024 KB lies below the 2048 floor, and the resulting fatal message needs a child.
    child_end r = run_in_child([] {
        set_dosmemsize_k(1024);
        get_dosmemsize_k();
        return std::string();
    });
    EXPECT_EQ(r.fatal, "INTERNAL_ERR");
}

TEST(Options, TextHelpers)
{
    // Only a dash at the start of the text or after a blank or tab changes; the ones inside "d-e"
    // and after the newline stay.
    char t[] = "-a b\t-c d-e -f\n-g";
    dash_to_slash(t);
    EXPECT_STREQ(t, "/a b\t/c d-e /f\n-g");
    // Conversion ends at the newline, so the second line keeps its slash.
    char s[] = "a/b/c\nd/e";
    slash_to_backslash(s);
    EXPECT_STREQ(s, "a\\b\\c\nd/e");
    char out[32];
    // The count includes the closing NUL: four characters give 5, and an empty string gives 1.
    EXPECT_EQ(copy_to_dos_slashes(out, "/x/y", 1), 5);
    EXPECT_STREQ(out, "\\x\\y");
    EXPECT_EQ(copy_to_dos_slashes(out, "", 1), 1);
    EXPECT_STREQ(out, "");
    // Without a slash the whole string comes back, not null; otherwise the result starts at the
    // slash itself.
    EXPECT_STREQ(find_last_slash("abc"), "abc");
    EXPECT_STREQ(find_last_slash("/a/bc"), "/bc");
    // The filler makes a stray NUL visible: out[3] must still be 'z' after three letters are
    // copied.
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(copy_string_nonul(out, "abc"), 3);
    EXPECT_EQ(out[3], 'z');

    FILE* f = tmpfile();
    // The text is 42 bytes long, so the 32 bytes examined are filled by plain characters alone.
    std::fputs("plain text, longer than thirty-two bytes\r\n", f);
    EXPECT_EQ(is_text_file(f), 1);
    std::fputs("\xff", f);
    EXPECT_EQ(is_text_file(f), 1);  // the byte lies after the first 32
    std::fclose(f);
    f = tmpfile();
    // The stream stands at its end after this write, so the answer 0 also shows that is_text_file
    // goes back to the start by itself.
    std::fputs("ab\x80", f);
    EXPECT_EQ(is_text_file(f), 0);
    std::fclose(f);
}

} // namespace
