/*
 * Routes each port access to the model whose claimed range covers the port, and builds the one bus
 * with the CMOS, VGA and speaker models on it. Both access directions look the claim up under the
 * bus lock and call the model after releasing it, so a model needs its own locking, as the CMOS
 * model has. CMOS access takes two steps: a write to 0x70 selects a register, and a later access
 * to 0x71 reads or writes it.
 */
#include "host/kernel/machine_ports.h"

#include "host/kernel/vga_model.h"

#include <algorithm>

void machine_port_bus::attach(std::uint32_t low, std::uint32_t high, port_model* model)
{
    std::lock_guard<std::mutex> g(mtx_);
    claims_.push_back({low, high, model});
}

void machine_port_bus::detach(port_model* model)
{
    std::lock_guard<std::mutex> g(mtx_);
    claims_.erase(std::remove_if(claims_.begin(), claims_.end(), [model](const claim& c) { return c.model == model; }),
                  claims_.end());
}

port_model* machine_port_bus::find(std::uint32_t port)
{
    std::lock_guard<std::mutex> g(mtx_);
    for (const claim& c : claims_)
        if (port >= c.low && port <= c.high)
            return c.model;
    return nullptr;
}

std::uint32_t machine_port_bus::in(std::uint32_t port, std::uint32_t size)
{
    port_model* m = find(port);
    return m ? m->in(port, size) : 0xFFFFFFFFu;
}

void machine_port_bus::out(std::uint32_t port, std::uint32_t size, std::uint32_t value)
{
    if (port_model* m = find(port))
        m->out(port, size, value);
}

host_cmos_model::host_cmos_model() { regs_[0x10] = HOST_FLOPPY_DEFAULT; }

void host_cmos_model::set_floppy(std::uint8_t types)
{
    std::lock_guard<std::mutex> g(mtx_);
    regs_[0x10] = types;
}

std::uint32_t host_cmos_model::in(std::uint32_t port, std::uint32_t)
{
    std::lock_guard<std::mutex> g(mtx_);
    return port == 0x70 ? 0xFFu : regs_[index_];
}

void host_cmos_model::out(std::uint32_t port, std::uint32_t, std::uint32_t value)
{
    std::lock_guard<std::mutex> g(mtx_);
    // The mask keeps the index inside the 128 registers: writing 0x90 selects register 0x10.
    if (port == 0x70)
        index_ = static_cast<std::uint8_t>(value & 0x7F);
    else
        regs_[index_] = static_cast<std::uint8_t>(value);
}

host_cmos_model& host_cmos()
{
    static host_cmos_model cmos;
    return cmos;
}

machine_port_bus& machine_ports()
{
    static machine_port_bus* bus = [] {
        auto* b = new machine_port_bus;
        b->attach(0x70, 0x71, &host_cmos());
        b->attach(0x3B0, 0x3DF, &host_vga());
        b->attach(0x42, 0x43, &host_speaker());
        b->attach(0x61, 0x61, &host_speaker());
        return b;
    }();
    return *bus;
}
