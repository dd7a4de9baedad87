// Writing a token record as a token file.
#include "token_internal.h"

#include <cstring>

namespace {

// Turns a device record into keyword=value lines on a stdio stream. KelvoAdminWriteDevInfo writes
// the attach type and the common settings, then hands over to the writer for that type, which
// builds its lines from the small helpers for decimals, hex ranges, strings and flags. Absent
// values produce no line and count as success. The first helper that fails ends the writing, and
// lines already written stay in the stream.
constexpr const char* src = "adm_write";

// The values {5, 7} under irq become irq=5,7. The limit is checked before the keyword goes out, so
// a refused list leaves no part of a line behind.
bool write_decimals(FILE* f, const char* keyword, const std::int32_t* values, std::int32_t count, int max)
{
    if (count <= 0)
        return true;
    if (count > max) {
        ADM_LOG(src, "Count %d exceeded max %d\n", count, max);
        return false;
    }
    std::fprintf(f, "%s=", keyword);
    for (std::int32_t i = 0; i < count; ++i)
        std::fprintf(f, i ? ",%d" : "%d", values[i]);
    std::fputc('\n', f);
    return true;
}

// Lists that take ranges only are always written as start-end: a range of
// one value written as a single value would not read back.
bool write_ranges(FILE* f, const char* keyword, const adm_range* list, std::int32_t count, const char* null_reason,
                  bool ranges_only = false)
{
    // The count is tested before the pointer, so a null list is an error only when entries are
    // claimed.
    if (count <= 0)
        return true;
    if (!list) {
        ADM_LOG(src, "%s", null_reason);
        return false;
    }
    std::fprintf(f, "%s=", keyword);
    for (std::int32_t i = 0; i < count; ++i) {
        if (i)
            std::fputc(',', f);
        // Values are hex without a prefix: 0x300 to 0x307 gives 300-307, and a lone 0x61 gives 61,
        // or 61-61 with ranges_only.
        if (list[i].start == list[i].end && !ranges_only)
            std::fprintf(f, "%x", static_cast<unsigned>(list[i].start));
        else
            std::fprintf(f, "%x-%x", static_cast<unsigned>(list[i].start), static_cast<unsigned>(list[i].end));
    }
    std::fputc('\n', f);
    return true;
}

// A string that holds a line break would be read back as more lines.
bool write_string(FILE* f, const char* keyword, const char* value)
{
    if (!value)
        return true;
    if (std::strpbrk(value, "\r\n")) {
        ADM_LOG(src, "Line break in %s\n", keyword);
        return false;
    }
    std::fprintf(f, "%s=%s\n", keyword, value);
    return true;
}

// Pairs an option bit with its word in the token file.
struct flag_name {
    std::int32_t bit;
    const char* name;
};

// Names come out in table order, not bit order; a flags word of 0 writes no line.
void write_flags(FILE* f, const char* keyword, std::int32_t flags, const flag_name* names, int n)
{
    if (!flags)
        return;
    std::fprintf(f, "%s=", keyword);
    bool first = true;
    for (int i = 0; i < n; ++i) {
        if (flags & names[i].bit) {
            std::fprintf(f, first ? "%s" : ",%s", names[i].name);
            first = false;
        }
    }
    std::fputc('\n', f);
}

bool write_common(FILE* f, const dev_info* info)
{
    // Indexed by failure_action, so the range check must come before the lookup: 0 is abort, 1
    // warn, 2 ignore.
    static constexpr const char* actions[] = {"abort", "warn", "ignore"};
    std::fputs("failureaction=", f);
    if (info->failure_action < 0 || info->failure_action > 2) {
        ADM_LOG(src, "Unrecognized failure action %d\n", info->failure_action);
        return false;
    }
    std::fprintf(f, "%s\n", actions[info->failure_action]);
    if (info->user_access == 1)
        std::fputs("useraccess=root\n", f);
    return true;
}

// The && chain fixes the order of the lines and skips everything after the first failure.
bool write_resources(FILE* f, const dev_info* info)
{
    return write_decimals(f, "irq", info->irq, info->irq_count, ADM_MAX_IRQ) &&
           write_ranges(f, "ioports", info->io_list, info->io_count, "ioports_list is NULL\n") &&
           write_ranges(f, "memmappedio", info->mem_list, info->mem_count, "mem_list is NULL\n", true) &&
           write_decimals(f, "dmachannel", info->dma, info->dma_count, ADM_MAX_DMA);
}

bool write_direct(FILE* f, const dev_info* info)
{
    return write_ranges(f, "umbreserve", info->umb_list, info->umb_count, "umb_list is NULL\n", true) &&
           write_resources(f, info) &&
           write_decimals(f, "physicalirq", info->phys_irq, info->phys_irq_count, ADM_MAX_IRQ) &&
           write_ranges(f, "physicalioports", info->phys_io_list, info->phys_io_count, "phys_ioports_list is NULL\n") &&
           write_ranges(f, "physicalmemmappedio", info->phys_mem_list, info->phys_mem_count, "phys_mem_list is NULL\n", true) &&
           write_decimals(f, "physicaldmachannel", info->phys_dma, info->phys_dma_count, ADM_MAX_DMA);
}

bool write_vpippi(FILE* f, const dev_info* info)
{
    static constexpr flag_name options[] = {
        {ADM_VPI_CLOSEPPI, "closeppi"}, {ADM_VPI_AUTOMOUSE, "automouse"}, {ADM_VPI_PPISTREAMS, "ppistreams"}};
    if (!write_ranges(f, "umbreserve", info->umb_list, info->umb_count, "umb_list is NULL\n", true) ||
        !write_string(f, "vpidevice", info->vpi_device) || !write_string(f, "ppidevice", info->ppi_device))
        return false;
    write_flags(f, "vpippioptions", info->vpippi_options, options, 3);
    return write_resources(f, info);
}

bool write_drive(FILE* f, const dev_info* info)
{
    static constexpr flag_name options[] = {{ADM_DRIVE_READONLY, "readonly"}, {ADM_DRIVE_EXCLUSIVE, "exclusive"}};
    if (!write_string(f, "drivename", info->drive_name))
        return false;
    write_flags(f, "driveoptions", info->drive_options, options, 2);
    return true;
}

} // namespace

// Returns 0 on success and 1 on failure. The stream stays open and belongs to the caller.
int KelvoAdminWriteDevInfo(FILE* stream, const dev_info* info)
{
    if (!info) {
        ADM_LOG(src, "devInfo is NULL\n");
        return 1;
    }
    // Indexed by attach_type, so the order must follow the ADM_ATTACH values, and a new type needs
    // an entry here as well as a case below.
    static constexpr const char* types[] = {"direct", "vpippi", "drive", "spooler"};
    if (!stream || info->attach_type < 0 || info->attach_type > ADM_ATTACH_SPOOLER) {
        ADM_LOG(src, "Unknown devtype %d\n", info->attach_type);
        return 1;
    }
    std::fprintf(stream, "attachtype=%s\n", types[info->attach_type]);
    bool ok = write_common(stream, info);
    if (ok) {
        switch (info->attach_type) {
        case ADM_ATTACH_DIRECT: ok = write_direct(stream, info); break;
        case ADM_ATTACH_VPIPPI: ok = write_vpippi(stream, info); break;
        case ADM_ATTACH_DRIVE: ok = write_drive(stream, info); break;
        default: ok = write_string(stream, "printercommand", info->printer_command); break;
        }
    }
    // stdio buffers output, so a full disk may show only at the flush. ferror also reports a
    // failure of any earlier fprintf, whose results are not checked one by one.
    if (ok && (std::fflush(stream) != 0 || std::ferror(stream))) {
        ADM_LOG(src, "Write failed\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
