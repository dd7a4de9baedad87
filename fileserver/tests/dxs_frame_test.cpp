// Frame layout, code names, transmission aliases, long-name modes and the
// DOS packed time and date.
#include "fileserver/dxs_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Fills a raw buffer byte by byte and copies it over a frame, so a moved or padded field shows up
// as a wrong value. The buffer has 64 bytes, which is also the most that dxs_frame may take here.
TEST(DxsFrame, HeaderFieldsSitAtTheirOffsets)
{
    unsigned char raw[64] = {};
    raw[24] = 41;
    raw[26] = 18;
    // Low byte first: 0x34 at 28 and 0x12 at 29 read back as 0x1234.
    raw[28] = 0x34, raw[29] = 0x12;
    raw[32] = 0x10, raw[33] = 0x00;
    raw[44] = 0x78, raw[45] = 0x56, raw[46] = 0x34, raw[47] = 0x12;
    raw[57] = 3;
    dxs_frame f;
    std::memcpy(&f, raw, sizeof f);
    EXPECT_EQ(f.xmitCode, 41);
    EXPECT_EQ(f.req, 18);
    EXPECT_EQ(f.fdsc, 0x1234);
    EXPECT_EQ(f.t_cnt, 16);
    EXPECT_EQ(f.f_size, 0x12345678u);
    EXPECT_EQ(f.drvNum, 3);
}

// Codes 1 to 5 fold to the same kinds as 41, 82, 123, 164 and 205, the multiples of 41. 42 is an
// exception and folds to XMIT_RFNM, not to its neighbour's kind.
TEST(DxsFrame, TransmissionAliasesFoldToTheirNamedCodes)
{
    const struct {
        std::uint8_t in, kind;
    } cases[] = {{0, XMIT_ACK},      {1, XMIT_NEW},     {41, XMIT_NEW},      {2, XMIT_NEW_MTF},
                 {82, XMIT_NEW_MTF}, {3, XMIT_EXT_MTF}, {123, XMIT_EXT_MTF}, {4, XMIT_EXT},
                 {164, XMIT_EXT},    {5, XMIT_RFNM},    {205, XMIT_RFNM},    {42, XMIT_RFNM}};
    for (const auto& c : cases)
        EXPECT_EQ(xmit_kind(c.in), c.kind) << int(c.in);
}

// Codes in a gap or past the end of a table must give "(unknown)", so the trace can print the
// result without a check.
TEST(DxsFrame, NamesForTheTrace)
{
    EXPECT_STREQ(req_name(0), "(N/A)");
    EXPECT_STREQ(req_name(18), "NEW_OPEN");
    EXPECT_STREQ(req_name(100), "REQ_MAPSVR_DATA");
    EXPECT_STREQ(req_name(36), "(unknown)");
    EXPECT_STREQ(req_name(66), "(unknown)");
    EXPECT_STREQ(req_name(101), "(unknown)");
    EXPECT_STREQ(req_name(255), "(unknown)");
    EXPECT_STREQ(req_name(55), "X_MSGSND");
    EXPECT_STREQ(err_name(0), "SUCCESS");
    EXPECT_STREQ(err_name(246), "RESP_NEED_UGO_OBJ");
    EXPECT_STREQ(err_name(36), "(unknown)");
    EXPECT_STREQ(err_name(255), "(unknown)");
    EXPECT_STREQ(client_kind_name(6), "POPUP");
    EXPECT_STREQ(client_kind_name(4), "(unknown)");
    EXPECT_STREQ(xmit_name(164), "EXT");
    // xmit_name does not fold aliases: 1 has no name here, although xmit_kind turns it into
    // XMIT_NEW.
    EXPECT_STREQ(xmit_name(1), "(unknown)");
}

// With win4 set, bit 28 or bit 26 is needed to leave mode 1; the other high bits alone, as in
// 0xEB000000, do not. Then each flag adds to 2: 0x84000008 has bits 31 and 26, giving 2 + 0x100 +
// 0x2000.
TEST(DxsFrame, LongNameFlagWordGivesTheConversionMode)
{
    const struct {
        std::uint32_t word;
        bool win4;
        int mode;
    } cases[] = {
        {0x14000000, false, 1},                         // no WIN4: always 1
        {0xEB000000, true, 1},                          // neither bit 28 nor 26
        {0x10000000, true, 2 + 0x800},                  // bit 28
        {0x04000000, true, 2 + 0x2000},                 // bit 26
        {0xFC000000, true, 2 + 0x100 + 0x200 + 0x400 + 0x800 + 0x1000 + 0x2000},
        {0x84000008, true, 2 + 0x100 + 0x2000},         // bit 3 plays no part
    };
    for (const auto& c : cases)
        EXPECT_EQ(lfn_cvt_mode(c.word, c.win4), c.mode) << std::hex << c.word;
}

TEST(DxsFrame, DosPackedTimeAndDate)
{
    std::tm late{};
    late.tm_hour = 23, late.tm_min = 59, late.tm_sec = 59;
    // Seconds are stored in steps of two, so 59 becomes 29 and the odd second is lost.
    EXPECT_EQ(dos_time_of(late), 23 * 2048 + 59 * 32 + 29);
    std::tm epoch{};
    epoch.tm_year = 80, epoch.tm_mon = 0, epoch.tm_mday = 1;
    // tm_year counts from 1900 and the packed year from 1980, and tm_mon starts at 0 but the
    // packed month at 1: 0 * 512 + 1 * 32 + 1 = 33.
    EXPECT_EQ(dos_date_of(epoch), 33);
    std::tm day{};
    day.tm_year = 126, day.tm_mon = 11, day.tm_mday = 21;  // 21 December 2026
    EXPECT_EQ(dos_date_of(day), (2026 - 1980) * 512 + 12 * 32 + 21);
}
