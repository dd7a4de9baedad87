// The bridge's side of the DXS file server: its services over the guest view
// and the packet lists, the server's request context, and the call that hands
// one request frame to the dispatcher.
#pragma once

#include "bridge/bridge.h"

#include "fileserver/dxs_context.h"
#include "fileserver/dxs_services.h"

#include <cstddef>
#include <cstdint>

class bridge_dxs_services : public dxs_services {
public:
    std::uint32_t copy_packet_back(dxs_frame* reply) override;
    dxs_data_ref packet_text_addr(const dxs_frame& request) override;
    dxs_data_ref packet_text2_addr(const dxs_frame& request) override;
    long vds_read(const dxs_data_ref& from, std::uint32_t offset, std::span<std::uint8_t> to) override;
    long vds_write(const dxs_data_ref& to, std::uint32_t offset, std::span<const std::uint8_t> from) override;
    long vds_io(int direction, int fd, const dxs_data_ref& ref, std::uint32_t count, bool text) override;
    // The init data and the virtual AUTOEXEC.BAT belong to later parts of
    // the server: neither is available yet.
    bool get_init(const dxs_frame&, dxs_frame&, std::span<std::uint8_t>) override { return false; }
    bool autoexec_active() override { return false; }
    void fake_autoexec_name(dxs_frame&, std::span<std::uint8_t>) override {}
    int fake_open(dxs_frame&) override { return -1; }
    void fake_lseek(int, std::uint32_t, dxs_frame&) override {}
    void fake_read(int, std::uint32_t, std::uint32_t, dxs_frame& reply, std::span<std::uint8_t>) override
    {
        reply.b_cnt = 0;
        reply.t_cnt = 0;
    }
    void fake_close(int, dxs_frame&) override {}
    void autoexec_release() override {}
    void cache_ctrl(const char* name, const struct stat& status, dxs_frame& reply) override;
    void tvcache_delete(const char* name, const struct stat& status) override;
    // REQ_SPOOL (bridge/spool.cpp): always answered by the dispatcher.
    bool spool_print(const char* text, dxs_frame& reply) override;
    // A print file's job (bridge/spool.cpp).
    int print_job(const char* path, const char* command) override;
    void set_exit_code(int mode) override
    {
        exit_code = mode;
        ::set_exit_code(mode);
    }
    // A last component of exactly "CON" or "con" is the console: the host
    // terminal. The Windows 95 setup's system.ini hook is not built yet.
    bool fromfunny(char* path, int flag, const char* caller) override;
    const char* device_dos_name() override { return dos_device; }

    int exit_code = -1;
    char dos_device[8] = "";
};

// Kinds of data references this transport hands out.
enum : std::uint32_t {
    BRIDGE_DATA_GUEST = 1,   // RM: `where` is a physical guest address
    BRIDGE_DATA_EDDS = 2,    // BXP: `where` is the list's offset in the current packet
};

extern bridge_dxs_services bridge_services;
extern dxs_context server_context;

// Hands one request frame (`len` bytes: the header and the text that came
// with it) to the file server, after tracing it as received.
void serve_dxs_request(std::uint8_t* frame, std::size_t len);
