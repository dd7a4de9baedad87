// What the Windows-session lock's result means for the run.
#include "launcher/dos.h"

// Maps the lock's result through one of two tables: test mode yields 0 for result 1 and otherwise
// 207 to 209, without a message; a normal run yields -1, with a message name unless the result is
// 1.
win_lock_outcome win_lock_result(int result, int test_mode)
{
    if (test_mode) {
        switch (result) {
        case 1: return {0, nullptr, false};
        case 0: return {207, nullptr, false};
        case -4: return {208, nullptr, false};
        default: return {209, nullptr, false};
        }
    }
    switch (result) {
    case 1: return {-1, nullptr, false};
    case 0: return {-1, "WIN_LOCKED", false};
    case -1:
    case -2:
    case -3: return {-1, "WIN_LOCKERR_DISALLOW", true};
    case -4: return {-1, "WIN_LOCKERR_FAIL", true};
    case -5: return {-1, "MEMORY_ERR", false};
    default: return {-1, "WIN_LOCKERR_BAD", true};
    }
}
