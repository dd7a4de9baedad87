/*
 * Loads tokens class by class into vectors whose entries own their device records, and picks the
 * library call that a changed entry needs. Entries can be moved but not copied, so a record has
 * one owner at a time and is released with its entry. A class the library cannot list is reported
 * on stdout and skipped, while the others still load.
 */
#include "token_store.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tokstore {

token_entry::token_entry(token_entry&& o) noexcept
    : name(std::move(o.name)), flags(o.flags), description(std::move(o.description)), info(o.info)
{
    // The source gives up the record, or both destructors would release it.
    o.info = nullptr;
}

token_entry& token_entry::operator=(token_entry&& o) noexcept
{
    if (this != &o) {
        // The old record goes before the new one is taken. The self-assignment test above keeps
        // this from freeing the record that is to be kept.
        KelvoAdminFreeDevInfo(info);
        name = std::move(o.name);
        flags = o.flags;
        description = std::move(o.description);
        info = o.info;
        o.info = nullptr;
    }
    return *this;
}

token_entry::~token_entry() { KelvoAdminFreeDevInfo(info); }

bool token_book::name_used(const std::string& name) const
{
    for (const auto& cls : classes)
        for (const auto& e : cls)
            if (e.name == name)
                return true;
    return false;
}

void load_tokens(token_book* book)
{
    for (int cls = 0; cls < EDITED_CLASSES; ++cls) {
        // Clearing first keeps a repeated load from doubling the entries, and leaves the class
        // empty when the read below fails.
        book->classes[cls].clear();
        char** names = nullptr;
        char** descriptions = nullptr;
        int count = 0;
        if (KelvoAdminGetTokens(cls, &names, &descriptions, &count) != 0) {
            std::printf("sessconf: ERROR: can not get tokens for class %d\n", cls);
            std::fflush(stdout);
            continue;
        }
        for (int i = 0; i < count; ++i) {
            token_entry e;
            e.name = names[i] ? names[i] : "";
            e.description = descriptions && descriptions[i] ? descriptions[i] : "";
            e.info = KelvoAdminGetTokenInfo(cls, e.name.c_str());
            // A token whose file cannot be read is listed with an empty record.
            if (!e.info)
                e.info = KelvoAdminNewDevInfo();
            if (e.info) {
                e.info->dev_class = cls;
                book->classes[cls].push_back(std::move(e));
            }
            // Name and description were copied into strings above, so the library's arrays can go
            // even for a token that got no record.
            std::free(names[i]);
            if (descriptions)
                std::free(descriptions[i]);
        }
        std::free(names);
        std::free(descriptions);
    }
}

int commit_token(const dev_info* info, int dev_class, const std::string& name, const std::string& description,
                 std::uint32_t flags)
{
    // Flags 5 (new and deleted) return 0 without a library call, flags 4 delete, and flags 2 add
    // with replace set to 1.
    if (flags & FLAG_DELETED)
        return (flags & FLAG_NEW) ? 0 : KelvoAdminDeleteToken(dev_class, name.c_str());
    const std::string& desc = description.empty() ? name : description;
    return KelvoAdminAddToken(dev_class, name.c_str(), desc.c_str(), info, (flags & FLAG_NEW) ? 0 : 1);
}

bool image_mode_change_due(int stored_access, int chosen_access, const char* drive_name)
{
    return stored_access != 0 && chosen_access == 0 && drive_name && drive_name[0] == '/';
}

} // namespace tokstore
