// What the file server needs of the guest bridge: the reply copy-back, the
// guest data of reads and writes, the init data, the virtual AUTOEXEC.BAT,
// the file version cache, spooling and the exit code. The bridge implements
// this class; dxs_buffer_services (dxs_testservices.h) implements it over a
// plain bounds-checked buffer for tests and the test server.
#pragma once

#include "fileserver/dxs_frame.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// A bounds-checked view of guest memory: every access names an address and
// a length, and one outside the view is refused instead of trusted.
class dxs_guest_view {
public:
    dxs_guest_view() = default;
    dxs_guest_view(std::uint8_t* base, std::size_t size) : base_(base), size_(size) {}

    std::size_t size() const { return size_; }
    bool contains(std::uint64_t addr, std::uint64_t len) const
    {
        return addr <= size_ && len <= size_ - addr;
    }
    // The bytes at [addr, addr + len), or an empty span when any is outside.
    std::span<std::uint8_t> span(std::uint64_t addr, std::uint64_t len) const
    {
        if (!base_ || !contains(addr, len))
            return {};
        return {base_ + addr, static_cast<std::size_t>(len)};
    }
    // Real-mode segment:offset (segment in the high word) to a linear address.
    static std::uint64_t real_mode_linear(std::uint32_t seg_off)
    {
        return (std::uint64_t(seg_off >> 16) << 4) + (seg_off & 0xFFFF);
    }

private:
    std::uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
};

// Where the data of a read or write lies, as the transport describes it (an
// RM guest address or a BXP EDDS list). Opaque to the file server: only the
// transport's vds_read and vds_write interpret it.
struct dxs_data_ref {
    std::uint32_t kind = 0;   // 0: none (the reply's own text area is used)
    std::uint64_t where = 0;  // transport's own meaning
    std::uint32_t size = 0;   // bytes the transport can move there
    bool present() const { return kind != 0; }
};

class dxs_services {
public:
    virtual ~dxs_services() = default;

    // Writes the reply to the guest (header and text; header only for
    // requests 6 to 9) and returns the reply length. A reply longer than
    // DXS_MAX_REPLY goes back as INTERNAL_ERRORS without text.
    virtual std::uint32_t copy_packet_back(dxs_frame* reply) = 0;

    // Data of requests 6 to 9: the request data (writes) and the reply data
    // (reads); none when the transport has no such buffer.
    virtual dxs_data_ref packet_text_addr(const dxs_frame& request) = 0;
    virtual dxs_data_ref packet_text2_addr(const dxs_frame& request) = 0;
    // Guest transfers through a data reference, at `offset` into it; the
    // number of bytes moved, or -1 when the range lies outside it.
    virtual long vds_read(const dxs_data_ref& from, std::uint32_t offset,
                          std::span<std::uint8_t> to) = 0;
    virtual long vds_write(const dxs_data_ref& to, std::uint32_t offset,
                           std::span<const std::uint8_t> from) = 0;
    // Descriptor transfers between a host file and the data of a read or
    // write: direction 0 reads up to `count` bytes from `fd` into the data,
    // 1 writes `count` bytes of it to `fd`; in text mode the text is
    // translated between the guest's code page and the host code set on the
    // way. Bytes of guest data moved, or -1 with errno (EFAULT: the data
    // does not hold `count` bytes). This default goes through a bounce
    // buffer and vds_read/vds_write; a transport moves the data directly.
    virtual long vds_io(int direction, int fd, const dxs_data_ref& ref, std::uint32_t count, bool text);

    // GET_INIT_DATA; false when the transport has no init data to give.
    virtual bool get_init(const dxs_frame& request, dxs_frame& reply,
                          std::span<std::uint8_t> reply_text) = 0;

    // The virtual AUTOEXEC.BAT: active while its use count is not 0.
    virtual bool autoexec_active() = 0;
    virtual void fake_autoexec_name(dxs_frame& reply, std::span<std::uint8_t> reply_text) = 0;
    virtual int fake_open(dxs_frame& reply) = 0;  // the virtual descriptor
    virtual void fake_lseek(int fdsc, std::uint32_t offset, dxs_frame& reply) = 0;
    virtual void fake_read(int fdsc, std::uint32_t count, std::uint32_t offset, dxs_frame& reply,
                           std::span<std::uint8_t> reply_text) = 0;
    virtual void fake_close(int fdsc, dxs_frame& reply) = 0;
    // Lowers the virtual file's use count by one.
    virtual void autoexec_release() = 0;

    // The file version cache, for the open, create and delete handlers:
    // fills the reply's cache fields (drvNum, versNum, offset, cache_ctl) for
    // an opened file, and counts a removed file's new version.
    virtual void cache_ctrl(const char* name, const struct stat& status, dxs_frame& reply) = 0;
    virtual void tvcache_delete(const char* name, const struct stat& status) = 0;

    // REQ_SPOOL: prints the spool file `name`; false when spooling is not
    // available.
    virtual bool spool_print(const char* name, dxs_frame& reply) = 0;
    // A print file's job: runs the shell command `command` detached, with the
    // file at host path `path` as its standard input; 0 when it was started,
    // 1 when no child could be made (none here: printing is not available).
    virtual int print_job(const char* /*path*/, const char* /*command*/) { return 1; }
    // EXIT: records the DOS exit code of the session.
    virtual void set_exit_code(int mode) = 0;

    // The device-name hook of searches and CHMOD: when `path` names the
    // console device, it is replaced by the host terminal device and the
    // DOS name is remembered (device_dos_name). Until the bridge supplies
    // it, no path is a device.
    virtual bool fromfunny(char* /*path*/, int /*flag*/, const char* /*caller*/) { return false; }
    virtual const char* device_dos_name() { return ""; }
};
