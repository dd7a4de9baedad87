// The disk server's drive table and the session's drive assignments.
#include "bridge/bxp.h"
#include "bridge/disk.h"
#include "bridge/guest_view.h"
#include "bridge/bxp_log.h"
#include "host/disk/disk_ioctl.h"
#include "kelvo/klvcall.h"
#include "kelvo/printmsg.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>

// Builds the 26-entry drive table from the attach list and keeps separate entries for a boot image
// and an emulated hard disk. dosfs_set_attach_list must store the list before dosfs_init reads it.
// dosfs_init resets the table, has dosfs_filename fill the entry of each '+' item, then settles
// drives that share a target and sets up the two floppies. Lookups go through dosfs_get_dev, which
// puts the boot entry ahead of the table. Setting up or removing the boot and hard disk entries
// also updates bits in a guest memory word.
dosfs_dev dosfs_devs[26];
dosfs_dev dosfs_boot_dev;
dosfs_dev dosfs_hd0_dev;
// -1 means there is no boot device; any other value is the drive number that dosfs_get_dev
// redirects to dosfs_boot_dev.
int dosfs_boot_drive = -1;
// dosfs_reset_state repeats these three defaults, so a change here has to be made there too.
unsigned dosfs_floppy_release_seconds = 30, dosfs_cd_release_seconds = 18, dosfs_cd_retry_seconds = 1;
dosfs_hooks_t dosfs_hooks;

namespace {

std::string attach_list;
// A cleared drive still carries this name, so has_name alone does not show that a drive is
// assigned; DF_UNASSIGNED does.
constexpr const char* default_image = "/usr/lib/kelvo/diskimages/v.dsk";
constexpr const char* shared_hd_image = "/usr/lib/kelvo/diskimages/hd.dsk";
// The end of an item's own text in the attach list.
constexpr const char* item_token = ",TOKEN1=";

constexpr std::uint32_t GUEST_FLAGS = 0x4E0;
constexpr std::uint16_t GF_DRIVE0_SERVED = 0x1000, GF_HD0_EMULATION = 0x4000;

// Reads the word, changes the given bit and writes it back, so the other bits survive. If the read
// fails, nothing is written.
void guest_flag(std::uint16_t bit, bool on)
{
    std::uint16_t w;
    if (!guest_mem.read(GUEST_FLAGS, &w, sizeof w))
        return;
    w = on ? static_cast<std::uint16_t>(w | bit) : static_cast<std::uint16_t>(w & ~bit);
    guest_mem.write(GUEST_FLAGS, &w, sizeof w);
}

// An absent or negative setting leaves the value as it was, so the caller's default stands; 0 is
// accepted.
void read_seconds(const char* key, unsigned* value)
{
    const char* v = getKelvoEnv(key);
    if (!v)
        return;
    int n = std::atoi(v);
    if (n >= 0)
        *value = static_cast<unsigned>(n);
}

std::string device_setting(const char* key, const char* dflt)
{
    const char* v = getKelvoEnv(key);
    // A setting counts only if it is an absolute path; anything else, including an empty value,
    // gives the default.
    return (v && v[0] == '/') ? std::string(v) : std::string(dflt);
}

// The flags of an assignment, each enclosed by commas.
void apply_flags(dosfs_dev* e, const std::string& flags)
{
    // Matching the commas on both sides keeps a short flag from being found inside a longer field.
    // It relies on the caller to supply a leading and a trailing comma.
    auto has = [&](const char* f) { return flags.find(f) != std::string::npos; };
    if (has(",i,"))
        e->d_flags |= DF_OPENATSTART;
    if (has(",e,"))
        e->d_flags |= DF_EXCLUSIVE;
    if (has(",r,"))
        e->d_flags |= DF_READONLY;
    if (has(",cd,"))
        e->d_flags |= DF_CDROM | DF_DEVICE | DF_FORCEDRO | DF_READONLY;
    // If several of these are given, w wins over a, and a over g. dosfs_init uses the value when
    // an assignment fails: 0 prints DEV_NA as fatal, 1 prints DEV_NA_W, and 2 prints nothing. With
    // none of them the earlier value stays, which is 1 after dosfs_clear_drive.
    if (has(",w,"))
        e->d_failure = 1;
    else if (has(",a,"))
        e->d_failure = 0;
    else if (has(",g,"))
        e->d_failure = 2;
    // The partition: the first field that begins with a positive number.
    std::size_t pos = 0;
    // pos rests on a comma at the start of each pass. For ",r,2," the first field is "r" (pos 0,
    // end 2), the second is "2" (pos 2, end 4), and d_part becomes 2. Numbers outside 1 to 255 are
    // passed over and the search goes on.
    while (pos < flags.size()) {
        std::size_t end = flags.find(',', pos + 1);
        std::string field = flags.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        if (!field.empty() && field[0] >= '0' && field[0] <= '9') {
            long v = std::strtol(field.c_str(), nullptr, 10);
            if (v > 0 && v < 256) {
                e->d_part = static_cast<int>(v);
                break;
            }
        }
        if (end == std::string::npos)
            break;
        pos = end;
    }
}

// The identity of what a path names, for telling two drives on one partition apart.
bool same_target(const dosfs_dev& a, const dosfs_dev& b)
{
    // Equal names match without a stat, so this also holds for a path that does not exist.
    if (a.d_name == b.d_name)
        return true;
    struct stat sa, sb;
    // A path that cannot be examined counts as different from the other.
    if (stat(a.d_name.c_str(), &sa) != 0 || stat(b.d_name.c_str(), &sb) != 0)
        return false;
    bool dev_a = S_ISBLK(sa.st_mode) || S_ISCHR(sa.st_mode);
    bool dev_b = S_ISBLK(sb.st_mode) || S_ISCHR(sb.st_mode);
    // Device nodes are compared by the device they stand for, so two nodes for one device match.
    // The type must agree as well, because block and character devices number separately.
    if (dev_a || dev_b)
        return dev_a && dev_b && (sa.st_mode & S_IFMT) == (sb.st_mode & S_IFMT) && sa.st_rdev == sb.st_rdev;
    // Device and inode together also catch links to one file under different names.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

std::int64_t dosfs_now()
{
    return dosfs_hooks.clock ? dosfs_hooks.clock() : static_cast<std::int64_t>(std::time(nullptr));
}

void dosfs_set_attach_list(const char* list)
{
    // At most SBUF_SIZE characters are taken, and a null list empties the stored one. The text is
    // only parsed when dosfs_init next runs.
    attach_list.assign(list ? list : "", list ? strnlen(list, SBUF_SIZE) : 0);
}

void dosfs_clear_drive(int n)
{
    if (n < 0 || n >= 26)
        return;
    // d_fd is overwritten without being closed, so an open descriptor has to go through
    // dosfs_closedev first, as the failure path in dosfs_init does.
    dosfs_dev& e = dosfs_devs[n];
    e.d_flags = DF_UNASSIGNED | DF_READONLY;
    e.d_name = default_image;
    e.has_name = true;
    e.d_fd = -1;
    e.d_failure = 1;
    e.d_part = 1;
    e.d_last_status = 0;
    e.d_init_status = 0;
    e.size = 0;
    e.offset = 0;
    e.d_last_access = 0;
    e.locks_lent = false;
}

// Returns 0 when the path may be used as a drive and 1 when it may not, which covers a path that
// cannot be examined as well as one with a mounted file system.
int dosfs_check_mounted(const char* path, int n)
{
    std::string p(path);
    std::size_t comma = p.find(',');
    if (comma != std::string::npos)
        p.resize(comma);
    struct stat st;
    if (stat(p.c_str(), &st) != 0)
        return 1;
    // An ordinary file, such as a disk image, needs no mount check.
    if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISDIR(st.st_mode))
        return 0;
    // A device node is checked by the device it names, a directory by the device its file system
    // lies on.
    dev_t dev = (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) ? st.st_rdev : st.st_dev;
    if (host::disk_ustat(dev) == 0) {
        // The file system's name: the mount point in the mount table.
        std::string fs = p;   // the device, when no mount of it is visible here
        if (FILE* f = std::fopen("/proc/self/mountinfo", "re")) {
            char line[4096];
            char want[32];
            // The spaces around the number keep "8:1" from matching within "8:17" or "18:1". The
            // two fields after it in a mountinfo line are the root and the mount point, and the
            // first matching line is used.
            std::snprintf(want, sizeof want, " %u:%u ", major(dev), minor(dev));
            while (std::fgets(line, sizeof line, f)) {
                char* m = std::strstr(line, want);
                if (!m)
                    continue;
                char root[1024], point[1024];
                if (std::sscanf(m + std::strlen(want), "%1023s %1023s", root, point) == 2)
                    fs = point;
                break;
            }
            std::fclose(f);
        }
        printmsg("DRIVE_NOTAVAIL", 0, stderr, "%c%s", 'a' + n, fs.c_str());
        return 1;
    }
    // EINVAL means that no file system is mounted on the device, so the drive may use it. Any
    // other error refuses the drive.
    return errno == EINVAL ? 0 : 1;
}

// Parses one item in the order token, flags, path. "/dev/x,r,2,TOKEN1=..." is first cut to
// "/dev/x,r,2", then gives the flags ",r,2," and the path "/dev/x". A nonzero result means
// failure, and the caller must then clear the entry, since its flags no longer say unassigned.
int dosfs_filename(dosfs_dev* e, const char* text, int n)
{
    std::string t(text);
    std::size_t tok = t.find(item_token);
    if (tok != std::string::npos)
        t.resize(tok);
    e->d_name.clear();
    e->has_name = true;
    e->d_flags = 0;
    std::size_t comma = t.find(',');
    if (comma != std::string::npos) {
        std::string flags = t.substr(comma);
        if (flags.back() != ',')
            flags += ',';
        apply_flags(e, flags);
        t.resize(comma);
    }
    // Exclusive use implies opening at once, so dosfs_initdev runs below for such a drive once the
    // path has passed its checks.
    if (e->d_flags & DF_EXCLUSIVE)
        e->d_flags |= DF_OPENATSTART;
    // Only absolute paths are taken, with either slash. d_failure is left alone here, so the
    // item's own w, a or g decides what is reported.
    if (t.empty() || (t[0] != '/' && t[0] != '\\'))
        return 1;
    for (char& c : t)
        if (c == '\\')
            c = '/';
    e->d_name = t;
    // CD drives skip the mount check. On failure d_failure becomes 2 whatever the flags said, so
    // dosfs_init adds no second message to the one dosfs_check_mounted prints for a mounted file
    // system.
    if (!(e->d_flags & DF_CDROM) && dosfs_check_mounted(t.c_str(), n)) {
        e->d_name.clear();
        e->d_failure = 2;
        return 1;
    }
    if (e->d_flags & DF_OPENATSTART)
        return dosfs_initdev(e, 1);
    return 0;
}

int dosfs_bxp_driveflags(int n)
{
    if (n < 0 || n >= 26)
        return 0;
    const dosfs_dev& e = dosfs_devs[n];
    // 1 means not writable. Beyond the flag, the host's permission is asked on each call, so a
    // change of file mode shows without a new assignment.
    if (e.d_flags & DF_READONLY)
        return 1;
    if (e.has_name && access(e.d_name.c_str(), W_OK) != 0)
        return 1;
    return 0;
}

void init_boot_dev(const char* path)
{
    // Closes an earlier boot image before its entry is overwritten. It also means that a null path
    // simply removes the boot device.
    remove_boot_dev();
    if (!path) {
        BXP_LOG(BXP_TRACE_FAIL, "init_boot_dev: no path\n");
        return;
    }
    dosfs_boot_drive = 0;
    dosfs_dev& b = dosfs_boot_dev;
    b = dosfs_dev{};
    b.d_flags = DF_READONLY;
    b.d_part = 1;
    b.d_fd = -1;
    b.d_name = path;
    b.has_name = true;
    guest_flag(GF_DRIVE0_SERVED, true);
}

void remove_boot_dev()
{
    if (dosfs_boot_drive < 0)
        return;
    dosfs_boot_drive = -1;
    // The bit stays set when drive 0 has an assignment of its own, because the table entry then
    // goes on serving it.
    if (dosfs_devs[0].d_flags & DF_UNASSIGNED)
        guest_flag(GF_DRIVE0_SERVED, false);
    dosfs_closedev(&dosfs_boot_dev);
    dosfs_boot_dev.d_name.clear();
    dosfs_boot_dev.has_name = false;
}

void init_hd_dev()
{
    dosfs_dev& h = dosfs_hd0_dev;
    dosfs_closedev(&h);
    h = dosfs_dev{};
    const char* img = nullptr;
    const char* off = getKelvoEnv("KELVO_DISABLE_HD0_EMULATION");
    // The hook is asked for an image unless the setting is exactly "on"; a null or empty answer
    // falls through to the installed image.
    if (!(off && std::strcmp(off, "on") == 0) && dosfs_hooks.hd0disk_img)
        img = dosfs_hooks.hd0disk_img();
    if (img && *img) {
        h.d_name = img;
        h.d_nheads = 128;
        h.d_sec_per_trk = 63;
        h.d_ncylinders = 512;
        h.d_flags = HD_FULL | DF_FAKEHD;
        // Heads, sectors per track, cylinders and 512 bytes per sector: 2,113,929,216 bytes. The
        // size must agree with the geometry fields set above.
        h.size = std::uint64_t{128} * 63 * 512 * 512;
        guest_flag(GF_HD0_EMULATION, true);
        std::uint8_t b;
        if (guest_mem.read(0x48F, &b, 1)) {
            b |= 1;
            guest_mem.write(0x48F, &b, 1);
        }
    } else {
        h.d_name = shared_hd_image;
        h.d_nheads = 4;
        h.d_sec_per_trk = 16;
        h.d_ncylinders = 320;
        h.size = std::uint64_t{4} * 16 * 320 * 512;   // 10,485,760 bytes
        h.d_flags = DF_FAKEHD | DF_FORCEDRO | DF_READONLY;
    }
    h.has_name = true;
    h.d_fd = -1;
    h.d_part = 1;
    h.d_reset_pending = 1;
    h.d_next_pos = 0;
}

dosfs_dev* dosfs_get_dev(int drive)
{
    // The boot drive is tested first, so it hides the table entry of the same number while it is
    // set. Any number with bit 0x80 then gives the one hard disk entry, and 26 to 127 give null.
    if (dosfs_boot_drive >= 0 && drive == dosfs_boot_drive)
        return &dosfs_boot_dev;
    if (drive & 0x80)
        return &dosfs_hd0_dev;
    if (drive >= 0 && drive < 26)
        return &dosfs_devs[drive];
    return nullptr;
}

void dosfs_setup_drive_paths(bool a_assigned, bool b_assigned)
{
    struct which {
        bool assigned;
        const char *auto_key, *auto_dflt, *fmt_key, *fmt_dflt;
    } const w[2] = {
        {a_assigned, "KELVO_ADRIVE_AUTOSENSING", "/dev/rdsk/f0t", "KELVO_ADRIVE_FORMATTABLE", "/dev/rfd0"},
        {b_assigned, "KELVO_BDRIVE_AUTOSENSING", "/dev/rdsk/f1t", "KELVO_BDRIVE_FORMATTABLE", "/dev/rfd1"},
    };
    for (int i = 0; i < 2; ++i) {
        dosfs_dev& e = dosfs_devs[i];
        // The empty autosensing name also serves as a mark: dosfs_init later reads it as "this
        // floppy has its own assignment".
        if (w[i].assigned) {
            e.d_name_autosensing.clear();
            e.d_name_formatable.clear();
        } else {
            e.d_name_autosensing = device_setting(w[i].auto_key, w[i].auto_dflt);
            e.d_name_formatable = device_setting(w[i].fmt_key, w[i].fmt_dflt);
        }
    }
}

int dosfs_set_format_dev(dosfs_dev* e, int drive)
{
    if (drive > 1 || drive < 0)
        return 1;
    // A virtual floppy without a physical drive behind it needs no format device, so this succeeds
    // and leaves the names alone.
    if ((e->d_flags & DF_VIRTFLOP) && !(e->d_flags & DF_PHYSFLOPPY))
        return 0;
    struct fmt {
        int spt, cyl;
        const char* dev[2];
    } static const table[] = {
        {8, 40, {"/dev/rfd048ds8", "/dev/rfd148ds8"}},     {9, 40, {"/dev/rfd048ds9", "/dev/rfd148ds9"}},
        {9, 80, {"/dev/rfd0135ds9", "/dev/rfd1135ds9"}},   {15, 80, {"/dev/rfd096ds15", "/dev/rfd196ds15"}},
        {18, 80, {"/dev/rfd0135ds18", "/dev/rfd1135ds18"}}, {36, 80, {"/dev/rfd0135ds36", "/dev/rfd1135ds36"}},
    };
    // Sectors per track and cylinders must both match. 18 and 80 on drive 1 select
    // "/dev/rfd1135ds18"; a geometry not in the table gives "NoDev" and 1.
    for (const fmt& f : table)
        if (f.spt == e->d_sec_per_trk && f.cyl == e->d_ncylinders) {
            e->d_name_formatable = f.dev[drive];
            return 0;
        }
    e->d_name_formatable = "NoDev";
    return 1;
}

void dosfs_reset_state()
{
    for (auto& e : dosfs_devs) {
        // Each entry is closed before it is replaced, since the assignment would lose its
        // descriptor. The attach list and the hooks are kept.
        dosfs_closedev(&e);
        e = dosfs_dev{};
    }
    dosfs_closedev(&dosfs_boot_dev);
    dosfs_boot_dev = dosfs_dev{};
    dosfs_closedev(&dosfs_hd0_dev);
    dosfs_hd0_dev = dosfs_dev{};
    dosfs_boot_drive = -1;
    dosfs_floppy_release_seconds = 30;
    dosfs_cd_release_seconds = 18;
    dosfs_cd_retry_seconds = 1;
}

void dosfs_init()
{
    std::string list = attach_list;
    // The added space lets the first item match " +A" in the same way as later ones.
    std::string padded = " " + list;
    bool a = padded.find(" +A") != std::string::npos;
    bool b = padded.find(" +B") != std::string::npos;
    dosfs_setup_drive_paths(a, b);
    read_seconds("KELVO_FLOPPY_RELEASE_SECONDS", &dosfs_floppy_release_seconds);
    read_seconds("KELVO_CD_RELEASE_SECONDS", &dosfs_cd_release_seconds);
    read_seconds("KELVO_CD_SPOOF_OPEN_RETRY_SECONDS", &dosfs_cd_retry_seconds);
    init_hd_dev();
    for (int i = 0; i < 26; ++i)
        dosfs_clear_drive(i);

    // The highest letter with a '+' item, which bounds the pair check below; -1 makes that check
    // do nothing.
    int highest = -1;
    std::size_t pos = 0;
    while (pos < list.size()) {
        while (pos < list.size() && list[pos] == ' ')
            ++pos;
        std::size_t end = list.find(' ', pos);
        std::string word = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? list.size() : end;
        if (word.size() < 2 || (word[0] != '+' && word[0] != '-'))
            continue;
        char letter = word[1];
        if (letter < 'A' || letter > 'Z') {
            BXP_LOG(BXP_TRACE_FAIL, "dosfs_init: drive letter '%c' ignored\n", letter);
            continue;
        }
        int n = letter - 'A';
        // Items apply in order, so "-C" undoes an earlier "+C" and a later "+C" assigns it again.
        if (word[0] == '-') {
            dosfs_clear_drive(n);
            continue;
        }
        highest = std::max(highest, n);
        // Both "+C=/path" and "+C/path" are accepted.
        std::size_t from = (word.size() > 2 && word[2] == '=') ? 3 : 2;
        if (dosfs_filename(&dosfs_devs[n], word.c_str() + from, n) != 0) {
            // The message shows the item without its sign and flags: "+C=/x/y,r" becomes "C=/x/y".
            std::string shown = word.substr(1, word.find(',') == std::string::npos ? std::string::npos
                                                                                  : word.find(',') - 1);
            if (dosfs_devs[n].d_failure == 0)
                printmsg("DEV_NA", MSG_FATAL, stderr, "%s", shown.c_str());
            else if (dosfs_devs[n].d_failure == 1)
                printmsg("DEV_NA_W", 0, stderr, "%s", shown.c_str());
            dosfs_closedev(&dosfs_devs[n]);
            dosfs_clear_drive(n);
        }
    }

    // Two drives on the same partition of one target both become read-only if either was writable,
    // so neither can write beneath the other. Two that are already read-only are left as they are.
    for (int i = 0; i <= highest; ++i)
        for (int j = i + 1; j <= highest; ++j) {
            dosfs_dev& x = dosfs_devs[i];
            dosfs_dev& y = dosfs_devs[j];
            if ((x.d_flags | y.d_flags) & DF_UNASSIGNED)
                continue;
            if (x.d_part != y.d_part || !same_target(x, y))
                continue;
            if ((x.d_flags & DF_READONLY) && (y.d_flags & DF_READONLY))
                continue;
            x.d_flags |= DF_READONLY | DF_FORCEDRO;
            y.d_flags |= DF_READONLY | DF_FORCEDRO;
            printmsg("DOSPART_TWOSAME", 0, stderr, "%c%c", 'A' + i, 'A' + j);
        }

    // This runs after the pair check, which therefore still sees default floppies as unassigned
    // and skips them. A default floppy takes the host device and loses its unassigned and
    // read-only flags; one named in the list uses its own path for formatting too.
    for (int i = 0; i < 2; ++i) {
        dosfs_dev& e = dosfs_devs[i];
        if (!e.d_name_autosensing.empty()) {
            e.d_flags = 0;
            e.d_name = e.d_name_autosensing;
            e.has_name = true;
        } else {
            e.d_name_formatable = e.d_name;
        }
        e.d_flags |= DF_VIRTFLOP;
        e.d_name_autosensing = e.d_name;
    }

    // The upper four bits hold the type of drive 0 and the lower four that of drive 1. The
    // fallback 0x40 therefore means type 4 and type 0, so only drive 0 gets DF_CHANGELINE, unless
    // the setting turns it off for both.
    int types = dosfs_hooks.flopinfo ? dosfs_hooks.flopinfo() : get_flopinfo();
    if (types < 0)
        types = 0x40;
    const char* cl = getKelvoEnv("KELVO_FD_CHANGE_LINE");
    bool line_off = cl && std::strcmp(cl, "off") == 0;
    for (int i = 0; i < 2; ++i) {
        int type = i == 0 ? (types >> 4) & 0xF : types & 0xF;
        if (line_off || type == 0 || type == 1)
            dosfs_devs[i].d_flags &= ~DF_CHANGELINE;
        else
            dosfs_devs[i].d_flags |= DF_CHANGELINE;
    }
}
