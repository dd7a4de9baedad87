// Installation settings, home directory and privilege release.
#pragma once

// The value of a setting: the environment first, then /etc/default/kelvo.
// nullptr when neither has it. The string belongs to the library.
const char* getKelvoEnv(const char* key);

// The installation's variable and static directories (VARKELVO, STATICKELVO).
const char* getVARKELVO();
const char* getSTATICKELVO();

// The user's home directory, without a trailing slash.
const char* get_env_HOME();

// Give up every privilege for good before another program is executed.
// 0 on success; -1 when the drop could not be verified.
int release_privs();
