/*
 * Gives a VM one shared memory area, described by a file descriptor, klvd's own mapping of it, a
 * guest linear start and a length. klv_em_area_set checks and maps the new file first, then swaps
 * all four fields under vm86lock, so a failed call leaves the old area in place. The read and
 * write calls turn a guest linear address into an offset in that mapping once klv_em_area_holds
 * accepts the range. klv_em_area_release empties the fields under the same lock.
 */
#include "driver/core/klv_em_area.h"

#include "driver/core/klv_cpu.h"
#include "driver/core/vm86p.h"
#include "host/kernel/ksvc_maps.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

void unmap_area(std::uint8_t* base, std::uint32_t length, int fd)
{
    if (base)
        munmap(base, length);
    if (fd >= 0)
        close(fd);
}

} // namespace

int klv_em_area_set(vm86p* vm, int fd, std::uint32_t eip, std::uint32_t esp)
{
    struct stat st;
    std::uint64_t start = 0, length = 0;
    int err = 0;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        err = EBADF;
    else
        err = caller_shared_mapping(fd, &start, &length);
    if (err) {
        if (fd >= 0)
            close(fd);
        return err;
    }
    // A 32-bit guest range the file fills, holding the entry and the stack top.
    if (length == 0 || start + length > 0x100000000ull || length > static_cast<std::uint64_t>(st.st_size) ||
        eip < start || eip - start >= length || esp <= start || esp - start > length) {
        close(fd);
        return EINVAL;
    }
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        err = errno;
        close(fd);
        return err;
    }
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    std::uint8_t* old_base = vm->em_area_base;
    std::uint32_t old_length = vm->em_area_length;
    int old_fd = vm->em_area_fd;
    vm->em_area_fd = fd;
    vm->em_area_base = static_cast<std::uint8_t*>(p);
    vm->em_area_linear = static_cast<std::uint32_t>(start);
    vm->em_area_length = static_cast<std::uint32_t>(length);
    _M_klvunlock(vm->vm86lock, pl);
    // The old mapping and descriptor go once the VM's fields name the new ones, and outside the
    // lock.
    unmap_area(old_base, old_length, old_fd);
    return 0;
}

void klv_em_area_release(vm86p* vm)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    std::uint8_t* base = vm->em_area_base;
    std::uint32_t length = vm->em_area_length;
    int fd = vm->em_area_fd;
    vm->em_area_base = nullptr;
    vm->em_area_fd = -1;
    vm->em_area_linear = vm->em_area_length = 0;
    _M_klvunlock(vm->vm86lock, pl);
    unmap_area(base, length, fd);
}

bool klv_em_area_holds(const vm86p* vm, std::uint32_t lin, std::size_t len)
{
    // Subtracting rather than adding keeps a range near 4 GB from wrapping: in an area at 0x10000
    // of length 0x4000, lin 0x13FFC may take 4 bytes but not 5.
    return vm->em_area_base && lin >= vm->em_area_linear && lin - vm->em_area_linear <= vm->em_area_length &&
           len <= vm->em_area_length - (lin - vm->em_area_linear);
}

bool klv_em_area_read(const vm86p* vm, std::uint32_t lin, void* dst, std::size_t len)
{
    if (!klv_em_area_holds(vm, lin, len))
        return false;
    return klv_guarded_copy(dst, vm->em_area_base + (lin - vm->em_area_linear), len);
}

bool klv_em_area_write(vm86p* vm, std::uint32_t lin, const void* src, std::size_t len)
{
    if (!klv_em_area_holds(vm, lin, len))
        return false;
    return klv_guarded_copy(vm->em_area_base + (lin - vm->em_area_linear), src, len);
}
