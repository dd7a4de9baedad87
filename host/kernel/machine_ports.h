// The machine's real ports as models on one port bus: what a VM given a real
// port reaches, and what the driver reads of the machine (the host CMOS).
// Nothing here touches this machine's own ports. Models claim port ranges;
// an unclaimed port floats high and takes writes without effect.
#pragma once

#include "driver/dev/io_monitor.h"

#include <cstdint>
#include <mutex>
#include <vector>

class port_model {
public:
    virtual ~port_model() = default;
    virtual std::uint32_t in(std::uint32_t port, std::uint32_t size) = 0;
    virtual void out(std::uint32_t port, std::uint32_t size, std::uint32_t value) = 0;
};

class machine_port_bus final : public port_bus {
public:
    // The model answers low..high (the first claim of a port wins).
    void attach(std::uint32_t low, std::uint32_t high, port_model* model);
    void detach(port_model* model);
    std::uint32_t in(std::uint32_t port, std::uint32_t size) override;
    void out(std::uint32_t port, std::uint32_t size, std::uint32_t value) override;

private:
    struct claim {
        std::uint32_t low, high;
        port_model* model;
    };
    port_model* find(std::uint32_t port);
    std::mutex mtx_;
    std::vector<claim> claims_;
};

// The host CMOS at 0x70-0x71: 128 registers behind an index; its floppy
// byte (register 0x10) comes from klvd's setting.
class host_cmos_model final : public port_model {
public:
    host_cmos_model();
    void set_floppy(std::uint8_t types);
    std::uint32_t in(std::uint32_t port, std::uint32_t size) override;
    void out(std::uint32_t port, std::uint32_t size, std::uint32_t value) override;

private:
    std::mutex mtx_;
    std::uint8_t index_ = 0;
    std::uint8_t regs_[128] = {};
};

// The bus and its models of this klvd; the host CMOS, the VGA and the
// speaker (host/kernel/vga_model.h) are attached.
machine_port_bus& machine_ports();
host_cmos_model& host_cmos();
// The default floppy byte of the host CMOS: one 1.44 MB drive A.
inline constexpr std::uint8_t HOST_FLOPPY_DEFAULT = 0x40;
