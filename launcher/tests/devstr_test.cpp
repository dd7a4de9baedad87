// Device strings over a fixture token tree read by the real token parser:
// from attach string and configuration to the bytes of the three lists, or
// to the message that ends the run.
#include "launcher/devstr.h"
#include "launcher/options.h"
#include "launcher/prepare.h"
#include "launcher/screen.h"

#include "launcher_test_util.h"
#include "prep_test_support.h"

#include "kelvo/paths.h"
#include "kelvo/tokens.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using prep_test::fixture_config;

// A "$" line opens a class and the lines under it name a token, its file and its description. The
// class matters to the tests: it returns as type= in the lists, and a configured token is looked
// up within its own class.
const char* const fixture_index =
    "$PRINTER\n"
    "doslp:doslp.prt:Spooler\n"
    "lptd:lptd.prt:Direct port\n"
    "$COM1\n"
    "com1a:com1a.cm1:Serial A\n"
    "rootcom:rootcom.cm1:Root serial\n"
    "longdev:longdev.cm1:Long device\n"
    "$COM2\n"
    "ser:ser.cm2:Serial pass-through\n"
    "$CUSTOM\n"
    "card:card.cst:Card\n"
    "card2:card2.cst:Other card\n"
    "remap:remap.cst:Remapped card\n"
    "$DOSDRIVE\n"
    "hdisk:hdisk.drv:Home disk\n"
    "rootdrv:rootdrv.drv:Root disk\n"
    "$MOUSE\n"
    "mse:mse.mse:Mouse\n"
    "$EMS\n"
    "ems0:ems0.ems:No EMS\n"
    "ems1:ems1.ems:One MB\n"
    "ems4:ems4.ems:Four MB\n";

// A file name below the fixture directory and the whole text written to it.
struct token_file {
    const char* name;
    const char* text;
};
// The values differ on purpose. com1a has a physical range unlike its virtual one, so a list shows
// which was used; card has 32 ports and card2 has 16; the physical device of mse does not exist;
// the two root tokens differ in failureaction, one warning and one aborting.
const token_file fixture_files[] = {
    {"doslp.prt", "attachtype=spooler\nprintercommand=lp\n"},
    {"lptd.prt", "attachtype=direct\nioports=378-37f\nirq=7\n"},
    {"com1a.cm1", "attachtype=direct\nioports=3f8-3ff\nirq=4\nphysicalioports=2f8-2ff\n"},
    {"rootcom.cm1", "attachtype=direct\nioports=3f8-3ff\nirq=4\nuseraccess=root\nfailureaction=warn\n"},
    {"ser.cm2", "attachtype=vpippi\nvpidevice=/dev/null\nppidevice=/dev/zero\nvpippioptions=closeppi\n"},
    {"card.cst", "attachtype=direct\nioports=300-31f\nirq=5\ndmachannel=1,3\nmemmappedio=d0000-d7fff\n"},
    {"card2.cst", "attachtype=direct\nioports=320-32f\nirq=5\n"},
    // 100-107 unmapped, 3f8-3ff remapped to 50-57.
    {"remap.cst", "attachtype=direct\nioports=100-107,3f8-3ff\nphysicalioports=100-107,50-57\nirq=5\n"},
    {"hdisk.drv", "attachtype=drive\ndrivename=H/dos/disk.img\ndriveoptions=readonly\nfailureaction=warn\n"},
    {"rootdrv.drv", "attachtype=drive\ndrivename=/srv/disk.img\nuseraccess=root\nfailureaction=abort\n"},
    {"mse.mse", "attachtype=vpippi\nvpidevice=/dev/null\nppidevice=/dev/nonexistent-mouse\nvpippioptions=automouse\n"},
    {"ems0.ems", "attachtype=direct\n"},
    {"ems1.ems", "attachtype=direct\nmemmappedio=e0000-e3fff\n"},
    {"ems4.ems", "attachtype=direct\nmemmappedio=d0000-dffff\n"},
};

// What one run ended with.
struct outcome {
    // All three texts stay empty when the pipes could not be made or the child ended without
    // writing. Successful cases expect at least "|||0|n", so such a run cannot pass for one of
    // them.
    std::string fatal;    // message id of a fatal end, "" when none
    std::string lists;    // kbuf|sbuf|mbuf|swap|screen
    std::string err;      // standard error
};

// Gives each test a token tree of its own and runs do_devstr in a forked child, which inherits the
// path override. A fatal end or a changed global therefore stays in that child, and the test
// compares what came back through pipes.
class DevStr : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kelvo-devstr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // mkdtemp makes the directory for its owner alone; the runs under another user id must be
        // able to read the token files too.
        chmod(tmpl, 0755);
        home_ = dir_ + "/home";
        std::filesystem::create_directory(home_);
        write("tokens", fixture_index);
        for (const auto& f : fixture_files)
            write(f.name, f.text);
        // The device path is 305 characters long, for the case that expects an overlong device
        // text to be refused.
        std::string longdev = "attachtype=vpippi\nvpidevice=/dev/" + std::string(300, 'x') + "\nppidevice=/dev/null\n";
        write("longdev.cm1", longdev);
        table_ = kelvo::builtin_paths();
        // The table keeps bare pointers into dir_ and marker_, so neither string may change or go
        // away while the override is in force.
        table_.admin_dir = dir_.c_str();
        // Only the path is set here. The file itself is missing until a test writes it, so
        // partition items pass by default.
        marker_ = dir_ + "/vtoc_reboot";
        table_.vtoc_reboot = marker_.c_str();
        kelvo::kelvo_paths_override(&table_);
    }
    void TearDown() override
    {
        // The override goes first, since it points at a member of this object and at paths that
        // are about to be removed.
        kelvo::kelvo_paths_override(nullptr);
        std::filesystem::remove_all(dir_);
    }
    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
    }

    // do_devstr in a child: the configuration starts from the library's
    // defaults without printers or mouse, then `setup` changes it.
    outcome run(const std::string& attach, const std::function<void(session_config&)>& setup = {},
                bool opt_i = false, uid_t uid = 0)
    {
        // One pipe each for the fatal message id, the joined lists and standard error, so that a
        // test can tell a refusal from a mere message.
        int idp[2], outp[2], errp[2];
        outcome r;
        if (pipe(idp) != 0 || pipe(outp) != 0 || pipe(errp) != 0)
            return r;
        // Output still buffered here would be copied by fork and could be printed twice.
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(idp[0]);
            close(outp[0]);
            close(errp[0]);
            fatal_id_fd = idp[1];
            dup2(errp[1], 2);
            setenv("HOME", home_.c_str(), 1);
            setenv("KELVO_ROOT_HOME", home_.c_str(), 1);
            // 0 means no change of user, so the tests named for root rely on the test process
            // already running as root. Otherwise all three ids change, and the child cannot get
            // root back.
            if (uid != 0 && setresuid(uid, uid, uid) != 0)
                _exit(4);
            fixture_config fc;
            session_config& c = fc.cfg;
            // The library's default devices would add items of their own to every list. They are
            // released with free, which is why the setups below store strdup copies.
            for (char** l : {&c.lpt1, &c.lpt2, &c.lpt3, &c.mouse}) {
                std::free(*l);
                *l = nullptr;
            }
            c.displaytype = 0;
            // Called after the environment and the defaults are in place, so a setup can replace
            // both, as the HOME test does.
            if (setup)
                setup(c);
            session_cfg = &c;
            ignore_bad_tokens = opt_i ? 1 : 0;
            // The starting letter, seen as the last field of the lists; "+cga" turns it into c and
            // "+herc" into h.
            screen_type = 'n';
            devstr_reset_for_tests();
            std::string a = attach;
            // do_devstr takes a writable text ending in a NUL, so it gets a copy and not the
            // string's own storage.
            std::vector<char> buf(a.begin(), a.end());
            buf.push_back('\0');
            do_devstr(buf.data(), kbuf, sizeof kbuf, sbuf, sizeof sbuf, mbuf, sizeof mbuf);
            // Reached only if do_devstr returns. A fatal end leaves this pipe empty, which the
            // refusal tests check.
            std::string out = std::string(kbuf) + "|" + sbuf + "|" + mbuf + "|" + std::to_string(swap_ab_flop) +
                              "|" + screen_type;
            if (::write(outp[1], out.data(), out.size()) < 0)
                _exit(3);
            // Leaves without running the test program's exit handlers or destructors in the child.
            _exit(0);
        }
        // The parent's write ends must be closed, or reading to the end would wait for ever.
        close(idp[1]);
        close(outp[1]);
        close(errp[1]);
        // This read ends once the child has closed its side, normally by exiting. Lists and
        // messages wait in their own pipes meanwhile, so they have to fit there.
        r.fatal = drain(idp[0]);
        r.lists = drain(outp[0]);
        // The fixture's home directory reads as /home/u.
        for (std::size_t at; (at = r.lists.find(home_)) != std::string::npos;)
            r.lists.replace(at, home_.size(), "/home/u");
        r.err = drain(errp[0]);
        int st = 0;
        // Collects the child; its status is not part of the outcome.
        waitpid(pid, &st, 0);
        return r;
    }
    static std::string drain(int fd)
    {
        std::string s = launcher_test::read_to_end(fd);
        close(fd);
        return s;
    }

    std::string dir_, marker_, home_;
    kelvo::fixed_paths table_{};
};

struct list_case {
    const char* attach;
    const char* lists;   // expected kbuf|sbuf|mbuf|swap|screen
};

TEST_F(DevStr, AttachStringItemsAsRoot)
{
    // The bars separate the lists for devices, drives and the mouse, then the A/B swap and the
    // screen letter: "|||1|n" is three empty lists with the swap on. A token alone, "+com1a",
    // repeats its virtual range 3f8-3ff on both sides, although its file also names the physical
    // range 2f8-2ff.
    const list_case cases[] = {
        {"", "|||0|n"},
        // Literal direct specifications with equal port lengths.
        {"+.3f8-3ff.4..=.2f8-2ff.3..", " .3f8-3ff.4..=.2f8-2ff.3..,,,TOKEN1=.3f8-3ff.4..|||0|n"},
        // A DMA list stays whole; the flags follow it.
        {"+.300.5..1,3,w", " .300.5..1,3=.300.5..1,3,,w,,TOKEN1=.300.5..1,3|||0|n"},
        // A direct token alone: its virtual resources on both sides.
        {"+com1a", " .3f8-3ff.4..=.3f8-3ff.4..,,,w,type=COM1,,TOKEN1=com1a|||0|n"},
        {"+card", " .300-31f.5.d0000-d7fff.1,3=.300-31f.5.d0000-d7fff.1,3,,,w,type=CUSTOM,,TOKEN1=card|||0|n"},
        // A vpippi token alone gives both devices.
        {"+ser", " /dev/null=/dev/zero,,,w,c,type=COM2,,TOKEN1=ser|||0|n"},
        // A token with a device path.
        {"+ser=/dev/zero,ne", " /dev/null=/dev/zero,,ne,,w,c,type=COM2,,TOKEN1=ser|||0|n"},
        // Drives: +L in the list, H as the home directory, the A/B swap.
        {"+d:=/srv/dos", "| +D=/srv/dos,,,TOKEN1=+D||0|n"},
        {"+e:=hdisk", "| +E=/home/u/dos/disk.img,,,r,w,,TOKEN1=+E||0|n"},
        {"+a:=b:", "|||1|n"},
        {"+b:=b:", "|||0|n"},
        // tok= is tok alone; "-" words vanish.
        {"+mse", "|| /dev/null=/dev/nonexistent-mouse,,,w,m,type=MOUSE,,TOKEN1=mse|0|n"},
        {"+ser= -card", " /dev/null=/dev/zero,,,w,c,type=COM2,,TOKEN1=ser|||0|n"},
        // The earlier of two items for the same device wins.
        {"+d:=/srv/one +d:=/srv/two", "| +D=/srv/one,,,TOKEN1=+D                        ||0|n"},
        // m among the flags of an item without a token: still kbuf.
        {"+.300.5..=.300.5..,m", " .300.5..=.300.5..,,m,,TOKEN1=.300.5..|||0|n"},
        // Display words.
        {"+cga", "|||0|c"},
        {"+herc -vga", "|||0|h"},
    };
    for (const auto& c : cases) {
        // A fresh child for each case, so a swap or screen letter set by one does not reach the
        // next.
        outcome r = run(c.attach);
        EXPECT_EQ(r.fatal, "") << c.attach << "\n" << r.err;
        // Blanks that no_dups left are kept in the list.
        EXPECT_EQ(r.lists, c.lists) << c.attach;
    }
}

// The commas show which path made an item. One from the configuration reads
// ",,w,type=COM1,TOKEN1=com1a", one from the attach string ",,,w,type=COM1,,TOKEN1=com1a". By that
// sign "+ems4" and "+lptd" change the configuration, while "+com1a" is attached by itself, with
// the virtual range in place of the physical one.
TEST_F(DevStr, ConfiguredDevices)
{
    struct cfg_case {
        // Printed when a case fails. A null setup leaves the defaults as run prepared them.
        const char* what;
        std::function<void(session_config&)> setup;
        const char* attach;
        const char* lists;
    } cases[] = {
        {"direct COM1 with its physical twin", [](session_config& c) { c.com1 = strdup("com1a"); }, "",
         " .3f8-3ff.4..=.2f8-2ff.4..,,w,type=COM1,TOKEN1=com1a|||0|n"},
        {"+tok clears the configured COM1; the item loop attaches it",
         [](session_config& c) { c.com1 = strdup("com1a"); }, "+com1a",
         " .3f8-3ff.4..=.3f8-3ff.4..,,,w,type=COM1,,TOKEN1=com1a|||0|n"},
        {"drive token with the exclusive flag", [](session_config& c) {
             // Drives are counted by letter: entry 3 comes out as +D and entry 4 as +E.
             c.drives[3].kind = DRIVE_TOKEN;
             // Adds the e of "r,e,w"; the r comes from driveoptions=readonly in the token file.
             c.drives[3].flags = DRIVE_EXCLUSIVE;
             c.drives[3].location = strdup("hdisk");
         },
         "", "| +D=/home/u/dos/disk.img,,r,e,w,TOKEN1=+D||0|n"},
        {"CD-ROM drive", [](session_config& c) {
             c.drives[4].kind = DRIVE_CDROM;
             c.drives[4].location = strdup("/dev/cdrom");
         },
         "", "| +E=/dev/cdrom,,cd,TOKEN1=+E||0|n"},
        {"-x:= clears the drive", [](session_config& c) {
             // The value after "-e:=" need not match: /x clears a drive set to /dev/cdrom.
             c.drives[4].kind = DRIVE_CDROM;
             c.drives[4].location = strdup("/dev/cdrom");
         },
         "-e:=/x", "|||0|n"},
        {"EMS token by size", [](session_config& c) { c.ems = 4; }, "",
         " ...d0000-dffff.=...d0000-dffff.,,w,type=EMS,TOKEN1=ems4|||0|n"},
        {"+ems4 sets the size", nullptr, "+ems4", " ...d0000-dffff.=...d0000-dffff.,,w,type=EMS,TOKEN1=ems4|||0|n"},
        {"-ems4 changes nothing", nullptr, "-ems4", "|||0|n"},
        {"+ems is one MB", nullptr, "+ems", " ...e0000-e3fff.=...e0000-e3fff.,,w,type=EMS,TOKEN1=ems1|||0|n"},
        {"+ems512 is one MB", nullptr, "+ems512", " ...e0000-e3fff.=...e0000-e3fff.,,w,type=EMS,TOKEN1=ems1|||0|n"},
        {"+ems0 is none", [](session_config& c) { c.ems = 4; }, "+ems0", "|||0|n"},
        {"lpt1=value replaces a set LPT1", [](session_config& c) { c.lpt1 = strdup("doslp"); }, "+lpt1=lptd",
         " .378-37f.7..=.378-37f.7..,,w,type=LPT,TOKEN1=lptd|||0|n"},
        {"a direct printer word becomes LPT1", nullptr, "+lptd",
         " .378-37f.7..=.378-37f.7..,,w,type=LPT,TOKEN1=lptd|||0|n"},
        {"Windows 3.x enhanced mode takes ems0", [](session_config& c) {
             // The size of 4 is passed over here. The item names ems0, whose file has no memory
             // range, hence the bare dots on both sides.
             c.ems = 4;
             c.session = SESSION_WIN3X;
             c.windowsmode = 0;
         },
         "", " ....=....,,w,type=EMS,TOKEN1=ems0|||0|n"},
        {"Windows 9x gets no EMS item", [](session_config& c) {
             c.ems = 4;
             c.session = SESSION_WIN9X;
         },
         "", "|||0|n"},
        {"only LPT1 direct; spoolers give no item", [](session_config& c) {
             // A second direct printer would end the run with LPT_BAD, so LPT2 is a spooler here
             // and adds nothing to the list.
             c.lpt1 = strdup("lptd");
             c.lpt2 = strdup("doslp");
         },
         "", " .378-37f.7..=.378-37f.7..,,w,type=LPT,TOKEN1=lptd|||0|n"},
        {"-lpt1 puts back the spooler", [](session_config& c) { c.lpt1 = strdup("lptd"); }, "-lpt1", "|||0|n"},
        {"lpt1=value only for a set LPT", nullptr, "+lpt1=lptd", "|||0|n"},
        {"configured mouse into mbuf", [](session_config& c) { c.mouse = strdup("mse"); }, "",
         "|| /dev/null=/dev/nonexistent-mouse,,w,m,type=MOUSE,TOKEN1=mse|0|n"},
        {"display type from the configuration", [](session_config& c) { c.displaytype = 3; }, "", "|||0|c"},
    };
    for (const auto& c : cases) {
        outcome r = run(c.attach, c.setup);
        EXPECT_EQ(r.fatal, "") << c.what << "\n" << r.err;
        EXPECT_EQ(r.lists, c.lists) << c.what;
    }
}

TEST_F(DevStr, CustomDevices)
{
    // Builds a setup that lists the given names as custom devices. The names are captured by value
    // because the setup is called after this lambda has returned.
    auto customs = [](std::vector<const char*> names) {
        return [names](session_config& c) {
            // Count and array have to agree, as the array carries no end mark of its own.
            c.customdev_count = static_cast<std::int32_t>(names.size());
            c.customdev = static_cast<char**>(std::calloc(names.size(), sizeof(char*)));
            for (std::size_t i = 0; i < names.size(); ++i)
                c.customdev[i] = strdup(names[i]);
        };
    };
    const std::string card = " .300-31f.5.d0000-d7fff.1,3=.300-31f.5.d0000-d7fff.1,3,,w,type=CUSTOM,TOKEN1=card|||0|n";
    // -tok takes the device out; a token the configuration does not list
    // changes nothing.
    EXPECT_EQ(run("-card", customs({"card"})).lists, "|||0|n");
    // card2 is a known token but not a configured one, so removing it leaves card in the list.
    EXPECT_EQ(run("-card2", customs({"card"})).lists, card);
    EXPECT_EQ(run("", customs({"card"})).lists, card);
    // Each virtual range reaches the direct item with its own physical range.
    EXPECT_EQ(run("", customs({"remap"})).lists,
              " .100-107,3f8-3ff.5..=.100-107,50-57.5..,,w,type=CUSTOM,TOKEN1=remap|||0|n");
    // A configured custom token that is missing in its class.
    outcome r = run("", customs({"ser"}));
    // ser exists, but under $COM2. A configured custom device is looked up in its own class only,
    // and the message names that class.
    EXPECT_EQ(r.fatal, "TOKEN_NF_CLASS");
    EXPECT_NE(r.err.find("Custom"), std::string::npos) << r.err;
}

// The id must match exactly, while arg need only occur somewhere in the standard error text; an
// empty arg matches any text.
struct refusal {
    const char* attach;
    const char* id;
    const char* arg;   // a text the message must show
};

TEST_F(DevStr, RefusalsAsRoot)
{
    // A literal specification reads .ports.interrupts.memory.dma. The first case sets eight ports
    // against four. Interrupt 16 and DMA channel 8 are one past the highest accepted, and fifteen
    // interrupts are one too many. The range ending at d7ffe is refused where d7fff passes
    // elsewhere, and one at f0000 is refused although its end is even with a page.
    const refusal cases[] = {
        {"+.3f8-3ff.4..=.2f8-2fb.3..", "AOPT_BAD", ".2f8-2fb.3.."},
        {"+.3f8.16..", "INVALID_DEV", ".3f8.16.."},
        {"+.3f8.4..8", "INVALID_DEV", ".3f8.4..8"},
        {"+.3f8.4...", "INVALID_DEV", ".3f8.4..."},
        {"+.3f8.4.", "INVALID_DEV", ".3f8.4."},
        {"+.3g8.4..", "INVALID_DEV", ".3g8.4.."},
        {"+.3f8.-4..", "INVALID_DEV", ".3f8.-4.."},
        {"+.3f8.0,1,2,3,4,5,6,7,8,9,10,11,12,13,14..", "INVALID_DEV", "14"},
        {"+..4.d0000-d7ffe.", "INVALID_MEMMAP", "d7ffe"},
        {"+..4.f0000-f0fff.", "INVALID_MEMMAP", "f0000"},
        // A word with "=" names a token on its left first.
        {"+/dev/null=ser", "TOKEN_NF", "/dev/null"},
        {"+.3f8.4..=/dev/null", "AOPT_BAD", "/dev/null"},
        {"+d:=.3f8.4..", "AOPT_BAD", "d:"},
        {"+c:=d:", "DRIVE_LETTER", "c:"},
        {"+nosuch", "TOKEN_NF", "nosuch"},
        {"+nosuch=ser", "TOKEN_NF", "nosuch"},
        {"+ser=card", "TOKENPAIR_NF", "card"},
        {"+ser=/dev/nonexistent-node", "DEV_NA", "/dev/nonexistent-node"},
        {"+d:=nosuch", "TOKEN_NF", "nosuch"},
        {"+d:=ser", "TOKEN_NF", "ser"},
        {"+d:=x", "TOKEN_NF", "x"},
        // The real device of a pair fails its check.
        {"+ser=mse", "NOT_DEV", "/dev/nonexistent-mouse"},
        // A device text longer than its buffer is refused, not cut.
        {"+longdev", "AOPT_TOOMANY", ""},
        // A word of more than 79 characters names no token.
        {"LONG", "TOKEN_NF", "ccccx"},
        // A flag text of more than 126 characters is refused, not cut.
        {"FLAGS", "AOPT_TOOMANY", ""},
    };
    // 79 times c and one x make 80 characters, one over the limit. Looking for "ccccx" proves that
    // the message shows the word to its end.
    std::string long_word = "+" + std::string(79, 'c') + "x";
    for (const auto& c : cases) {
        std::string attach = c.attach;
        // LONG and FLAGS stand in the table for texts built here; the flag text is 130 + 2 = 132
        // characters, above the limit of 126.
        if (attach == "LONG")
            attach = long_word;
        if (attach == "FLAGS")
            attach = "+d:=/srv/x," + std::string(130, 'f') + ",w";
        outcome r = run(attach);
        EXPECT_EQ(r.fatal, c.id) << attach << "\n" << r.err;
        EXPECT_NE(r.err.find(c.arg), std::string::npos) << attach << "\n" << r.err;
        // Nothing was written, so the refusal ended the run and no partial list came out.
        EXPECT_EQ(r.lists, "") << attach;
    }
}

// 0 to 13 are fourteen interrupts, the most that pass; the refusal table has the same word with a
// fifteenth.
TEST_F(DevStr, FourteenInterruptsPass)
{
    outcome r = run("+.3f8.0,1,2,3,4,5,6,7,8,9,10,11,12,13..");
    EXPECT_EQ(r.fatal, "") << r.err;
    // The text around "=" shows that the last interrupt was kept and that the single specification
    // was repeated on the right side.
    EXPECT_NE(r.lists.find("13..=.3f8"), std::string::npos) << r.lists;
}

TEST_F(DevStr, OptionIRelaxesOnlyTheListedChecks)
{
    // Skipped under option i: unknown tokens, failed single expansions,
    // a length mismatch against one token side, LPT2 direct.
    const char* skipped[] = {"+nosuch", "+d:=nosuch", "+.320-32e.5..=card"};
    // In the third word 320-32e is 15 ports against the 32 of card. The item is dropped and the
    // run goes on to its normal end, hence the empty lists and no fatal id.
    for (const char* a : skipped) {
        outcome r = run(a, nullptr, true);
        EXPECT_EQ(r.fatal, "") << a << "\n" << r.err;
        EXPECT_EQ(r.lists, "|||0|n") << a;
    }
    outcome lpt = run("", [](session_config& c) { c.lpt2 = strdup("lptd"); }, true);
    EXPECT_EQ(lpt.fatal, "") << lpt.err;
    // The same configuration without the option, to show that the option alone made the
    // difference.
    outcome lpt_fatal = run("", [](session_config& c) { c.lpt2 = strdup("lptd"); });
    EXPECT_EQ(lpt_fatal.fatal, "LPT_BAD");
    // Still refused: pairs of tokens, literal mismatches, syntax, drive letters.
    const refusal kept[] = {
        {"+ser=card", "TOKENPAIR_NF", "card"},
        {"+.3f8-3ff.4..=.2f8-2fb.3..", "AOPT_BAD", ".3f8-3ff.4.."},
        {"+.3f8.16..", "INVALID_DEV", ".3f8.16.."},
        {"+c:=d:", "DRIVE_LETTER", "c:"},
        {"+/dev/null=ser", "AOPT_BAD", "/dev/null"},
    };
    // Without the option "+/dev/null=ser" ends as TOKEN_NF. With it the unknown left name is
    // passed over, and the word is still refused, now as AOPT_BAD.
    for (const auto& c : kept) {
        outcome r = run(c.attach, nullptr, true);
        EXPECT_EQ(r.fatal, c.id) << c.attach;
    }
    // Option i is off in this run: a configured COM1 token that is unknown ends it, with the class
    // in the message.
    outcome cls = run("", [](session_config& c) { c.com1 = strdup("nosuch"); });
    EXPECT_EQ(cls.fatal, "TOKEN_NF_CLASS");
    EXPECT_NE(cls.err.find("COM1"), std::string::npos) << cls.err;
}

TEST_F(DevStr, PartitionItemsWhileTheRebootMarkerExists)
{
    // An empty file will do, since its existence is what counts; the path is the one SetUp put
    // into the table.
    write("vtoc_reboot", "");
    outcome r = run("+d:=/dev/dsk/c0d0p1 +e:=/dev/dsk/c0d0p2 +f:=/srv/x");
    EXPECT_EQ(r.fatal, "");
    // D and E name disk partitions and are left out, while the plain path for F stays.
    EXPECT_EQ(r.lists, "| +F=/srv/x,,,TOKEN1=+F||0|n");
    // One message (not fatal) for the run.
    std::size_t first = r.err.find("dos: ");
    ASSERT_NE(first, std::string::npos) << r.err;
    // Two items were dropped, yet a second "dos: " must not turn up in the messages.
    EXPECT_EQ(r.err.find("dos: ", first + 1), std::string::npos) << r.err;
    std::filesystem::remove(dir_ + "/vtoc_reboot");
    // With the marker gone the same partition item is accepted, so the earlier result did come
    // from the file.
    r = run("+d:=/dev/dsk/c0d0p1");
    EXPECT_EQ(r.lists, "| +D=/dev/dsk/c0d0p1,,,TOKEN1=+D||0|n");
}

TEST_F(DevStr, HomeDirectoryRoot)
{
    // hdisk names H/dos/disk.img. With "/" as home the H has to vanish, giving /dos/disk.img and
    // not a path with two slashes.
    outcome r = run("+e:=hdisk", [](session_config&) {
        setenv("HOME", "/", 1);
        // run sets this variable as well, so it is removed for HOME alone to decide.
        unsetenv("KELVO_ROOT_HOME");
    });
    EXPECT_EQ(r.lists, "| +E=/dos/disk.img,,,r,w,,TOKEN1=+E||0|n");
}

TEST_F(DevStr, OverfilledListIsTooMany)
{
    // Nine items of 118 bytes each: the ninth does not fit kbuf.
    std::string attach;
    // Ports 310 to 318 make nine different devices, so none is dropped as a duplicate. The 80 flag
    // characters are below the limit of 126, which leaves the full list as the only reason to
    // refuse.
    for (int i = 0; i < 9; ++i)
        attach += " +.3" + std::to_string(10 + i) + ".4..," + std::string(80, 'f');
    outcome r = run(attach);
    EXPECT_EQ(r.fatal, "AOPT_TOOMANY") << r.lists;
    // Eight fit, each saved whole.
    attach = attach.substr(0, attach.rfind(" +"));
    // Cutting at the last " +" removes port 318, and 317 becomes the final item.
    r = run(attach);
    EXPECT_EQ(r.fatal, "") << r.err;
    // The ending of item 317 is both present and the last one in the list, so the eighth item was
    // not cut short.
    EXPECT_EQ(r.lists.find(",TOKEN1=.317.4.."), r.lists.rfind(",TOKEN1=")) << r.lists;
}

TEST_F(DevStr, NonRootUser)
{
    // Direct specifications are refused before any parsing.
    outcome r = run("+.3f8.99..", nullptr, false, 65534);
    // Interrupt 99 would give INVALID_DEV if the text were parsed; AOPT_BAD shows that the user
    // was checked first.
    EXPECT_EQ(r.fatal, "AOPT_BAD") << r.err;
    // A root-only token with failure action warn: the message, then not found.
    r = run("+rootcom", nullptr, false, 65534);
    EXPECT_EQ(r.fatal, "TOKEN_NF") << r.err;
    // The message carries the token's description from the index, which the TOKEN_NF message for
    // an unknown name would not have.
    EXPECT_NE(r.err.find("Root serial"), std::string::npos) << r.err;
    // A configured root-only drive token with abort.
    r = run("", [](session_config& c) {
        c.drives[3].kind = DRIVE_TOKEN;
        // Unlike rootcom, this token has failureaction=abort, so the run ends with the root-only
        // message itself.
        c.drives[3].location = strdup("rootdrv");
    }, false, 65534);
    EXPECT_EQ(r.fatal, "TOKEN_DRV_ROOT_ONLY") << r.err;
    // Tokens for everybody still work.
    r = run("+ser", nullptr, false, 65534);
    EXPECT_EQ(r.fatal, "") << r.err;
    EXPECT_EQ(r.lists, " /dev/null=/dev/zero,,,w,c,type=COM2,,TOKEN1=ser|||0|n");
}

// The side is cut in place and the flags are returned, as an empty string when there are none.
// Commas inside braces or between the numbers of a direct specification do not cut:
// ".3f8,3fa.4,5.d0000.1,3,w" loses just the w. A path with a dot, "/dev/term/a.1,ne", stays whole.
TEST(DevStrSplit, FlagsAfterTheFirstTopLevelComma)
{
    struct {
        const char* side;
        const char* rest;
        const char* flags;
    } cases[] = {
        {"/dev/term/a.1,ne", "/dev/term/a.1,ne", ""},
        {"/dev/x,w,ne", "/dev/x", "w,ne"},
        {".3f8,3fa.4,5.d0000.1,3,w", ".3f8,3fa.4,5.d0000.1,3", "w"},
        {"{a,b},g", "{a,b}", "g"},
        {"tok", "tok", ""},
    };
    for (const auto& c : cases) {
        std::string s = c.side;
        char* flags = split_dev_flags(s.data());
        // c_str is read up to the first NUL, so this sees the cut made inside the string's own
        // storage.
        EXPECT_STREQ(s.c_str(), c.rest) << c.side;
        EXPECT_STREQ(flags, c.flags) << c.side;
    }
}

TEST(DevStrNoDups, EarlierItemWins)
{
    // Items begin with a blank and are compared by the name before "=". The later " a=3 a=4" is
    // overwritten by eight blanks, so the list keeps its length and nothing moves.
    char list[] = " a=1,x b=2 a=3 a=4";
    no_dups(list);
    EXPECT_STREQ(list, " a=1,x b=2        ");
    // The first item has no blank before it, and the text comes back unchanged; the lists must be
    // built with a leading blank for each item.
    char plain[] = "a=1 a=2";
    no_dups(plain);
    EXPECT_STREQ(plain, "a=1 a=2");
}

// Sizes go up to the next multiple of 64: 100 becomes 128 and 129 becomes 192. Unset and "0" both
// give 128, and without XKELVO the result is 0 whatever the setting says.
TEST(DevStrDisplayBuffer, RoundedToSixtyFourWithAnXMode)
{
    prep_test::reset_all();
    struct {
        int mb;
        const char* xkelvo;   // nullptr: no X mode
        const char* setting;  // KELVO_DISPLAY_BUF_SIZE, nullptr unset
        std::uint32_t kb;
    } cases[] = {
        {4, "v", "100", 128}, {4, "v", "129", 192}, {4, "v", nullptr, 128}, {4, "v", "0", 128},
        {4, nullptr, "129", 0},
    };
    for (const auto& c : cases) {
        // The environment and the stored sizes change in the child only, so the cases do not
        // affect each other.
        prep_test::child_end r = prep_test::run_in_child([&] {
            if (c.xkelvo)
                setenv("XKELVO", c.xkelvo, 1);
            else
                unsetenv("XKELVO");
            if (c.setting)
                setenv("KELVO_DISPLAY_BUF_SIZE", c.setting, 1);
            else
                unsetenv("KELVO_DISPLAY_BUF_SIZE");
            // Has to run before the size is read on the next line.
            set_dos_memsize("", c.mb);
            return std::to_string(get_display_buf_kb());
        });
        EXPECT_EQ(r.out, std::to_string(c.kb)) << c.mb << " " << (c.setting ? c.setting : "unset");
    }
}

TEST(DevStrEms, SizeInKilobytes)
{
    fixture_config fc;
    fc.cfg.ems = 4;
    session_cfg = &fc.cfg;
    // 4 MB times 1024.
    EXPECT_EQ(get_ems_kb(), 4096u);
    // fc ends with this test, so the global must not go on pointing at it.
    session_cfg = nullptr;
}

} // namespace
