/*
 * Keeps one table of fixed installation paths and hands it out by reference. Callers ask paths()
 * each time they need an entry, so replacing the table redirects later lookups throughout the
 * program. Values a caller has already kept do not change.
 */
#include "kelvo/paths.h"

namespace kelvo {
namespace {

constexpr fixed_paths builtin = {
    .settings_file = "/etc/default/kelvo",
    .default_varkelvo = "/usr/kelvo",
    .default_statickelvo = "/usr/lib/kelvo",
    .admin_dir = "/usr/kelvo/admin",
    .alertbox = "/usr/lib/kelvo/alertbox",
    .sessconf = "/usr/bin/sessconf",
    .nlspath_default = "/usr/lib/kelvo/%N/%L.%C",
    .ctb_dir = "/usr/lib/kelvo/ctb",
    .vtoc_reboot = "/usr/kelvo/vtoc_reboot",
    .dev_null = "/dev/null",
    .shell = "/bin/sh",
    .klvsys_dir = "/dev/klvsys",
    .klv_generic = "/dev/klvsys/generic",
    .klvd_socket = "/run/klvd/klvd.sock",
    .cdrom_dir = "/dev/cdrom",
    .help_dir = "/usr/lib/kelvo/help",
    .print_filter = "/usr/lib/kelvo/prfilter",
    .textfix = "/usr/lib/kelvo/textfix",
    .desk_editor = "/usr/dt/bin/dtpad",
    .guestsetup = "/usr/bin/guestsetup",
    .mediaimport = "/usr/bin/mediaimport",
    .imagebuild = "/usr/bin/imagebuild",
    .xterm = "/usr/bin/X11/xterm",
    .rm = "/bin/rm",
};

const fixed_paths* in_force = &builtin;

} // namespace

const fixed_paths& paths() { return *in_force; }
const fixed_paths& builtin_paths() { return builtin; }
// Keeps the pointer and copies nothing, so the table must outlive its use. Null brings the
// built-in table back.
void kelvo_paths_override(const fixed_paths* table) { in_force = table ? table : &builtin; }

} // namespace kelvo
