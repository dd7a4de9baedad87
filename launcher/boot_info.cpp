// Country, DOS code page and Windows code set from the personal drive.
#include "launcher/dos.h"
#include "launcher/seams.h"

#include "kelvo/nls.h"
#include "kelvo/nlstable.h"
#include "kelvo/settings.h"

#include <cstdlib>

// Takes the country number, DOS code page and Windows code set from a settings file. The three
// lookups share one cache word, released at the end, and a setting that isn't found keeps its
// present value.
void read_boot_info_nls_from(const char* path)
{
    if (!path)
        return;
    kelvo_cache_word cache = KELVO_CACHE_UNREAD;
    if (const char* c = getKelvoEnvFile("COUNTRY", path, &cache))
        country = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::atoi(c)));
    if (const char* cp = getKelvoEnvFile("CODEPAGE", path, &cache))
        set_dos_codepage(cp);
    if (const char* cs = getKelvoEnvFile("WIN_CODESET", path, &cache))
        set_win_codeset(cs);
    // The two marker values are not heap pointers, so they must not reach free.
    if (cache != KELVO_CACHE_UNREAD && cache != KELVO_CACHE_UNUSABLE)
        std::free(reinterpret_cast<void*>(cache));
}

void read_boot_info_nls()
{
    char* path = seam_get_boot_info_path();
    read_boot_info_nls_from(path);
    std::free(path);
}
