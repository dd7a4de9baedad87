// The virtual EMS boards of the driver's minors 64-127: the board's port
// base and size by minor, its page map of the first megabyte's 16 KB frames,
// and the page registers that remap a frame to an EMS page of the image.
#pragma once

#include "driver/dev/devbind.h"
#include "driver/dev/io_monitor.h"

#include <cstdint>

inline constexpr int VEMS_BOARDS = 64;
inline constexpr int VEMS_FRAMES = 64;
inline constexpr std::uint16_t VEMS_NONE = 0xFFFF;
inline constexpr std::uint32_t VEMS_PAGE = 0x4000;

struct vems {
    std::uint16_t page_map[VEMS_FRAMES]; // the EMS page each frame shows, VEMS_NONE none
    std::uint16_t frame_base;            // the frame of page register 0
    std::uint16_t last_page;             // the board's size in pages less one
    std::uint32_t reserved;
};

extern const std::uint16_t _M_emsio[8];
extern const std::uint16_t _M_maxemspages[8];

std::uint32_t vems_base(int board);
std::uint32_t vems_pages(int board);

int _M_vemsioctl(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint32_t cmd,
                 std::uint64_t arg, int board, std::int64_t* rval);
vems* _M_getvems(vm_hooks* vm, int board);
// 0, or EINVAL when the board's size differs from the VM's EMS size.
int _M_alloc_ems(vm_hooks* vm, const vems* board);
int _M_virems(vpi_request* req, vm_regs* frame);
int _M_pagemap(vm_hooks* vm, vems* board, std::uint32_t frame, std::uint16_t page);
