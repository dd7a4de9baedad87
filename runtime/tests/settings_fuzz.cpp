// Fuzzes the settings-file reader: any file content is parsed and looked up
// without reading outside the parsed buffer; values never hold a line end.
#include "kelvo/settings.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static int fd = memfd_create("settings", 0);
    static std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0)
        return 0;
    if (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    kelvo_cache_word cache = KELVO_CACHE_UNREAD;
    // Keys: a few fixed ones and the first line's text up to "=".
    std::string first(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    first = first.substr(0, first.find_first_of("=\n"));
    const char* keys[] = {"A", "KELVO_SYSNAME", " ", first.c_str()};
    for (const char* key : keys) {
        const char* v = getKelvoEnvFile(key, path.c_str(), &cache);
        if (v && (std::strchr(v, '\n') || std::strchr(v, '\r')))
            std::abort();
    }
    if (cache > KELVO_CACHE_UNUSABLE)
        std::free(reinterpret_cast<void*>(cache));
    return 0;
}
