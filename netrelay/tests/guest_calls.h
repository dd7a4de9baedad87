// The guest's socket library as the tests play it: argument blocks, EDDS
// lists and buffers written into guest memory, results read back.
#pragma once

#include "bridge/bxp_packet.h"
#include "netrelay/relay.h"

#include <netdb.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace wsguest {

struct arg {
    std::uint32_t value;
    std::uint32_t type;
};
inline arg V(std::uint32_t v) { return {v, PARM_VAL}; }
inline arg B(std::uint32_t edds) { return {edds, PARM_WRITTEN_BACK}; }   // written back
inline arg R(std::uint32_t edds) { return {edds, 3}; }                   // only read

// Guest memory at `mem`, `size` bytes; the block at `block`; buffers are
// handed out upwards from `heap`.
struct library {
    std::uint8_t* mem;
    std::uint32_t size;
    std::uint32_t block;
    std::uint32_t heap_start;
    std::uint32_t heap;

    library(std::uint8_t* m, std::uint32_t s, std::uint32_t blk, std::uint32_t h)
        : mem(m), size(s), block(blk), heap_start(h), heap(h) {}

    void reset_heap() { heap = heap_start; }
    std::uint32_t alloc(std::uint32_t n)
    {
        std::uint32_t at = heap;
        heap += (n + 15) & ~15u;
        std::memset(mem + at, 0, n);
        return at;
    }
    // An EDDS of the regions {address, size}; `list_size` its ed_region_size
    // (the sum of the regions when 0).
    std::uint32_t edds(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& regions, std::uint32_t list_size = 0)
    {
        std::uint32_t at = alloc(static_cast<std::uint32_t>(edds_size(static_cast<std::uint16_t>(regions.size()))));
        edds_header h{};
        std::uint32_t sum = 0;
        for (auto& r : regions)
            sum += r.second;
        h.ed_region_size = list_size ? list_size : sum;
        h.ed_num_used = static_cast<std::uint16_t>(regions.size());
        h.ed_num_avail = h.ed_num_used;
        std::memcpy(mem + at, &h, sizeof h);
        for (std::size_t i = 0; i < regions.size(); ++i) {
            edds_region r{regions[i].first, regions[i].second};
            std::memcpy(mem + at + sizeof h + 8 * i, &r, sizeof r);
        }
        return at;
    }
    // A buffer of one region holding `bytes`; its EDDS address, its data at `*data`.
    std::uint32_t buffer(const void* bytes, std::uint32_t n, std::uint32_t* data = nullptr)
    {
        std::uint32_t d = alloc(n);
        if (bytes)
            std::memcpy(mem + d, bytes, n);
        if (data)
            *data = d;
        return edds({{d, n}});
    }
    std::uint32_t buffer(std::uint32_t n, std::uint32_t* data = nullptr) { return buffer(nullptr, n, data); }
    std::uint32_t string(const std::string& s, std::uint32_t* data = nullptr)
    {
        return buffer(s.c_str(), static_cast<std::uint32_t>(s.size() + 1), data);
    }
    std::uint32_t u32(std::uint32_t v, std::uint32_t* data = nullptr) { return buffer(&v, 4, data); }
    std::uint32_t addr_in(std::uint16_t port, std::uint32_t* data = nullptr, std::uint32_t ip = 0x7F000001)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(ip);
        return buffer(&a, sizeof a, data);
    }

    // Writes the block: command, parameters, result type (1: in the block).
    void write_block(std::uint32_t command, std::initializer_list<arg> params, std::uint32_t result_type = PARM_VAL,
                     std::uint32_t result_edds = 0, std::uint32_t count = 0xFFFFFFFF)
    {
        ParamStruct b{};
        b.command = command;
        b.count = count == 0xFFFFFFFF ? static_cast<std::uint32_t>(params.size()) : count;
        int i = 0;
        for (const arg& a : params) {
            b.p[i].value = a.value;
            b.p[i].type = a.type;
            ++i;
        }
        b.result_type = result_type;
        b.result = result_type == PARM_VAL ? 0x5A5A5A5A : result_edds;
        b.error = 0xEEEE;
        std::memcpy(mem + block, &b, sizeof b);
    }
    template <typename T>
    T load(std::uint32_t at) const
    {
        T v;
        std::memcpy(&v, mem + at, sizeof v);
        return v;
    }
    std::uint32_t read_u32(std::uint32_t at) const { return load<std::uint32_t>(at); }
    std::uint16_t read_u16(std::uint32_t at) const { return load<std::uint16_t>(at); }
    std::int16_t result() const { return load<std::int16_t>(block + offsetof(ParamStruct, result)); }
    std::uint32_t error() const { return load<std::uint32_t>(block + offsetof(ParamStruct, error)); }
};

// A far pointer of a packed record, followed inside the result buffer at
// guest address `data` (whose segment:offset was `seg`:`off`); the byte
// position in guest memory, or 0 for a null pointer.
inline std::uint32_t follow(const library& g, std::uint32_t at, std::uint16_t seg, std::uint16_t off, std::uint32_t data)
{
    std::uint16_t o = g.read_u16(at), s = g.read_u16(at + 2);
    if (o == 0 && s == 0)
        return 0;
    if (s != seg || o < off)
        return 0xFFFFFFFF;
    return data + (o - off);
}

inline std::vector<std::string> string_list(const library& g, std::uint32_t list, std::uint16_t seg, std::uint16_t off,
                                            std::uint32_t data)
{
    std::vector<std::string> out;
    for (std::uint32_t p; (p = follow(g, list, seg, off, data)) != 0; list += 4) {
        if (p == 0xFFFFFFFF)
            return {"<bad pointer>"};
        out.emplace_back(reinterpret_cast<const char*>(g.mem + p));
    }
    return out;
}

} // namespace wsguest
