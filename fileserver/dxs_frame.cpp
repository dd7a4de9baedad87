// Code names for the packet trace, transmission aliases, long-name modes and
// the DOS packed time and date.
#include "fileserver/dxs_frame.h"

namespace {

// Returned for a code without a table entry, so the name functions give a printable string for any
// number and callers need no null test.
constexpr const char* unknown = "(unknown)";

// The code is a full unsigned, so a wide value is compared as it stands: 257 is not taken for 1.
struct code_name {
    unsigned code;
    const char* name;
};

// Codes 36, 44, 45 and 66 have no row and print as "(unknown)". Code 0 is left out because
// req_name answers it before the search.
constexpr code_name request_names[] = {
    {1, "EXIT"}, {2, "DXS_CREATE"}, {3, "DXS_DELETE"}, {4, "OLD_OPEN"}, {5, "NEW_CLOSE"},
    {6, "READ_SEQ"}, {7, "READ_RAN"}, {8, "WRITE_SEQ"}, {9, "WRITE_RAN"}, {10, "CHDIR"},
    {11, "MKDIR"}, {12, "RMDIR"}, {13, "CHMOD"}, {14, "RENAME"}, {15, "SEARCH"},
    {16, "NEXT_SEARCH"}, {17, "TIME_DATE"}, {18, "NEW_OPEN"}, {19, "FS_STATUS"},
    {20, "SET_STATUS"}, {21, "FILE_SIZE"}, {22, "L_SEEK"}, {23, "NEXT_FIND"},
    {24, "RS232_ALIVE"}, {25, "GETWD"}, {26, "PROBE"}, {27, "EST_BRIDGE"}, {28, "EST_SHELL"},
    {29, "TERM_SHELL"}, {30, "SEND_MAP"}, {31, "CONNECT"}, {32, "DISCONNECT"},
    {33, "OLD_CLOSE"}, {34, "LOCK_MODE"}, {35, "SECURITY_CHECK"}, {37, "CONSVR_HERE"},
    {38, "CONSVR_BYE"}, {39, "GET_INIT_DATA"}, {40, "DEVICE_INFO_C"}, {41, "LOCK"},
    {42, "GET_EXT_ERROR"}, {43, "CONSOLE_READ"}, {46, "UEXEC"}, {47, "UWAIT"}, {48, "UKILL"},
    {49, "S_LOGIN"}, {50, "K_LOGIN"}, {51, "MAPNAME"}, {52, "SET_SDEBUG"}, {53, "IPC"},
    {54, "X_MSGGET"}, {55, "X_MSGSND"}, {56, "X_MSGRCV"}, {57, "X_MSGCTL"}, {58, "X_SEMGET"},
    {59, "X_SEMOP"}, {60, "X_SEMCTL"}, {61, "RENAME_NEW"}, {62, "FIND_FIRST"},
    {63, "GET_SITE_ATTR"}, {64, "DOS_NLS_INFO"}, {65, "REQ_MAP"}, {67, "REQ_MAPSVR_SYNC"},
    {68, "REQ_MESSAGE"}, {69, "REQ_GROUP_NAMES"}, {70, "REQ_CHG_GID"},
    {71, "REQ_CHG_CUR_GRP"}, {72, "REQ_CHG_PASS"}, {73, "REQ_ENV_VALUE"},
    {74, "REQ_FSYS_TYPE"}, {75, "REQ_GET_ACL"}, {76, "REQ_SET_ACL"}, {77, "REQ_USER_DATA"},
    {78, "REQ_AUTH_TYPES"}, {79, "REQ_AUTH"}, {80, "EXT_OPEN_CREATE"}, {81, "REQ_SPOOL"},
    {100, "REQ_MAPSVR_DATA"},
};

constexpr code_name result_names[] = {
    {0, "SUCCESS"}, {1, "INVALID_FUNCTION"}, {2, "FILE_NOT_FOUND"}, {3, "PATH_NOT_FOUND"},
    {4, "TOO_MANY_FILES"}, {5, "ACCESS_DENIED"}, {6, "FILDES_INVALID"},
    {7, "MEMORY_BLOCK_DESTROYED"}, {8, "INSUFFICIENT_MEMORY"}, {9, "MEM_BLOCK_INVALID"},
    {10, "ENVIRONMENT_INVALID"}, {11, "FORMAT_INVALID"}, {12, "ACCESS_CODE_INVALID"},
    {13, "DATA_INVALID"}, {15, "DRIVE_INVALID"}, {16, "ATTEMPT_TO_REMOVE_DIR"},
    {17, "NOT_SAME_DEVICE"}, {18, "NO_MORE_FILES"}, {19, "LOGIN_FAILED"},
    {20, "INTERNAL_ERRORS"}, {21, "SYSTEM_GOING_DOWN"}, {22, "NO_SESSION"}, {23, "NO_PORTS"},
    {24, "OTHER"}, {25, "DUPLICATE_CONNECTION"}, {26, "INV_SHELL"}, {32, "SHARE_VIOLATION"},
    {33, "LOCK_VIOLATION"}, {80, "FILE_EXISTS"}, {112, "RESP_DISK_FULL"},
    {240, "SERVER_REJECT"}, {241, "PASS_CHANGE"}, {242, "RESP_NO_MASK_OBJ"},
    {243, "RESP_BAD_NAME"}, {244, "RESP_NOT_DIR"}, {245, "RESP_NEED_C"},
    {246, "RESP_NEED_UGO_OBJ"},
};

constexpr code_name client_kinds[] = {
    {0, "CONF"}, {1, "BRIDGE"}, {2, "SHELL"}, {3, "DAEMON"}, {6, "POPUP"},
};

// Holds the full codes alone: a raw request code of 1 to 4 prints as "(unknown)" unless xmit_kind
// has folded it first.
constexpr code_name xmit_names[] = {
    {0, "ACK"}, {41, "NEW"}, {82, "NEW_MTF"}, {123, "EXT_MTF"}, {164, "EXT"}, {205, "RFNM"},
};

// N is deduced from the array, so a table can gain rows without a length to keep in step. The
// first match wins, and the result is a string literal that nobody frees.
template <std::size_t N>
const char* find_name(const code_name (&table)[N], unsigned code)
{
    for (const code_name& e : table)
        if (e.code == code)
            return e.name;
    return unknown;
}

} // namespace

std::uint8_t xmit_kind(std::uint8_t xmit)
{
    switch (xmit) {
    case XMIT_ACK:
        return XMIT_ACK;
    case 1:
    case XMIT_NEW:
        return XMIT_NEW;
    case 2:
    case XMIT_NEW_MTF:
        return XMIT_NEW_MTF;
    case 3:
    case XMIT_EXT_MTF:
        return XMIT_EXT_MTF;
    case 4:
    case XMIT_EXT:
        return XMIT_EXT;
    default:
        // Takes in XMIT_RFNM itself as well as every unlisted code, so callers see one value for
        // both.
        return XMIT_RFNM;
    }
}

// Mode 1 is the plain case: no win4, or neither bit 28 nor bit 26 set, even if other flag bits
// are. Otherwise the mode is 2 plus one distinct bit for each flag: 0x90000000 (bits 31 and 28)
// gives 2 + 0x100 + 0x800 = 0x902.
int lfn_cvt_mode(std::uint32_t flag_word, bool win4)
{
    if (!win4 || !(flag_word & LFN_FLAG_MASK))
        return 1;
    int mode = 2;
    constexpr struct {
        std::uint32_t bit;
        int add;
    } bits[] = {{1u << 31, 0x100}, {1u << 30, 0x200}, {1u << 29, 0x400},
                {1u << 28, 0x800}, {1u << 27, 0x1000}, {1u << 26, 0x2000}};
    for (const auto& b : bits)
        if (flag_word & b.bit)
            mode += b.add;
    return mode;
}

const char* req_name(unsigned code)
{
    if (code == 0)
        return "(N/A)";
    return find_name(request_names, code);
}

const char* err_name(unsigned code) { return find_name(result_names, code); }
const char* client_kind_name(unsigned value) { return find_name(client_kinds, value); }
const char* xmit_name(unsigned value) { return find_name(xmit_names, value); }

// Hours start at bit 11, minutes at bit 5, and seconds are halved to fit five bits, so an odd
// second is lost. 13:45:30 gives 26624 + 1440 + 15 = 0x6DAF.
std::uint16_t dos_time_of(const std::tm& tm)
{
    return std::uint16_t(tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2);
}

// Years count from 1980 in the top seven bits, so the date must lie in 1980 to 2107. tm_mon starts
// at 0 and DOS months at 1, hence the + 1. 15 March 2024 gives 44 * 512 + 3 * 32 + 15 = 0x586F.
std::uint16_t dos_date_of(const std::tm& tm)
{
    return std::uint16_t((tm.tm_year + 1900 - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
}
