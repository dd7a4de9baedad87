// The driver's call interface as both sides see it: the call block every
// call passes (ioctl command 0 on a session or generic node), the call codes
// and the sync bits.
#pragma once

#include <cstddef>
#include <cstdint>

struct [[gnu::packed]] vm86_call_block {
    std::uint32_t code;
    std::uint32_t a1;
    std::uint32_t a2;
    std::uint32_t a3;
    std::uint32_t a4;
};
static_assert(sizeof(vm86_call_block) == 20);
static_assert(offsetof(vm86_call_block, a1) == 4);
static_assert(offsetof(vm86_call_block, a4) == 16);

// Call codes.
enum : std::uint32_t {
    VM86_MAKEVMSVR = 0, VM86_START_VM = 2, VM86_NOSYS = 4, VM86_MAKEVMPROC = 5, VM86_SETSYNC = 6,
    VM86_WAITSYNC = 7, VM86_DOSSVR_READY = 9, VM86_CLEARSYNC = 10, VM86_READSYNC = 11,
    VM86_SET_DSP_VIRTBASE = 13, VM86_W95_CONTEXT_EXIT = 14, VM86_DT_QUERY = 15, VM86_KELVO_TEST = 16,
    VM86_FREE_CTTY = 17, VM86_GET_FLOPINFO = 18, VM86_DEVINFO_DONE = 20, VM86_SETUP_EM = 21,
    VM86_SET_VM86_VPI = 22, VM86_SET_TRAP_DSCR = 23, VM86_MAKE_LDTDSCR = 24, VM86_GETPROCESSCOUNT = 27,
    VM86_W95_VM_EXIT = 29, VM86_MAP_WRAP = 36, VM86_GET_LDT_AFLAG = 39, VM86_SET_UNIX_LDT_DSCR = 40,
    VM86_QUERY = 41, VM86_LOAD_PTES = 42, VM86_WIN_PAGE = 43, VM86_SET_VIOBMAP = 44,
    VM86_LOAD_HLT_PATCHES = 45, VM86_LOAD_EM_PARAMS = 46, VM86_MAP_MEMIMG = 48,
    VM86_SET_WIN_HIGHVMBASE = 49, VM86_SET_WIN_ENH_MODE = 50, VM86_GET_ENH_ALLOWED = 51,
    VM86_WIN95_CONTEXT_SWITCH = 52, VM86_WIN95_VM_SWITCH = 53, VM86_KLV_MMAP = 54, VM86_KLV_MUNMAP = 55,
    VM86_SET_LDT_AFLAG = 58, VM86_LAST = 58,
};

// Sync bits the system uses.
enum : std::uint32_t { SYNC_VM_INIT = 1, SYNC_INIT_FAILED = 2, SYNC_QUIET_FAIL = 4, SYNC_XSCREEN = 8 };
