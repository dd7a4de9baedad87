// DXS frames: the requests and replies of the guest's file-system client,
// and the code tables every part of the file server uses.
//
// A frame is a 64-byte header followed by `t_cnt` bytes of text, little-endian.
// Bytes 0 to 19 belong to the packet transport; the file server neither reads
// nor writes them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <ctime>

static_assert(std::endian::native == std::endian::little, "DXS frames are little-endian");

struct __attribute__((packed)) dxs_frame {
    std::uint8_t transport[20];
    std::uint8_t select;     // client kind; 1 (BRIDGE) in every reply
    std::uint8_t reset;      // shown in the trace only
    std::uint8_t unused22[2];
    std::uint8_t xmitCode;   // transmission code
    std::uint8_t seq;        // repeated by the reply
    std::uint8_t req;        // request code, repeated by the reply
    std::uint8_t res;        // result code of the reply
    std::uint16_t fdsc;      // virtual descriptor; search id in search-next requests
    std::uint16_t b_cnt;     // byte count, record size, action code
    std::uint16_t t_cnt;     // text bytes after the header
    std::uint16_t mode;
    std::uint16_t date;      // DOS packed date
    std::uint16_t time;      // DOS packed time
    std::uint16_t pid;       // DOS process id
    std::uint16_t inode;     // low 16 bits of the host inode
    std::uint32_t f_size;    // file size; long-name flag word; RM data address
    std::uint32_t offset;    // file offset; destination flag word of RENAME_NEW
    std::uint32_t pattern;   // carried, not interpreted
    std::uint8_t attr;       // DOS attribute byte
    std::uint8_t drvNum;     // DOS drive number
    std::uint16_t versNum;
    std::uint8_t cache_ctl;  // file version cache control bits (replies to opens)
    std::uint8_t unused61[3];
};

static_assert(sizeof(dxs_frame) == 64);
static_assert(offsetof(dxs_frame, select) == 20);
static_assert(offsetof(dxs_frame, reset) == 21);
static_assert(offsetof(dxs_frame, xmitCode) == 24);
static_assert(offsetof(dxs_frame, seq) == 25);
static_assert(offsetof(dxs_frame, req) == 26);
static_assert(offsetof(dxs_frame, res) == 27);
static_assert(offsetof(dxs_frame, fdsc) == 28);
static_assert(offsetof(dxs_frame, b_cnt) == 30);
static_assert(offsetof(dxs_frame, t_cnt) == 32);
static_assert(offsetof(dxs_frame, mode) == 34);
static_assert(offsetof(dxs_frame, date) == 36);
static_assert(offsetof(dxs_frame, time) == 38);
static_assert(offsetof(dxs_frame, pid) == 40);
static_assert(offsetof(dxs_frame, inode) == 42);
static_assert(offsetof(dxs_frame, f_size) == 44);
static_assert(offsetof(dxs_frame, offset) == 48);
static_assert(offsetof(dxs_frame, pattern) == 52);
static_assert(offsetof(dxs_frame, attr) == 56);
static_assert(offsetof(dxs_frame, drvNum) == 57);
static_assert(offsetof(dxs_frame, versNum) == 58);
static_assert(offsetof(dxs_frame, cache_ctl) == 60);

constexpr std::size_t DXS_HEADER_SIZE = 64;
constexpr std::size_t DXS_TEXT_OFFSET = 64;
// Header and text of a reply together; the transport turns a longer reply
// into INTERNAL_ERRORS without text.
constexpr std::size_t DXS_MAX_REPLY = 1088;

// Client kinds (`select`).
enum : std::uint8_t {
    DXS_CONF = 0,
    DXS_BRIDGE = 1,
    DXS_SHELL = 2,
    DXS_DAEMON = 3,
    DXS_POPUP = 6,
};

// Transmission codes (`xmitCode`). Requests may also use 1 to 4 for NEW,
// NEW_MTF, EXT_MTF and EXT.
enum : std::uint8_t {
    XMIT_ACK = 0,
    XMIT_NEW = 41,
    XMIT_NEW_MTF = 82,
    XMIT_EXT_MTF = 123,
    XMIT_EXT = 164,
    XMIT_RFNM = 205,
};

// The transmission kind a request's xmitCode stands for (aliases folded);
// XMIT_RFNM for every code the server does not take.
std::uint8_t xmit_kind(std::uint8_t xmit);

// Request codes (`req`).
enum : std::uint8_t {
    DXS_REQ_NONE = 0,
    EXIT = 1,
    DXS_CREATE = 2,
    DXS_DELETE = 3,
    OLD_OPEN = 4,
    NEW_CLOSE = 5,
    READ_SEQ = 6,
    READ_RAN = 7,
    WRITE_SEQ = 8,
    WRITE_RAN = 9,
    CHDIR = 10,
    MKDIR = 11,
    RMDIR = 12,
    CHMOD = 13,
    RENAME = 14,
    SEARCH = 15,
    NEXT_SEARCH = 16,
    TIME_DATE = 17,
    NEW_OPEN = 18,
    FS_STATUS = 19,
    SET_STATUS = 20,
    FILE_SIZE = 21,
    L_SEEK = 22,
    NEXT_FIND = 23,
    RS232_ALIVE = 24,
    GETWD = 25,
    PROBE = 26,
    EST_BRIDGE = 27,
    EST_SHELL = 28,
    TERM_SHELL = 29,
    SEND_MAP = 30,
    CONNECT = 31,
    DISCONNECT = 32,
    OLD_CLOSE = 33,
    LOCK_MODE = 34,
    SECURITY_CHECK = 35,
    CONSVR_HERE = 37,
    CONSVR_BYE = 38,
    GET_INIT_DATA = 39,
    DEVICE_INFO_C = 40,
    LOCK = 41,
    GET_EXT_ERROR = 42,
    CONSOLE_READ = 43,
    UEXEC = 46,
    UWAIT = 47,
    UKILL = 48,
    S_LOGIN = 49,
    K_LOGIN = 50,
    MAPNAME = 51,
    SET_SDEBUG = 52,
    IPC = 53,
    X_MSGGET = 54,  // IPC sub-requests (in `mode`)
    X_MSGSND = 55,
    X_MSGRCV = 56,
    X_MSGCTL = 57,
    X_SEMGET = 58,
    X_SEMOP = 59,
    X_SEMCTL = 60,
    RENAME_NEW = 61,
    FIND_FIRST = 62,
    GET_SITE_ATTR = 63,
    DOS_NLS_INFO = 64,
    REQ_MAP = 65,
    REQ_MAPSVR_SYNC = 67,
    REQ_MESSAGE = 68,
    REQ_GROUP_NAMES = 69,
    REQ_CHG_GID = 70,
    REQ_CHG_CUR_GRP = 71,
    REQ_CHG_PASS = 72,
    REQ_ENV_VALUE = 73,
    REQ_FSYS_TYPE = 74,
    REQ_GET_ACL = 75,
    REQ_SET_ACL = 76,
    REQ_USER_DATA = 77,
    REQ_AUTH_TYPES = 78,
    REQ_AUTH = 79,
    EXT_OPEN_CREATE = 80,
    REQ_SPOOL = 81,
    REQ_MAPSVR_DATA = 100,
};

// Result codes (`res`); the low values are the DOS error codes.
enum : std::uint8_t {
    SUCCESS = 0,
    INVALID_FUNCTION = 1,
    FILE_NOT_FOUND = 2,
    PATH_NOT_FOUND = 3,
    TOO_MANY_FILES = 4,
    ACCESS_DENIED = 5,
    FILDES_INVALID = 6,
    MEMORY_BLOCK_DESTROYED = 7,
    INSUFFICIENT_MEMORY = 8,
    MEM_BLOCK_INVALID = 9,
    ENVIRONMENT_INVALID = 10,
    FORMAT_INVALID = 11,
    ACCESS_CODE_INVALID = 12,
    DATA_INVALID = 13,
    DRIVE_INVALID = 15,
    ATTEMPT_TO_REMOVE_DIR = 16,
    NOT_SAME_DEVICE = 17,
    NO_MORE_FILES = 18,
    LOGIN_FAILED = 19,
    INTERNAL_ERRORS = 20,
    SYSTEM_GOING_DOWN = 21,
    NO_SESSION = 22,
    NO_PORTS = 23,
    OTHER = 24,
    DUPLICATE_CONNECTION = 25,
    INV_SHELL = 26,
    SHARE_VIOLATION = 32,
    LOCK_VIOLATION = 33,
    SHARING_BUFFER_EXCEEDED = 36,  // no trace name
    FILE_EXISTS = 80,
    RESP_DISK_FULL = 112,
    SERVER_REJECT = 240,
    PASS_CHANGE = 241,
    RESP_NO_MASK_OBJ = 242,
    RESP_BAD_NAME = 243,
    RESP_NOT_DIR = 244,
    RESP_NEED_C = 245,
    RESP_NEED_UGO_OBJ = 246,
    NLS_TABLE_UNAVAILABLE = 255,   // no trace name
};

// Name-conversion modes chosen from a long-name flag word.
constexpr std::uint32_t LFN_FLAG_MASK = 0x14000000;  // bit 28 or bit 26: a long-name request
int lfn_cvt_mode(std::uint32_t flag_word, bool win4);

// Names for the packet trace.
const char* req_name(unsigned code);
const char* err_name(unsigned code);
const char* client_kind_name(unsigned value);
const char* xmit_name(unsigned value);

// DOS packed time and date of a local broken-down time.
std::uint16_t dos_time_of(const std::tm& tm);
std::uint16_t dos_date_of(const std::tm& tm);
// A host size or count in a frame's 32-bit field: larger values stand at
// 0xFFFFFFFF rather than wrapping round to a small number.
constexpr std::uint32_t dos_u32_of(std::uint64_t value)
{
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(value);
}
