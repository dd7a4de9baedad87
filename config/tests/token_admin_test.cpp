// Adding, replacing and deleting tokens; the index lock between real
// processes.
#include "token_lock.h"
#include "token_test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <string>
#include <vector>

namespace {

// A "$" line opens a section and its tokens follow as name:file:description. The lpt1 description
// holds a colon of its own, and a foreign line sits between two printer tokens, so updates have to
// cope with both. $CUSTOM comes last, which makes an add there an append, and the absence of $COM2
// and $EMS serves the refused cases.
const char* const fixture_index =
    "# device tokens\n"
    "$PRINTER\n"
    "lpt1:lpt1.prt:Printer: HP, 2nd floor\n"
    "a line of someone else\n"
    "lpt3:lpt3.prt:Third\n"
    "$COM1\n"
    "com1a:com1a.cm1:Serial A\n"
    "$CUSTOM\n"
    "card:card.cst:Custom card\n";

const char* const spooler_file = "attachtype=spooler\nprintercommand=lp\n";

// The command is copied to the heap, so callers may pass literals or temporaries. They release the
// record with KelvoAdminFreeDevInfo.
dev_info* spooler(const char* command)
{
    dev_info* info = KelvoAdminNewDevInfo();
    info->attach_type = ADM_ATTACH_SPOOLER;
    info->printer_command = strdup(command);
    return info;
}

// Starts each test with the index above and one file for each of its four tokens, so a test can
// compare the whole index with fixture_index after an update.
class TokenAdmin : public AdminDirTest {
protected:
    void SetUp() override
    {
        AdminDirTest::SetUp();
        write("tokens", fixture_index);
        write("lpt1.prt", spooler_file);
        write("lpt3.prt", spooler_file);
        write("com1a.cm1", "attachtype=direct\nirq=4\nioports=3f8-3ff\n");
        write("card.cst", "attachtype=direct\nirq=5\n");
    }

    // Passes a fresh spooler record to the library and frees it whatever the result, so the
    // returned code is all a test has to handle. A replace of 0 asks for a new token, 1 for a
    // change to an existing one.
    int add(int cls, const char* token, const char* desc, const char* command = "lp", int replace = 0)
    {
        dev_info* info = spooler(command);
        int rc = KelvoAdminAddToken(cls, token, desc, info, replace);
        KelvoAdminFreeDevInfo(info);
        return rc;
    }

    // Files the updates must not leave behind.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            std::string n = e.path().filename();
            // Directory iteration leaves out "." and "..", so a name with a leading dot is a real
            // entry that an update failed to clean up.
            if (n[0] == '.')
                out.push_back(n);
        }
        return out;
    }

    // Searches all classes; an unknown token gives an empty string instead of a null dereference.
    std::string file_of(const char* token)
    {
        token_record* rec = KelvoAdminFindToken(ADM_CLASS_ANY, token);
        return rec ? rec->file : "";
    }
};

// The new line belongs after lpt3 and directly before $COM1: the foreign line in the middle of the
// section must not be mistaken for its end.
TEST_F(TokenAdmin, AddPutsTheLineAtTheEndOfItsSection)
{
    ASSERT_EQ(add(ADM_CLASS_PRINTER, "lp2", "Second floor"), 0);
    EXPECT_EQ(read("tokens"),
              "# device tokens\n"
              "$PRINTER\n"
              "lpt1:lpt1.prt:Printer: HP, 2nd floor\n"
              "a line of someone else\n"
              "lpt3:lpt3.prt:Third\n"
              "lp2:lp2.prt:Second floor\n"
              "$COM1\n"
              "com1a:com1a.cm1:Serial A\n"
              "$CUSTOM\n"
              "card:card.cst:Custom card\n");
    // spooler() sets no failure action, yet the written file states failureaction=warn.
    EXPECT_EQ(read("lp2.prt"), "attachtype=spooler\nfailureaction=warn\nprintercommand=lp\n");
    for (const char* name : {"lp2.prt", "tokens"}) {
        struct stat st {};
        ASSERT_EQ(stat(path(name).c_str(), &st), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so the mode has to be
        // exactly 0664.
        EXPECT_EQ(st.st_mode & 07777, 0664u) << name;
        // Giving a file to another owner takes root, so the owner and group are checked only then.
        if (geteuid() == 0) {
            EXPECT_EQ(st.st_uid, 2u) << name;
            EXPECT_EQ(st.st_gid, 3u) << name;
        }
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    dev_info* info = KelvoAdminGetTokenInfo(ADM_CLASS_ANY, "lp2");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->dev_class, ADM_CLASS_PRINTER);
    KelvoAdminFreeDevInfo(info);
}

// Line breaks would split an index entry, so each becomes a space: "two\nlines\r" is stored as
// "two lines " with a trailing space. An empty, null or colon-only description falls back to the
// token name, so "::" for c3 gives c3:c3.cst:c3.
TEST_F(TokenAdmin, DescriptionAlwaysMakesOneReadableLine)
{
    ASSERT_EQ(add(ADM_CLASS_CUSTOM, "c1", "two\nlines\r"), 0);
    ASSERT_EQ(add(ADM_CLASS_CUSTOM, "c2", ""), 0);
    ASSERT_EQ(add(ADM_CLASS_CUSTOM, "c3", "::"), 0);
    ASSERT_EQ(add(ADM_CLASS_CUSTOM, "c4", nullptr), 0);
    EXPECT_EQ(read("tokens"), std::string(fixture_index) + "c1:c1.cst:two lines \nc2:c2.cst:c2\nc3:c3.cst:c3\nc4:c4.cst:c4\n");
    for (const char* t : {"c1", "c2", "c3", "c4"})
        EXPECT_EQ(file_of(t), std::string(t) + ".cst");
}

TEST_F(TokenAdmin, AddToTheLastSectionAppends)
{
    ASSERT_EQ(add(ADM_CLASS_CUSTOM, "card2", "Another"), 0);
    EXPECT_EQ(read("tokens"), std::string(fixture_index) + "card2:card2.cst:Another\n");
}

// Token names are unique across classes, but a replace looks only in the class it is given. That
// is why "card", which lives in $CUSTOM, gives ADM_TOKEN_EXISTS when added as a printer and
// ADM_TOKEN_NOT_FOUND when replaced as one.
TEST_F(TokenAdmin, RefusedAddsLeaveEverythingAsItWas)
{
    struct refused {
        int cls;
        const char* token;
        int replace;
        int code;
    };
    const std::vector<refused> cases = {
        {ADM_CLASS_PRINTER, "lp_2", 0, ADM_BAD_TOKEN},
        {ADM_CLASS_PRINTER, "", 0, ADM_BAD_TOKEN},
        {ADM_CLASS_PRINTER, "lp/2", 0, ADM_BAD_TOKEN},
        {ADM_CLASS_PRINTER, "lp 2", 0, ADM_BAD_TOKEN},
        {ADM_CLASS_PRINTER, "card", 0, ADM_TOKEN_EXISTS},       // in another class
        {ADM_CLASS_PRINTER, "lpt1", 0, ADM_TOKEN_EXISTS},
        {ADM_CLASS_PRINTER, "card", 1, ADM_TOKEN_NOT_FOUND},    // not in this class
        {ADM_CLASS_COM2, "c2", 0, ADM_CLASS_NOT_FOUND},         // no $COM2 section
        {9, "x", 0, ADM_CLASS_NOT_FOUND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(add(c.cls, c.token, "d", "lp", c.replace), c.code) << c.token;
        EXPECT_EQ(read("tokens"), fixture_index) << c.token;
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.token;
    }
    // Both the token and the record are null here, and the code shows that the token is judged
    // first.
    EXPECT_EQ(KelvoAdminAddToken(ADM_CLASS_PRINTER, nullptr, "d", nullptr, 0), ADM_BAD_TOKEN);
}

TEST_F(TokenAdmin, InvalidOrUnwritableRecordAddsNothing)
{
    dev_info* info = KelvoAdminNewDevInfo();
    // Only vpi_device is filled in, so this attach type is refused for its missing PPI device.
    info->attach_type = ADM_ATTACH_VPIPPI;
    info->vpi_device = strdup("/dev/vpi");
    EXPECT_EQ(KelvoAdminAddToken(ADM_CLASS_MOUSE - 2, "m1", "d", info, 0), ADM_MISSING_PPI_DEV);
    info->attach_type = ADM_ATTACH_DIRECT;
    info->io_count = 1;  // no list: the writer fails
    EXPECT_EQ(KelvoAdminAddToken(ADM_CLASS_CUSTOM, "m1", "d", info, 0), ADM_INTERNAL_ERROR);
    EXPECT_EQ(KelvoAdminAddToken(ADM_CLASS_CUSTOM, "m1", "d", nullptr, 0), ADM_INTERNAL_ERROR);
    KelvoAdminFreeDevInfo(info);
    EXPECT_EQ(read("tokens"), fixture_index);
    EXPECT_FALSE(exists("m1.cst"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(TokenAdmin, ReplaceKeepsTheLineInPlaceAndTheFileName)
{
    ASSERT_EQ(add(ADM_CLASS_PRINTER, "lpt1", "Moved", "lp -d new", 1), 0);
    std::string expected = fixture_index;
    // The search text runs to the end of the line because the old description contains a colon;
    // the rest of the index must match byte for byte.
    expected.replace(expected.find("lpt1:lpt1.prt:Printer: HP, 2nd floor"),
                     std::string("lpt1:lpt1.prt:Printer: HP, 2nd floor").size(), "lpt1:lpt1.prt:Moved");
    EXPECT_EQ(read("tokens"), expected);
    EXPECT_EQ(read("lpt1.prt"), "attachtype=spooler\nfailureaction=warn\nprintercommand=lp -d new\n");
}

// The record fails in the middle of writing, so the untouched lpt1.prt shows that a partial record
// does not end up under the token's file name.
TEST_F(TokenAdmin, FailedReplaceKeepsTheOldTokenFile)
{
    dev_info* info = spooler("lp");
    info->failure_action = 9;  // the writer refuses it part-way
    EXPECT_EQ(KelvoAdminAddToken(ADM_CLASS_PRINTER, "lpt1", "x", info, 1), ADM_INTERNAL_ERROR);
    KelvoAdminFreeDevInfo(info);
    EXPECT_EQ(read("lpt1.prt"), spooler_file);
    EXPECT_EQ(read("tokens"), fixture_index);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The part before the extension has at most ten characters. "verylongtokenname" is cut to
// "verylongto"; the next clash swaps the last character for a digit, giving "verylongt0" and then
// "verylongt1".
TEST_F(TokenAdmin, LongNamesAreShortenedWithDigits)
{
    ASSERT_EQ(add(ADM_CLASS_CUSTOM, "verylongtokenname", "1"), 0);
    ASSERT_EQ(add(ADM_CLASS_CUSTOM, "verylongtokenname2", "2"), 0);
    ASSERT_EQ(add(ADM_CLASS_CUSTOM, "verylongtokenname3", "3"), 0);
    EXPECT_EQ(file_of("verylongtokenname"), "verylongto.cst");
    EXPECT_EQ(file_of("verylongtokenname2"), "verylongt0.cst");
    EXPECT_EQ(file_of("verylongtokenname3"), "verylongt1.cst");
    // One digit used up: two digits after eight characters.
    for (char d = '2'; d <= '9'; ++d)
        write(std::string("verylongt") + d + ".cst", "x");
    // Digits 0 and 1 belong to earlier tokens, while 2 to 9 are files that no index line names.
    // Their mere presence is enough to rule those names out, so the search moves on to
    // "verylong00".
    ASSERT_EQ(add(ADM_CLASS_CUSTOM, "verylongtokenname4", "4"), 0);
    EXPECT_EQ(file_of("verylongtokenname4"), "verylong00.cst");
    // Replacing a long token writes its own file again.
    ASSERT_EQ(add(ADM_CLASS_CUSTOM, "verylongtokenname2", "2b", "lp -d two", 1), 0);
    EXPECT_EQ(file_of("verylongtokenname2"), "verylongt0.cst");
    EXPECT_EQ(read("verylongt0.cst"), "attachtype=spooler\nfailureaction=warn\nprintercommand=lp -d two\n");
    // This would have been the next free name if the replace had chosen a new file instead of
    // keeping the one in the index.
    EXPECT_FALSE(exists("verylong01.cst"));
}

// The thirteen-letter token is cut to "abcdefghij", which is exactly the natural file name of the
// second token. The second one must therefore give way and take "abcdefghi0", or it would
// overwrite the first token's record.
TEST_F(TokenAdmin, ShortNameNeverTakesAnotherTokensFile)
{
    ASSERT_EQ(add(ADM_CLASS_CUSTOM, "abcdefghijklm", "long", "lp -d long"), 0);
    ASSERT_EQ(file_of("abcdefghijklm"), "abcdefghij.cst");
    ASSERT_EQ(add(ADM_CLASS_CUSTOM, "abcdefghij", "short", "lp -d short"), 0);
    EXPECT_EQ(file_of("abcdefghij"), "abcdefghi0.cst");
    EXPECT_EQ(read("abcdefghij.cst"), "attachtype=spooler\nfailureaction=warn\nprintercommand=lp -d long\n");

    // A stale file that no token names is reused under the token's own name.
    write("lp9.prt", "stale");
    ASSERT_EQ(add(ADM_CLASS_PRINTER, "lp9", "nine"), 0);
    EXPECT_EQ(file_of("lp9"), "lp9.prt");
    EXPECT_EQ(read("lp9.prt"), "attachtype=spooler\nfailureaction=warn\nprintercommand=lp\n");
}

TEST_F(TokenAdmin, DeleteRemovesTheLineAndTheFile)
{
    ASSERT_EQ(KelvoAdminDeleteToken(ADM_CLASS_PRINTER, "lpt1"), 0);
    EXPECT_EQ(read("tokens"),
              "# device tokens\n"
              "$PRINTER\n"
              "a line of someone else\n"
              "lpt3:lpt3.prt:Third\n"
              "$COM1\n"
              "com1a:com1a.cm1:Serial A\n"
              "$CUSTOM\n"
              "card:card.cst:Custom card\n");
    EXPECT_FALSE(exists("lpt1.prt"));
    // A token after a foreign line of its section is found too.
    ASSERT_EQ(KelvoAdminDeleteToken(ADM_CLASS_PRINTER, "lpt3"), 0);
    EXPECT_FALSE(exists("lpt3.prt"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// lpa and lpb share one file, so deleting lpa may remove only its line. lpc names a file that was
// never created, and its delete still succeeds.
TEST_F(TokenAdmin, DeleteKeepsAFileAnotherTokenNamesAndToleratesAMissingOne)
{
    write("tokens", "$PRINTER\nlpa:shared.prt:A\nlpb:shared.prt:B\nlpc:gone.prt:C\n");
    write("shared.prt", spooler_file);
    ASSERT_EQ(KelvoAdminDeleteToken(ADM_CLASS_PRINTER, "lpa"), 0);
    EXPECT_TRUE(exists("shared.prt"));
    ASSERT_EQ(KelvoAdminDeleteToken(ADM_CLASS_PRINTER, "lpc"), 0);
    EXPECT_EQ(read("tokens"), "$PRINTER\nlpb:shared.prt:B\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(TokenAdmin, RefusedDeletesLeaveTheIndex)
{
    struct refused {
        int cls;
        const char* token;
        int code;
    };
    for (const refused& c : std::vector<refused>{{ADM_CLASS_PRINTER, "nope", ADM_TOKEN_NOT_FOUND},
                                                 {ADM_CLASS_PRINTER, "card", ADM_TOKEN_NOT_FOUND},
                                                 {ADM_CLASS_EMS, "card", ADM_CLASS_NOT_FOUND}}) {
        // Cleared for each case so that a value left by an earlier one cannot satisfy the check
        // below.
        adm_errno = 0;
        EXPECT_EQ(KelvoAdminDeleteToken(c.cls, c.token), c.code) << c.token;
        if (c.code == ADM_CLASS_NOT_FOUND) {
            EXPECT_EQ(adm_errno, ADM_CLASS_NOT_FOUND);
        }
        EXPECT_EQ(read("tokens"), fixture_index);
        EXPECT_TRUE(exists("card.cst"));
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(TokenAdmin, IndexIsReplacedByRenameSoOpenReadersKeepTheOldOne)
{
    struct stat before {};
    ASSERT_EQ(stat(path("tokens").c_str(), &before), 0);
    // Opened before the update, this stream keeps the old inode in use. Its number therefore
    // cannot be given to the new index, which makes the inode comparison below reliable.
    FILE* reader = std::fopen(path("tokens").c_str(), "r");
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(add(ADM_CLASS_PRINTER, "lp2", "x"), 0);
    struct stat after {};
    ASSERT_EQ(stat(path("tokens").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    std::string old;
    char buf[256];
    while (std::fgets(buf, sizeof buf, reader))
        old += buf;
    std::fclose(reader);
    EXPECT_EQ(old, fixture_index);
}

// Uses the base fixture because TokenAdmin's SetUp would write an index.
TEST_F(AdminDirTest, UpdatesWithoutAnIndexAreSystemErrors)
{
    dev_info* info = spooler("lp");
    EXPECT_EQ(KelvoAdminAddToken(ADM_CLASS_PRINTER, "lp1", "d", info, 0), ADM_SYSERR);
    EXPECT_EQ(KelvoAdminDeleteToken(ADM_CLASS_PRINTER, "lp1"), ADM_SYSERR);
    KelvoAdminFreeDevInfo(info);
    EXPECT_FALSE(exists(".tokens"));
}

// --- the index lock between processes ---

// A child process that holds the index lock the way an update does, and
// meanwhile opens and closes the index through the look-ups, until told to
// let go.
class lock_holder {
public:
    lock_holder()
    {
        // ready_ carries the lock result from child to parent. release_ carries no data: its
        // closing is the signal to let go.
        if (pipe(ready_) != 0 || pipe(release_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready_[0]);
            // If the child kept its own copy of this write end, its read on release_ would never
            // reach end of file and it would never exit.
            close(release_[1]);
            int fd = -1;
            // The result has to fit in one char to cross the pipe. The descriptor stays open until
            // the child exits, which is what keeps the lock held.
            char rc = static_cast<char>(kelvo::adm::lock_index(&fd));
            // Look-ups open and close the index again while the lock is held.
            KelvoAdminFindToken(ADM_CLASS_ANY, "lpt1");
            // A POSIX record lock is lost as soon as its process closes any descriptor of the
            // file, so a lock of that kind would already be gone when the parent is told it is
            // held.
            char** n = nullptr;
            char** d = nullptr;
            int count = 0;
            KelvoAdminGetTokens(ADM_CLASS_ANY, &n, &d, &count);
            free_list(n, count);
            free_list(d, count);
            (void)!::write(ready_[1], &rc, 1);
            // Blocks until the parent closes its end; nothing is written to this pipe, so the read
            // returns at end of file.
            char c;
            (void)!::read(release_[0], &c, 1);
            _exit(0);
        }
        // With the parent's copy closed, a child that dies early shows up as end of file in
        // wait_locked rather than as a hang.
        close(ready_[1]);
        close(release_[0]);
    }

    // The child's lock_index result, once it holds the lock.
    int wait_locked()
    {
        char rc = -1;
        // A missing byte gives -1, so a child that never reported cannot pass for a held lock.
        return ::read(ready_[0], &rc, 1) == 1 ? rc : -1;
    }

    ~lock_holder()
    {
        if (pid_ <= 0)
            return;
        // The close must come before waitpid, since the child waits for it and the two would
        // otherwise block each other. Once waitpid returns the child is gone, and its lock with
        // it.
        close(release_[1]);
        close(ready_[0]);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    // Stays -1 when a pipe or the fork fails; the destructor then has no child to reap.
    pid_t pid_ = -1;

private:
    int ready_[2]{-1, -1};
    int release_[2]{-1, -1};
};

TEST_F(TokenAdmin, SecondUpdaterGetsTheLockCodeAtOnce)
{
    {
        lock_holder holder;
        ASSERT_GT(holder.pid_, 0);
        // Without this wait, the add below could run before the child has taken the lock.
        ASSERT_EQ(holder.wait_locked(), 0);
        adm_errno = 0;
        EXPECT_EQ(add(ADM_CLASS_PRINTER, "lp2", "x"), ADM_LOCK);
        EXPECT_EQ(adm_errno, ADM_LOCK);
        adm_errno = 0;
        EXPECT_EQ(KelvoAdminDeleteToken(ADM_CLASS_PRINTER, "lpt1"), ADM_LOCK);
        EXPECT_EQ(adm_errno, ADM_LOCK);
        EXPECT_EQ(read("tokens"), fixture_index);
        EXPECT_TRUE(exists("lpt1.prt"));
        // Readers take no lock.
        EXPECT_STREQ(file_of("card").c_str(), "card.cst");
    }
    // The holder's destructor has reaped the child at the end of the block, so the same add now
    // goes through.
    EXPECT_EQ(add(ADM_CLASS_PRINTER, "lp2", "x"), 0);
}

// An add puts a new file in the index's place, so a descriptor opened earlier refers to a file
// that the path no longer names. A lock on such a file would exclude nobody, hence lock_index must
// return a descriptor of the current one.
TEST_F(TokenAdmin, LockedFileMustStillBeTheIndex)
{
    int fd = open(path("tokens").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(kelvo::adm::is_current_file(fd, path("tokens").c_str()));
    ASSERT_EQ(add(ADM_CLASS_PRINTER, "lp2", "x"), 0);  // replaces the index
    EXPECT_FALSE(kelvo::adm::is_current_file(fd, path("tokens").c_str()));
    close(fd);

    int locked = -1;
    ASSERT_EQ(kelvo::adm::lock_index(&locked), 0);
    EXPECT_TRUE(kelvo::adm::is_current_file(locked, path("tokens").c_str()));
    close(locked);
}

// Several processes add and delete their own tokens at once, retrying while
// another holds the lock: no line may be lost.
TEST_F(TokenAdmin, ConcurrentAddAndDeleteLoseNoLine)
{
    constexpr int workers = 4;
    constexpr int per_worker = 20;
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Repeats only while the lock is taken; another code ends the loop and counts as a
            // failure in the caller.
            auto retry = [](auto op) {
                int rc;
                while ((rc = op()) == ADM_LOCK)
                    sched_yield();
                return rc;
            };
            // Collects failures as 0 or 1 for the exit status, because a failed expectation
            // recorded in the child would not reach the parent's test result.
            int bad = 0;
            for (int i = 0; i < per_worker; ++i) {
                std::string tok = "w" + std::to_string(w) + "t" + std::to_string(i);
                // Odd numbers go to $PRINTER and even ones to $CUSTOM, so the workers compete over
                // two sections of the same index.
                int cls = i % 2 ? ADM_CLASS_PRINTER : ADM_CLASS_CUSTOM;
                dev_info* info = spooler("lp");
                bad |= retry([&] { return KelvoAdminAddToken(cls, tok.c_str(), "d", info, 0); }) != 0;
                KelvoAdminFreeDevInfo(info);
                // Removes numbers 0, 3, up to 18, which is 7 of 20. Each worker leaves 13 tokens,
                // so 4 workers and the 4 fixture tokens make 56 in the final index.
                if (i % 3 == 0)
                    bad |= retry([&] { return KelvoAdminDeleteToken(cls, tok.c_str()); }) != 0;
            }
            // _exit keeps the forked copy from running the fixture's teardown on the directory
            // that the other processes still use.
            _exit(bad);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> expected = {"lpt1", "lpt3", "com1a", "card"};
    for (int w = 0; w < workers; ++w)
        for (int i = 0; i < per_worker; ++i)
            if (i % 3 != 0)
                expected.insert("w" + std::to_string(w) + "t" + std::to_string(i));
    char** names = nullptr;
    char** descs = nullptr;
    int count = 0;
    ASSERT_EQ(KelvoAdminGetTokens(ADM_CLASS_ANY, &names, &descs, &count), 0);
    std::set<std::string> got(names, names + count);
    // The set drops duplicates, so a smaller size than count means that a name was listed more
    // than once.
    EXPECT_EQ(static_cast<std::size_t>(count), got.size()) << "a token is listed twice";
    free_list(names, count);
    free_list(descs, count);
    EXPECT_EQ(got, expected);
    EXPECT_NE(read("tokens").find("a line of someone else\n"), std::string::npos);
    for (int w = 0; w < workers; ++w)
        for (int i = 0; i < per_worker; ++i) {
            std::string tok = "w" + std::to_string(w) + "t" + std::to_string(i);
            // The extension follows the class and the file must exist only for surviving tokens:
            // w0t4 keeps w0t4.cst, while w0t3.prt must be gone.
            EXPECT_EQ(exists(tok + (i % 2 ? ".prt" : ".cst")), i % 3 != 0) << tok;
        }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

} // namespace

// --- what stands in place of the index or a token file ---

namespace {

// A FIFO or directory where the index or a token file belongs: every reader
// and updater refuses it as a system error at once, without waiting for a
// writer that never comes.
TEST_F(TokenAdmin, IndexOrTokenFileThatIsNotARegularFileIsASystemError)
{
    struct {
        const char* what;
        const char* name;
        bool fifo;
    } cases[] = {
        {"index FIFO", "tokens", true},
        {"index directory", "tokens", false},
        {"token file FIFO", "lpt1.prt", true},
        {"token file directory", "lpt1.prt", false},
    };
    // Taken before the loop, because two of the cases put something else in the index's place.
    const std::string original_index = read("tokens");
    for (const auto& c : cases) {
        const std::string original = read(c.name);
        std::filesystem::remove(path(c.name));
        ASSERT_EQ(c.fifo ? mkfifo(path(c.name).c_str(), 0644) : mkdir(path(c.name).c_str(), 0755), 0) << c.what;
        adm_errno = 0;
        // The same call fails for two reasons: in the index cases the token cannot be looked up,
        // in the others its line is found but its file cannot be read.
        EXPECT_EQ(KelvoAdminGetTokenInfo(ADM_CLASS_PRINTER, "lpt1"), nullptr) << c.what;
        EXPECT_EQ(adm_errno, ADM_SYSERR) << c.what;
        if (std::string(c.name) == "tokens") {
            char** names = nullptr;
            char** descs = nullptr;
            int count = 0;
            EXPECT_EQ(KelvoAdminGetTokens(ADM_CLASS_PRINTER, &names, &descs, &count), ADM_SYSERR) << c.what;
            EXPECT_EQ(add(ADM_CLASS_PRINTER, "lp9", "d"), ADM_SYSERR) << c.what;
            EXPECT_EQ(KelvoAdminDeleteToken(ADM_CLASS_PRINTER, "lpt1"), ADM_SYSERR) << c.what;
        } else {
            EXPECT_EQ(KelvoAdminReadTokenFile(path(c.name).c_str()), nullptr) << c.what;
            EXPECT_EQ(adm_errno, ADM_SYSERR) << c.what;
        }
        // remove takes away a FIFO or an empty directory alike; restoring the content lets the
        // next case start from the full fixture.
        std::filesystem::remove(path(c.name));
        write(c.name, original);
        EXPECT_EQ(read("tokens"), original_index) << c.what;
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.what;
    }
}

TEST_F(TokenAdmin, UpdatesKeepForeignLinesWholeNulBytesIncluded)
{
    // The length is given because a plain C string would end at the NUL. It adds up as 16 for the
    // comment line, 9 for the header and 19 for the foreign line, 44 in all.
    std::string index = std::string("# device tokens\n$PRINTER\nforeign\0tail of it\n", 44) +
                        "lpt1:lpt1.prt:Printer\n$COM1\ncom1a:com1a.cm1:Serial A\n";
    write("tokens", index);
    ASSERT_EQ(add(ADM_CLASS_COM1, "com1b", "Serial B"), 0);
    EXPECT_EQ(read("tokens"), index + "com1b:com1b.cm1:Serial B\n");
    ASSERT_EQ(KelvoAdminDeleteToken(ADM_CLASS_COM1, "com1b"), 0);
    EXPECT_EQ(read("tokens"), index);
}

// A file system that refuses the token file's bytes (a full disk; here a
// file-size limit, which fails the write the same way) is a system error,
// and the index stays as it was.
TEST_F(TokenAdmin, RefusedWriteOfTheTokenFileIsASystemError)
{
    // The limit and the ignored signal apply to the whole process, so they are confined to a
    // child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal would kill the child at the limit; ignored, it lets the write
        // fail with an error the library can report.
        signal(SIGXFSZ, SIG_IGN);
        // Eight bytes is less than "attachtype=spooler" alone, so the token file cannot be written
        // in full.
        struct rlimit small {8, 8};
        setrlimit(RLIMIT_FSIZE, &small);
        std::string long_command(200, 'x');
        int rc = add(ADM_CLASS_PRINTER, "lp9", "d", long_command.c_str());
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code to compare, so this must hold before the status
    // is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ADM_SYSERR);
    EXPECT_EQ(read("tokens"), fixture_index);
    EXPECT_FALSE(exists("lp9.prt"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

} // namespace
