// A request context over a plain guest buffer, frames to send through the
// real dispatcher, and the program log captured in a temporary file.
#pragma once

#include "fileserver/dxs_dispatch.h"
#include "fileserver/dxs_nls.h"
#include "fileserver/dxs_testservices.h"

#include "kelvo/program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// A request frame under construction.
struct dxs_request {
    // The header starts as zero bytes, so a field that the constructor leaves alone goes out as 0.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(DXS_HEADER_SIZE);
    // The reference points into bytes; text() may reallocate the vector, so call h() again after
    // it.
    dxs_frame& h() { return *reinterpret_cast<dxs_frame*>(bytes.data()); }

    dxs_request(std::uint8_t req, std::uint8_t xmit = XMIT_NEW, std::uint8_t seq = 7)
    {
        h().req = req;
        h().xmitCode = xmit;
        h().seq = seq;
        h().select = DXS_SHELL;
    }
    // Text bytes after the header; t_cnt counts them.
    dxs_request& text(const void* data, std::size_t n)
    {
        // Cutting back to the header makes a second text() replace the first one instead of adding
        // to it.
        bytes.resize(DXS_HEADER_SIZE);
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
        // The count has 16 bits, so n must stay below 65536; 65537 would be sent as 1.
        h().t_cnt = std::uint16_t(n);
        return *this;
    }
    // A string with its terminating zero.
    dxs_request& str(const std::string& s) { return text(s.c_str(), s.size() + 1); }
};

// The program log in a temporary file, with a mask of its own.
struct log_capture {
    FILE* log = nullptr;
    FILE* start(std::uint32_t mask)
    {
        // Closes a capture that is still running, so a second start() gets an empty file.
        stop();
        log = std::tmpfile();
        logFile = log;
        dbgEnable = mask;
        return log;
    }
    void stop()
    {
        // Closing a tmpfile() deletes it, so text() has to be called before stop().
        if (log)
            std::fclose(log);
        // Clearing log lets stop() run again, as the destructor does after TearDown.
        log = nullptr;
        logFile = nullptr;
        dbgEnable = 0;
    }
    std::string text()
    {
        // Needs a started capture. The flush and rewind are required between writing and reading
        // on one stream.
        std::fflush(log);
        std::rewind(log);
        std::string s;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, log)) > 0)
            s.append(buf, n);
        // Goes back to the end, so the program can go on logging after a test has looked at the
        // text.
        std::fseek(log, 0, SEEK_END);
        return s;
    }
    ~log_capture() { stop(); }
};

class DxsTest : public ::testing::Test {
protected:
    static constexpr std::size_t guest_size = 0x20000;

    // Declared before ctx, so it is built first and destroyed last.
    dxs_buffer_services svc{guest_size};
    dxs_context ctx{};
    FILE* log = nullptr;
    log_capture capture;

    void SetUp() override
    {
        dxs_reset_for_tests();
        // Handler slots are global. Emptying them leaves a test just the handlers it installs
        // after this SetUp.
        for (int s = 0; s < DXS_H_COUNT; ++s)
            dxs_set_handler(dxs_handler_slot(s), nullptr);
        dxs_context_init(ctx, &svc);
        // A failure here ends SetUp and skips the test body, but TearDown still runs.
        ASSERT_EQ(set_packet_text_size(ctx, 1024), 1024u);
        update_packet_buffers(ctx);
    }
    void TearDown() override
    {
        for (int s = 0; s < DXS_H_COUNT; ++s)
            dxs_set_handler(dxs_handler_slot(s), nullptr);
        dxs_context_release(ctx);
        // Stopped after the context is released, so anything logged during the release still has
        // an open file.
        stop_log();
        dxs_reset_for_tests();
    }

    void start_log(std::uint32_t mask) { log = capture.start(mask); }
    void stop_log()
    {
        capture.stop();
        log = nullptr;
    }
    std::string log_text() { return capture.text(); }

    // Dispatches a frame and returns the reply header that went back.
    const dxs_frame& send(dxs_request& rq)
    {
        const int before = svc.replies;
        dxs_dispatch(rq.bytes, ctx);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(svc.replies, before + 1) << "no reply for request " << int(rq.h().req);
        // Pads a missing or short reply with zeros, so that the header cast in reply() stays
        // inside the vector.
        if (svc.last_reply.size() < DXS_HEADER_SIZE)
            svc.last_reply.resize(DXS_HEADER_SIZE);
        return reply();
    }
    // Refers to svc.last_reply itself: read the fields before the next send() replaces them.
    const dxs_frame& reply() const { return *reinterpret_cast<const dxs_frame*>(svc.last_reply.data()); }
    std::vector<std::uint8_t> reply_text() const
    {
        return {svc.last_reply.begin() + DXS_TEXT_OFFSET, svc.last_reply.end()};
    }
    std::string reply_string() const
    {
        auto t = reply_text();
        // strnlen stops at the first zero or at the end of the text, so an unterminated reply is
        // read no further than its bytes.
        return std::string(reinterpret_cast<const char*>(t.data()), strnlen(reinterpret_cast<const char*>(t.data()), t.size()));
    }
};
