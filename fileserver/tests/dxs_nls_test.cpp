// Packet buffers, feature negotiation, code-set selection, DOS_NLS_INFO and
// REQ_ENV_VALUE, through the real dispatcher and the generated tables.
#include "dxs_fixture.h"

#include "kelvo/ctb.h"
#include "kelvo/nls.h"
#include "kelvo/nlstable.h"

#include <cstdlib>

namespace {

// Refuses every allocation, which drives the feature code into its out-of-memory path without
// exhausting real memory.
void* failing_alloc(std::size_t) { return nullptr; }

// Each test starts with a Latin-1 host, code page 437 for DOS, 1252 for Windows, and conversion
// source 1. The helpers build a request, send it and return the reply frame.
class DxsNls : public DxsTest {
protected:
    void SetUp() override
    {
        DxsTest::SetUp();
        ctbpath_default = KELVO_CTB_DIR;
        load_host("8859");
        dos_table = ctb_get_table("pc437", KELVO_CTB_DIR);
        win_table = ctb_get_table("pc1252", KELVO_CTB_DIR);
        ASSERT_TRUE(unix_table && dos_table && win_table) << "tables in " << KELVO_CTB_DIR;
        std::snprintf(dos_table_name, sizeof dos_table_name, "pc437");
        std::snprintf(win_table_name, sizeof win_table_name, "pc1252");
        set_cvt_source(1);
    }
    void TearDown() override
    {
        // The tables are globals that outlive the fixture, so each pointer is cleared after its
        // release; the next SetUp would otherwise release the stale host table a second time in
        // load_host().
        for (ctb_table** t : {&unix_table, &dos_table, &win_table}) {
            if (*t)
                ctb_release_table(*t);
            *t = nullptr;
        }
        ::unsetenv("DXSE_FOO");
        ::unsetenv("DXS_MAX_PACK_TEXT");
        // Also undoes the failing allocator when a test stopped at an ASSERT before restoring it
        // itself.
        dxs_features_alloc_for_tests(nullptr);
        DxsTest::TearDown();
    }
    void load_host(const char* name)
    {
        // The old table is released before the new one is fetched. After a failed load unix_table
        // is null, so callers have to check it before converting anything.
        if (unix_table)
            ctb_release_table(unix_table);
        unix_table = ctb_get_table(name, KELVO_CTB_DIR);
        std::snprintf(unix_table_name, sizeof unix_table_name, "%s", name);
    }
    // An empty argument sends a request with no text at all, which is a different case from a text
    // that holds only its terminating zero.
    const dxs_frame& site_attr(const std::string& features)
    {
        dxs_request rq(GET_SITE_ATTR);
        if (!features.empty())
            rq.str(features);
        return send(rq);
    }
    const dxs_frame& nls_info(std::uint16_t country, std::uint16_t codepage, std::uint16_t b_cnt,
                              std::size_t t_cnt = 4)
    {
        // Both numbers travel low byte first: country 49 with code page 437 becomes 31 00 B5 01. A
        // t_cnt of 2 therefore sends the country and leaves the code page out.
        const std::uint8_t text[4] = {std::uint8_t(country), std::uint8_t(country >> 8),
                                      std::uint8_t(codepage), std::uint8_t(codepage >> 8)};
        dxs_request rq(DOS_NLS_INFO);
        rq.text(text, t_cnt);
        // Here b_cnt is the number of table bytes the client has room for, not the length of the
        // text sent.
        rq.h().b_cnt = b_cnt;
        return send(rq);
    }
};

} // namespace

// The limit is held between 1024 and 65536. The prefix selects the base, so "0x800" is 2048 and
// "010000" is octal 4096. Negative and unreadable values land on the lower bound; an unset
// variable or a huge number gives the upper one.
TEST_F(DxsNls, TextLimitComesFromTheEnvironment)
{
    const struct {
        const char* value;
        std::uint32_t limit;
    } cases[] = {{nullptr, 65536}, {"100", 1024}, {"0x800", 2048}, {"010000", 4096},
                 {"-5", 1024},     {"junk", 1024}, {"99999999999", 65536}};
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("DXS_MAX_PACK_TEXT", c.value, 1);
        else
            ::unsetenv("DXS_MAX_PACK_TEXT");
        EXPECT_EQ(packet_text_limit(), c.limit) << (c.value ? c.value : "unset");
    }
}

TEST_F(DxsNls, StartBuffersHoldFourSlotsAndLaterSizesStayPending)
{
    // A slot is the text size plus 64 bytes: 1024 + 64 = 1088, and four of them make 4352. For
    // 1025 the sum is 1089, and the expected 1092 is the next multiple of 4.
    EXPECT_EQ(ctx.buffers.size, 4352u);
    EXPECT_EQ(ctx.buffers.OUT - ctx.buffers.IN, 1088);
    EXPECT_EQ(ctx.buffers.RA2 - ctx.buffers.IN, 3 * 1088);
    EXPECT_EQ(ctx.buffers.in_avail, 1088u);
    EXPECT_EQ(ctx.buffers.text_size, 1024u);
    EXPECT_EQ(packet_slot_size(1025), 1092u);

    // Negotiating a size only records it as pending. The buffers in use must not move while the
    // reply to this very request is still being built in them.
    const dxs_frame& r = site_attr("MAXRWSIZE=8192");
    EXPECT_EQ(r.res, SUCCESS);
    EXPECT_TRUE(ctx.pending_set);
    EXPECT_EQ(ctx.pending.text_size, 8192u);
    EXPECT_EQ(ctx.buffers.text_size, 1024u) << "the buffers in use changed";

    // Making it current keeps the contents and the current buffer's role.
    std::memcpy(ctx.buffers.RA1, "keep", 4);
    ctx.buffers.current = ctx.buffers.RA1;
    update_packet_buffers(ctx);
    EXPECT_FALSE(ctx.pending_set);
    EXPECT_EQ(ctx.buffers.text_size, 8192u);
    EXPECT_EQ(ctx.buffers.size, 4 * packet_slot_size(8192));
    // RA1 is read again here because the update may have moved the buffers; what must survive is
    // the role of the current buffer, not its old address.
    EXPECT_EQ(ctx.buffers.current, ctx.buffers.RA1);
    EXPECT_EQ(std::memcmp(ctx.buffers.RA1, "keep", 4), 0);
}

// Flags are replaced by each negotiation, not added up: the first row leaves 9, that is 1 for
// FAST_LSEEK and 8 for WIN4, and the second leaves 4. An oversized MAXRWSIZE is answered with
// 65536, and XWIN4 shows that an item has to match from its first letter.
TEST_F(DxsNls, FeatureNegotiationSetsFlagsAndAnswers)
{
    const std::string base = "F=1,DXS=6.2.0,CTBTBL=8859,EMFIRST=1.0";
    const struct {
        const char* client;
        std::uint16_t flags;
        std::string answer;
    } cases[] = {
        {"FAST_LSEEK=1.0,WIN4=1.0,MAXRWSIZE=8192", 9,
         base + ",FAST_LSEEK=1.0,WIN4=1.0,MAXRWSIZE=8192"},
        {"WIN4,FAST_FIND=1", 4, base + ",FAST_FIND=1.0"},  // "WIN4" without "=" is not an item
        {"ERR_FILTER=1,PID_TABLE=1", 2, base},
        {"MAXRWSIZE=0x100000,FAST_LSEEK=", 1, base + ",FAST_LSEEK=1.0,MAXRWSIZE=65536"},
        {"XWIN4=1.0", 0, base},
    };
    for (const auto& c : cases) {
        const dxs_frame& r = site_attr(c.client);
        EXPECT_EQ(r.res, SUCCESS) << c.client;
        EXPECT_EQ(r.xmitCode, XMIT_ACK);
        EXPECT_EQ(bridge_ver_flags, c.flags) << c.client;
        EXPECT_EQ(reply_string(), c.answer) << c.client;
        // The count in the frame includes the terminating zero of the answer.
        EXPECT_EQ(r.t_cnt, c.answer.size() + 1);
    }
}

// Separates two failures: a request without text keeps the flags of the last negotiation, while
// one that runs out of memory leaves no flags set and no feature to look up.
TEST_F(DxsNls, FeatureNegotiationFailures)
{
    site_attr("WIN4=1.0");
    const dxs_frame& empty = site_attr("");
    EXPECT_EQ(empty.res, DATA_INVALID);
    EXPECT_EQ(reply_string(), "F=1,DXS=6.2.0,CTBTBL=8859,EMFIRST=1.0");
    EXPECT_EQ(bridge_ver_flags, WIN4) << "a request without text changed the flags";

    dxs_features_alloc_for_tests(failing_alloc);
    EXPECT_EQ(site_attr("FAST_LSEEK=1.0").res, INSUFFICIENT_MEMORY);
    EXPECT_EQ(bridge_ver_flags, 0);
    EXPECT_FALSE(feature_value("FAST_LSEEK"));
    dxs_features_alloc_for_tests(nullptr);

    // A text without its zero is taken up to its count.
    dxs_request rq(GET_SITE_ATTR);
    // Eight bytes are exactly the characters of the item, with no zero after them, so the parser
    // has to stop at the count.
    rq.text("WIN4=1.0", 8);
    EXPECT_EQ(send(rq).res, SUCCESS);
    EXPECT_EQ(feature_value("WIN4"), "1.0");
}

TEST_F(DxsNls, FeatureLookupAndClientVersion)
{
    // The value of 40 characters comes back as 31. "D" is looked up below although the list holds
    // "DXS", which shows that a lookup compares whole names. With a null value feature_is() asks
    // only whether the item is there.
    site_attr("A=" + std::string(40, 'x') + ",EMPTY=,DXS=7.1.3,B=2");
    EXPECT_EQ(feature_value("A")->size(), 31u);
    EXPECT_EQ(feature_value("EMPTY"), "");
    EXPECT_FALSE(feature_value("C"));
    EXPECT_FALSE(feature_value("D"));
    EXPECT_TRUE(feature_is("B", "2"));
    EXPECT_TRUE(feature_is("B", nullptr));
    EXPECT_FALSE(feature_is("B", "3"));
    EXPECT_EQ(ctx.client_version[0], 7);
    EXPECT_EQ(ctx.client_version[1], 1);
    EXPECT_EQ(ctx.client_version[2], 3);
    site_attr("DXS=8.0.0");  // taken once
    EXPECT_EQ(ctx.client_version[0], 7);
}

TEST_F(DxsNls, HostCodeSetAppearsInTheServerFeatures)
{
    load_host("UTF-8");
    ASSERT_TRUE(unix_table);
    site_attr("WIN4=1.0");
    EXPECT_EQ(reply_string(), "F=1,DXS=6.2.0,CTBTBL=UTF-8,EMFIRST=1.0,WIN4=1.0");
}

// Direction 1 is DOS to DOS, 2 is DOS to host, 3 is host to DOS and 4 is host to host. The source
// decides which table plays the DOS side: 1 takes dos_table and 2 takes win_table.
TEST_F(DxsNls, TableSelectionByDirectionAndTransport)
{
    const struct {
        int source, direction;
        ctb_table** out;
        ctb_table** in;
    } cases[] = {
        {1, 1, &dos_table, &dos_table},  {1, 2, &unix_table, &dos_table},
        {1, 3, &dos_table, &unix_table}, {1, 4, &unix_table, &unix_table},
        {2, 2, &unix_table, &win_table}, {2, 3, &win_table, &unix_table},
    };
    for (const auto& c : cases) {
        set_cvt_source(c.source);
        ASSERT_EQ(select_nls_tables(c.direction), 0);
        EXPECT_EQ(ctb_output_table, *c.out) << c.source << "/" << c.direction;
        EXPECT_EQ(ctb_input_table, *c.in) << c.source << "/" << c.direction;
    }
    EXPECT_EQ(select_nls_tables(0), -1);
    EXPECT_EQ(select_nls_tables(5), -1);
    // The same direction and transport again leave the library alone.
    ctb_set_tables(dos_table, dos_table);
    // The loop ended on direction 3 with source 2, and the two refused directions did not disturb
    // that memory. The call therefore returns without touching the tables set by hand, and the
    // input table stays dos_table.
    EXPECT_EQ(select_nls_tables(3), 0);
    EXPECT_EQ(ctb_input_table, dos_table);
    // A failed selection is forgotten, so the next call selects again.
    ctb_table* saved = unix_table;
    // A null host table is enough to make the selection fail. The pointer is put back afterwards,
    // so TearDown can still release the table.
    unix_table = nullptr;
    EXPECT_NE(select_nls_tables(2), 0);
    unix_table = saved;
    EXPECT_EQ(select_nls_tables(2), 0);
    EXPECT_EQ(ctb_output_table, unix_table);
}

TEST_F(DxsNls, NlsInfoReturnsTheUpperCaseOfTheUpperHalf)
{
    const dxs_frame& r = nls_info(49, 437, 200);
    EXPECT_EQ(r.res, SUCCESS);
    EXPECT_EQ(r.xmitCode, XMIT_ACK);
    ASSERT_EQ(r.t_cnt, 128);
    const auto t = reply_text();
    // Entry i of the reply stands for byte 0x80 + i, which is why each index below subtracts 0x80.
    ASSERT_EQ(t.size(), 128u);
    // Code page 437: u-umlaut, e-acute, a-umlaut, c-cedilla, n-tilde and their capitals.
    EXPECT_EQ(t[0x81 - 0x80], 0x9A);
    EXPECT_EQ(t[0x82 - 0x80], 0x90);
    EXPECT_EQ(t[0x84 - 0x80], 0x8E);
    EXPECT_EQ(t[0x87 - 0x80], 0x80);
    EXPECT_EQ(t[0xA4 - 0x80], 0xA5);
    EXPECT_EQ(t[0x9A - 0x80], 0x9A);  // already upper case
    EXPECT_EQ(t[0xB0 - 0x80], 0xB0);  // box drawing stays
    // Capitals the code page lacks (a-circumflex, a-grave, y-diaeresis) leave
    // the character itself, never the default character.
    EXPECT_EQ(t[0x83 - 0x80], 0x83);
    EXPECT_EQ(t[0x85 - 0x80], 0x85);
    EXPECT_EQ(t[0x98 - 0x80], 0x98);
    for (std::uint8_t b : t)
        EXPECT_NE(b, '?');
    EXPECT_EQ(dxs_country(), 49);

    // The reply is the smaller of the client's room and 128 bytes: room for 200 gave 128, 16 gives
    // 16, and 0 succeeds with an empty reply. A short reply still begins at byte 0x80.
    EXPECT_EQ(nls_info(1, 437, 16).t_cnt, 16);
    EXPECT_EQ(reply_text()[1], 0x9A);
    const dxs_frame& none = nls_info(1, 437, 0);
    EXPECT_EQ(none.res, SUCCESS);
    EXPECT_EQ(none.t_cnt, 0);
}

TEST_F(DxsNls, NlsInfoSwitchesAndRefusesTables)
{
    // Code page 1000 is refused as malformed, whereas 999 passes that check and fails only because
    // no such table exists. Neither refusal may replace the table in use or its name.
    EXPECT_EQ(nls_info(1, 437, 0, 2).res, FORMAT_INVALID);
    EXPECT_EQ(nls_info(1, 1000, 0).res, FORMAT_INVALID);
    ctb_table* before = dos_table;
    EXPECT_EQ(nls_info(1, 999, 0).res, NLS_TABLE_UNAVAILABLE);
    EXPECT_EQ(dos_table, before);
    EXPECT_STREQ(dos_table_name, "pc437");

    // The switch to 850 has to renew this selection as well, or later conversions would go on
    // reading through the table that was replaced.
    ASSERT_EQ(select_nls_tables(2), 0);  // the old DOS table is selected as input
    EXPECT_EQ(nls_info(33, 850, 0).res, SUCCESS);
    EXPECT_TRUE(ctb_table_is_valid(ctb_input_table)) << "selection left on a released table";
    EXPECT_EQ(ctb_input_table, dos_table);
    const dxs_frame& r = nls_info(33, 850, 128);
    EXPECT_EQ(r.res, SUCCESS);
    EXPECT_STREQ(dos_table_name, "pc850");
    EXPECT_NE(dos_table, nullptr);
    const auto t = reply_text();
    ASSERT_EQ(t.size(), 128u);
    EXPECT_EQ(t[0xA0 - 0x80], 0xB5);  // a-acute to A-acute in code page 850
    EXPECT_EQ(t[0xA4 - 0x80], 0xA5);
}

TEST_F(DxsNls, EnvValueReadsDxseSettings)
{
    ::setenv("DXSE_FOO", "bar baz", 1);
    // The client sends the name without the DXSE_ prefix, and the count of 8 is the seven
    // characters of the value plus its zero.
    dxs_request rq(REQ_ENV_VALUE);
    rq.str("FOO");
    const dxs_frame& r = send(rq);
    EXPECT_EQ(r.res, SUCCESS);
    EXPECT_EQ(r.t_cnt, 8);
    EXPECT_EQ(reply_string(), "bar baz");

    dxs_request unset(REQ_ENV_VALUE);
    unset.str("NOT_SET_ANYWHERE");
    const dxs_frame& u = send(unset);
    EXPECT_EQ(u.res, ENVIRONMENT_INVALID);
    EXPECT_EQ(u.t_cnt, 0);

    // The key is cut to 50 characters.
    const std::string key = "DXSE_" + std::string(45, 'K');
    ::setenv(key.c_str(), "cut", 1);
    // The 50 characters include the prefix: five for "DXSE_" and 45 of the 60 sent, which is the
    // variable set above.
    dxs_request longer(REQ_ENV_VALUE);
    longer.str(std::string(60, 'K'));
    EXPECT_EQ(send(longer).res, SUCCESS);
    EXPECT_EQ(reply_string(), "cut");
    ::unsetenv(key.c_str());

    // A value longer than one reply is refused as a whole, never cut silently.
    ::setenv("DXSE_FOO", std::string(1500, 'v').c_str(), 1);
    EXPECT_EQ(send(rq).res, INTERNAL_ERRORS);
    EXPECT_EQ(reply().t_cnt, 0);
}
