// Directory searches through the dispatcher on real directories: entry
// selection, the fast path, the context table, FAST_FIND packing, volume
// labels, names in every style and code set, owner names and automount keys.
#include "dxs_search_fixture.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace {

// Adds the expected 8.3 name of a host file, for names such as .profile whose DOS form is
// calculated and can't be written into a table of expectations.
class Search : public SearchTest {
protected:
    // The 8.3 DOS name of a file in the root.
    std::string dos_name(const std::string& host)
    {
        struct stat st;
        char out[NAME_PATH_MAX] = "";
        // The inode number is part of the conversion, so the file must exist. If it doesn't, the
        // result is an empty string, which matches no listed entry.
        if (stat(p(host).c_str(), &st) == 0)
            cvt_fname_to_dos(1, root.c_str(), host.c_str(), out, st.st_ino);
        return out;
    }
};

// Directory order differs between file systems, so listings are compared without order. A multiset
// still shows an entry that was sent twice, which a set would hide.
std::multiset<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST_P(Search, EntriesByDirectoryAndAttributes)
{
    touch("a.txt");
    touch("b.dat");
    touch(".profile");
    mkdir("sub");
    touch("sub/c.txt");
    mkdir("sub/deeper");
    // This link points to a file that is listed, yet no row below expects it, not even the one
    // that asks for hidden names.
    ASSERT_EQ(symlink("a.txt", p(".mappedfiles").c_str()), 0);

    // Attribute 0x10 adds directories and 0x02 adds hidden names, so 0x12 asks for both. The
    // entries . and .. are expected in a subdirectory but not in the root, and only with 0x10. The
    // last row repeats a search with the path in lower case.
    struct row {
        const char* path;
        std::uint8_t attr;
        std::multiset<std::string> names;
    } rows[] = {
        {"\\*.*", 0x00, {"A.TXT", "B.DAT"}},
        {"\\*.*", 0x10, {"A.TXT", "B.DAT", "SUB"}},
        {"\\*.*", 0x12, {"A.TXT", "B.DAT", "SUB", dos_name(".profile")}},
        {"\\*.TXT", 0x10, {"A.TXT"}},
        {"\\SUB\\*.*", 0x10, {".", "..", "C.TXT", "DEEPER"}},
        {"\\SUB\\*.*", 0x00, {"C.TXT"}},
        {"\\sub\\*.*", 0x00, {"C.TXT"}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(as_set(list_classic(r.path, r.attr)), r.names) << r.path << " attr " << int(r.attr);
        EXPECT_EQ(dir_live_contexts(), 0) << r.path << " attr " << int(r.attr);
    }
    EXPECT_EQ(dir_live_contexts(), 0) << "every finished search frees its context";

    // Only the hidden and system bits kept for a file's identity hide it.
    struct stat st;
    ASSERT_EQ(stat(p("b.dat").c_str(), &st), 0);
    // The attribute is stored under device and inode, not under the name. b.dat has no leading
    // dot, so this stored bit alone must remove it from the search with attribute 0 and bring it
    // back with 0x02.
    ASSERT_EQ(save_spec_attr(st.st_dev, st.st_ino, 0x02), 1);
    EXPECT_EQ(as_set(list_classic("\\*.*", 0x00)), (std::multiset<std::string>{"A.TXT"}));
    EXPECT_EQ(as_set(list_classic("\\*.*", 0x02)), (std::multiset<std::string>{"A.TXT", "B.DAT", dos_name(".profile")}));
}

TEST_P(Search, ClassicReplyFields)
{
    {
        // The inner block closes the stream, so all 1,234 bytes are in the file before the search
        // reads its size.
        std::ofstream(p("data.bin")) << std::string(1234, 'x');
    }
    touch("other.bin");
    // Two files match, so the reply comes from a search that continues, and its offset must be
    // neither 0 nor the 65535 of a single name.
    const dxs_frame& r = first(SEARCH, "\\*.BIN", 0);
    ASSERT_EQ(r.res, SUCCESS);
    EXPECT_EQ(r.xmitCode, XMIT_ACK);
    EXPECT_EQ(r.b_cnt, 0);
    EXPECT_EQ(r.select, DXS_BRIDGE);
    EXPECT_EQ(r.seq, 7);
    EXPECT_EQ(r.req, SEARCH);
    EXPECT_NE(r.offset, 0u);
    EXPECT_NE(r.offset, 65535u);
    const std::string name = reply_strings().at(0);
    struct stat st;
    // Either file may come first, so the expected values are taken from the one that the reply
    // names.
    ASSERT_EQ(stat(p(name == "DATA.BIN" ? "data.bin" : "other.bin").c_str(), &st), 0);
    EXPECT_EQ(r.f_size, std::uint32_t(st.st_size));
    EXPECT_EQ(r.mode, std::uint16_t(st.st_mode));
    std::tm tm{};
    localtime_r(&st.st_mtime, &tm);
    EXPECT_EQ(r.date, dos_date_of(tm));
    EXPECT_EQ(r.time, dos_time_of(tm));
    EXPECT_EQ(r.attr, get_dos_attr(st, name.c_str()));
    EXPECT_EQ(ctx.reply_frame, reinterpret_cast<dxs_frame*>(ctx.buffers.OUT))
        << "a reply sent by the search is recorded as the dispatcher records its own";
    EXPECT_EQ(ctx.reply_length, DXS_HEADER_SIZE + r.t_cnt);
    // The next entry was read ahead: the context is still there.
    EXPECT_EQ(dir_live_contexts(), 1);
}

// Watches the order of two steps inside the server. The sink runs at the moment a reply goes out
// and notes whether the next entry had already been read, which can't be seen once the request has
// returned.
TEST_P(Search, TheReplyGoesBeforeTheReadAhead)
{
    touch("a.txt");
    touch("b.txt");
    touch("c.txt");
    // What the read-ahead buffer held at the moment each reply went out.
    std::vector<bool> prepared_when_sent;
    svc.sink = [&](std::span<const std::uint8_t>) {
        // The table was reset in SetUp, so the only search of this test has id 0. A context that
        // doesn't exist counts as not prepared.
        const dir_search_context* c = dir_context(0);
        prepared_when_sent.push_back(c && c->ra_ready);
    };
    const dxs_frame& r = first(SEARCH, "\\*.TXT", 0);
    ASSERT_EQ(r.res, SUCCESS);
    const dir_search_context* c = dir_context(r.fdsc);
    ASSERT_NE(c, nullptr);
    // The flag was false when the reply went out and is true now, so the read-ahead ran between
    // the sending and the return of the dispatcher.
    EXPECT_TRUE(c->ra_ready) << "prepared after the reply";
    ASSERT_EQ(next(NEXT_SEARCH, r.fdsc, 0).res, SUCCESS);
    // The sink refers to local variables of this test, so it must be gone before they are.
    svc.sink = nullptr;
    EXPECT_EQ(prepared_when_sent, (std::vector<bool>{false, true}))
        << "FIND_FIRST sent before preparing; FIND_NEXT sent from the prepared buffer";
}

// A pattern without wildcards can match one entry at most, so the server answers it completely and
// hands out DIR_NO_CONTEXT in place of an id.
TEST_P(Search, SingleNamesKeepNoContext)
{
    touch("one.txt");
    mkdir("dir");
    const dxs_frame& r = first(SEARCH, "\\ONE.TXT", 0);
    ASSERT_EQ(r.res, SUCCESS);
    EXPECT_EQ(r.fdsc, DIR_NO_CONTEXT);
    EXPECT_EQ(r.offset, 65535u);
    EXPECT_EQ(reply_strings(), std::vector<std::string>{"ONE.TXT"});
    EXPECT_EQ(dir_live_contexts(), 0);
    // A client may still ask for more with the values it was given. The answer is a plain end of
    // search that repeats both of them.
    const dxs_frame& n = next(NEXT_SEARCH, DIR_NO_CONTEXT, 0, 65535);
    EXPECT_EQ(n.res, NO_MORE_FILES);
    EXPECT_EQ(n.offset, 65535u);
    EXPECT_EQ(n.fdsc, DIR_NO_CONTEXT);

    EXPECT_EQ(first(FIND_FIRST, "\\ONE.TXT", 0).offset, 0u) << "request 62 answers position 0";

    // For the same miss the two requests answer differently: SEARCH says NO_MORE_FILES and
    // FIND_FIRST says FILE_NOT_FOUND. A missing directory on the way is PATH_NOT_FOUND, and a file
    // used as a directory is ACCESS_DENIED. The name .. fails in the root but succeeds below DIR,
    // where it still leads to a place on the drive.
    struct row {
        std::uint8_t req;
        const char* path;
        std::uint8_t attr;
        std::uint8_t res;
    } rows[] = {
        {SEARCH, "\\DIR", 0x00, NO_MORE_FILES},
        {SEARCH, "\\DIR", 0x10, SUCCESS},
        {SEARCH, "\\NONE.TXT", 0x00, NO_MORE_FILES},
        {FIND_FIRST, "\\NONE.TXT", 0x00, FILE_NOT_FOUND},
        {SEARCH, "\\NODIR\\NONE.TXT", 0x00, PATH_NOT_FOUND},
        {SEARCH, "\\NODIR\\*.*", 0x00, PATH_NOT_FOUND},
        {SEARCH, "\\*.XYZ", 0x00, NO_MORE_FILES},
        {FIND_FIRST, "\\*.XYZ", 0x00, FILE_NOT_FOUND},
        {SEARCH, "\\ONE.TXT\\*.*", 0x00, ACCESS_DENIED},
        {SEARCH, "\\..", 0x10, NO_MORE_FILES},
        {SEARCH, "\\.", 0x10, NO_MORE_FILES},
        {SEARCH, "\\DIR\\..", 0x10, SUCCESS},
    };
    for (const row& c : rows)
        EXPECT_EQ(first(c.req, c.path, c.attr).res, c.res) << int(c.req) << " " << c.path;
    for (std::uint16_t mode : {0, 1})
        EXPECT_EQ(first(SEARCH, "\\..", 0x10, mode).res, NO_MORE_FILES) << "nothing above the drive, mode " << mode;
    EXPECT_EQ(dir_live_contexts(), 0);
}

TEST_P(Search, BadIdsAndTexts)
{
    touch("a.txt");
    touch("b.txt");
    touch("c.txt");
    const dxs_frame& r = first(SEARCH, "\\*.TXT", 0);
    ASSERT_EQ(r.res, SUCCESS);
    const std::uint16_t id = r.fdsc;
    // The three ids are a slot not in use, the first number past the table and one well beyond it.
    // Each must end the search quietly and leave the real one alone.
    for (std::uint16_t bad : {std::uint16_t(id + 1), std::uint16_t(DIR_MAX_CONTEXTS), std::uint16_t(30000)})
        EXPECT_EQ(next(NEXT_SEARCH, bad, 0).res, NO_MORE_FILES) << bad;
    // first() sends process id 1 unless told otherwise, so this frees the search opened above.
    deldir_pid(1);
    EXPECT_EQ(next(NEXT_SEARCH, id, 0).res, NO_MORE_FILES) << "a freed id";

    // A code-page byte without a host character does not convert.
    if (!utf8()) {
        dxs_request rq(SEARCH);
        rq.str("\\\x9E*.*");
        EXPECT_EQ(send(rq).res, PATH_NOT_FOUND);
    }
    // An unreadable directory, for a server that is not its owner.
    mkdir("locked");
    ASSERT_EQ(chmod(p("locked").c_str(), 0), 0);
    // Root ignores permission bits and would be able to read the directory, so the check has no
    // meaning there.
    if (geteuid() != 0) {
        EXPECT_EQ(first(SEARCH, "\\LOCKED\\*.*", 0).res, ACCESS_DENIED);
    }
    chmod(p("locked").c_str(), 0755);
}

// The reply is sent before the read-ahead finds the end of the directory, so the client holds an
// id that is freed before it can use it. Its next request must get NO_MORE_FILES and not an error.
TEST_P(Search, LastEntrySentByFindFirstFreesTheContext)
{
    touch("only.txt");
    const dxs_frame& r = first(SEARCH, "\\*.*", 0);
    ASSERT_EQ(r.res, SUCCESS);
    EXPECT_EQ(reply_strings(), std::vector<std::string>{"ONLY.TXT"});
    EXPECT_EQ(dir_live_contexts(), 0) << "the read-ahead found nothing";
    EXPECT_EQ(next(NEXT_SEARCH, r.fdsc, 0).res, NO_MORE_FILES);
}

// The search starts with attribute 0 and goes on with 0x10. The second entry was read ahead under
// the old attribute, so a server that simply dropped it on the change would lose one of the five
// names.
TEST_P(Search, OldStyleNextWithAnotherPatternStartsAfterTheLastSentEntry)
{
    for (const char* n : {"a1.txt", "a2.txt", "a3.txt", "b1.dat", "b2.dat"})
        touch(n);
    std::vector<std::string> seen;
    const dxs_frame& r = first(SEARCH, "\\*.*", 0);
    ASSERT_EQ(r.res, SUCCESS);
    seen.push_back(reply_strings().at(0));
    const std::uint16_t id = r.fdsc;
    // The same search again with attr 0x10: the prepared entry is not lost.
    for (int i = 0; i < 10; ++i) {
        const dxs_frame& n = next(NEXT_SEARCH, id, i == 0 ? 0x10 : 0x10);
        if (n.res != SUCCESS)
            break;
        seen.push_back(reply_strings().at(0));
    }
    EXPECT_EQ(as_set(seen), (std::multiset<std::string>{"A1.TXT", "A2.TXT", "A3.TXT", "B1.DAT", "B2.DAT"}));
}

TEST_P(Search, FastFindLimitsAndContinuation)
{
    // These flags switch FIND_FIRST to packed replies with several entries each.
    bridge_ver_flags = FAST_FIND | WIN4;
    std::set<std::string> made;
    // Long names: few entries fit into 1,024 bytes.
    for (int i = 0; i < 12; ++i) {
        // A name has 172 or 173 characters. With an 8.3 name of 12 characters, an entry takes 17 +
        // 13 + 173 = 203 bytes, rounded up to 204. Five entries make 1,020 bytes and a sixth does
        // not fit.
        const std::string n = "long name number " + std::to_string(i) + std::string(150, 'x') + ".txt";
        touch(n);
        made.insert(n);
    }
    // With this bit in the request, each entry carries two names, first the 8.3 name and then the
    // long one.
    const std::uint32_t lfn = 1u << 28;
    const dxs_frame& r = first(FIND_FIRST, "\\*", 0, 0, lfn);
    ASSERT_EQ(r.res, SUCCESS);
    EXPECT_EQ(r.xmitCode, XMIT_ACK);
    auto batch = packed();
    ASSERT_FALSE(batch.empty());
    EXPECT_LT(batch.size(), 8u) << "these names fill 1,024 bytes before 8 entries";
    std::size_t bytes = 0;
    // An entry is 17 fixed bytes and two strings with their zero bytes, rounded up to a multiple
    // of four.
    for (const auto& e : batch)
        bytes += (17 + e.names[0].size() + 1 + e.names[1].size() + 1 + 3) & ~3u;
    // With five entries of 204 bytes this is 1,020 + 193 = 1,213. With only four it would be 816 +
    // 193 = 1,009, and the test would report that the server stopped too early.
    EXPECT_GT(bytes + 17 + 176, 1024u) << "the next entry would not have fitted";

    // The next reply starts with the entry that did not fit.
    std::vector<std::string> all;
    for (const auto& e : batch)
        all.push_back(e.names.at(1));
    const std::uint16_t id = r.fdsc;
    // The new directory appears in the root while the first search is open. That search has
    // attribute 0, so it must not show up in the results.
    mkdir("other");
    touch("other/x1");
    touch("other/x2");
    for (int guard = 0; guard < 20; ++guard) {
        // Every other time another search runs in between: the entry that
        // did not fit is read again after the seek.
        if (guard % 2) {
            ASSERT_EQ(first(FIND_FIRST, "\\OTHER\\*", 0, 0, lfn).res, SUCCESS);
        }
        // The position of the last entry received tells the server where to go on, so the entry
        // that did not fit comes first in the new reply.
        const dxs_frame& n = next(NEXT_FIND, id, 0, batch.back().position);
        if (n.res != SUCCESS) {
            EXPECT_EQ(n.res, NO_MORE_FILES);
            break;
        }
        batch = packed();
        for (const auto& e : batch)
            all.push_back(e.names.at(1));
    }
    // The set proves that no name is missing, and the count after it proves that none came twice.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), made);
    EXPECT_EQ(all.size(), made.size()) << "every entry exactly once";
    deldir_pid(1);
    EXPECT_EQ(dir_live_contexts(), 0);

    // A long-name pattern longer than 15 bytes is kept whole.
    std::multiset<std::string> ones;
    for (const auto& e : list_fast("\\long name number 1*", 0, 0, lfn))
        ones.insert(e.names.at(1).substr(0, 19));
    // The first 19 characters are the common text, the 1 and one more character. They tell 1 from
    // 10 and 11, and show that names with 2 to 9 were left out.
    EXPECT_EQ(ones, (std::multiset<std::string>{"long name number 1x", "long name number 10", "long name number 11"}));

    // Short names: at most 8 entries a reply.
    for (int i = 0; i < 20; ++i)
        touch("s" + std::to_string(i) + ".x");
    const dxs_frame& s = first(FIND_FIRST, "\\S*.X", 0);
    ASSERT_EQ(s.res, SUCCESS);
    // Twenty files match and eight of these short entries are far from filling the text area, so
    // the limit on the number of entries is what stops the reply.
    EXPECT_EQ(packed().size(), 8u);
    // A position the context never handed out.
    for (std::uint32_t bad : {0u, 65535u, 9999u})
        EXPECT_EQ(next(NEXT_FIND, s.fdsc, 0, bad).res, NO_MORE_FILES) << bad;
}

TEST_P(Search, FastFindSingleEntries)
{
    bridge_ver_flags = FAST_FIND;
    {
        std::ofstream(p("one.txt")) << "12345";
    }
    const dxs_frame& r = first(FIND_FIRST, "\\ONE.TXT", 0);
    ASSERT_EQ(r.res, SUCCESS);
    EXPECT_EQ(r.fdsc, DIR_NO_CONTEXT);
    const std::size_t text_len = std::string("ONE.TXT").size() + 1;
    // The name takes 8 bytes with its zero byte, so both this count and the length field at the
    // start of the entry are 28.
    EXPECT_EQ(r.t_cnt, text_len + 20);
    std::uint16_t len;
    // The numbers lie inside a byte buffer, so they are copied out and not read through a cast
    // pointer. The length is at offset 0, the position at 4, the size at 12 and the name at 17.
    std::memcpy(&len, text(), 2);
    EXPECT_EQ(len, text_len + 20) << "single entries are not rounded";
    std::uint32_t pos, size;
    std::memcpy(&pos, text() + 4, 4);
    std::memcpy(&size, text() + 12, 4);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(size, 5u);
    EXPECT_STREQ(reinterpret_cast<const char*>(text() + 17), "ONE.TXT");
}

// An attribute of exactly 8 asks for the volume label and not for files. The test goes through
// three states in order: no label directory, an empty one, and one with a file in it. Each state
// builds on the one before.
TEST_P(Search, VolumeLabels)
{
    // No label directory: the configured label (the fixture's drive says TEST).
    for (std::uint8_t req : {SEARCH, FIND_FIRST}) {
        const dxs_frame& r = first(req, "\\*.*", 8);
        ASSERT_EQ(r.res, SUCCESS) << int(req);
        EXPECT_EQ(r.xmitCode, XMIT_NEW);
        EXPECT_EQ(r.attr, 8);
        EXPECT_EQ(r.fdsc, DIR_NO_CONTEXT);
        EXPECT_EQ(reply_strings(), std::vector<std::string>{"TEST"});
    }
    bridge_ver_flags = FAST_FIND;
    const dxs_frame& f = first(FIND_FIRST, "\\*.*", 8);
    ASSERT_EQ(f.res, SUCCESS);
    // Four letters, a zero byte and 20 more bytes make 25, the same sum as for a single file
    // entry.
    EXPECT_EQ(f.t_cnt, 4 + 21);
    EXPECT_EQ(text()[16], 8);
    EXPECT_STREQ(reinterpret_cast<const char*>(text() + 17), "TEST");
    // The remaining checks read the reply as plain strings, which a packed entry would not give.
    bridge_ver_flags = 0;

    // A name without wildcards never falls back to the configured label.
    EXPECT_NE(first(SEARCH, "\\MYDISK", 8).res, SUCCESS);
    EXPECT_EQ(first(FIND_FIRST, "\\MYDISK", 8).res, PATH_NOT_FOUND) << "no label directory";
    EXPECT_EQ(reply().t_cnt, 0);

    // The label directory's file is the label.
    mkdir(LABEL_DIR);
    EXPECT_EQ(first(SEARCH, "\\*.*", 8).res, NO_MORE_FILES) << "an empty label directory";
    EXPECT_EQ(reply_strings(), std::vector<std::string>{}) << "request 15 does not fall back";
    // The same empty directory gives two answers. SEARCH reports that there is no label, while
    // FIND_FIRST goes back to the configured one.
    EXPECT_EQ(first(FIND_FIRST, "\\*.*", 8).res, SUCCESS) << "request 62 does";
    EXPECT_EQ(reply_strings(), std::vector<std::string>{"TEST"});
    touch(std::string(LABEL_DIR) + "/mydisk");
    EXPECT_EQ(first(SEARCH, "\\*.*", 8).res, SUCCESS);
    // The label is the name of the file, converted to upper case.
    EXPECT_EQ(reply_strings(), std::vector<std::string>{"MYDISK"});
    EXPECT_EQ(first(SEARCH, "\\MYDISK", 8).res, SUCCESS);
    EXPECT_EQ(reply_strings(), std::vector<std::string>{"MYDISK"});
    EXPECT_EQ(reply().fdsc, DIR_NO_CONTEXT);
    EXPECT_EQ(as_set(list_classic("\\*.*", 0x10)), (std::multiset<std::string>{}))
        << "the label directory is a dot name, listed only with hidden";
}

// Runs the same three files through each way of making 8.3 names. The expected names come from the
// converter itself, so the test checks that a search uses it with the right arguments, whatever
// name it makes.
TEST_P(Search, NamesInEveryStyleAndCodeSet)
{
    const std::string accented = h("café.txt");
    const std::string longname = "Long Name.txt";
    touch(accented);
    touch(longname);
    touch("plain.txt");
    for (int style : {1, 2, 3}) {
        SCOPED_TRACE(style);
        if (style == 1)
            set_map_style_inode();
        else if (style == 2)
            set_map_style_hash();
        else
            set_map_style_95();
        struct stat st;
        std::multiset<std::string> want;
        for (const std::string& n : {accented, longname, std::string("plain.txt")}) {
            ASSERT_EQ(stat(p(n).c_str(), &st), 0);
            char out[NAME_PATH_MAX];
            ASSERT_EQ(cvt_fname_to_dos(1, root.c_str(), n.c_str(), out, st.st_ino), 0) << n;
            want.insert(out);
        }
        EXPECT_EQ(as_set(list_classic("\\*.*", 0)), want);
        // This name fits into 8.3, so it must look the same in all three styles. It is also the
        // same for each host code set, because the reply is in the DOS code page.
        EXPECT_TRUE(want.count("CAF\x90.TXT")) << "code page 437 capital E acute";

        // The long-name search: the 8.3 name, then the long name.
        bridge_ver_flags = WIN4 | FAST_FIND;
        std::multiset<std::string> longs, shorts;
        for (const auto& e : list_fast("\\*", 0, 0, 1u << 28)) {
            ASSERT_EQ(e.names.size(), 2u);
            shorts.insert(e.names[0]);
            longs.insert(e.names[1]);
        }
        // The next round starts with a classic search, which needs the flags cleared.
        bridge_ver_flags = 0;
        EXPECT_EQ(shorts, want);
        // Long names keep their case, so the accented letter is 0x82, the small e acute of code
        // page 437, and not the 0x90 of the 8.3 name.
        EXPECT_EQ(longs, (std::multiset<std::string>{"caf\x82.txt", longname, "plain.txt"}));
    }
}

// Listing mode 1 returns several strings for an entry: the host name, the owner, the DOS name and,
// for clients from version 5.1, the group. An id without a name in the system is sent as its
// number.
TEST_P(Search, HostListingWithOwnerAndGroupNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of a second uid need a root test run";
    touch("mine.txt");
    touch("theirs.txt");
    ASSERT_EQ(chown(p("theirs.txt").c_str(), 4242, 4343), 0);
    ASSERT_EQ(chown(p("mine.txt").c_str(), 0, 0), 0);
    std::map<std::string, std::vector<std::string>> by_name;
    for (int version : {0, 51}) {
        // The version is split into its two parts, so 51 becomes 5 and 1, and 0 stands for a
        // client that gave none.
        ctx.client_version[0] = std::int16_t(version / 10);
        ctx.client_version[1] = std::int16_t(version % 10);
        by_name.clear();
        // Host listings match host names: the pattern is in host case.
        const dxs_frame& r = first(SEARCH, "\\*.txt", 0, 1);
        ASSERT_EQ(r.res, SUCCESS);
        for (int i = 0; i < 5; ++i) {
            const auto s = reply_strings();
            // Entries are stored by host name, since the two files can arrive in either order.
            by_name[s.at(0)] = s;
            if (next(NEXT_SEARCH, r.fdsc, 0).res != SUCCESS)
                break;
        }
        ASSERT_EQ(by_name.size(), 2u);
        const auto& theirs = by_name.at("theirs.txt");
        const auto& mine = by_name.at("mine.txt");
        EXPECT_EQ(theirs.at(1), "4242") << "a uid without a user name";
        EXPECT_EQ(mine.at(1), "root");
        EXPECT_EQ(theirs.at(2), "THEIRS.TXT");
        if (version) {
            ASSERT_EQ(theirs.size(), 4u);
            EXPECT_EQ(theirs.at(3), "4343");
            EXPECT_EQ(mine.at(3), "root");
        } else {
            EXPECT_EQ(theirs.size(), 3u) << "no group names before version 5.1";
        }
    }
    // Other listing modes give entries without names.
    const dxs_frame& r = first(SEARCH, "\\*.txt", 0, 7);
    ASSERT_EQ(r.res, SUCCESS);
    EXPECT_EQ(r.t_cnt, 0);
}

// The map has the keys a, b and c, but only b exists as a directory. A listing must therefore show
// B once, as a real entry, and add A and C from the map.
TEST_P(Search, AutomountKeysFollowTheRealEntries)
{
    mkdir("net");
    mkdir("net/b");
    mkdir("maps");
    // Each stream is a temporary that is closed at the end of its statement, so both maps are
    // complete on disk before a search reads them.
    std::ofstream(p("maps/auto_master")) << p("net") << " " << p("maps/auto.net") << "\n";
    std::ofstream(p("maps/auto.net")) << "a host:/a\nb host:/b\nc host:/c\n";
    ::setenv("DXS_AUTOMOUNT_MAP", p("maps/auto_master").c_str(), 1);
    names_reset_for_tests();
    const auto names = list_classic("\\NET\\*.*", 0x10);
    ::unsetenv("DXS_AUTOMOUNT_MAP");
    ASSERT_EQ(names.size(), 5u);
    // Only the border between the two groups is fixed. Inside the first three and the last two
    // names, the order is free.
    EXPECT_EQ(as_set({names.begin(), names.begin() + 3}), (std::multiset<std::string>{".", "..", "B"}));
    EXPECT_EQ(as_set({names.begin() + 3, names.end()}), (std::multiset<std::string>{"A", "C"}))
        << "the keys without a directory come after the real entries";
    ::setenv("DXS_AUTOMOUNT_MAP", p("maps/auto_master").c_str(), 1);
    names_reset_for_tests();
    const dxs_frame& r = first(SEARCH, "\\NET\\A", 0x10);
    EXPECT_NE(r.res, SUCCESS) << "a key is no file of its own";
    // The real directory b is left out for the same reason as the keys: without 0x10 no
    // directories are listed.
    EXPECT_EQ(as_set(list_classic("\\NET\\*.*", 0x00)), (std::multiset<std::string>{}))
        << "without 0x10 the keys end the search";
    // FAST_FIND gives the keys with their invented status.
    bridge_ver_flags = FAST_FIND;
    std::vector<found_entry> fast = list_fast("\\NET\\*.*", 0x10);
    ::unsetenv("DXS_AUTOMOUNT_MAP");
    bridge_ver_flags = 0;
    ASSERT_EQ(fast.size(), 5u);
    // Entries 3 and 4 are the keys, after the three real ones. 0x41FF is a directory with
    // permissions 0777, invented because there is no file to ask for its status.
    EXPECT_EQ(fast[3].mode, 0x41FF);
    EXPECT_EQ(fast[3].size, 1u);
    EXPECT_EQ(fast[4].mode, 0x41FF);
}

// The large cases run once per file system, or once.
class SearchLarge : public Search {};
class SearchTable : public Search {};

// Two searches take turns, so neither may depend on what the server read last. Names lost or
// repeated after a switch show up in the counts at the end, once for classic replies and once for
// packed ones.
TEST_P(SearchLarge, TenThousandEntriesOnceEachWhileInterleaved)
{
    mkdir("big");
    mkdir("small");
    constexpr int count = 10000;
    for (int i = 0; i < count; ++i) {
        const int fd = ::open(p("big/f" + std::to_string(i) + ".dat").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    for (int i = 0; i < 30; ++i)
        touch("small/s" + std::to_string(i) + ".dat");

    // Classic, with a second search in another directory after every step.
    std::multiset<std::string> seen, small_seen;
    const dxs_frame& r = first(SEARCH, "\\BIG\\*.DAT", 0);
    ASSERT_EQ(r.res, SUCCESS);
    const std::uint16_t big = r.fdsc;
    seen.insert(reply_strings().at(0));
    const dxs_frame& s = first(SEARCH, "\\SMALL\\*.DAT", 0);
    ASSERT_EQ(s.res, SUCCESS);
    const std::uint16_t small = s.fdsc;
    small_seen.insert(reply_strings().at(0));
    bool small_done = false;
    // The guard is twice the number of entries, so a search that never ends becomes a failed count
    // and not a test that hangs.
    for (int guard = 0; guard < 2 * count; ++guard) {
        if (next(NEXT_SEARCH, big, 0).res != SUCCESS)
            break;
        seen.insert(reply_strings().at(0));
        if (!small_done) {
            if (next(NEXT_SEARCH, small, 0).res == SUCCESS)
                small_seen.insert(reply_strings().at(0));
            else
                small_done = true;
        }
    }
    // The multiset size counts replies and the set size counts different names. Only if both are
    // 10,000 did each file come exactly once.
    EXPECT_EQ(seen.size(), std::size_t(count));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), std::size_t(count)) << "no entry twice";
    EXPECT_EQ(small_seen.size(), 30u);

    // FAST_FIND, interleaved the same way.
    bridge_ver_flags = FAST_FIND;
    std::multiset<std::string> fast;
    const dxs_frame& f = first(FIND_FIRST, "\\BIG\\*.DAT", 0);
    ASSERT_EQ(f.res, SUCCESS);
    const std::uint16_t fid = f.fdsc;
    // Decoded into a copy at once, because the first reply of the small search overwrites the
    // buffer.
    auto batch = packed();
    const dxs_frame& g = first(FIND_FIRST, "\\SMALL\\*.DAT", 0);
    ASSERT_EQ(g.res, SUCCESS);
    const std::uint16_t gid = g.fdsc;
    // This also serves as the flag for a finished search: 0 is never handed out as a position to
    // continue from, so it can mean that nothing is left.
    std::uint32_t small_pos = packed().back().position;
    for (int guard = 0; guard < count; ++guard) {
        // The batch is stored before the next request, so the last one is counted even though the
        // request after it fails.
        for (const auto& e : batch)
            fast.insert(e.names.at(0));
        if (next(NEXT_FIND, fid, 0, batch.back().position).res != SUCCESS)
            break;
        batch = packed();
        if (small_pos && next(NEXT_FIND, gid, 0, small_pos).res == SUCCESS)
            small_pos = packed().back().position;
        else
            small_pos = 0;
    }
    EXPECT_EQ(fast.size(), std::size_t(count));
    EXPECT_EQ(std::set<std::string>(fast.begin(), fast.end()).size(), std::size_t(count));
    // Nothing was freed by hand here, so all four searches must have released their contexts when
    // they reached the end.
    EXPECT_EQ(dir_live_contexts(), 0);
}

// Stands in for the streams of a full table: 25,000 open directories exceed
// the descriptor limit of most test hosts.
char unread_token;
// Only an address to compare with. There is no stream behind it, so it must never be read from or
// passed to closedir.
DIR* const unread_stream = reinterpret_cast<DIR*>(&unread_token);
DIR* open_unread(const char*) { return unread_stream; }
// Real streams are still closed properly, in case one was opened before the hooks were set.
int close_unread(DIR* d) { return d == unread_stream ? 0 : closedir(d); }

// Fills the table twice over, first to its own limit with streams that use no descriptors, then to
// the limit of the host with real ones. Refused searches must fail cleanly, and each kind of
// failure may write one notice only until deldir_pid is called.
TEST_P(SearchTable, ContextTableLimitsAndNotices)
{
    touch("a.txt");
    touch("b.txt");
    touch("c.txt");
    log_capture capture;
    capture.start(0x10000000);
    dxs_search_dir_ops_for_tests(open_unread, close_unread);
    for (int i = 0; i < DIR_MAX_CONTEXTS; ++i)
        ASSERT_EQ(add_dir(root.c_str(), "*.*", 0, 1, 0, 9), i) << "ids in chunk order";
    EXPECT_EQ(dir_live_contexts(), DIR_MAX_CONTEXTS);
    EXPECT_EQ(first(SEARCH, "\\*.*", 0).res, PATH_NOT_FOUND) << "the 25,001st search";
    // The second refusal looks the same to the client but must not write a second notice, which is
    // counted below.
    EXPECT_EQ(first(SEARCH, "\\*.*", 0).res, PATH_NOT_FOUND);
    EXPECT_EQ(first(SEARCH, "\\A.TXT", 0).res, SUCCESS) << "single names need no context";
    EXPECT_EQ(swapin_dir(DIR_MAX_CONTEXTS), nullptr);
    // The highest valid id is one below the size of the table, and the line before it tests the
    // first id that is too large.
    EXPECT_NE(swapin_dir(DIR_MAX_CONTEXTS - 1), nullptr);
    EXPECT_EQ(next(NEXT_SEARCH, DIR_MAX_CONTEXTS, 0).res, NO_MORE_FILES);
    // A freed context in the middle is the next one taken.
    del_dir(dir_context(777));
    EXPECT_EQ(add_dir(root.c_str(), "*.*", 0, 1, 0, 9), 777);
    // All contexts must go while close_unread is still installed. After the hooks are put back,
    // closedir would get the address of a plain variable.
    deldir_pid(9);
    dxs_search_dir_ops_for_tests(nullptr, nullptr);
    EXPECT_EQ(dir_live_contexts(), 0);

    // The open-file limit of the host, for real.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // Only the soft limit is lowered. The hard limit stays, so a process without privileges can
    // raise the soft one again afterwards.
    rlimit low{40, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int made = 0;
    // Each context keeps a directory open and so uses a descriptor. With a limit of 40 the calls
    // must fail well before 100.
    while (made < 100 && add_dir(root.c_str(), "*.*", 0, 1, 0, 9) >= 0)
        ++made;
    EXPECT_LT(made, 100);
    // Further attempts at the limit fail in the same way. Together with the search below, they
    // check that the notice is not repeated.
    EXPECT_LT(add_dir(root.c_str(), "*.*", 0, 1, 0, 9), 0);
    EXPECT_EQ(first(SEARCH, "\\*.*", 0).res, PATH_NOT_FOUND);
    deldir_pid(9);
    // The old limit returns before the log is read, so that reading it can't fail for lack of
    // descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    const std::string log = capture.text();
    auto count = [&](const char* text) {
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Too many directory searches are open"), 1u) << log;
    EXPECT_EQ(count("Too many open files for a directory search (errno 24)"), 1u) << log;

    // deldir_pid re-arms the notices.
    rlimit again{40, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &again), 0);
    // No counter is needed here, because the lowered limit makes a call fail after fewer than 40
    // contexts.
    while (add_dir(root.c_str(), "*.*", 0, 1, 0, 9) >= 0) {
    }
    deldir_pid(9);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    const std::string after = capture.text();
    std::size_t n = 0;
    for (std::size_t at = after.find("Too many open files"); at != std::string::npos; at = after.find("Too many open files", at + 1))
        ++n;
    // The captured log covers the whole test, so 2 means one notice from each of the two runs
    // against the limit.
    EXPECT_EQ(n, 2u) << after;
}

void* no_memory(std::size_t, std::size_t)
{
    // The notice prints errno, so a failing allocator has to set it. ENOMEM is the 12 that the
    // test looks for.
    errno = ENOMEM;
    return nullptr;
}

TEST_P(SearchTable, OutOfMemoryForChunksAndReadAheadBuffers)
{
    touch("a.txt");
    touch("b.txt");
    log_capture capture;
    capture.start(0x10000000);
    // The read-ahead buffer: the reply goes, the context does not stay.
    dxs_search_alloc_for_tests(no_memory);
    const dxs_frame& r = first(SEARCH, "\\*.TXT", 0);
    // The entry was sent before the buffer was needed, so the client sees a success. Without a
    // buffer the search can't go on, and its context is freed at once.
    EXPECT_EQ(r.res, SUCCESS);
    EXPECT_EQ(dir_live_contexts(), 0);
    EXPECT_EQ(next(NEXT_SEARCH, r.fdsc, 0).res, NO_MORE_FILES);
    // A new chunk: the first 50 contexts are static.
    dxs_search_alloc_for_tests(nullptr);
    // These contexts need no allocation. Once they are all taken, the next one has to ask for a
    // new chunk, which is then refused.
    for (int i = 0; i < DIR_CHUNK; ++i)
        ASSERT_EQ(add_dir(root.c_str(), "*.*", 0, 1, 0, 9), i);
    dxs_search_alloc_for_tests(no_memory);
    EXPECT_LT(add_dir(root.c_str(), "*.*", 0, 1, 0, 9), 0);
    EXPECT_EQ(first(SEARCH, "\\*.TXT", 0).res, PATH_NOT_FOUND);
    dxs_search_alloc_for_tests(nullptr);
    deldir_pid(9);
    // Three allocations have failed up to here: one buffer and two chunks. They must have left a
    // single notice.
    const std::string once = capture.text();
    dxs_search_alloc_for_tests(no_memory);
    // The contexts of process 9 are free again, so this search finds a place without a new chunk
    // and fails only at its read-ahead buffer.
    EXPECT_EQ(first(SEARCH, "\\*.TXT", 0).res, SUCCESS);
    dxs_search_alloc_for_tests(nullptr);
    const std::string twice = capture.text();
    auto count = [](const std::string& log) {
        std::size_t n = 0;
        for (std::size_t at = log.find("Out of memory for a directory search (errno 12)"); at != std::string::npos;
             at = log.find("Out of memory for a directory search", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(once), 1u) << once;
    EXPECT_EQ(count(twice), 2u) << "shown again after deldir_pid: " << twice;
}

TEST_P(Search, ExitFreesTheSearchesOfThatProcess)
{
    touch("a.txt");
    touch("b.txt");
    touch("c.txt");
    // Three files match, so both searches still have entries left after their read-ahead and stay
    // open. They differ only in the process id, 11 and 12.
    const std::uint16_t one = first(SEARCH, "\\*.TXT", 0, 0, 0, 11).fdsc;
    const std::uint16_t two = first(SEARCH, "\\*.TXT", 0, 0, 0, 12).fdsc;
    ASSERT_EQ(dir_live_contexts(), 2);
    dxs_request rq(EXIT);
    rq.h().pid = 11;
    // The exit code of the process travels in the mode field and is passed on to the service
    // object.
    rq.h().mode = 3;
    EXPECT_EQ(send(rq).res, SUCCESS);
    EXPECT_EQ(reply().xmitCode, XMIT_NEW);
    EXPECT_EQ(svc.exit_code, 3);
    EXPECT_EQ(dir_live_contexts(), 1);
    EXPECT_EQ(next(NEXT_SEARCH, one, 0).res, NO_MORE_FILES);
    EXPECT_EQ(next(NEXT_SEARCH, two, 0).res, SUCCESS);
}

// A telldir value can be wider than the 32-bit position of a reply, so the context hands out small
// numbers and remembers which value each one stands for. This checks the way there and back.
TEST_P(Search, PositionTokensStandForTelldirValues)
{
    touch("a.txt");
    const int id = add_dir(root.c_str(), "*.*", 0, 1, 0, 1);
    ASSERT_GE(id, 0);
    dir_search_context* c = swapin_dir(id);
    ASSERT_NE(c, nullptr);
    // Far more tokens than 16 bits count: 65535 is skipped, each is distinct.
    std::set<std::uint32_t> tokens;
    for (long v = 1; v <= 70000; ++v) {
        // The factor makes the values large: from the 16th step on they no longer fit into 32
        // bits, so a token that was just the value cut short would not lead back to it.
        dir_position p{v * 0x10000000L, 0, nullptr, false};
        const std::uint32_t t = dir_token(c, p);
        ASSERT_NE(t, 0u);
        // 0 and 65535 are the offsets sent for single names, so neither may stand for a real
        // position.
        ASSERT_NE(t, 65535u);
        tokens.insert(t);
        dir_position back{};
        ASSERT_TRUE(dir_token_position(c, t, &back));
        ASSERT_EQ(back.tell, p.tell);
    }
    EXPECT_EQ(tokens.size(), 70000u);
    dir_position none{};
    // If tokens count up from 1 and leave out 65535, the 70,000th is 70,001. So 70,002 is the
    // first one not handed out, and it must be refused like the skipped value.
    EXPECT_FALSE(dir_token_position(c, 70002, &none));
    EXPECT_FALSE(dir_token_position(c, 65535, &none));
    del_dir(c);
}

INSTANTIATE_TEST_SUITE_P(HostCodeSets, Search, NAMES_PARAMS);
// The parameter name is built from the file system, because a test name may not contain the hyphen
// of UTF-8.
INSTANTIATE_TEST_SUITE_P(FileSystems, SearchLarge,
                         ::testing::Values(names_param{"UTF-8", "tmpfs"}, names_param{"UTF-8", "build"}),
                         [](const ::testing::TestParamInfo<names_param>& i) { return std::string(i.param.fs); });
// The fixed name works for one parameter only. A second value would need names that differ.
INSTANTIATE_TEST_SUITE_P(Tmpfs, SearchTable, ::testing::Values(names_param{"8859", "tmpfs"}),
                         [](const ::testing::TestParamInfo<names_param>&) { return std::string("latin1"); });

} // namespace
