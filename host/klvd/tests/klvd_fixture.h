// A klvd of the test's own, on a socket in a private directory.
#pragma once

#include "kelvo/paths.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <functional>
#include <string>
#include <vector>

class klvd_instance {
public:
    ~klvd_instance() { stop(); }
    // Starts klvd and waits until it serves; false with `why` on failure.
    bool start(const std::vector<std::string>& args, std::string* why);
    void stop();
    // klvd's console output so far.
    std::string console() const;
    // Waits (bounded) until the console shows `text` `times` times.
    bool wait_console(const std::string& text, int times = 1) const;
    static int count(const std::string& hay, const std::string& needle);

    pid_t pid = -1;
    // Set before start: serve this socket instead of one in the private
    // directory (a test in a mount namespace of its own may take the fixed path).
    std::string fixed_socket;
    // Set before start: options added to those start is given (a harness
    // that starts klvd itself can so be told "--cpu null").
    std::vector<std::string> extra_args;
    std::string dir;
    std::string socket;
    std::string log;
    kelvo::fixed_paths table{};
};

// The server side of a test session with a guest program: the first free
// session node opened and made the VM server, a memory image of `size` bytes
// (a memfd) holding the file `guest` at guest address `load`, handed to the
// driver with call 48 and mapped shared. "" on success, else what failed
// (a guest file shorter than `min_guest` bytes counts as a failure).
struct guest_image {
    int task = -1;
    int image = -1;
    std::uint8_t* mem = nullptr;
};
// With `ems` bytes of EMS memory the image holds them after `size`, followed
// by the 16 KB EMS window, as the launcher lays them out.
std::string open_guest_session(std::uint32_t size, const char* guest, std::uint32_t load,
                               std::size_t min_guest, guest_image* out, std::uint32_t ems = 0);

// Runs `body` in a forked child; its return value is the child's exit
// status. Returns the status, or -1 when the child did not exit normally.
int run_child(int (*body)(void*), void* arg);
template <typename F>
int in_child(F f)
{
    return run_child([](void* p) { return (*static_cast<F*>(p))(); }, &f);
}

// qemu-system-i386 is installed (the qemu back end can run guests).
bool klvd_have_qemu();

// The VM process of a test session: a child that runs `child_setup` (signal
// dispositions), issues call 5 for `task`, runs `child_made` (what needs a VM
// process), waits for the go and issues the start call at 0000:`ip` with the
// stack below `boot` (it exits 0 when the start call ends with ESRCH). The
// parent runs `before` once call 5 is done (the port table exists), lets the
// child start and waits until the VM is made ready. "" with *pid set, or what
// failed.
std::string start_vm_child(int task, std::uint32_t boot, std::uint32_t ip, const std::function<void()>& child_setup,
                           const std::function<void()>& before, pid_t* pid,
                           const std::function<void()>& child_made = nullptr);
