// The session server: its packet stream, the packet transport and the loop.
#pragma once

#include "bridge/bxp_packet.h"
#include "bridge/vds.h"

#include <cstddef>
#include <cstdint>

struct dxs_context;

// Trace bits of the dos log that this code tests.
inline constexpr std::uint32_t BXP_TRACE_PACKETS = 0x2;     // frames to the packet trace
inline constexpr std::uint32_t BXP_TRACE_FAIL = 0x1000;     // failures, unknown control messages
inline constexpr std::uint32_t BXP_TRACE_FLOW = 0x8000;     // addresses, lengths, copies

// ---- what the launcher hands over ---------------------------------------------------
struct bridge_session_info {
    int foreground = 0;          // started in the foreground
    int no_display = 0;          // option +b
    int memimg_fd = -1;          // the memory image, for the relay
    std::uint32_t memimg_size = 0;
    void (*cleanup_memimg)() = nullptr;   // run by the teardown
    // The user's terminal at the session's end: the terminal module's exit
    // hook, then its restore (run by the teardown; nullptr: nothing).
    void (*tty_exit_hook)() = nullptr;
    void (*restore_tty)() = nullptr;
    void (*end_scr)() = nullptr;   // gives the console's VT back
    // The console VT's release and reacquisition (0 done, -1 with errno),
    // the LED copy, the terminal's character set.
    int (*vt_save)() = nullptr;
    int (*vt_restore)() = nullptr;
    void (*vt_setled)() = nullptr;
    void (*set_pc_charset)(int on) = nullptr;
    // The X display program: its screen switch acknowledged, its node closed.
    int (*xwinscreen_scrn_sw_done)() = nullptr;
    int (*xwinscreen_close_dsp_vpi)() = nullptr;
    void (*delete_tmp_config)() = nullptr;
    // Set while this session holds the Windows-session lock.
    void (*unlock_win_session)() = nullptr;
    int win_flag = 0;              // the launcher's use_win (2: invoked to start Windows)
    int xwin_in_use = 0;           // the X display program is the screen program
    bool config_deleted = false;   // the configuration was temporary and is gone
    const char* start_dir = "/";   // current when dos started (the restart's)
};
extern bridge_session_info bridge_session;
// The VM id the stream is bound to (set by bxp_init).
extern int bridge_vm_id;
// The X display program is ready (set by wait_xwinscreen).
extern int xwinscreen_ready;

// ---- the transport -----------------------------------------------------------------
// A list described by an EDDS inside the current packet.
struct edds_ref {
    bool present = false;
    std::size_t off = 0;         // offset in the packet
    std::uint16_t used = 0;      // regions
};

struct bxp_state {
    int dlnk_fd = -1;            // the packet stream (close-on-exec)
    std::int16_t cur_driver_id = 0;
    std::uint32_t pac_t_phys = 0, pac_f_phys = 0;   // RM request and reply frames
    std::uint8_t* pac_t_adr = nullptr;
    std::uint8_t* pac_f_adr = nullptr;
    alignas(8) std::uint8_t frame[DXS_FRAME_MAX];   // BXP requests are gathered here
    const std::uint8_t* packet = nullptr;           // the packet being served
    edds_ref req_hdr, req_text, rep_hdr, rep_text;
    int rcv_len = 0;             // bytes of the packet being served that arrived
    bool retry = true;           // cleared when the session starts to end
    std::uint32_t refused = 0;   // packets refused so far
    bool refusing = false;       // the packet being served was refused: it goes back as it came
};
extern bxp_state bxp;
// Run before an interrupted receive or send is issued again: the server's
// deferred signal work (its handlers only record). nullptr: nothing.
extern void (*bxp_retry_hook)();
struct dlnk_range;
// Sees the ranges of guest memory written that each reply carries, before
// it is sent (the session probe's; nullptr: nothing).
extern void (*bxp_written_observer)(const dlnk_range* ranges, int count);

// Opens and binds the server's stream and selects it for the VM's F86 requests.
void bxp_init(int vm_id);
// Waits for the next data message and leaves it in `buffer`; returns its length.
int rcv_packet(std::uint8_t* buffer, int max_len);
// Sends the packet back: a BXP packet with length 20 + inline length; an RM
// packet, and any packet that was refused, as it came (the bytes that
// arrived, no more than its length field says).
void send_packet(std::uint8_t* packet);
// The length send_packet sends (for a BXP reply it also sets the length
// field to 20 + inline length).
std::size_t reply_length(std::uint8_t* packet);
// RM type 0: locates the request frame in guest memory; false (traced) when
// the frame or the reply address lies outside the image.
bool readPacket(std::uint8_t** frame, const std::uint8_t* body);
// BXP DXS request: gathers the request into the frame buffer; false (traced)
// when a list is malformed or describes more than the buffer holds.
bool input_packet(std::uint8_t** frame, const std::uint8_t* packet);
// Writes a reply frame to the guest; the reply length.
int copy_packet_back(std::uint8_t* frame);
// Where a request's data lies: an EDDS in the packet (BXP reads and writes),
// guest memory (RM reads and writes) or the frame's text.
const std::uint8_t* packet_text_addr(const std::uint8_t* frame);
const std::uint8_t* packet_text2_addr(const std::uint8_t* frame);

// The EDDS at packet offset `off`, checked to fit in the packet; false when not.
bool edds_locate(const std::uint8_t* packet, std::size_t packet_len, std::size_t off, edds_ref* out);
// The checked region list of a located EDDS (vds_edds); false when a region
// lies outside the image.
bool edds_list(const std::uint8_t* packet, const edds_ref& ref, vds_list* out);
// Bytes its regions describe; false when a region lies outside the image.
bool edds_extent(const std::uint8_t* packet, const edds_ref& list, std::uint64_t* bytes);
// Copies what the list describes into `dst` (at most `cap` bytes); false
// (nothing copied) when the list is bad or describes more.
bool edds_gather(const std::uint8_t* packet, const edds_ref& list, std::uint8_t* dst, std::size_t cap,
                 std::size_t* got);
// Copies `len` bytes into the regions of the list; false (nothing copied)
// when they do not hold `len` bytes or lie outside the image.
bool edds_scatter(const std::uint8_t* packet, const edds_ref& list, const std::uint8_t* src, std::size_t len);

// ---- the loop ----------------------------------------------------------------------
extern int tovin_running;
extern std::int16_t bxp_current_driver;
extern std::uint32_t dxs_request_count;

[[noreturn]] void tovin_loop();
// One packet: dispatch by kind and send the reply.
void tovin_serve(std::uint8_t* packet);
void handle_rm_packet(std::uint8_t* packet);
void handle_bxp_packet(std::uint8_t* packet);

// Waits until the X display program is ready, when it is in use.
void wait_xwinscreen();
// Starts a socket relay as the packet asks; the result byte says how it went.
void dlnk_init(std::uint8_t* packet);

// ---- the file server (bridge/dxs_link.cpp) -----------------------------------------
extern dxs_context* server_dxs_context;
// Resets the server's request context and gives it packet buffers for 1,024
// bytes of text.
void init_request_state();
// Tests only: runs after init_request_state has installed the handlers (a
// test replaces one with its own there).
extern void (*after_dxs_handlers_hook)();

// ---- services of other parts of the server (defaults until they exist) --------------
void dosfs_init();
void dosfs_server_part(std::uint8_t* packet, std::uint8_t* guest_base);
void dosfs_server_vflop(std::uint8_t* packet, std::uint8_t* guest_base);
void comm_disconnect_reconnect(comm_switch_record* record);
int query_printers(int count, std::uint8_t* buffer);
void fixup_leds();
void dossidemsg(int code);
void session_restart();

// Session preparation's drive services, set by the launcher.
struct bridge_drive_hooks {
    int (*get_BXP_drives)(int driver_class, int count, std::uint8_t* buffer) = nullptr;
    void (*drivenum_set)(int drive) = nullptr;
};
extern bridge_drive_hooks bridge_drives;
