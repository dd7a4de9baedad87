// klvd: the driver host. Loads the `klv` driver, serves its device nodes on
// the driver socket and unloads the driver when it ends (SIGTERM, SIGINT).
//
//   klvd [--socket PATH] [--sessions N] [--verbose] [--ready-fd FD] [--test-minors] [--virtual-clock]
//        [--cpu auto|null] [--qemu PROGRAM] [--host-floppy BYTE|none]
#include "driver/core/klv_module.h"
#include "driver/core/klv_vm_hooks.h"
#include "host/devnode/klv_node_names.h"
#include "host/kernel/cdev.h"
#include "host/kernel/streams.h"
#include "host/klvd/cpu_host.h"
#include "host/klvd/cpu_invalidate.h"
#define KLVD_DLNK_INTERNAL
#include "host/klvd/console_model.h"
#include "driver/dev/kdcons.h"
#include "host/kernel/vga_model.h"
#include "host/klvd/dlnk.h"
#include "host/klvd/klvtest.h"
#include "host/klvd/module_nodes.h"
#include "host/kernel/ksvc.h"
#include "host/klvd/screen_map.h"
#include "host/klvd/server.h"
#include "host/klvd/vdsp_node.h"
#include "host/kernel/machine_ports.h"
#include "host/serial/serial_host.h"
#include "kelvo/paths.h"
#include "kelvo/signals.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void on_stop(int) { klvd::server_stop(); }

void usage()
{
    std::fprintf(stderr,
                 "usage: klvd [--socket PATH] [--sessions N] [--verbose] [--ready-fd FD] [--test-minors] [--virtual-clock]\n"
                 "            [--cpu auto|null] [--qemu PROGRAM] [--host-floppy BYTE|none]\n");
}

bool parse_int(const char* s, int lo, int hi, int* out)
{
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!s[0] || *end || v < lo || v > hi)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// The host CMOS's floppy byte: "none" (no drives) or a byte in C notation.
bool parse_floppy(const char* s, std::uint8_t* out)
{
    if (std::strcmp(s, "none") == 0) {
        *out = 0;
        return true;
    }
    char* end = nullptr;
    long v = std::strtol(s, &end, 0);
    if (!s[0] || *end || v < 0 || v > 0xFF)
        return false;
    *out = static_cast<std::uint8_t>(v);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    klvd::server_options opt;
    opt.socket_path = kelvo::paths().klvd_socket;
    int sessions = klv_default_sessions;
    int ready_fd = -1;
    bool verbose = false;
    bool virtual_clock = false;  // tests: time moves only through the test node
    klvd::cpu_options cpu;
    std::uint8_t host_floppy = HOST_FLOPPY_DEFAULT;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--socket" && has_value)
            opt.socket_path = argv[++i];
        else if (a == "--sessions" && has_value && parse_int(argv[i + 1], 1, 1024, &sessions))
            ++i;
        else if (a == "--ready-fd" && has_value && parse_int(argv[i + 1], 0, 65535, &ready_fd))
            ++i;
        else if (a == "--verbose")
            verbose = true;
        else if (a == "--cpu" && has_value && (std::string(argv[i + 1]) == "auto" || std::string(argv[i + 1]) == "null"))
            cpu.null_cpu = std::string(argv[++i]) == "null";
        else if (a == "--qemu" && has_value && argv[i + 1][0])
            cpu.qemu = argv[++i];
        else if (a == "--host-floppy" && has_value && parse_floppy(argv[i + 1], &host_floppy))
            ++i;
        else if (a == "--test-minors")
            opt.raw_minors = true;
        else if (a == "--virtual-clock")
            virtual_clock = true;
        else {
            usage();
            return 2;
        }
    }
    if (virtual_clock && !opt.raw_minors) {  // only the test node moves that clock
        usage();
        return 2;
    }
    // The driver host stands in for the kernel: only root runs it, so only
    // root can point it at another socket.
    if (getuid() != 0 || geteuid() != 0) {
        std::fprintf(stderr, "klvd: must be run by root\n");
        return 1;
    }
    ksvc_set_console(stderr, verbose);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    ksvc_clock_start(virtual_clock);
    // The driver reads the machine's ports (the host CMOS) through the model bus.
    host_cmos().set_floppy(host_floppy);
    set_direct_io_bus(&machine_ports());
    _M_real_screen = &host_vga();
    klvd::screen_map_install();
    _M_max_num_sessions = sessions;
    klv_load();
    klv_host_signal = kelvo::host_signal;
    klv_leds_notice = dlnk_leds_changed;
    klvd::cpu_install(cpu);
    klvd::cpu_invalidate_install();
    klv_register_nodes(kelvo::paths().klv_generic, kelvo::paths().klvsys_dir, opt.raw_minors);
    dlnk_register_nodes(opt.raw_minors);
    console_model_register_nodes(opt.raw_minors);
    vdsp_register_nodes();
    module_nodes_register();
    // The host serial driver's channels, on ptys.
    if (!serial_host_start(machine_ports()))
        cmn_err(CE_WARN, "klvd: no serial channels: %s", std::strerror(errno));
    else
        serial_host_register_device_node(
            (std::string(kelvo::paths().klvsys_dir) + "/" + klv_host_device_node).c_str());
    if (opt.raw_minors)
        klvtest_register_nodes();
    if (int err = klvd::server_listen(opt)) {
        serial_host_stop();
        klv_unload();
        ksvc_clock_stop();
        return err == EADDRINUSE ? 3 : 1;
    }
    cmn_err(CE_NOTE, "klvd: serving %s, %d sessions", opt.socket_path.c_str(), sessions);
    if (ready_fd >= 0) {
        ssize_t n = write(ready_fd, "ready\n", 6);
        (void)n;
        close(ready_fd);
    }
    klvd::server_run();
    klvd::server_close();
    // The back ends of VMs still open end with klvd.
    klvd::cpu_kill_all();
    if (_M_in_use(0) == 1) {
        // Sessions still hold the driver: leave it loaded, as a busy module is.
        cmn_err(CE_NOTE, "klvd: sessions still open; ending without unloading the driver");
        std::_Exit(0);
    }
    serial_host_stop();
    streams_unload();
    dlnk_unload();
    klv_unload();
    cdev_clear();
    cmn_err(CE_NOTE, "klvd: driver unloaded");
    std::_Exit(0);
}
