// Blank trimming and case folding shared by the configuration and token readers.
#include "kelvo/cfg_strings.h"

#include <cstring>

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
