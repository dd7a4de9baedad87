// The token dialog's tokens without the toolkit: the entries of the five
// editable classes as read from the token library, the flags of an entry,
// and the one-at-a-time writes of Save.
#pragma once

#include "kelvo/tokens.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tokstore {

enum : std::uint32_t { FLAG_NEW = 1, FLAG_CHANGED = 2, FLAG_DELETED = 4 };
inline constexpr int EDITED_CLASSES = 5;  // printer, COM1, COM2, custom, drive

struct token_entry {
    std::string name;
    std::uint32_t flags = 0;
    std::string description;
    dev_info* info = nullptr;  // owned

    token_entry() = default;
    token_entry(const token_entry&) = delete;
    token_entry& operator=(const token_entry&) = delete;
    token_entry(token_entry&& o) noexcept;
    token_entry& operator=(token_entry&& o) noexcept;
    ~token_entry();
};

struct token_book {
    std::vector<token_entry> classes[EDITED_CLASSES];
    // A name in any class (New and Save As refuse it).
    bool name_used(const std::string& name) const;
};

// Every token of the five classes with its record (an empty one when its
// file cannot be read); a class whose tokens cannot be read stays empty.
void load_tokens(token_book* book);

// commitToken: the library's code (0 written or nothing to write). Flag 4
// deletes (unless flag 1 says it never was written); otherwise adds, with
// replace unless flag 1; an empty description becomes the name.
int commit_token(const dev_info* info, int dev_class, const std::string& name, const std::string& description,
                 std::uint32_t flags);

// The image-file mode of a drive token changes only when its access goes
// from Root to All and its path is absolute.
bool image_mode_change_due(int stored_access, int chosen_access, const char* drive_name);

} // namespace tokstore
