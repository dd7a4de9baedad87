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
    // The init data and the virtual AUTOEXEC.BAT (bridge/init_data.h).
    bool get_init(const dxs_frame& request, dxs_frame& reply, std::span<std::uint8_t> text) override;
    bool autoexec_active() override;
    void fake_autoexec_name(dxs_frame& reply, std::span<std::uint8_t> text) override;
    int fake_open(dxs_frame& reply) override;
    void fake_lseek(int fdsc, std::uint32_t offset, dxs_frame& reply) override;
    void fake_read(int fdsc, std::uint32_t count, std::uint32_t offset, dxs_frame& reply,
                   std::span<std::uint8_t> text) override;
    void fake_close(int fdsc, dxs_frame& reply) override;
    void autoexec_release() override;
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
    // The console device and the Windows 95 setup's system.ini hook.
    bool fromfunny(char* path, int flag, const char* caller) override;
    const char* device_dos_name() override;

    int exit_code = -1;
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
