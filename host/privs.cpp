/*
 * Maps the program's privileges to Linux capabilities and changes or checks them through libcap
 * and prctl. Raising and lowering touch only the effective set, so a lowered privilege can be
 * raised again while it stays permitted. Restricting and dropping shrink the permitted set itself
 * and cannot be taken back that way. Both clear the ambient set first and, if CAP_SETPCAP is
 * effective, lock the secure bits so that root's ids grant nothing at exec.
 */
#include "privs.h"

#include <sys/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {

int priv_capability(priv p)
{
    switch (p) {
    case priv::dac_read_search: return CAP_DAC_READ_SEARCH;
    case priv::dac_override: return CAP_DAC_OVERRIDE;
    case priv::session_node: return CAP_SYS_ADMIN;
    }
    return -1;
}

namespace {

int set_effective(priv p, cap_flag_value_t v)
{
    // The current sets are read, one flag is changed and all are written back, so other
    // capabilities keep their state. Raising one that is not permitted fails in cap_set_proc.
    cap_t caps = cap_get_proc();
    if (!caps)
        return -1;
    cap_value_t c = priv_capability(p);
    int rc = cap_set_flag(caps, CAP_EFFECTIVE, 1, &c, v);
    if (rc == 0)
        rc = cap_set_proc(caps);
    // cap_free may change errno, and the caller needs the value of the call that failed.
    int saved = errno;
    cap_free(caps);
    errno = saved;
    return rc;
}

} // namespace

int priv_raise(priv p) { return set_effective(p, CAP_SET); }
int priv_lower(priv p) { return set_effective(p, CAP_CLEAR); }

int priv_lower_all()
{
    cap_t caps = cap_get_proc();
    if (!caps)
        return -1;
    int rc = cap_clear_flag(caps, CAP_EFFECTIVE);
    if (rc == 0)
        rc = cap_set_proc(caps);
    int saved = errno;
    cap_free(caps);
    errno = saved;
    return rc;
}

int priv_restrict(const priv* maximum, int n_maximum, const priv* working, int n_working)
{
    cap_t now = cap_get_proc();
    if (!now)
        return -1;
    // A new cap_t has every flag clear, so what the loop does not add, the inheritable set
    // included, is gone once it is applied.
    cap_t want = cap_init();
    if (!want) {
        cap_free(now);
        return -1;
    }
    auto held = [&](cap_value_t c) {
        cap_flag_value_t v = CAP_CLEAR;
        cap_get_flag(now, c, CAP_PERMITTED, &v);
        return v == CAP_SET;
    };
    // With only dac_override permitted, a maximum of both dac privileges and dac_read_search as
    // working, the permitted set becomes dac_override and the effective set is empty.
    for (int i = 0; i < n_maximum; ++i) {
        cap_value_t c = priv_capability(maximum[i]);
        if (!held(c))
            continue;
        cap_set_flag(want, CAP_PERMITTED, 1, &c, CAP_SET);
        for (int j = 0; j < n_working; ++j)
            if (working[j] == maximum[i])
                cap_set_flag(want, CAP_EFFECTIVE, 1, &c, CAP_SET);
    }
    int rc = 0;
    // EINVAL comes from a kernel without ambient capabilities, where there is nothing to clear.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        rc = -1;
    // Root would get every capability back at its next exec: the restriction
    // holds across exec only when root's ids grant nothing there.
    cap_flag_value_t setpcap = CAP_CLEAR;
    // Changing the secure bits needs CAP_SETPCAP, which no privilege here maps to, so this has to
    // come before the reduced set is applied.
    cap_get_flag(now, CAP_SETPCAP, CAP_EFFECTIVE, &setpcap);
    if (rc == 0 && setpcap == CAP_SET) {
        int bits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
        if (bits < 0 || prctl(PR_SET_SECUREBITS, bits | SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) != 0)
            rc = -1;
    }
    if (rc == 0)
        rc = cap_set_proc(want);
    int saved = errno;
    cap_free(now);
    cap_free(want);
    errno = saved;
    return rc;
}

bool priv_granted_at_exec(int exe_fd, priv p)
{
    char path[64];
    // Going through /proc lets an O_PATH descriptor work too, as reading attributes directly from
    // one fails.
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", exe_fd);
    const cap_value_t c = priv_capability(p);
    if (!CAP_IS_SUPPORTED(c) || prctl(PR_CAPBSET_READ, c, 0, 0, 0) != 1)
        return false;   // out of the bounding set: nothing grants it
    if (cap_t file = cap_get_file(path)) {
        cap_flag_value_t v = CAP_CLEAR;
        cap_get_flag(file, c, CAP_PERMITTED, &v);
        cap_free(file);
        if (v == CAP_SET)
            return true;
    }
    if (getuid() != 0 && geteuid() != 0)
        return false;
    int bits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
    return bits >= 0 && !(bits & SECBIT_NOROOT);
}

bool priv_permitted(priv p)
{
    cap_t caps = cap_get_proc();
    if (!caps)
        return false;
    cap_flag_value_t v = CAP_CLEAR;
    cap_get_flag(caps, priv_capability(p), CAP_PERMITTED, &v);
    cap_free(caps);
    return v == CAP_SET;
}

int priv_drop_all()
{
    uid_t ruid = getuid();
    gid_t rgid = getgid();
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return -1;
    // Root's ids would grant every capability again at the next exec.
    cap_t held = cap_get_proc();
    cap_flag_value_t setpcap = CAP_CLEAR;
    if (held)
        cap_get_flag(held, CAP_SETPCAP, CAP_EFFECTIVE, &setpcap);
    cap_free(held);
    if (setpcap == CAP_SET) {
        int bits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
        if (bits < 0 || prctl(PR_SET_SECUREBITS, bits | SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) != 0)
            return -1;
    }
    // The group ids go first, while the process may still change them.
    if (setresgid(rgid, rgid, rgid) != 0 || setresuid(ruid, ruid, ruid) != 0)
        return -1;
    // When the real user is root, setresuid leaves the capabilities in place, so they are cleared
    // explicitly.
    cap_t none = cap_init();
    if (!none)
        return -1;
    int rc = cap_set_proc(none);
    cap_free(none);
    if (rc != 0)
        return -1;

    // Verify: nothing may be left in any set, and the ids must be the real ones.
    uid_t r, e, s;
    gid_t gr, ge, gs;
    if (getresuid(&r, &e, &s) != 0 || r != ruid || e != ruid || s != ruid ||
        getresgid(&gr, &ge, &gs) != 0 || gr != rgid || ge != rgid || gs != rgid) {
        errno = EPERM;
        return -1;
    }
    cap_t now = cap_get_proc();
    if (!now)
        return -1;
    cap_t empty = cap_init();
    int differs = cap_compare(now, empty);
    cap_free(now);
    cap_free(empty);
    // cap_compare does not cover the ambient set, so each capability is asked for there.
    for (int c = 0; c <= CAP_LAST_CAP; ++c)
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, c, 0, 0) == 1)
            differs = 1;
    if (differs) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

bool priv_process_has(pid_t pid, int capability)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f)
        return false;
    char line[256];
    unsigned long long eff = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "CapEff: %llx", &eff) == 1) {
            found = true;
            break;
        }
    std::fclose(f);
    // CapEff is a bit mask: 0x200000 shifted right by 21 leaves 1, so capability 21 is held. The
    // range check comes first because a shift by 64 or more is undefined.
    return found && capability >= 0 && capability < 64 && (eff >> capability) & 1ULL;
}

} // namespace host
