// What the session launch takes from work that is built elsewhere: the
// prepared session's values, the file server's path normalisation, the
// virtual device set-up and the display helpers. Each seam gives
// what a plain session needs and is replaced by the real call when its
// module is in place (marked "later:").
#pragma once

#include <cstdint>
#include <string>

// The prepared session as the launch uses it (later: the options and the
// configuration record of the session preparation).
struct launch_inputs {
    std::uint32_t dos_mem_kb = 2048;  // DOS memory size in KB
    std::uint32_t ems_mb = 0;         // EMS size in MB
    char screen_type = 'v';           // 'm', 'h', 'c', 'v' or 't'
    char xwinscreen_running = 0;      // X display mode: 0 none, else the screen letter
    int no_display = 0;               // option b
    std::string opt_l;                // option l: "" none, "-" no DOS image, "=" the standard one, else a path
    int opt_i = 0;                    // option i
    int windowspaging = 1;
    int session_type = 0;
    int no_command_mode = 1;          // no DOS command runs
    int swap_ab_flop = 0;
    char shared_drive = 0;            // letter of the shared DOS drive
    std::string kbuf, sbuf, mbuf;     // device lists of prepare_session
};
launch_inputs& launch_in();

