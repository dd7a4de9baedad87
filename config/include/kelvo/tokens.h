// Device tokens: the token index, token files and the parsed token record.
//
// The index and the token files live in the fixed admin directory
// (kelvo::paths().admin_dir). The reading side (index look-ups, parsing,
// validation) is in every build of the library; the writer and the add and
// delete functions are only in the configuration program's build.
#pragma once

#include "kelvo/adm_errors.h"

#include <cstdint>
#include <cstdio>

// Token classes; the numbering is shared with the launcher's device classes.
enum adm_class : std::int32_t {
    ADM_CLASS_PRINTER = 0,
    ADM_CLASS_COM1 = 1,
    ADM_CLASS_COM2 = 2,
    ADM_CLASS_CUSTOM = 3,
    ADM_CLASS_DOSDRIVE = 4,
    ADM_CLASS_MOUSE = 5,
    ADM_CLASS_EMS = 6,
    ADM_CLASS_ANY = 7,      // look-ups only
};
inline constexpr int ADM_CLASS_COUNT = 7;

// Index section header ("$PRINTER", ...) and token file extension ("prt", ...)
// of a class 0-6; nullptr for any other class.
const char* adm_class_header(int cls);
const char* adm_class_extension(int cls);

enum adm_attach : std::int32_t {
    ADM_ATTACH_DIRECT = 0,
    ADM_ATTACH_VPIPPI = 1,
    ADM_ATTACH_DRIVE = 2,
    ADM_ATTACH_SPOOLER = 3,
    ADM_ATTACH_NOT_SET = 4,
};

enum adm_failure : std::int32_t { ADM_FAIL_ABORT = 0, ADM_FAIL_WARN = 1, ADM_FAIL_IGNORE = 2 };

enum : std::int32_t {
    ADM_DRIVE_READONLY = 1,
    ADM_DRIVE_EXCLUSIVE = 2,
    ADM_VPI_CLOSEPPI = 1,
    ADM_VPI_AUTOMOUSE = 2,
    ADM_VPI_PPISTREAMS = 4,
};

inline constexpr int ADM_MAX_IRQ = 16;   // values below 16, at most 16
inline constexpr int ADM_MAX_DMA = 8;    // values below 8, at most 8

// An inclusive range.
struct adm_range {
    std::int32_t start;
    std::int32_t end;
};

// A parsed token. Strings and range arrays are owned by the record (malloc
// heap); free it with KelvoAdminFreeDevInfo. Which fields count depends on
// the attach type:
//   direct:  umb, irq, io, mem, dma and the physical lists
//   vpippi:  umb, vpi_device, ppi_device, vpippi_options, irq, io, mem, dma
//   drive:   drive_name, drive_options
//   spooler: printer_command
// Every field has its own storage, so a later attachtype line never makes
// one layout's data be read as another's.
struct dev_info {
    std::int32_t dev_class;       // 0-6, filled from the index
    std::int32_t attach_type;     // adm_attach
    std::int32_t failure_action;  // adm_failure
    std::int32_t user_access;     // 1 root only, 0 everybody

    adm_range* umb_list;
    std::int32_t umb_count;
    std::int32_t irq[ADM_MAX_IRQ];
    std::int32_t irq_count;
    adm_range* io_list;
    std::int32_t io_count;
    adm_range* mem_list;
    std::int32_t mem_count;
    std::int32_t dma[ADM_MAX_DMA];
    std::int32_t dma_count;
    std::int32_t phys_irq[ADM_MAX_IRQ];
    std::int32_t phys_irq_count;
    adm_range* phys_io_list;
    std::int32_t phys_io_count;
    adm_range* phys_mem_list;
    std::int32_t phys_mem_count;
    std::int32_t phys_dma[ADM_MAX_DMA];
    std::int32_t phys_dma_count;

    char* vpi_device;
    char* ppi_device;
    std::int32_t vpippi_options;  // ADM_VPI_*

    char* drive_name;
    std::int32_t drive_options;   // ADM_DRIVE_*

    char* printer_command;
};

// Result of the index look-ups: pointers into a static line buffer, valid
// until the next look-up.
struct token_record {
    char* token;
    char* file;
    char* description;
    std::int32_t dev_class;
};

// Keyword ids of a token file, in their fixed order.
enum adm_keyword : std::int32_t {
    ADM_KW_ATTACHTYPE, ADM_KW_DMACHANNEL, ADM_KW_DRIVENAME, ADM_KW_DRIVEOPTIONS,
    ADM_KW_FAILUREACTION, ADM_KW_IOPORTS, ADM_KW_IRQ, ADM_KW_MEMMAPPEDIO,
    ADM_KW_PHYSICALDMACHANNEL, ADM_KW_PHYSICALIOPORTS, ADM_KW_PHYSICALIRQ,
    ADM_KW_PHYSICALMEMMAPPEDIO, ADM_KW_PPIDEVICE, ADM_KW_PRINTERCOMMAND,
    ADM_KW_UMBRESERVE, ADM_KW_USERACCESS, ADM_KW_VPIDEVICE, ADM_KW_VPIPPIOPTIONS,
    ADM_KEYWORD_COUNT
};

// Bits of adm_keyword_entry::allowed: one per attach type.
enum : unsigned {
    ADM_ALLOW_DIRECT = 1u << ADM_ATTACH_DIRECT,
    ADM_ALLOW_VPIPPI = 1u << ADM_ATTACH_VPIPPI,
    ADM_ALLOW_DRIVE = 1u << ADM_ATTACH_DRIVE,
    ADM_ALLOW_SPOOLER = 1u << ADM_ATTACH_SPOOLER,
    ADM_ALLOW_ALL = 0xf,
};

struct adm_keyword_entry {
    const char* keyword;
    unsigned allowed;           // ADM_ALLOW_* bits
    const char* not_allowed;    // log reason when the attach type refuses it
};
extern const adm_keyword_entry adm_keyword_table[ADM_KEYWORD_COUNT];

// The token functions' process-wide error variable (an adm_code).
extern int adm_errno;

// --- reading (every build) ---
int KelvoAdminGetTokens(int cls, char*** names, char*** descriptions, int* count);
dev_info* KelvoAdminGetTokenInfo(int cls, const char* token);
char* KelvoAdminGetTokenDesc(int cls, const char* token);
token_record* KelvoAdminFindToken(int cls, const char* token);
token_record* KelvoAdminParseToken(char* line);
dev_info* KelvoAdminReadTokenFile(const char* path);
int KelvoAdminParseLine(dev_info* info, char* line);
dev_info* KelvoAdminNewDevInfo();
void KelvoAdminFreeDevInfo(dev_info* info);
dev_info* KelvoAdminCopyDevInfo(const dev_info* info);
int adm_seek_class(FILE* index, int cls, int* found_class);
int adm_sort_ranges(adm_range** list, std::int32_t* count);
// KelvoAdminParseLine leaves ioports, memmappedio and their physical lists in
// file order; after a record's last line this puts them in order (a list and
// its physical twin of the same count sorted together, others sorted and joined).
int adm_order_ranges(dev_info* info);
int KelvoAdminValidate(const dev_info* info);

// --- writing and maintenance (configuration program's build only) ---
int KelvoAdminWriteDevInfo(FILE* stream, const dev_info* info);
int KelvoAdminAddToken(int cls, const char* token, const char* description,
                       const dev_info* info, int replace);
int KelvoAdminDeleteToken(int cls, const char* token);
