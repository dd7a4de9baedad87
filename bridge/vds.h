// Virtual DMA: data moved between a guest buffer described by an EDDS (a
// series of regions of guest physical memory) and a host descriptor or a
// host buffer, without an intermediate copy where the layout allows.
#pragma once

#include "bridge/bxp_packet.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Trace bit of the transfers (bit 31 traces them too).
inline constexpr std::uint32_t VDS_TRACE = 0x4000;
// Most vectors one readv or writev call is given.
inline constexpr int VDS_MAX_IOV = 15;

// A checked EDDS: its header lies in its container and every region in the
// guest image. Only vds_edds makes one.
struct vds_list {
    edds_header head{};
    const std::uint8_t* regions = nullptr;   // head.ed_num_used regions, unaligned
    std::uint16_t used = 0;

    edds_region region(int i) const;
    // Bytes all regions hold.
    std::uint64_t bytes() const;
};

// The one EDDS reader: the list at byte `off` of a container of `len` bytes
// (a packet, or guest memory for the disk requests). False with errno
// EFAULT when the header or its regions do not fit the container or a
// region lies outside the image; nothing is moved then.
bool vds_edds(const std::uint8_t* container, std::size_t len, std::size_t off, vds_list* out);

// Direction codes of vds_io.
enum : int { VDS_FROM_FD = 0, VDS_TO_FD = 1 };
// Direction codes of vds_copy_buffer.
enum : int { VDS_TO_GUEST = 0, VDS_FROM_GUEST = 1 };

// The common worker: `count` bytes between `fd` and the buffer; a non-zero
// `unit` is the smallest piece a transfer may be split into. Bytes moved, or
// -1 with errno (EINVAL: a count not a multiple of the unit, ENOSPC: no
// memory for the interim buffer or the vectors).
long vds_io(int direction, int fd, const vds_list& list, std::size_t count, std::size_t unit);
long vds_read(int fd, const vds_list& list, std::size_t count);
long vds_read_unit(int fd, const vds_list& list, std::size_t count, std::size_t unit);
long vds_write(int fd, const vds_list& list, std::size_t count);
long vds_write_unit(int fd, const vds_list& list, std::size_t count, std::size_t unit);
// True when no region before the one the transfer ends in splits a unit.
bool vds_check_units(const vds_list& list, std::size_t count, std::size_t unit);
// Zeroes `count` bytes of the buffer from byte `offset` on (never past its end).
void vds_zero(const vds_list& list, std::size_t offset, std::size_t count);
// Copies between `buffer` and the regions from byte `offset` of the list on:
// `count` bytes, or every region whole for -1. The bytes copied.
std::size_t vds_copy_buffer(void* buffer, const vds_list& list, int direction, long count,
                            std::size_t offset = 0);

// Code-set translation of the text-mode transfers.
// Host text into the guest: bytes written into guest memory, 0, or -1.
long vds_tovin_u2d(const vds_list& list, long out_max, const std::uint8_t* in, long in_count);
// Guest text for the host: on entry `data` holds the guest's data (one
// region's address or a list), on return the text to write and `count` its
// length. The result is a buffer to give to translate_free, or nullptr.
// Without a list (`list` null) `data` is a host buffer already.
std::uint8_t* vds_tovin_d2u(const vds_list* list, const std::uint8_t** data, long* count);
int translate(std::uint8_t* out, int out_max, const std::uint8_t* in, int in_count);
int translate_u2d(std::uint8_t* out, int out_max, const std::uint8_t* in, int in_count);
// A new buffer with the host text, or nullptr when no translation is needed
// or possible; a failed translation sets `count` to -1.
std::uint8_t* translate_d2u(const std::uint8_t** data, long* count);
void translate_free(std::uint8_t* buffer);

// Tests: the size of the interim buffer and of the vector array.
std::size_t vds_interim_size();
std::size_t vds_iov_size();
