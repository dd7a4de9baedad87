// Virtual DMA over a guest view of a plain buffer, with real files, pipes,
// sockets and the generated code-set tables.
#include "bridge/guest_view.h"
#include "bridge/vds.h"
#include "bridge/dxs_link.h"

#include "fileserver/dxs_nls.h"
#include "kelvo/ctb.h"
#include "kelvo/nls.h"
#include "kelvo/nlstable.h"
#include "kelvo/program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct region {
    std::uint32_t paddr, size;
};

class Vds : public ::testing::Test {
protected:
    void SetUp() override
    {
        guest_mem.attach(mem.data(), mem.size());
        guest_mem.any_written();
        // Written ranges recorded before this test are taken and dropped, so they do not count as
        // its own.
        std::vector<dlnk_range> drop(64);
        guest_mem.take_written(drop.data(), 64);
        char path[] = "/tmp/vds_XXXXXX";
        fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        unlink(path);
    }
    void TearDown() override
    {
        // Ends a trace left open when an assertion returned between start and stop; with no
        // logFile set the call does nothing.
        stop_trace();
        // mem is destroyed with the fixture, right after this, so the view has to let go of it
        // first.
        guest_mem.attach(nullptr, 0);
        if (fd >= 0)
            close(fd);
    }

    // An EDDS in a packet-like container.
    vds_list list(const std::vector<region>& regions)
    {
        container.assign(sizeof(edds_header), 0);
        edds_header h{};
        h.ed_num_avail = h.ed_num_used = static_cast<std::uint16_t>(regions.size());
        std::memcpy(container.data(), &h, sizeof h);
        for (const region& r : regions) {
            edds_region e{r.paddr, r.size};
            const auto* p = reinterpret_cast<const std::uint8_t*>(&e);
            container.insert(container.end(), p, p + sizeof e);
        }
        vds_list l;
        // EXPECT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(vds_edds(container.data(), container.size(), 0, &l));
        return l;
    }
    void fill_file(std::size_t n)
    {
        file.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            file[i] = static_cast<std::uint8_t>(i * 7 + 1);
        ASSERT_EQ(pwrite(fd, file.data(), n, 0), static_cast<ssize_t>(n));
        // The transfers start at the file position, which pwrite neither uses nor moves, so it is
        // put at 0 here.
        lseek(fd, 0, SEEK_SET);
    }
    // The bytes the regions hold, in order, up to `count`.
    std::string gathered(const std::vector<region>& regions, std::size_t count)
    {
        std::string s;
        for (const region& r : regions) {
            // What is still missing of count: with regions of 64, 64 and 64 and a count of 100
            // they give 64, 36 and 0 bytes.
            std::size_t n = std::min<std::size_t>(r.size, count - s.size());
            s.append(reinterpret_cast<const char*>(mem.data() + r.paddr), n);
        }
        return s;
    }
    void start_trace()
    {
        trace_text = nullptr;
        trace_len = 0;
        logFile = open_memstream(&trace_text, &trace_len);
        dbgEnable = VDS_TRACE | 0x1000;
    }
    std::string stop_trace()
    {
        std::string s;
        if (logFile) {
            // The stream's text and length are final once it is closed; the buffer is then ours to
            // free.
            std::fclose(logFile);
            logFile = nullptr;
            dbgEnable = 0;
            s.assign(trace_text, trace_len);
            std::free(trace_text);
            trace_text = nullptr;
        }
        return s;
    }

    // 0xEE marks bytes no transfer has touched; the tests look for it around and behind the data.
    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(0x100000, 0xEE);
    std::vector<std::uint8_t> container;
    std::vector<std::uint8_t> file;
    int fd = -1;
    char* trace_text = nullptr;
    std::size_t trace_len = 0;
};

std::vector<region> separate(int n, std::uint32_t size)
{
    std::vector<region> v;
    for (int i = 0; i < n; ++i)
        v.push_back({0x1000u + 0x1000u * static_cast<std::uint32_t>(i), size});
    return v;
}

std::size_t occurrences(const std::string& s, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(Vds, LayoutsChooseThePathTheTraceShows)
{
    // 100 is 0x64, so 0x1064 follows straight on the region at 0x1000 and the two join; with
    // another region between them in the list they stay apart. 40 regions of 16 bytes go in
    // batches of at most 15 vectors: 240 + 240 + 160 = 640. With a unit of 512 the second unit is
    // split 100 + 412 and goes through an interim buffer. A count of 100 over 64-byte regions
    // takes 64 + 36, and the third vector falls away.
    struct layout {
        const char* name;
        std::vector<region> regions;
        std::size_t count, unit;
        long result;
        std::vector<std::string> trace;   // lines that must be there
    } cases[] = {
        {"adjacent regions are one vector", {{0x1000, 100}, {0x1064, 100}}, 200, 0, 200,
         {"vectored, 1 vectors", "readv of 1 vectors: 200"}},
        {"a region elsewhere in the middle", {{0x1000, 100}, {0x5000, 100}, {0x1064, 100}}, 300, 0, 300,
         {"vectored, 3 vectors"}},
        {"40 separate regions", separate(40, 16), 640, 0, 640,
         {"readv of 15 vectors: 240", "readv of 10 vectors: 160", "returning count 640 (0x280)"}},
        {"a unit split between regions", {{0x1000, 512}, {0x3000, 100}, {0x5000, 412}}, 1024, 512, 1024,
         {"interim buffer, 1024 bytes"}},
        {"whole units in each region", {{0x1000, 512}, {0x3000, 512}}, 1024, 512, 1024, {"vectored, 2 vectors"}},
        {"one region", {{0x1000, 600}}, 600, 0, 600, {"single region, 600 bytes"}},
        {"the vectors are cut at the count", {{0x1000, 64}, {0x3000, 64}, {0x5000, 64}}, 100, 0, 100,
         {"vectored, 2 vectors", "readv of 2 vectors: 100"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(mem.begin(), mem.end(), 0xEE);
        // Longer than any count here, so the count ends a transfer and not the end of the file.
        fill_file(2048);
        vds_list l = list(c.regions);
        start_trace();
        long r = vds_io(VDS_FROM_FD, fd, l, c.count, c.unit);
        std::string trace = stop_trace();
        EXPECT_EQ(r, c.result);
        for (const std::string& line : c.trace)
            EXPECT_NE(trace.find(line), std::string::npos) << line << " in\n" << trace;
        if (c.trace[0].find("readv of 15") != std::string::npos) {
            // The search above is content with one such line; the layout needs both full batches.
            EXPECT_EQ(occurrences(trace, "readv of 15 vectors"), 2u) << trace;
        }
        EXPECT_EQ(gathered(c.regions, c.count), std::string(file.begin(), file.begin() + c.result));
        std::size_t total = 0;
        for (const region& g : c.regions)
            total += g.size;
        // Just the last layout has room left over: 192 bytes for 100. Its last region begins at
        // byte 128, so even its first byte stays untouched.
        if (total > c.count) {
            const region& last = c.regions.back();
            EXPECT_EQ(mem[last.paddr], 0xEE) << "nothing past the count";
        }
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.result);

        // The same layout written back gives the same bytes.
        ASSERT_EQ(ftruncate(fd, 0), 0);
        lseek(fd, 0, SEEK_SET);
        EXPECT_EQ(vds_io(VDS_TO_FD, fd, l, c.count, c.unit), c.result);
        std::vector<std::uint8_t> back(static_cast<std::size_t>(c.result));
        EXPECT_EQ(pread(fd, back.data(), back.size(), 0), c.result);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), file.begin()));
    }
}

TEST_F(Vds, BadRequestsMoveNothing)
{
    fill_file(2048);
    vds_list l = list({{0x1000, 512}, {0x3000, 512}});
    errno = 0;
    // 1000 is 512 + 488, not a whole number of units.
    EXPECT_EQ(vds_read_unit(fd, l, 1000, 512), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(vds_write_unit(fd, l, 1000, 512), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "nothing read before the check";
    EXPECT_EQ(mem[0x1000], 0xEE);
    EXPECT_EQ(vds_io(2, fd, l, 512, 0), -1) << "unknown direction";

    // Lists that do not fit their container or the image.
    struct bad {
        // The image is 0x100000 bytes. 0xFFF00 + 0x200 ends at 0x100100. 0xFFFFFFF0 + 0x20 is 0x10
        // in 32 bits, which would look like an end inside the image. The third header announces 3
        // entries with 2 present.
        const char* name;
        std::uint16_t used;
        std::vector<region> regions;
    } lists[] = {
        {"a region past the image", 1, {{0xFFF00, 0x200}}},
        {"a region whose end wraps", 1, {{0xFFFFFFF0u, 0x20}}},
        {"more regions than the container holds", 3, {{0x1000, 16}, {0x2000, 16}}},
    };
    for (const auto& b : lists) {
        SCOPED_TRACE(b.name);
        std::vector<std::uint8_t> c(sizeof(edds_header));
        edds_header h{};
        h.ed_num_used = b.used;
        std::memcpy(c.data(), &h, sizeof h);
        for (const region& r : b.regions) {
            edds_region e{r.paddr, r.size};
            c.insert(c.end(), reinterpret_cast<const std::uint8_t*>(&e), reinterpret_cast<const std::uint8_t*>(&e) + 8);
        }
        vds_list out;
        errno = 0;
        EXPECT_FALSE(vds_edds(c.data(), c.size(), 0, &out));
        EXPECT_EQ(errno, EFAULT);
        EXPECT_EQ(out.used, 0);
    }
    vds_list out;
    EXPECT_FALSE(vds_edds(container.data(), 10, 0, &out)) << "a header cut short";

    // An EDDS in guest memory (the disk requests): guest memory is its
    // container, so its regions may not run past the image's end.
    edds_header h{};
    // ed_num_avail stays 0 and the list is still accepted: ed_num_used gives the number of
    // entries.
    h.ed_num_used = 2;
    edds_region r[2] = {{0x1000, 16}, {0x2000, 16}};
    std::memcpy(mem.data() + 0x9000, &h, sizeof h);
    std::memcpy(mem.data() + 0x9000 + sizeof h, r, sizeof r);
    ASSERT_TRUE(vds_edds(guest_mem.base(), guest_mem.size(), 0x9000, &out));
    EXPECT_EQ(out.bytes(), 32u);
    // Room for the header and exactly one entry before the end of the image, while the header
    // still announces two.
    const std::size_t end = mem.size() - sizeof h - sizeof(edds_region);
    std::memcpy(mem.data() + end, &h, sizeof h);
    errno = 0;
    EXPECT_FALSE(vds_edds(guest_mem.base(), guest_mem.size(), end, &out)) << "its second region entry lies past the image";
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(Vds, ShortTransfersStopAndFillInOrder)
{
    // Three messages on a datagram socket: each readv takes one. After the
    // short first one nothing more is read, so no later data lands in the
    // wrong regions.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    std::string a(100, 'a'), b(50, 'b');
    ASSERT_EQ(send(sv[1], a.data(), a.size(), 0), 100);
    ASSERT_EQ(send(sv[1], b.data(), b.size(), 0), 50);
    // 20 regions need two batches, 15 and 5; the first could take 240 bytes and gets 100.
    std::vector<region> regions = separate(20, 16);
    vds_list l = list(regions);
    EXPECT_EQ(vds_read(sv[0], l, 320), 100);
    EXPECT_EQ(gathered(regions, 100), a);
    // 100 is 6 * 16 + 4, so region 6 holds four bytes and its fifth is untouched. Region 15 would
    // open the second batch.
    EXPECT_EQ(mem[regions[6].paddr + 4], 0xEE);
    EXPECT_EQ(mem[regions[15].paddr], 0xEE) << "the second message was left alone";
    char rest[64];
    // MSG_DONTWAIT turns a message wrongly consumed into a failed check instead of a hang.
    EXPECT_EQ(recv(sv[0], rest, sizeof rest, MSG_DONTWAIT), 50);
    close(sv[0]);
    close(sv[1]);

    // A pipe holding less than the regions: they fill in order.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string text(150, 'p');
    ASSERT_EQ(write(p[1], text.data(), text.size()), 150);
    // With the write end closed, the last read meets the end of the pipe instead of waiting.
    close(p[1]);
    std::vector<region> three = {{0x1000, 64}, {0x3000, 64}, {0x5000, 64}};
    vds_list l3 = list(three);
    EXPECT_EQ(vds_read(p[0], l3, 192), 150);
    EXPECT_EQ(gathered(three, 150), text);
    EXPECT_EQ(mem[0x5000 + 22], 0xEE);
    EXPECT_EQ(vds_read(p[0], l3, 192), 0) << "end of the pipe";
    close(p[0]);
}

TEST_F(Vds, GuestWritesAreRecorded)
{
    fill_file(4096);
    vds_list l = list({{0x2000, 100}, {0x8000, 300}});
    ASSERT_EQ(vds_read(fd, l, 400), 400);
    std::vector<dlnk_range> out(8);
    int n = guest_mem.take_written(out.data(), 8);
    std::uint64_t covered = 0;
    bool first = false, second = false;
    for (int i = 0; i < n; ++i) {
        // How the ranges are joined is left open, so each region is looked for inside a range and
        // not by equality. The ends are added in 64 bits, where they cannot wrap.
        covered += std::uint64_t{out[i].len};
        first |= out[i].addr <= 0x2000 && out[i].addr + std::uint64_t{out[i].len} >= 0x2000 + 100;
        second |= out[i].addr <= 0x8000 && out[i].addr + std::uint64_t{out[i].len} >= 0x8000 + 300;
    }
    EXPECT_TRUE(first && second) << n << " ranges covering " << covered;
}

TEST_F(Vds, ZeroAndCopyWalkTheRegionsAsOneBuffer)
{
    std::vector<region> regions = {{0x1000, 100}, {0x3000, 100}, {0x5000, 100}};
    vds_list l = list(regions);
    // Bytes 150 to 249 of the three regions seen as one: the second half of the middle one and the
    // first half of the last.
    vds_zero(l, 150, 100);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(mem[0x1000 + i], 0xEE);
        EXPECT_EQ(mem[0x3000 + i], i < 50 ? 0xEE : 0) << i;
        EXPECT_EQ(mem[0x5000 + i], i < 50 ? 0 : 0xEE) << i;
    }
    // 50 bytes are left from 250 on; the rest of the 1000 is dropped.
    vds_zero(l, 250, 1000);
    EXPECT_EQ(mem[0x5000 + 99], 0);
    EXPECT_EQ(mem[0x5000 + 100], 0xEE) << "never past the regions";

    std::vector<std::uint8_t> buf(400, 'x');
    // A count of 0 copies nothing, -1 everything the regions hold: 300 bytes, though buf has 400.
    EXPECT_EQ(vds_copy_buffer(buf.data(), l, VDS_TO_GUEST, 0), 0u);
    EXPECT_EQ(mem[0x1000], 0xEE);
    EXPECT_EQ(vds_copy_buffer(buf.data(), l, VDS_TO_GUEST, -1), 300u);
    EXPECT_EQ(gathered(regions, 300), std::string(300, 'x'));
    start_trace();
    // Too large a count is cut to the 300 bytes there are and noted in the trace.
    EXPECT_EQ(vds_copy_buffer(buf.data(), l, VDS_FROM_GUEST, 350), 300u);
    EXPECT_NE(stop_trace().find("vds_copy_buffer:ERROR: count>edds size"), std::string::npos);
    // Ten bytes from the end of the first region and ten from the start of the second.
    EXPECT_EQ(vds_copy_buffer(buf.data(), l, VDS_FROM_GUEST, 20, 90), 20u) << "from an offset";
    vds_list none = list({});
    EXPECT_EQ(vds_copy_buffer(buf.data(), none, VDS_TO_GUEST, -1), 0u);
}

class VdsText : public Vds {
protected:
    void SetUp() override
    {
        Vds::SetUp();
        dxs_nls_reset_for_tests();
        unix_table = ctb_get_table("UTF-8", KELVO_CTB_DIR);
        dos_table = ctb_get_table("pc850", KELVO_CTB_DIR);
        ASSERT_TRUE(unix_table && dos_table) << "tables in " << KELVO_CTB_DIR;
        std::snprintf(unix_table_name, sizeof unix_table_name, "UTF-8");
        std::snprintf(dos_table_name, sizeof dos_table_name, "pc850");
        set_cvt_source(1);
    }
    void TearDown() override
    {
        for (ctb_table** t : {&unix_table, &dos_table}) {
            if (*t)
                ctb_release_table(*t);
            *t = nullptr;
        }
        std::snprintf(unix_table_name, sizeof unix_table_name, "8859");
        std::snprintf(dos_table_name, sizeof dos_table_name, "pc437");
        dxs_nls_reset_for_tests();
        Vds::TearDown();
    }
};

// "Grüße, ½ ─ ø" in code page 850 and in UTF-8.
const std::string pc850 = "Gr\x81\xe1" "e, \xab \xc4 \x9b";
// 12 characters: 12 bytes in code page 850 and 18 here, as ─ takes three bytes and ü, ß, ½ and ø
// two each.
const std::string utf8 = "Gr\xc3\xbc\xc3\x9f" "e, \xc2\xbd \xe2\x94\x80 \xc3\xb8";

TEST_F(VdsText, GuestTextReachesTheHostByteForByte)
{
    // The guest's text split over two regions, inside a character run.
    std::vector<region> regions = {{0x1000, 5}, {0x3000, static_cast<std::uint32_t>(pc850.size() - 5)}};
    std::memcpy(mem.data() + 0x1000, pc850.data(), 5);
    std::memcpy(mem.data() + 0x3000, pc850.data() + 5, pc850.size() - 5);
    vds_list l = list(regions);
    const std::uint8_t* data = nullptr;
    long count = static_cast<long>(pc850.size());
    // On return data and count describe the translated text, 18 bytes instead of 12. The returned
    // buffer is the caller's to release with translate_free, once data is no longer read.
    std::uint8_t* own = vds_tovin_d2u(&l, &data, &count);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(count)), utf8);
    translate_free(own);

    // Every character three bytes wide on the host.
    std::string euros(200, '\xc4');
    std::memcpy(mem.data() + 0x8000, euros.data(), euros.size());
    vds_list one = list({{0x8000, 200}});
    count = 200;
    own = vds_tovin_d2u(&one, &data, &count);
    ASSERT_NE(own, nullptr);
    // 0xC4 is ─, three bytes in UTF-8, so 200 bytes become 600 and a buffer sized by the input
    // would not do.
    EXPECT_EQ(count, 600);
    translate_free(own);

    // Host text back into the guest, region by region.
    std::vector<region> back = {{0x10000, 4}, {0x12000, 64}};
    vds_list lb = list(back);
    // Of the 12 translated bytes 4 fill the first region and 8 go to the second; the result counts
    // guest bytes, not host bytes.
    long n = vds_tovin_u2d(lb, 64, reinterpret_cast<const std::uint8_t*>(utf8.data()), static_cast<long>(utf8.size()));
    EXPECT_EQ(n, static_cast<long>(pc850.size()));
    EXPECT_EQ(gathered(back, pc850.size()), pc850);
    EXPECT_EQ(vds_tovin_u2d(lb, 0, reinterpret_cast<const std::uint8_t*>(utf8.data()), 4), 0);
}

// Text read from a descriptor whose UTF-8 sequence is split between two
// reads: nothing is lost or garbled, the character arrives with its rest.
TEST_F(VdsText, AUtf8SequenceSplitAcrossTwoReadsArrivesWhole)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    dxs_data_ref ref;
    ref.kind = BRIDGE_DATA_GUEST;
    ref.where = 0x20000;
    ref.size = 64;
    auto read_text = [&](const std::string& sent) {
        EXPECT_EQ(write(p[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        // Bytes left by the last read could otherwise pass for new ones.
        std::memset(mem.data() + 0x20000, 0xEE, 64);
        long n = bridge_services.vds_io(VDS_FROM_FD, p[0], ref, 64, true);
        return n < 0 ? std::string("error") : std::string(reinterpret_cast<const char*>(mem.data() + 0x20000), static_cast<std::size_t>(n));
    };
    EXPECT_EQ(read_text("ab\xc3"), "ab") << "the lead byte waits for its rest";
    // 0xBC completes the ü held over from the last read, which becomes 0x81. The final 0xE2 0x94
    // are held back in turn until 0x80 makes them ─, 0xC4.
    EXPECT_EQ(read_text("\xbc" "cd\xe2\x94"), "\x81" "cd");
    EXPECT_EQ(read_text("\x80!"), "\xc4!") << "a three-byte sequence split after two";
    // A sequence split alone in its read: the read waits for the rest.
    EXPECT_EQ(write(p[1], "\xc3", 1), 1);
    EXPECT_EQ(read_text("\xb8"), "\x9b");
    close(p[0]);
    close(p[1]);
}

TEST_F(VdsText, SameCodeSetNamesTranslateNothing)
{
    // The tables still differ; equal names alone decide. Null means there is no buffer to free,
    // and data and count stay as given.
    std::snprintf(unix_table_name, sizeof unix_table_name, "pc850");
    const std::uint8_t text[] = "abc";
    const std::uint8_t* data = text;
    long count = 3;
    EXPECT_EQ(translate_d2u(&data, &count), nullptr);
    EXPECT_EQ(data, text);
    EXPECT_EQ(count, 3);
}

} // namespace
