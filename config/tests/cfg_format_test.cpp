// The keyword-line format: one line into the record, the record into lines.
#include "../cfg_internal.h"
#include "cfg_test_support.h"

#include <gtest/gtest.h>

using namespace cfgtest;

namespace {

// One row of the ParseLines tables: the line handed to ParseLine, the return code and keyword id
// expected back, and a look at the record afterwards. A null check means that only the code and
// the id are compared.
struct line_case {
    const char* line;
    int rc;
    int id;
    std::function<void(const session_config*)> check;
};

// Each row gets a record of its own from KelvoConfigNew, so after a refused line the checks see
// the default values and not the remains of an earlier row.
class ParseLines : public ::testing::Test {
protected:
    void run(const std::vector<line_case>& cases)
    {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.line);
            session_config* cfg = KelvoConfigNew(nullptr);
            // Starts at -1 so that the comparison below shows ParseLine setting the id itself,
            // also on lines it refuses: "memory=12mb" still has to report 21.
            int id = -1;
            EXPECT_EQ(ParseLine(cfg, c.line, &id), c.rc);
            EXPECT_EQ(id, c.id);
            if (c.check)
                c.check(cfg);
            KelvoConfigFree(cfg);
        }
    }
};

// Goes through the keywords one value form at a time. Where a refused line has a check, it pins
// what the field then holds: "memory=12mb" leaves 1, "displaytype=ega" leaves 0. An empty keyword
// before the equals sign makes the line count as blank, while a keyword of blanks and a tab is an
// unknown variable.
TEST_F(ParseLines, KeywordsValuesAndCase)
{
    // A version is stored as the first number times 1000 plus the second: 520-1 becomes 520001,
    // 520 alone 520000, and 520--7 becomes 520007. A number too large for the field is held at
    // INT32_MAX, whereas an oversized ems value is refused.
    run({
        {"", 0, CFG_ID_BLANK, nullptr},
        {"=memory=4", 0, CFG_ID_BLANK, [](auto c) { EXPECT_EQ(c->memory, 1); }},
        {"# memory=4", 0, CFG_ID_COMMENT, [](auto c) { EXPECT_EQ(c->memory, 1); }},
        {"nosuch=1", CFG_PARSE_VARIABLE, CFG_ID_END, nullptr},
        {" \t=1", CFG_PARSE_VARIABLE, CFG_ID_END, nullptr},
        {" DisplayType = VGA ", 0, 13, [](auto c) { EXPECT_EQ(c->displaytype, 4u); }},
        {"displaytype=mono", 0, 13, [](auto c) { EXPECT_EQ(c->displaytype, 1u); }},
        {"displaytype=hercules", 0, 13, [](auto c) { EXPECT_EQ(c->displaytype, 2u); }},
        {"displaytype=ega", CFG_PARSE_DISPLAY, 13, [](auto c) { EXPECT_EQ(c->displaytype, 0u); }},
        {"session=WIN95", 0, 0, [](auto c) { EXPECT_EQ(c->session, 3u); }},
        {"session=windows", 0, 0, [](auto c) { EXPECT_EQ(c->session, 2u); }},
        {"session=os2", CFG_PARSE_BAD_SESSION, 0, [](auto c) { EXPECT_EQ(c->session, 1u); }},
        {"version=520-1", 0, 1, [](auto c) { EXPECT_EQ(c->version, 520001); }},
        {"version=520", 0, 1, [](auto c) { EXPECT_EQ(c->version, 520000); }},
        {"version=520--7", 0, 1, [](auto c) { EXPECT_EQ(c->version, 520007); }},
        {"version=-", CFG_PARSE_BAD_VERSION, 1, nullptr},
        {"version=99999999999999-9", 0, 1, [](auto c) { EXPECT_EQ(c->version, INT32_MAX); }},
        {"autozoom= TRUE", 0, 6, [](auto c) { EXPECT_EQ(c->autozoom, 1); }},
        {"autoexecglobal=false", 0, 3, [](auto c) { EXPECT_EQ(c->autoexecglobal, 0); }},
        {"autozoom=yes", CFG_PARSE_BOOLEAN, 6, [](auto c) { EXPECT_EQ(c->autozoom, 0); }},
        {"memory= 12 ", 0, 21, [](auto c) { EXPECT_EQ(c->memory, 12); }},
        {"memory=12mb", CFG_PARSE_NUMBER, 21, [](auto c) { EXPECT_EQ(c->memory, 1); }},
        {"memory=", CFG_PARSE_NO_NUMBER, 21, nullptr},
        {"memory", CFG_PARSE_NO_NUMBER, 21, nullptr},
        {"ems=99999999999", CFG_PARSE_NUMBER, 22, nullptr},
        {"run=  dir /w  ", 0, 24, [](auto c) { EXPECT_EQ(str(c->run), "dir /w"); }},
        {"mouse=", 0, 23, [](auto c) { EXPECT_EQ(c->mouse, nullptr); }},
        {"run=a=b", 0, 24, [](auto c) { EXPECT_EQ(str(c->run), "a=b"); }},
        {"customdev=", 0, 12, [](auto c) { EXPECT_EQ(c->customdev_count, 0); }},
        {"customdev= card ", 0, 12, [](auto c) {
             // Asserted, not just expected, because the next line reads element 0. The row before
             // shows that an empty value adds no element.
             ASSERT_EQ(c->customdev_count, 1);
             EXPECT_EQ(str(c->customdev[0]), "card");
         }},
        {"lpt1=laser, 30", 0, 17, [](auto c) {
             // The value splits at the comma and the blank before 30 is skipped. Both halves are
             // needed: "lpt1=doslp" is refused and keeps timeout 15, and "lpt3=laser,x" keeps the
             // spooler doslp, so a bad number also stops the name from being stored.
             EXPECT_EQ(str(c->lpt1), "laser");
             EXPECT_EQ(c->lpt1_timeout, 30);
         }},
        {"lpt1=doslp", CFG_PARSE_NO_NUMBER, 17, [](auto c) { EXPECT_EQ(c->lpt1_timeout, 15); }},
        {"lpt2=,15", CFG_PARSE_BAD_LPT, 18, nullptr},
        {"lpt3=laser,x", CFG_PARSE_NUMBER, 19, [](auto c) { EXPECT_EQ(str(c->lpt3), "doslp"); }},
        {"maxcolors=Medium", 0, 20, [](auto c) { EXPECT_EQ(c->maxcolors, 1u); }},
        {"maxcolors=minimum", CFG_BAD_MAX_COLORS, 20, nullptr},
        {"dosfont=small", 0, 14, [](auto c) { EXPECT_EQ(c->dosfont, 1u); }},
        {"dosfont=large", CFG_PARSE_FONT, 14, nullptr},
        {"scaledosgraphics=2", 0, 26, [](auto c) { EXPECT_EQ(c->scaledosgraphics, 2u); }},
        {"scaledosgraphics=3", CFG_PARSE_SCALE_VALUE, 26, nullptr},
        {"personaldrive= Hx", 0, 25, [](auto c) { EXPECT_EQ(c->personaldrive, 'h'); }},
        {"personaldrive=1", CFG_PARSE_BAD_PERS_DRV, 25, [](auto c) { EXPECT_EQ(c->personaldrive, 'c'); }},
        {"unzoomkey=", CFG_UNZOOM_KEY, 30, [](auto c) { EXPECT_EQ(str(c->unzoomkey), "shift F12"); }},
        {"showmenukey= ", CFG_PARSE_SHOWMENU_KEY, 37, nullptr},
        {"showmenukey=ctrl-alt-m", 0, 37, [](auto c) { EXPECT_EQ(str(c->showmenukey), "ctrl-alt-m"); }},
        {"windowsmode=standard", 0, 34, [](auto c) { EXPECT_EQ(c->windowsmode, 1u); }},
        {"windowsmode=fast", CFG_PARSE_WINMODE_VALUE, 34, nullptr},
        // The stand-in driver cannot be asked: no refusal.
        {"windowsmode=enhanced", 0, 34, [](auto c) { EXPECT_EQ(c->windowsmode, 0u); }},
    });
}

// Drive lines fill the slot at letter minus 'a', so c is drives[2] and h is drives[7]. A line is
// taken whole or not at all: the slot must stay empty even when the bad option comes last.
TEST_F(ParseLines, DriveLines)
{
    // Builds the check for an accepted line. The captures are copies because the check runs after
    // this call has returned. Locations are compared through str so that a null one, as in
    // "drive=b,none", can be compared too.
    auto drive = [](char l, std::uint32_t kind, std::uint32_t flags, const char* loc) {
        return [=](const session_config* c) {
            const drive_record& d = c->drives[l - 'a'];
            EXPECT_EQ(d.kind, kind);
            EXPECT_EQ(d.flags, flags);
            EXPECT_EQ(str(d.location), str(loc));
            EXPECT_EQ(d.letter, l);
        };
    };
    // Builds the check for a refused line: kind 0, no location, and the personal drive still c.
    // The last point matters for "drive=h,home", which would otherwise move it to h.
    auto unchanged = [](char l) {
        return [=](const session_config* c) {
            EXPECT_EQ(c->drives[l - 'a'].kind, 0u);
            EXPECT_EQ(c->drives[l - 'a'].location, nullptr);
            EXPECT_EQ(c->personaldrive, 'c');
        };
    };
    // Options add bits to 0x10, the flags of a line without options: Exclusive and readonly on
    // part1 give 0x10 + 2 + 1 = 0x13. Map options do not add up, so map_win95 followed by
    // map_oldstyle ends at 0x10. Option names ignore case but drive types do not: "UNIX" is not
    // the type unix and is stored like part1, as kind 2 with that name as its location, which is
    // why a following "/tmp" is refused as an option.
    run({
        {"drive=c,unix,/home/joe/dosc/,map_standard", 0, 15, drive('c', 1, 0x30, "/home/joe/dosc/")},
        {"drive = D , unix , /x , UnixLock , case_mapping", 0, 15, drive('d', 1, 0x1c, "/x")},
        {"drive=d,unix,/x,map_win95,map_oldstyle", 0, 15, drive('d', 1, 0x10, "/x")},
        {"drive=d,unix,/x,bogus,unixlock", CFG_PARSE_DRIVE_OPTION, 15, unchanged('d')},
        {"drive=d,unix", CFG_PARSE_DRIVE_LETTER, 15, unchanged('d')},
        {"drive=d,unix, ", CFG_PARSE_DRIVE_LETTER, 15, unchanged('d')},
        {"drive=c,UNIX", 0, 15, drive('c', 2, 0x10, "UNIX")},
        {"drive=c,UNIX,/tmp", CFG_PARSE_DRIVE_OPTION, 15, unchanged('c')},
        {"drive=c,sdos,/usr/dos,readonly", 0, 15, drive('c', 1, 0x10, "/usr/dos")},
        {"drive=z,root,/ignored", 0, 15, drive('z', 1, 0x10, "/")},
        {"drive=c,home,home/", 0, 15, [](auto c) {
             // The lower-case "home/" of the line is stored as "HOME/", the spelling that
             // cfg_resolve_path is tested with in the reading tests.
             EXPECT_EQ(str(c->drives[2].location), "HOME/");
             EXPECT_EQ(c->drives[2].flags, 0x10u);
             EXPECT_EQ(c->personaldrive, 'c');
         }},
        {"drive=h,home,HOME/dosh", 0, 15, [](auto c) {
             // A home drive also moves the personal drive to its own letter, here from the default
             // c to h.
             EXPECT_EQ(str(c->drives[7].location), "HOME/dosh");
             EXPECT_EQ(c->personaldrive, 'h');
         }},
        {"drive=h,home", CFG_PARSE_DRIVE_LETTER, 15, unchanged('h')},
        {"drive=e,cd,/dev/cdrom", 0, 15, drive('e', 3, 0x10, "/dev/cdrom")},
        {"drive=e,floppy,/dev/fd0", CFG_PARSE_DRIVE_LETTER, 15, unchanged('e')},
        {"drive=a,floppy,/dev/fd0", 0, 15, drive('a', 4, 0x10, "/dev/fd0")},
        {"drive=b,none", 0, 15, drive('b', 0, 0x10, nullptr)},
        {"drive=d,part1,Exclusive,readonly", 0, 15, drive('d', 2, 0x13, "part1")},
        {"drive=d,part1,shared", CFG_PARSE_DRIVE_OPTION, 15, unchanged('d')},
        {"drive=dd,none", CFG_PARSE_DRIVE_LETTER, 15, nullptr},
        {"drive=1,none", CFG_PARSE_DRIVE_LETTER, 15, nullptr},
        {"drive=,none", CFG_PARSE_DRIVE_LETTER, 15, nullptr},
        {"drive=d", CFG_PARSE_DRIVE_LETTER, 15, nullptr},
        {"drive=d,", CFG_PARSE_DRIVE_LETTER, 15, nullptr},
    });
}

// Enhanced mode is refused only when the query answers 0 and no file body is being read. Inside a
// body the value is accepted as written; KelvoConfigRead then puts it back to standard for the
// user's own files, as the reading tests show.
TEST(ParseLineSeams, EnhancedModeRefusedOutsideAFileBody)
{
    cfg_set_enh_query([] { return 0; });
    session_config* cfg = KelvoConfigNew(nullptr);
    int id = -1;
    EXPECT_EQ(ParseLine(cfg, "windowsmode=enhanced", &id), CFG_NO_ENH_MODE);
    EXPECT_EQ(cfg->windowsmode, 1u);
    // From here the same line with the same query must pass and store 0, so the flag alone makes
    // the difference.
    cfg_reading_body = 1;
    EXPECT_EQ(ParseLine(cfg, "windowsmode=enhanced", &id), 0);
    EXPECT_EQ(cfg->windowsmode, 0u);
    // The flag and the query belong to the process and not to the record. Left set, they would
    // change how later tests parse "windowsmode=enhanced".
    cfg_reading_body = 0;
    cfg_set_enh_query(nullptr);
    KelvoConfigFree(cfg);
}

// The ids jump back and forth, for instance from memory (21) to session (0) and to memory again,
// so a keyword search that only moved forward through the table would miss some. A repeated plain
// keyword overwrites, giving memory 4 and session 1, while customdev collects, giving two entries.
TEST(ParseLineSeams, RepeatedAndOutOfOrderKeywordsAllMatch)
{
    session_config* cfg = KelvoConfigNew(nullptr);
    int id = -1;
    for (const char* line : {"xcutandpaste=true", "session=win3x", "customdev=a", "customdev=b",
                             "drive=a,none", "drive=b,none", "memory=3", "session=dos", "memory=4"})
        EXPECT_EQ(ParseLine(cfg, line, &id), 0) << line;
    EXPECT_EQ(cfg->xcutandpaste, 1);
    EXPECT_EQ(cfg->customdev_count, 2);
    EXPECT_EQ(cfg->memory, 4);
    EXPECT_EQ(cfg->session, 1u);
    KelvoConfigFree(cfg);
}

// Text of one keyword as OutputOne writes it.
std::string output_one(session_config* cfg, const char* kw, int* rc)
{
    char* buf = nullptr;
    size_t len = 0;
    // The stream allocates and grows the buffer; buf and len can be relied on only after a flush
    // or close, so the text is copied after fclose and the buffer then freed here.
    FILE* out = open_memstream(&buf, &len);
    *rc = OutputOne(out, cfg, kw);
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return text;
}

// Checks the exact text of single keywords. Stored numbers go back to their written form, 520001
// becoming "520-1", and a list such as customdev gives one line for each element.
TEST(OutputLines, WrittenForms)
{
    session_config* c = full_config();
    struct {
        const char* kw;
        const char* text;
    } cases[] = {
        {"session", "session=win3x\n"},
        {"version", "version=520-1\n"},
        {"autoexecglobal", "autoexecglobal=false\n"},
        {"com1", "com1=modem\n"},
        {"customdev", "customdev=sound\ncustomdev=dongle\n"},
        {"displaytype", "displaytype=cga\n"},
        {"lpt3", "lpt3=doslp,-1\n"},
        {"personaldrive", "personaldrive=h\n"},
        {"windowsmode", "windowsmode=enhanced\n"},
        {"scaledosgraphics", "scaledosgraphics=2\n"},
    };
    for (const auto& k : cases) {
        int rc = -1;
        EXPECT_EQ(output_one(c, k.kw, &rc), k.text);
        EXPECT_EQ(rc, 0);
    }
    int rc = 0;
    // OutputOne wants the keyword in its exact case and writes nothing for another spelling,
    // unlike ParseLine, which accepts " DisplayType ".
    EXPECT_EQ(output_one(c, "Session", &rc), "");
    EXPECT_EQ(rc, CFG_PARSE_VARIABLE);

    std::string drives = output_one(c, "drive", &rc);
    EXPECT_EQ(rc, 0);
    // Two adjoining lines in one search string also pin the order by letter and show that an
    // unused drive is written as "none". The closing newline shows that no further option follows.
    EXPECT_NE(drives.find("drive=a,floppy,/dev/fd0\ndrive=b,none\n"), std::string::npos);
    EXPECT_NE(drives.find("drive=c,unix,/home/u/dosc/,map_standard,case_mapping,unixlock\n"), std::string::npos);
    EXPECT_NE(drives.find("drive=d,part1,exclusive,readonly\ndrive=e,cd,/dev/cdrom\n"), std::string::npos);
    EXPECT_NE(drives.find("drive=h,unix,HOME/,map_win95\n"), std::string::npos);
    EXPECT_NE(drives.find("drive=z,unix,/,map_oldstyle\n"), std::string::npos);

    set_string(c->com1, nullptr);
    // The pointer and the count are cleared together with the list, so that the writer and the
    // later KelvoConfigFree find an empty list and not released memory.
    KelvoFreeList(c->customdev, c->customdev_count);
    c->customdev = nullptr;
    c->customdev_count = 0;
    set_string(c->lpt1, nullptr);
    // An empty text or list still gets its line. ParseLine reads "customdev=" back as no devices,
    // so the empty state survives a round trip.
    EXPECT_EQ(output_one(c, "com1", &rc), "com1=\n");
    EXPECT_EQ(output_one(c, "customdev", &rc), "customdev=\n");
    // No spooler reads back as a bad line (the default instead): refused.
    EXPECT_EQ(output_one(c, "lpt1", &rc), "lpt1=");
    EXPECT_EQ(rc, 1);
    KelvoConfigFree(c);
}

// The home type is not written back: the drive comes out as unix with HOME/ as its location. Map
// bits of 0 are written as map_standard, the same word that 0x30 gives.
TEST(OutputLines, HomeAndMapZeroComeBackAsUnixStandard)
{
    session_config* c = KelvoConfigNew(nullptr);
    int id;
    ASSERT_EQ(ParseLine(c, "drive=c,home,home/", &id), 0);
    // Fills the slot directly, with map bits 0 and a location without a closing slash, which the
    // writer is expected to add. The strdup copy passes to the record; the test does not free it
    // itself.
    c->drives[3] = {DRIVE_UNIX, 0, strdup("/srv/x"), 'd'};
    int rc;
    std::string drives = output_one(c, "drive", &rc);
    EXPECT_NE(drives.find("drive=c,unix,HOME/,map_oldstyle\n"), std::string::npos) << drives;
    EXPECT_NE(drives.find("drive=d,unix,/srv/x/,map_standard\n"), std::string::npos) << drives;
    KelvoConfigFree(c);
}

// One way to spoil a full record. The marker finds the spoiled field's line in the good text, and
// last_line is the unfinished piece that the writer leaves there.
struct stop_case {
    const char* name;
    std::function<void(session_config*)> spoil;
    const char* marker;      // the line of the full text where the output stops
    const char* last_line;   // the partial line OutputAll ends with
    int rc;
};

// The writer puts out the keyword first and stops when the value fails, so the text ends in the
// middle of a line and the return code is 1. A caller has to look at the code before keeping the
// text.
TEST(OutputLines, OutputAllStopsAtTheFirstBadField)
{
    // Some of these values would change meaning when read back: the newline in run would make
    // "session=dos" a line of its own, and the comma in "/a,b" would turn b into a drive option.
    // The others have no written form or make the line too long.
    const stop_case cases[] = {
        {"display 7", [](auto c) { c->displaytype = 7; }, "displaytype=", "displaytype=", 1},
        {"session 0", [](auto c) { c->session = 0; }, "session=", "session=", 1},
        {"winmode 2", [](auto c) { c->windowsmode = 2; }, "windowsmode=", "windowsmode=", 1},
        {"drive kind 9", [](auto c) { c->drives[4].kind = 9; }, "drive=e,", "drive=", 1},
        {"run with newline", [](auto c) { set_string(c->run, "a\nsession=dos"); }, "run=", "run=", 1},
        {"drive location with comma", [](auto c) { set_drive(c, 'c', 1, 0x30, "/a,b"); }, "drive=c,", "drive=", 1},
        {"overlong windowsdir", [](auto c) { set_string(c->windowsdir, std::string(1100, 'x').c_str()); },
         "windowsdir=", "windowsdir=", 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        session_config* good = full_config();
        std::string full = output_all(good);
        session_config* c = full_config();
        k.spoil(c);
        int rc = 0;
        std::string text = output_all(c, &rc);
        EXPECT_EQ(rc, k.rc);
        // rfind with position 0 matches only at the very start, which covers a marker on the first
        // line. Elsewhere the marker must follow a newline, so that "run=" cannot match inside
        // another line; adding 1 steps over that newline.
        std::size_t at = full.rfind(k.marker, 0) == 0 ? 0 : full.find(std::string("\n") + k.marker) + 1;
        ASSERT_NE(at, std::string::npos);
        // For drive kind 9 in slot e this means that the lines of drives a to d are complete and
        // the text then ends with a bare "drive=".
        EXPECT_EQ(text, full.substr(0, at) + k.last_line);
        KelvoConfigFree(good);
        KelvoConfigFree(c);
    }
}

// Writes a full record, parses the text line by line into a second record and compares both the
// fields and the text written again. The loop relies on each written line ending in a newline,
// since find has to succeed for start to move on.
TEST(RoundTrip, EveryFieldComesBack)
{
    session_config* a = full_config();
    std::string text = output_all(a);
    session_config* b = KelvoConfigNew(nullptr);
    KelvoFreeList(b->customdev, b->customdev_count);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl - start);
        int id;
        EXPECT_EQ(ParseLine(b, line.c_str(), &id), 0) << line;
        start = nl + 1;
    }
    expect_same_config(a, b);
    EXPECT_EQ(output_all(b), text);
    KelvoConfigFree(a);
    KelvoConfigFree(b);
}

// A newline is not trimmed and also shields the blanks before it, so "a b\t \n" keeps its tail.
// The arguments are arrays because cfg_lower changes the text in place. Null is accepted by both
// functions.
TEST(Trim, BlanksAndTabsOnly)
{
    char s[] = " \t a b\t \n";
    EXPECT_STREQ(cfg_trim(s), "a b\t \n");
    char t[] = "\t x \t";
    EXPECT_STREQ(cfg_trim(t), "x");
    EXPECT_EQ(cfg_trim(nullptr), nullptr);
    char u[] = "MiXeD-1";
    cfg_lower(u);
    EXPECT_STREQ(u, "mixed-1");
    cfg_lower(nullptr);
}

// The two masks number the modifiers differently: shift is 1 and ctrl is 4 in both, but alt is 8
// in x_mask and 0x10 in scan_mask. Ctrl with alt is therefore 12 in one and 0x14 in the other.
struct key_case {
    const char* text;
    int rc;
    std::uint32_t x_mask;
    std::uint32_t scan_mask;
    const char* key;
};

// Modifiers may be shortened, as "sh" and "CT" show, but a lone "a" is the key and not alt. A
// single letter is lowered, and of two keys the last one stays, so "F1 F2" gives F2. Modifiers
// without a key fail yet keep their masks: "alt shift" returns -1 with 9 and 0x11.
TEST(KeyDescriptions, StoreState)
{
    const key_case cases[] = {
        {"<ctrl><alt>F1", 0, 12, 0x14, "F1"},
        {"shift F12", 0, 1, 1, "F12"},
        {"Q", 0, 0, 0, "q"},
        {"", -1, 0, 0, ""},
        {"-", -1, 0, 0, ""},
        {"sh x", 0, 1, 1, "x"},
        {"ctrl-alt-x", 0, 12, 0x14, "x"},
        {"CT -- Delete", 0, 4, 4, "Delete"},
        {"a", 0, 0, 0, "a"},
        {"alt shift", -1, 9, 0x11, ""},
        {"F1 F2", 0, 0, 0, "F2"},
        {"shift ctrl alt F12 and more...", -1, 0, 0, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        key_state st;
        // Fills the state with a non-zero pattern, so that a field storeState leaves alone shows
        // up. The caller fields have to come back as zero.
        std::memset(&st, 0x5a, sizeof st);
        EXPECT_EQ(storeState(&st, k.text, "unzoomkey"), k.rc);
        EXPECT_STREQ(st.label, "unzoomkey");
        EXPECT_EQ(st.x_mask, k.x_mask);
        EXPECT_EQ(st.scan_mask, k.scan_mask);
        EXPECT_STREQ(st.key_name, k.key);
        EXPECT_EQ(st.caller_word + st.caller_byte + st.caller_byte2 + st.caller_word2, 0u);
    }
    // These helpers work on the scan_mask numbering, so 0x10 is alt and 8 names nothing.
    // modifier_mask takes only the full lower-case name; the short forms above are accepted by
    // storeState, not here.
    EXPECT_STREQ(modifier_name(0x10), "alt");
    EXPECT_STREQ(modifier_name(1), "shift");
    EXPECT_STREQ(modifier_name(4), "ctrl");
    EXPECT_EQ(modifier_name(8), nullptr);
    EXPECT_EQ(modifier_mask("ctrl"), 4u);
    EXPECT_EQ(modifier_mask("Ctrl"), 0u);
    EXPECT_EQ(modifier_mask("al"), 0u);
    // Keeps whatever cfg_key_label prints out of the test output. The 28-character name comes back
    // cut to its first 19 characters.
    testing::internal::CaptureStderr();
    EXPECT_STREQ(cfg_key_label("PageDown"), "PageDown");
    EXPECT_STREQ(cfg_key_label("AVeryLongKeyNameOfMoreThan22"), "AVeryLongKeyNameOfM");
    testing::internal::GetCapturedStderr();
}

} // namespace
