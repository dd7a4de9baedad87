// The transport side of the dispatcher over a plain guest buffer, for unit
// tests, the fuzz target and the test server. Data addresses follow the RM
// transport: requests 6 to 9 name their guest buffer as segment:offset in
// `f_size`.
#pragma once

#include "fileserver/dxs_services.h"

#include <functional>
#include <string>
#include <vector>

class dxs_buffer_services : public dxs_services {
public:
    explicit dxs_buffer_services(std::size_t guest_size);
    // Guest memory that lives elsewhere (a mapping shared with a test).
    explicit dxs_buffer_services(std::span<std::uint8_t> memory);

    std::uint32_t copy_packet_back(dxs_frame* reply) override;
    dxs_data_ref packet_text_addr(const dxs_frame& request) override;
    dxs_data_ref packet_text2_addr(const dxs_frame& request) override;
    long vds_read(const dxs_data_ref& from, std::uint32_t offset, std::span<std::uint8_t> to) override;
    long vds_write(const dxs_data_ref& to, std::uint32_t offset,
                   std::span<const std::uint8_t> from) override;
    bool get_init(const dxs_frame& request, dxs_frame& reply,
                  std::span<std::uint8_t> reply_text) override;
    bool autoexec_active() override { return autoexec_uses > 0; }
    void fake_autoexec_name(dxs_frame& reply, std::span<std::uint8_t> reply_text) override;
    int fake_open(dxs_frame& reply) override;
    void fake_lseek(int fdsc, std::uint32_t offset, dxs_frame& reply) override;
    void fake_read(int fdsc, std::uint32_t count, std::uint32_t offset, dxs_frame& reply,
                   std::span<std::uint8_t> reply_text) override;
    void fake_close(int fdsc, dxs_frame& reply) override;
    void autoexec_release() override;
    // No version cache: opens are never cached.
    void cache_ctrl(const char*, const struct stat&, dxs_frame& reply) override { reply.cache_ctl = 0; }
    void tvcache_delete(const char*, const struct stat&) override { ++cache_deletes; }
    bool spool_print(const char* name, dxs_frame& reply) override;
    void set_exit_code(int mode) override { exit_code = mode; }
    int print_job(const char* path, const char* command) override
    {
        return print_runner ? print_runner(path, command) : 1;
    }

    std::vector<std::uint8_t> guest;  // the guest's memory (empty when it lives elsewhere)
    dxs_guest_view view;
    std::vector<std::uint8_t> last_reply;  // bytes of the last reply sent
    int replies = 0;
    std::function<void(std::span<const std::uint8_t>)> sink;  // also gets every reply

    std::string autoexec_text;  // the virtual AUTOEXEC.BAT
    int autoexec_uses = 0;
    int autoexec_fdsc = 0x40;
    int exit_code = -1;
    int cache_deletes = 0;
    // Runs print jobs (none: printing is not available).
    std::function<int(const char*, const char*)> print_runner;
};
