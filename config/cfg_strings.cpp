// Small helpers shared by the configuration and token readers.
#include "kelvo/cfg_strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Trims and lower-cases strings inside the caller's buffer and opens regular files; the trimmed
// result may point past the buffer's start, so free the original pointer.
char* cfg_trim(char* s)
{
    if (!s)
        return nullptr;
    while (*s == ' ' || *s == '\t')
        ++s;
    std::size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t'))
        s[--n] = '\0';
    return s;
}

void cfg_lower(char* s)
{
    if (!s)
        return;
    for (; *s; ++s)
        if (*s >= 'A' && *s <= 'Z')
            *s = static_cast<char>(*s - 'A' + 'a');
}

int cfg_open_regular(const char* path, int flags)
{
    int fd = open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    // Testing the open descriptor rather than the path ensures the file checked is the one
    // returned.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
