#include "host/cpu/backend.h"

#include "host/cpu/qemu_backend.h"

namespace host::cpu {

std::unique_ptr<Backend> make_backend(const std::string& name) {
    if (name == "qemu")
        return std::make_unique<QemuBackend>();
    return nullptr;  // no kvm back end is built (its self-test fails on these hosts)
}

} // namespace host::cpu
