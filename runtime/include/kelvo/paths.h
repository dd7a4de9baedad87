// Fixed installation paths of the system, in one table.
//
// Production code always uses the built-in table; there is deliberately no
// environment override. Unit tests install a table of their own with
// kelvo_paths_override(), which is a C++ call only.
#pragma once

namespace kelvo {

struct fixed_paths {
    const char* settings_file;      // /etc/default/kelvo
    const char* default_varkelvo;   // /usr/kelvo
    const char* default_statickelvo;// /usr/lib/kelvo
    const char* admin_dir;          // /usr/kelvo/admin (device tokens)
    const char* alertbox;           // /usr/lib/kelvo/alertbox
    const char* sessconf;           // /usr/bin/sessconf
    const char* nlspath_default;    // /usr/lib/kelvo/%N/%L.%C
    const char* ctb_dir;            // /usr/lib/kelvo/ctb (code-set tables)
    const char* vtoc_reboot;        // /usr/kelvo/vtoc_reboot
    const char* dev_null;           // /dev/null
    const char* shell;              // /bin/sh
    const char* klvsys_dir;         // /dev/klvsys
    const char* klv_generic;        // /dev/klvsys/generic
    const char* klvd_socket;        // socket of the driver host
    const char* cdrom_dir;          // /dev/cdrom (one entry per CD-ROM device)
    const char* help_dir;           // /usr/lib/kelvo/help (help volumes, one directory each)
    const char* print_filter;       // /usr/lib/kelvo/prfilter (the default print command)
    const char* textfix;            // /usr/lib/kelvo/textfix (line-end converter, direction by argv[0])
    const char* desk_editor;        // /usr/dt/bin/dtpad (the desktop text editor)
    const char* guestsetup;         // /usr/bin/guestsetup (the Windows installer)
    const char* mediaimport;        // /usr/bin/mediaimport (the CD loader)
    const char* imagebuild;         // /usr/bin/imagebuild (the DOS image builder)
    const char* xterm;              // /usr/bin/X11/xterm
    const char* rm;                 // /bin/rm
};

// The table in force.
const fixed_paths& paths();

// The built-in table, whatever is in force.
const fixed_paths& builtin_paths();

// Tests only: put another table in force (nullptr restores the built-in one).
void kelvo_paths_override(const fixed_paths* table);

} // namespace kelvo
