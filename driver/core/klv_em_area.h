// The emulator's area of a VM (call 21): the shared memory file holding the
// emulator's image, stack and parameter block, at the linear addresses where
// the VM process maps it. klvd keeps the file and a mapping of its own; the
// CPU back end shows the same pages to the guest at the same addresses.
#pragma once

#include <cstddef>
#include <cstdint>

struct vm86p;

// Takes `fd` (owned from here on) as the VM's area. The caller must map it
// shared at offset 0, and the area must hold the emulator's entry `eip` and
// the top of its stack `esp`. 0 or an errno (the old area stays then).
int klv_em_area_set(vm86p* vm, int fd, std::uint32_t eip, std::uint32_t esp);
// Drops the area (VM exit).
void klv_em_area_release(vm86p* vm);

// Is [lin, lin + len) inside the area?
bool klv_em_area_holds(const vm86p* vm, std::uint32_t lin, std::size_t len);
// Guest linear accesses inside the area; false outside it.
bool klv_em_area_read(const vm86p* vm, std::uint32_t lin, void* dst, std::size_t len);
bool klv_em_area_write(vm86p* vm, std::uint32_t lin, const void* src, std::size_t len);
