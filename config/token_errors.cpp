// Texts of the ADM codes: the catalogue's text of the code's key in the
// library's message domain, else the English default.
#include "kelvo/adm_errors.h"
#include "kelvo/msgtext.h"

#include <cstdio>

// KelvoAdminErrorText indexes this table directly by code, so the rows must stand in the same
// order as the ADM_ codes: a row inserted or moved here shifts the texts of the codes after it.
// The first string is also the key passed to get_msg_text, so renaming it changes the catalogue
// look-up too.
const adm_error_entry adm_error_table[ADM_CODE_COUNT] = {
    {"ADM_NO_ERROR", "Internal error - no error."},
    {"ADM_INTERNAL_ERROR", "Internal error in admin library."},
    {"ADM_PARSE_VARIABLE", "Unrecognized variable name."},
    {"ADM_PARSE_NO_NUMBER", "A number must be specified."},
    {"ADM_PARSE_NUMBER", "Illegal numeric value."},
    {"ADM_PARSE_ILLEGAL_VARIABLE", "Varible not allowed for specified attach type."},
    {"ADM_PARSE_MAX_NUMBERS", "Maximum allowed number of items exceeded."},
    {"ADM_MEMORY", "Out of memory."},
    {"ADM_PARSE_MAX_NUMBER", "Maximum numeric value exceeded."},
    {"ADM_PARSE_RANGE", "Bad range specification."},
    {"ADM_BAD_ATTACH", "Bad attachtype specification."},
    {"ADM_BAD_DEV_TYPE", "Bad devicetype specification."},
    {"ADM_BAD_FAILURE_ACTION", "Bad failureaction specification."},
    {"ADM_BAD_USER_ACCESS", "Bad useraccess specification."},
    {"ADM_BAD_VPI_PPI_OPTION", "Bad VPI/PPI option."},
    {"ADM_BAD_DRIVE_OPTION", "Bad drive option."},
    {"ADM_MISSING_VPI_DEV", "Required vpidevice specification is missing."},
    {"ADM_MISSING_PPI_DEV", "Required ppidevice specification is missing."},
    {"ADM_MISSING_DRIVE_NAME", "Required drivename specification is missing."},
    {"ADM_MISSING_PRINTER_CMD", "Required printercommand specification is missing."},
    {"ADM_IRQ_MISMATCH", "Mismatch between irq and physicalirq."},
    {"ADM_DMA_MISMATCH", "Mismatch between dma and physicaldma."},
    {"ADM_IOPORTS_MISMATCH", "Mismatch between ioports and physicalioports."},
    {"ADM_MEM_MISMATCH", "Mismatch between memmappedio and physicalmemmappedio."},
    {"ADM_SYSERR", "System error."},
    {"ADM_CLASS_NOT_FOUND", "Class not found"},
    {"ADM_TOKEN_NOT_FOUND", "Token not found."},
    {"ADM_LOCK", "Can't lock tokens file."},
    {"ADM_TOKEN_EXISTS", "Token already exists."},
    {"ADM_BAD_TOKEN", "Token names are limited to the characters A-Z, a-z, 0-9, and \"-\"."},
    {"ADM_NO_ATTACH", "Required attachtype specification is missing."},
    {"ADM_PARSE_OPTION", "Unrecognized option values."},
    {"ADM_BAD_UMB", "UMB reserve ranges must lie inside A0000-FFFFF."},
};


const char* KelvoAdminErrorText(int code)
{
    // The returned pointer refers to this one static buffer, so the next call overwrites the text;
    // callers that keep it must copy it, and two threads must not call this at once.
    static char buffer[256];
    // A code outside the table, negative ones included, falls back to the ADM_NO_ERROR text
    // instead of indexing past the array.
    if (code < 0 || code >= ADM_CODE_COUNT)
        code = ADM_NO_ERROR;
    const adm_error_entry& e = adm_error_table[code];
    // Printing through "%s" keeps a percent sign in the text literal. A text longer than 255
    // characters is cut, still with its terminator.
    std::snprintf(buffer, sizeof buffer, "%s", get_msg_text(e.name, e.text));
    return buffer;
}
