// Loading the DOS image, ROMs, HMA and upper-memory images into guest
// memory, the free upper-memory table and what is built from it, and the
// emulator image of the VM process.
#pragma once

#include <cstddef>
#include <cstdint>

// The boot header of a DOS image, found through the far pointer at 0x4A2.
struct [[gnu::packed]] boot_header {
    std::uint16_t sp, ss, ip, cs;
    std::uint16_t imgtype;
    char spcl_msg[84];
};
static_assert(sizeof(boot_header) == 94);
static_assert(offsetof(boot_header, imgtype) == 8);
static_assert(offsetof(boot_header, spcl_msg) == 10);

enum : std::uint16_t { IMGTYPE_MONO = 0x806D, IMGTYPE_CGA = 0x8063, IMGTYPE_VGA = 0x8076 };

// The image loaders' inputs from the prepared session.
struct image_settings {
    bool no_dos_image = false;   // option l '-'
    const char* spcl_msg = nullptr;   // KELVO_SPCL_MSG
};
extern image_settings image_opts;

// ---- the free upper-memory table -------------------------------------------
struct umb_range {
    std::uint32_t first, last;   // paragraphs, inclusive
};
constexpr int UMB_SLOTS = 16;   // the last slot is the terminator
extern umb_range umb_free_table[UMB_SLOTS];
extern std::uint32_t umb_loaded_segs[UMB_SLOTS];
// Back to one free range {0xA000, 0xFFFF} and no loaded segments.
void umb_reset();
int umb_alloc(std::uint32_t first, std::uint32_t last);
void exclude_umb(std::uint32_t first, std::uint32_t last);
void umb_build_chain();
void write_umb_boot_table();
void umb_build_image();

// ---- loaders ----------------------------------------------------------------
int image_load(const char* path, std::uint32_t address);
int k_load(const char* path, std::uint32_t address);
void load_images(const char* dos_image, const char* bios_rom, std::uint32_t* bios_start, const char* video_rom,
                 std::uint32_t video_rom_address);
void load_hma_image(const char* dos_image);
void umb_load_images(const char* dos_image);
void mem_load_images(const char* dos_image);
void get_image_boot_info(const char* path, std::uint32_t* ss_sp, std::uint32_t* cs_ip, std::uint16_t* imgtype);

// ---- the emulator -----------------------------------------------------------
struct [[gnu::packed]] em_param_block {
    std::uint16_t length;        // 320
    std::uint16_t one;
    std::uint32_t driver_fd;
    std::uint32_t zero;
    std::uint32_t flags;
    std::uint32_t em_log_mask;
    std::uint32_t dos_mem_bytes;
    std::uint32_t wphysmapsize;
    std::uint32_t unused;
    char em_log_path[124];
    std::uint32_t klvwin_log_mask;
    char swapfile[128];
    char win_version[32];
};
static_assert(sizeof(em_param_block) == 320);
static_assert(offsetof(em_param_block, em_log_path) == 32);
static_assert(offsetof(em_param_block, klvwin_log_mask) == 156);
static_assert(offsetof(em_param_block, swapfile) == 160);
static_assert(offsetof(em_param_block, win_version) == 288);

struct [[gnu::packed]] em_header {
    std::uint16_t hdr_length;    // 24
    std::uint16_t unused;
    std::uint32_t load_address;
    std::uint32_t map_length;
    std::uint32_t total_length;
    std::uint32_t entry;
    std::uint32_t stack;
    em_param_block params;
};
static_assert(sizeof(em_header) == 344);
static_assert(offsetof(em_header, params) == 24);

constexpr std::uint32_t EM_OLD_ADDRESS = 0xBF000000;
constexpr std::uint32_t EM_FLAG_NO_WINPAGING = 4;

// What the emulator's parameter block is filled from.
struct em_settings {
    std::uint32_t dos_mem_kb = 640;
    bool windowspaging = true;
    const char* swapfile = "";
};
extern em_settings em_opts;

// The emulator area as mapped: its shared memory file (handed to the driver
// at call 21), address and length.
struct em_area {
    int fd = -1;
    std::uintptr_t address = 0;
    std::size_t length = 0;
    std::uintptr_t header_address = 0;
};
const em_area& emulator_area();

int em_load_image(const char* path);
// Issues call 21 with the argument list and the area's descriptor; tests
// put a recorder here.
extern int (*em_setup_call)(const std::uint32_t words[5], int area_fd);
int getVerName(char* buf);
int isWindowME();
const char* init_swapfile_name();
