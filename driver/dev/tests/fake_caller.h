// The caller of a device ioctl for the device tests: its address space (one
// buffer at a fixed address) and a session table of fake VMs.
#pragma once

#include "driver/dev/devbind.h"
#include "driver/dev/tests/fake_vm.h"

#include <cstring>
#include <map>
#include <vector>

// The caller's address space: one buffer at a fixed address.
class caller_memory final : public user_memory {
public:
    static constexpr std::uint64_t base = 0x70001000; // a configuration address fits the block's 32-bit field
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(512);
    bool copyin(std::uint64_t addr, void* dst, std::size_t len) override {
        if (addr < base || addr - base + len > bytes.size())
            return false;
        std::memcpy(dst, bytes.data() + (addr - base), len);
        return true;
    }
    bool copyout(std::uint64_t addr, const void* src, std::size_t len) override {
        if (addr < base || addr - base + len > bytes.size())
            return false;
        std::memcpy(bytes.data() + (addr - base), src, len);
        return true;
    }
    void put(const dinit_block& b) { std::memcpy(bytes.data(), &b, sizeof b); }
    template <typename T>
    void put_at(std::size_t off, const T& v) { std::memcpy(bytes.data() + off, &v, sizeof v); }
    template <typename T>
    T get_at(std::size_t off) const {
        T v;
        std::memcpy(&v, bytes.data() + off, sizeof v);
        return v;
    }
};

class sessions_of_fakes final : public session_table {
public:
    struct entry {
        fake_vm* vm;
        std::uint32_t owner;
    };
    std::map<std::uint32_t, entry> table;
    int refs = 0;
    bool find(std::uint32_t task_id, vm_hooks** vm, std::uint32_t* owner) override {
        auto it = table.find(task_id);
        if (it == table.end())
            return false;
        ++refs;
        *vm = it->second.vm;
        *owner = it->second.owner;
        return true;
    }
    void release(vm_hooks*) override { --refs; }
};

