// The NIS layer over the host's NIS client library, and its test source.
#include "host/nis.h"

#include <rpcsvc/ypclnt.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace host {

namespace {

std::string test_dir;
bool test_source = false;
constexpr char test_domain[] = "kelvo-test";

int serve_test_map(const char* map, nis_callback callback, char* context)
{
    // A map name is looked up as a single name in the test directory, so one with a slash counts
    // as an unknown map.
    if (std::strchr(map, '/'))
        return YPERR_MAP;
    const std::string path = test_dir + "/" + map;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return YPERR_MAP;
    char line[1100];
    while (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\n")] = 0;
        // For the line "  bob   x y" the key is "bob" with length 3 and the value "x y". A key
        // alone gets an empty value, and a blank line is skipped.
        char* key = line + std::strspn(line, " \t");
        const std::size_t kl = std::strcspn(key, " \t");
        if (kl == 0)
            continue;
        char* value = key + kl;
        if (*value)
            *value++ = 0;
        value += std::strspn(value, " \t");
        // A non-zero answer ends the walk, yet the closing NIS_NO_MORE call is still made and the
        // result is 0.
        if (callback(NIS_ENTRY, key, int(kl), value, int(std::strlen(value)), context) != 0)
            break;
    }
    std::fclose(f);
    callback(NIS_NO_MORE, nullptr, 0, nullptr, 0, context);
    return 0;
}

} // namespace

void nis_set_test_source(const char* directory)
{
    test_source = directory != nullptr;
    test_dir = directory ? directory : "";
}

int nis_default_domain(const char** domain)
{
    if (test_source) {
        *domain = test_domain;
        return 0;
    }
    char* d = nullptr;
    const int rc = yp_get_default_domain(&d);
    // Linux reports an unset domain as "(none)". When the library itself returned 0, YPERR_NODOM
    // takes its place, so 0 always comes with a domain.
    if (rc != 0 || !d || !*d || std::strcmp(d, "(none)") == 0)
        return rc ? rc : YPERR_NODOM;
    *domain = d;
    return 0;
}

int nis_all(const char* domain, const char* map, nis_callback callback, char* context)
{
    if (test_source)
        return std::strcmp(domain, test_domain) == 0 ? serve_test_map(map, callback, context) : YPERR_DOMAIN;
    ypall_callback cb{callback, context};
    return yp_all(domain, map, &cb);
}

} // namespace host
