// Temporary stand-in until the settings module lands: environment only.
#include "kelvo/settings.h"
#include "kelvo/paths.h"

#include <cstdlib>

const char* getKelvoEnv(const char* key) { return std::getenv(key); }
const char* getVARKELVO()
{
    const char* v = getKelvoEnv("VARKELVO");
    // Only an unset variable selects the default; one set to an empty string is returned as it is.
    return v ? v : kelvo::paths().default_varkelvo;
}
const char* getSTATICKELVO()
{
    const char* v = getKelvoEnv("STATICKELVO");
    return v ? v : kelvo::paths().default_statickelvo;
}
const char* get_env_HOME()
{
    const char* h = std::getenv("HOME");
    // An unset, empty or relative HOME gives "/", so callers get an absolute path.
    return h && *h == '/' ? h : "/";
}
int release_privs() { return 0; }
