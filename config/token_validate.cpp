// Consistency checks of a parsed token.
#include "token_internal.h"

namespace {

// Judges whether a filled device record is complete and free of contradictions, and returns 0 or
// an ADM error code. The attach type picks the rule: a spooler needs a command, a drive a name,
// and a vpi/ppi pair both devices, while a direct attachment has its physical resources compared
// with the virtual ones. The record is only read, and the first check that fails decides the
// result.
constexpr const char* src = "adm_parse";

// Physical ranges map onto the virtual ones pairwise: equal counts and equal
// lengths; the starts may differ.
bool ranges_match(const adm_range* virt, std::int32_t virt_count, const adm_range* phys, std::int32_t phys_count)
{
    if (!virt || !phys) {
        ADM_LOG(src, "NULL range specified\n");
        return false;
    }
    if (virt_count != phys_count) {
        ADM_LOG(src, "Range count mismatch %d, %d\n", virt_count, phys_count);
        return false;
    }
    // Virtual 300-307 on physical 200-207 passes because both differences are 7; physical 200-203
    // fails with 3.
    for (std::int32_t i = 0; i < virt_count; ++i) {
        if (virt[i].end - virt[i].start != phys[i].end - phys[i].start) {
            ADM_LOG(src, "Range mismatch (%d, %d), (%d, %d)\n", virt[i].start, virt[i].end, phys[i].start,
                    phys[i].end);
            return false;
        }
    }
    return true;
}

int validate_direct(const dev_info* info)
{
    // A physical count of 0 passes whatever the virtual count is. IRQs and DMA channels are
    // compared by count alone.
    if (info->phys_irq_count != 0 && info->phys_irq_count != info->irq_count)
        return ADM_IRQ_MISMATCH;
    if (info->phys_dma_count != 0 && info->phys_dma_count != info->dma_count)
        return ADM_DMA_MISMATCH;
    if (info->phys_io_count > 0 && !ranges_match(info->io_list, info->io_count, info->phys_io_list, info->phys_io_count))
        return ADM_IOPORTS_MISMATCH;
    if (info->phys_mem_count > 0 &&
        !ranges_match(info->mem_list, info->mem_count, info->phys_mem_list, info->phys_mem_count))
        return ADM_MEM_MISMATCH;
    return 0;
}

} // namespace

int KelvoAdminValidate(const dev_info* info)
{
    if (!info) {
        ADM_LOG(src, "devInfo is NULL\n");
        return ADM_INTERNAL_ERROR;
    }
    switch (info->attach_type) {
    case ADM_ATTACH_NOT_SET: return ADM_NO_ATTACH;
    case ADM_ATTACH_SPOOLER: return info->printer_command ? 0 : ADM_MISSING_PRINTER_CMD;
    case ADM_ATTACH_DRIVE: return info->drive_name ? 0 : ADM_MISSING_DRIVE_NAME;
    case ADM_ATTACH_VPIPPI:
        if (!info->vpi_device)
            return ADM_MISSING_VPI_DEV;
        return info->ppi_device ? 0 : ADM_MISSING_PPI_DEV;
    case ADM_ATTACH_DIRECT: return validate_direct(info);
    default: ADM_LOG(src, "Unknown devtype %d\n", info->attach_type); return ADM_INTERNAL_ERROR;
    }
}
