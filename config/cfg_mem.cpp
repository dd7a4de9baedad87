// Creating and freeing configuration records.
#include "cfg_internal.h"
#include "kelvo/config.h"

#include <cstdlib>
#include <cstring>

// Builds a configuration record from a user template or from built-in defaults, grows its device
// list, and releases everything it owns. The record starts zeroed, so KelvoConfigFree can also
// take one that was only partly filled. Strings, list entries and the drive array are separate
// heap blocks owned by the record.
static const char cfg_source[] = "cfg_mem";

int cfg_errno = 0;
int cfg_named_user_mode = 0;
// When nonzero, the child process that runs an outside program releases its privileges first.
int cfg_drop_privs = 0;

namespace {

// The built-in defaults; false when memory ran out (the record then holds
// whatever was already allocated, for KelvoConfigFree).
bool set_defaults(session_config* cfg, const char* name)
{
    // The first letter of the name alone picks the kind of session: "win" gets SESSION_WIN9X and
    // memory 16, while "dos" or a null name gets SESSION_DOS and memory 1.
    bool windows = name && name[0] == 'w';
    cfg->session = windows ? SESSION_WIN9X : SESSION_DOS;
    cfg->memory = windows ? 16 : 1;
    cfg->maxcolors = 2;
    cfg->autoexecglobal = cfg->autoexeclocal = 1;
    cfg->configglobal = cfg->configlocal = 1;
    cfg->windowspaging = 1;
    cfg->startpersonal = 1;
    cfg->personaldrive = 'c';
    cfg->lpt1_timeout = cfg->lpt2_timeout = cfg->lpt3_timeout = 15;
    cfg->scaledosgraphics = 1;
    cfg->windowsmode = 1;
    cfg->windowsizeauto = 1;
    cfg->windowresizefwin = 1;
    cfg->windowswidth = 640;
    cfg->windowsheight = 480;
    cfg->version = 0;

    // calloc leaves each drive's location null, so freeing an unused drive does no harm.
    cfg->drives = static_cast<drive_record*>(std::calloc(cfg_drive_count, sizeof(drive_record)));
    if (!cfg->drives)
        return false;
    for (int i = 0; i < cfg_drive_count; ++i)
        cfg->drives[i].letter = static_cast<char>('a' + i);

    cfg->lpt1 = cfg_strdup("doslp");
    cfg->lpt2 = cfg_strdup("doslp");
    cfg->lpt3 = cfg_strdup("doslp");
    cfg->mouse = cfg_strdup("mouse");
    cfg->unzoomkey = cfg_strdup("shift F12");
    cfg->showmenukey = cfg_strdup("shift F12");
    // One check covers the six copies; those that succeeded stay in the record for
    // KelvoConfigFree.
    return cfg->lpt1 && cfg->lpt2 && cfg->lpt3 && cfg->mouse && cfg->unzoomkey && cfg->showmenukey;
}

} // namespace

session_config* KelvoConfigNew(const char* name)
{
    // A template that can be read replaces the defaults entirely. If there is none, the name still
    // chooses between the built-in sets.
    if (name && *name) {
        if (session_config* tmpl = KelvoConfigRead(cfg_template_user, name))
            return tmpl;
    }
    auto* cfg = static_cast<session_config*>(std::calloc(1, sizeof(session_config)));
    if (!cfg || !set_defaults(cfg, name)) {
        CFG_ERROR("Out of memory\n");
        KelvoConfigFree(cfg);
        cfg_errno = CFG_MEMORY;
        return nullptr;
    }
    return cfg;
}

void KelvoConfigFree(session_config* cfg)
{
    if (!cfg) {
        CFG_ERROR("config is NULL\n");
        return;
    }
    // A new string field must be added to this list, or it leaks. Unset fields are null, which
    // free ignores.
    char* strings[] = {cfg->autoexecprivate, cfg->com1, cfg->com2, cfg->configprivate,
                       cfg->lpt1, cfg->lpt2, cfg->lpt3, cfg->mouse, cfg->run,
                       cfg->showmenukey, cfg->unzoomkey, cfg->windowsdir};
    for (char* s : strings)
        std::free(s);
    KelvoFreeList(cfg->customdev, cfg->customdev_count);
    // The array is null when its allocation failed in set_defaults.
    if (cfg->drives) {
        for (int i = 0; i < cfg_drive_count; ++i)
            std::free(cfg->drives[i].location);
        std::free(cfg->drives);
    }
    std::free(cfg);
}

int cfg_list_add(session_config* cfg, const char* str)
{
    if (!cfg || !str) {
        CFG_ERROR("name is NULL\n");
        return 0;
    }
    char* copy = cfg_strdup(str);
    // The list grows by one slot per call. If realloc fails, the old block remains valid and still
    // belongs to the record.
    auto* list = static_cast<char**>(
        std::realloc(cfg->customdev, sizeof(char*) * (static_cast<std::size_t>(cfg->customdev_count) + 1)));
    if (!copy || !list) {
        std::free(copy);
        // After a successful realloc the old pointer is dead, so the new one is kept even though
        // the copy failed. The count stays unchanged, so the spare slot is not read.
        if (list)
            cfg->customdev = list;
        CFG_ERROR("Out of memory\n");
        return 0;
    }
    list[cfg->customdev_count] = copy;
    cfg->customdev = list;
    cfg->customdev_count++;
    return 1;
}

// Frees the entries before the array that holds them; a null list is accepted.
void KelvoFreeList(char** list, int count)
{
    if (!list)
        return;
    for (int i = 0; i < count; ++i)
        std::free(list[i]);
    std::free(list);
}
