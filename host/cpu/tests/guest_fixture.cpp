/*
 * Prepares a real guest for the tests: it finds QEMU on the PATH, writes the assembled V86 program
 * into a memfd image and starts a qemu back end on that image. The program opens with a table of
 * 16-bit offsets, from which the frames for each entry take their EIP. A successful start must
 * therefore come before asking for entries, frames or the back end.
 */
#include "host/cpu/tests/guest_fixture.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace host::cpu::test {

std::string qemu_program() {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t pos = 0;
    // The bound includes the string's end; the last element sets pos to size + 1, which ends the
    // loop.
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos)
            end = dirs.size();
        std::string full = dirs.substr(pos, end - pos) + "/qemu-system-i386";
        if (access(full.c_str(), X_OK) == 0)
            return full;
        pos = end + 1;
    }
    return {};
}

std::vector<uint8_t> read_guest_program(const std::string& name) {
    std::ifstream in(std::string(KELVO_CPU_GUEST_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

GuestVm::~GuestVm() {
    // Members are destroyed only after this body, so the reset makes the back end go before its
    // image descriptor is closed.
    cpu_.reset();
    if (image_fd_ >= 0)
        close(image_fd_);
}

bool GuestVm::start(uint32_t image_size, std::string& why, const Config& base) {
    program_ = read_guest_program("v86_traps.bin");
    // An unreadable file gives an empty vector, which this check catches along with a cut-off
    // table.
    if (program_.size() < E_COUNT * 2) {
        why = "guest program v86_traps.bin missing";
        return false;
    }
    image_fd_ = int(syscall(SYS_memfd_create, "test-image", MFD_CLOEXEC));
    if (image_fd_ < 0 || ftruncate(image_fd_, image_size) != 0) {
        why = "memfd";
        return false;
    }
    if (pwrite(image_fd_, program_.data(), program_.size(), CODE_SEG * 16) != ssize_t(program_.size())) {
        why = "writing the program";
        return false;
    }
    cpu_ = std::make_unique<QemuBackend>();
    Config config = base;
    config.image_fd = image_fd_;
    config.image_size = image_size;
    if (!cpu_->start(config)) {
        why = cpu_->error();
        return false;
    }
    return true;
}

uint16_t GuestVm::entry(Entry e) const {
    return uint16_t(program_[e * 2] | program_[e * 2 + 1] << 8);
}

trap_frame GuestVm::frame_at(Entry e, uint32_t iopl) const {
    trap_frame f{};
    f.tf_eip = entry(e);
    f.tf_cs = CODE_SEG;
    // IOPL is bits 12 and 13, so level 3 adds 0x3000.
    f.tf_eflags = TF_EFLAGS_VM | 0x200 | 0x2 | (iopl << 12);
    f.tf_esp = 0xFFFE;
    f.tf_ss = STACK_SEG;
    f.tf_v86_ds = DATA_SEG;
    f.tf_v86_es = DATA_SEG;
    return f;
}

} // namespace host::cpu::test
