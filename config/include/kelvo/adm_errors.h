// Error codes of the device-token functions and their texts.
#pragma once

#include <cstdint>

enum adm_code : std::int32_t {
    ADM_NO_ERROR = 0,
    ADM_INTERNAL_ERROR = 1,
    ADM_PARSE_VARIABLE = 2,
    ADM_PARSE_NO_NUMBER = 3,
    ADM_PARSE_NUMBER = 4,
    ADM_PARSE_ILLEGAL_VARIABLE = 5,
    ADM_PARSE_MAX_NUMBERS = 6,
    ADM_MEMORY = 7,
    ADM_PARSE_MAX_NUMBER = 8,
    ADM_PARSE_RANGE = 9,
    ADM_BAD_ATTACH = 10,
    ADM_BAD_DEV_TYPE = 11,
    ADM_BAD_FAILURE_ACTION = 12,
    ADM_BAD_USER_ACCESS = 13,
    ADM_BAD_VPI_PPI_OPTION = 14,
    ADM_BAD_DRIVE_OPTION = 15,
    ADM_MISSING_VPI_DEV = 16,
    ADM_MISSING_PPI_DEV = 17,
    ADM_MISSING_DRIVE_NAME = 18,
    ADM_MISSING_PRINTER_CMD = 19,
    ADM_IRQ_MISMATCH = 20,
    ADM_DMA_MISMATCH = 21,
    ADM_IOPORTS_MISMATCH = 22,
    ADM_MEM_MISMATCH = 23,
    ADM_SYSERR = 24,
    ADM_CLASS_NOT_FOUND = 25,
    ADM_TOKEN_NOT_FOUND = 26,
    ADM_LOCK = 27,
    ADM_TOKEN_EXISTS = 28,
    ADM_BAD_TOKEN = 29,
    ADM_NO_ATTACH = 30,
    ADM_PARSE_OPTION = 31,
    ADM_BAD_UMB = 32,
};

inline constexpr int ADM_CODE_COUNT = 33;

// One row per code: the catalogue key (empty where the code has no name) and
// the English text used when the catalogue has none.
struct adm_error_entry {
    const char* name;
    const char* text;
};
extern const adm_error_entry adm_error_table[ADM_CODE_COUNT];

// The text of an ADM code (a code outside the table is taken as 0), in a
// 256-byte static buffer that the next call overwrites.
const char* KelvoAdminErrorText(int code);
