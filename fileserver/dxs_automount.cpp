// Automount keys: the master list of automount points and the keys of the
// map that serves one of them, from map files or NIS maps.
#include "fileserver/dxs_names.h"

#include "fileserver/dxs_log.h"
#include "host/nis.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The key and value strings lie in the same allocation, right behind the struct, so freeing the
// entry frees them too.
struct master_entry {
    master_entry* next;
    int key_len;
    char* key;
    char* value;
};

master_entry* master = nullptr;
bool maps_not_loaded = true;
bool nis_available = false;
const char* nis_domain = nullptr;

constexpr int line_max = 1024;
// "+" includes deeper than this are refused: a map that includes itself
// would never end.
constexpr int max_include_depth = 8;

// State of one walk through a map and its includes. It travels through the callback interface as a
// char pointer and is cast back in the entry functions.
struct reader_context {
    const char* domain;
    automount_callback callback;
    int count;
    automount_key* keys;
    int depth;
};

// A name that begins with "/" is read as a file; any other is a NIS map, passed over when NIS is
// not available. The readers' results are ignored, so a map that cannot be read just adds nothing.
// The first map runs at depth 0, so at most 8 can be open inside one another.
void read_map(const char* map, reader_context* ctx)
{
    if (ctx->depth >= max_include_depth) {
        DXS_LOG(DXS_LOG_TRACE, "automount: %s: includes nested too deep\n", map);
        return;
    }
    ++ctx->depth;
    if (map[0] == '/')
        read_automount_file(ctx->domain, map, ctx->callback, reinterpret_cast<char*>(ctx));
    else if (nis_available)
        host::nis_all(ctx->domain, map, ctx->callback, reinterpret_cast<char*>(ctx));
    --ctx->depth;
}

// An entry whose key begins with "+" names a map to include.
bool include(const char* key, int key_len, reader_context* ctx)
{
    if (key_len < 1 || key[0] != '+')
        return false;
    char name[line_max + 1];
    // The key is printed by its length: "+auto.home" has 10 characters, and the 9 after the sign
    // are the map name.
    std::snprintf(name, sizeof name, "%.*s", key_len - 1, key + 1);
    read_map(name, ctx);
    return true;
}

// Adds one automount point to the master list. It returns 0 even for entries it drops, since
// another value would make read_automount_file stop.
int automount_entry(int status, char* key, int key_len, char* value, int value_len, char* context)
{
    auto* ctx = reinterpret_cast<reader_context*>(context);
    if (status != host::NIS_ENTRY || key_len < 1)
        return 0;
    // The included map is read at once with the same context, so its entries take the place of the
    // "+" line in the order.
    if (include(key, key_len, ctx))
        return 0;
    // Passes over keys such as "/-", which introduces a direct map and is no directory.
    if (key_len >= 2 && key[1] == '-')
        return 0;
    // Only the map name is kept: "auto.home -rw" is cut at the blank to "auto.home".
    int vl = 0;
    while (vl < value_len && value[vl] && value[vl] != ' ' && value[vl] != '\t')
        ++vl;
    if (vl == 0)
        return 0;
    auto* e = static_cast<master_entry*>(std::malloc(sizeof(master_entry) + std::size_t(key_len) + std::size_t(vl) + 2));
    if (!e)
        return 0;
    e->key = reinterpret_cast<char*>(e + 1);
    std::memcpy(e->key, key, std::size_t(key_len));
    e->key[key_len] = 0;
    e->value = e->key + key_len + 1;
    std::memcpy(e->value, value, std::size_t(vl));
    e->value[vl] = 0;
    e->key_len = key_len;
    // In reading order: the first entry of a key is the one used.
    e->next = nullptr;
    master_entry** tail = &master;
    while (*tail)
        tail = &(*tail)->next;
    *tail = e;
    ++ctx->count;
    return 0;
}

// Collects the keys of one map and ignores their values. Each key goes to the head, so the
// unsorted list runs against the reading order, and a key that occurs twice is listed twice.
int key_entry(int status, char* key, int key_len, char*, int, char* context)
{
    auto* ctx = reinterpret_cast<reader_context*>(context);
    if (status != host::NIS_ENTRY || key_len < 1)
        return 0;
    if (include(key, key_len, ctx))
        return 0;
    auto* k = static_cast<automount_key*>(std::malloc(sizeof(automount_key) + std::size_t(key_len)));
    if (!k)
        return 0;
    std::memcpy(k->key, key, std::size_t(key_len));
    k->key[key_len] = 0;
    k->key_len = key_len;
    k->seen = false;
    k->next = ctx->keys;
    ctx->keys = k;
    ++ctx->count;
    return 0;
}

// qsort hands over the addresses of array elements, and these are pointers themselves, hence the
// double indirection.
int automount_key_cmp(const void* a, const void* b)
{
    const automount_key* x = *static_cast<automount_key* const*>(a);
    const automount_key* y = *static_cast<automount_key* const*>(b);
    return std::strcmp(x->key, y->key);
}

// bsearch passes the plain name first and an array element second. It must order exactly as
// automount_key_cmp does, or names would be missed.
int automount_cmp(const void* name, const void* entry)
{
    return std::strcmp(static_cast<const char*>(name), (*static_cast<automount_key* const*>(entry))->key);
}

} // namespace

// Returns -1 without any callback when the file cannot be opened. Otherwise the last callback is
// NIS_NO_MORE, even after a callback has stopped the reading.
int read_automount_file(const char* domain, const char* path, automount_callback callback, char* context)
{
    (void)domain;
    FILE* f = std::fopen(path, "r");
    if (!f)
        return -1;
    char line[line_max + 2];
    bool continuing = false;
    while (std::fgets(line, sizeof line, f)) {
        std::size_t len = std::strlen(line);
        const bool whole = len > 0 && line[len - 1] == '\n';
        // fgets stores at most 1025 characters here; that many without a newline mean that the
        // line goes on. A shorter one without a newline is simply the last line of the file.
        if (!whole && len == sizeof line - 1) {
            // The rest of an over-long line is not another entry.
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
        }
        if (whole)
            line[--len] = 0;
        const bool continues = len > 0 && line[len - 1] == '\\';
        // Only the first line of a continued entry is used. The lines after it are dropped until
        // one does not end in a backslash.
        if (continuing) {
            continuing = continues;
            continue;
        }
        continuing = continues;
        if (continues)
            line[--len] = 0;
        char* key = line + std::strspn(line, " \t");
        if (!*key || *key == '#')
            continue;
        const std::size_t kl = std::strcspn(key, " \t");
        // With nothing behind the key, value stays on the terminator and is empty; automount_entry
        // rejects such a line, key_entry accepts it.
        char* value = key + kl;
        if (*value)
            *value++ = 0;
        value += std::strspn(value, " \t");
        std::size_t vl = std::strlen(value);
        while (vl > 0 && (value[vl - 1] == ' ' || value[vl - 1] == '\t'))
            value[--vl] = 0;
        if (callback(host::NIS_ENTRY, key, int(kl), value, int(vl), context) != 0)
            break;
    }
    std::fclose(f);
    callback(host::NIS_NO_MORE, nullptr, 0, nullptr, 0, context);
    return 0;
}

void load_automount_maps()
{
    // Cleared before anything can return, so the maps are loaded once even if the variable is not
    // set.
    maps_not_loaded = false;
    // Has to come before the maps are read, because read_map relies on nis_available.
    nis_available = host::nis_default_domain(&nis_domain) == 0;
    const char* maps = std::getenv("DXS_AUTOMOUNT_MAP");
    if (!maps)
        return;
    char list[line_max * 4];
    std::snprintf(list, sizeof list, "%s", maps);
    reader_context ctx{nis_domain, automount_entry, 0, nullptr, 0};
    char* cursor = list;
    while (char* item = next_token(&cursor, ","))
        read_map(item, &ctx);
    DXS_LOG(DXS_LOG_TRACE, "automount: %d automount points\n", ctx.count);
}

// The directory must equal a master key exactly; an unknown one gives 0 and an empty list. The old
// contents of the list are overwritten, not freed, so a list already filled must go through
// free_automount_list first.
int automount_list(const char* dir, automount_keylist* list, int sorted)
{
    *list = automount_keylist{};
    if (maps_not_loaded)
        load_automount_maps();
    const master_entry* e = master;
    while (e && std::strcmp(e->key, dir) != 0)
        e = e->next;
    if (!e)
        return 0;
    reader_context ctx{nis_domain, key_entry, 0, nullptr, 0};
    const char* map = e->value;
    if (map[0] != '/' && map[0] == '+')
        ++map;
    read_map(map, &ctx);
    list->keys = ctx.keys;
    list->cursor = ctx.keys;
    list->count = ctx.count;
    if (sorted && ctx.count > 0) {
        list->sorted = static_cast<automount_key**>(std::malloc(sizeof(automount_key*) * std::size_t(ctx.count)));
        // Without memory for the array the list still works: automount_next then follows the
        // linked keys, and automount_mark does nothing.
        if (list->sorted) {
            int i = 0;
            for (automount_key* k = ctx.keys; k; k = k->next) {
                k->seen = false;
                list->sorted[i++] = k;
            }
            std::qsort(list->sorted, std::size_t(ctx.count), sizeof(automount_key*), automount_key_cmp);
        }
    }
    return ctx.count;
}

// Marks a name as already reported, so that automount_next leaves it out. This works only on a
// sorted list.
void automount_mark(const char* name, automount_keylist* list)
{
    if (!list->sorted)
        return;
    void* hit = std::bsearch(name, list->sorted, std::size_t(list->count), sizeof(automount_key*), automount_cmp);
    if (hit)
        (*static_cast<automount_key**>(hit))->seen = true;
}

// Returns the length of the key, or 0 at the end. A key that does not fit with its NUL also gives
// 0: 7 characters need a size of 8.
int automount_next(char* name_out, int size, automount_keylist* list)
{
    const automount_key* k = nullptr;
    if (list->sorted) {
        while (list->index < list->count && list->sorted[list->index]->seen)
            ++list->index;
        if (list->index < list->count)
            k = list->sorted[list->index++];
    } else if (list->cursor) {
        k = list->cursor;
        list->cursor = list->cursor->next;
    }
    if (!k || k->key_len >= size)
        return 0;
    std::memcpy(name_out, k->key, std::size_t(k->key_len) + 1);
    return k->key_len;
}

// The linked list owns the keys and the sorted array only points to them, so each key is freed
// once.
void free_automount_list(automount_keylist* list)
{
    std::free(list->sorted);
    while (list->keys) {
        automount_key* next = list->keys->next;
        std::free(list->keys);
        list->keys = next;
    }
    *list = automount_keylist{};
}

void names_reset_automount_for_tests()
{
    while (master) {
        master_entry* next = master->next;
        std::free(master);
        master = next;
    }
    maps_not_loaded = true;
    nis_available = false;
    nis_domain = nullptr;
}
