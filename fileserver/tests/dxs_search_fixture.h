// A drive in a fresh directory (dxs_names_fixture.h) with a request context
// and the search and status handlers installed, and helpers that run whole
// searches through the dispatcher.
#pragma once

#include "dxs_fixture.h"
#include "dxs_names_fixture.h"
#include "dxs_found_entries.h"

#include "fileserver/dxs_search.h"
#include "fileserver/dxs_status.h"

#include <map>
#include <vector>

// send() dispatches a request, svc.last_reply keeps the answer, and reply(), text(),
// reply_strings() and packed() decode whatever is there at that moment. A reference returned by
// first() or next() points into that same buffer, so copy an id or a text before sending another
// request.
class SearchTest : public NamesTest {
protected:
    dxs_buffer_services svc{0x20000};
    dxs_context ctx{};

    void SetUp() override
    {
        NamesTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so this one must
        // stop as well rather than build on a half-made drive.
        if (HasFatalFailure())
            return;
        dxs_search_reset_for_tests();
        dxs_context_init(ctx, &svc);
        // The FAST_FIND packing tests calculate with this limit of 1,024 text bytes.
        ASSERT_EQ(set_packet_text_size(ctx, 1024), 1024u);
        update_packet_buffers(ctx);
        dxs_install_search_handlers();
        dxs_install_status_handlers();
        // With these two settings the tests expect a.txt to be listed as A.TXT. A test that needs
        // another style sets it itself.
        set_map_style_hash();
        map_case_flag = 1;
    }
    void TearDown() override
    {
        // The reset runs while a test's own directory hooks are still installed, so any stream it
        // closes goes to the function that matches its opener.
        dxs_search_reset_for_tests();
        dxs_search_dir_ops_for_tests(nullptr, nullptr);
        dxs_search_alloc_for_tests(nullptr);
        for (int s = 0; s < DXS_H_COUNT; ++s)
            dxs_set_handler(dxs_handler_slot(s), nullptr);
        dxs_context_release(ctx);
        NamesTest::TearDown();
    }

    const dxs_frame& send(dxs_request& rq)
    {
        const int before = svc.replies;
        dxs_dispatch(rq.bytes, ctx);
        EXPECT_EQ(svc.replies, before + 1) << "one reply for request " << int(rq.h().req);
        // A missing or short reply is padded to a full header, so callers can still read its
        // fields after the failed expectation above.
        if (svc.last_reply.size() < DXS_HEADER_SIZE)
            svc.last_reply.resize(DXS_HEADER_SIZE);
        return reply();
    }
    const dxs_frame& reply() const { return *reinterpret_cast<const dxs_frame*>(svc.last_reply.data()); }
    const std::uint8_t* text() const { return svc.last_reply.data() + DXS_TEXT_OFFSET; }
    std::vector<std::string> reply_strings() const { return strings_of(text(), reply().t_cnt); }

    const dxs_frame& first(std::uint8_t req, const std::string& path, std::uint8_t attr, std::uint16_t mode = 0,
                           std::uint32_t lfn = 0, std::uint16_t pid = 1)
    {
        dxs_request rq(req);
        rq.str(path);
        rq.h().attr = attr;
        rq.h().mode = mode;
        // The long-name request bits travel in f_size, which a reply uses for the file size.
        rq.h().f_size = lfn;
        rq.h().pid = pid;
        return send(rq);
    }
    const dxs_frame& next(std::uint8_t req, std::uint16_t id, std::uint8_t attr, std::uint32_t position = 0)
    {
        dxs_request rq(req);
        rq.h().fdsc = id;
        rq.h().attr = attr;
        rq.h().offset = position;
        return send(rq);
    }

    // The packed entries of a FAST_FIND reply, checked against the limits.
    std::vector<found_entry> packed() const { return packed_entries(text(), reply().t_cnt); }

    // A whole classic search: the first string of every entry.
    std::vector<std::string> list_classic(const std::string& path, std::uint8_t attr, std::uint16_t mode = 0,
                                          std::size_t which = 0)
    {
        std::vector<std::string> names;
        const dxs_frame& r = first(SEARCH, path, attr, mode);
        if (r.res != SUCCESS)
            return names;
        // Kept by value, because each further request overwrites the reply that r refers to.
        const std::uint16_t id = r.fdsc;
        for (int guard = 0; guard < 100000; ++guard) {
            const auto s = reply_strings();
            // An entry with too few strings is recorded as an empty name, so the number of entries
            // stays right.
            names.push_back(which < s.size() ? s[which] : "");
            // A reply for a single name carries no context, so there is nothing to continue.
            if (reply().fdsc == DIR_NO_CONTEXT)
                break;
            if (next(NEXT_SEARCH, id, attr).res != SUCCESS)
                break;
        }
        return names;
    }

    // A whole FAST_FIND search.
    std::vector<found_entry> list_fast(const std::string& path, std::uint8_t attr, std::uint16_t mode = 0,
                                       std::uint32_t lfn = 0)
    {
        std::vector<found_entry> all;
        const dxs_frame& r = first(FIND_FIRST, path, attr, mode, lfn);
        if (r.res != SUCCESS)
            return all;
        const std::uint16_t id = r.fdsc;
        for (int guard = 0; guard < 100000; ++guard) {
            const auto batch = packed();
            all.insert(all.end(), batch.begin(), batch.end());
            // The test for an empty batch also protects batch.back() below, whose position tells
            // the server where to resume.
            if (batch.empty() || reply().fdsc == DIR_NO_CONTEXT)
                break;
            if (next(NEXT_FIND, id, attr, batch.back().position).res != SUCCESS)
                break;
        }
        return all;
    }
};
