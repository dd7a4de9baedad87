// Key descriptions of the two special keys ("shift F12", "ctrl-alt-x").
// Only the configuration GUI's build has them.
#ifndef KELVO_CONFIG_DOS

#include "cfg_internal.h"
#include "kelvo/config.h"
#include "kelvo/msgtext.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

// Parses a key description into modifier masks plus one key name, and gives display labels for key
// names. storeState first reduces the separators to single dashes, then sorts the tokens into
// modifiers and keys with modifier_of. One modifier table serves both the parser and the lookups
// between a scan mask and its name.
static const char cfg_source[] = "cfg_keys";

namespace {

// One modifier in two encodings: its bit in the X state and its bit in the scan-code state.
struct key_modifier {
    std::uint32_t x_mask;
    std::uint32_t scan_mask;
    const char* name;
};

// X masks: Mod1, Shift, Control.
constexpr key_modifier key_modifier_table[] = {
    {8, 0x10, "alt"},
    {1, 0x1, "shift"},
    {4, 0x4, "ctrl"},
};

// A token of two or more characters that starts a modifier name, ignoring case.
const key_modifier* modifier_of(const std::string& token)
{
    // A single character is a key, so "s" means the letter and "sh" means shift. The three names
    // start with different letters, so a prefix cannot match two of them.
    if (token.size() < 2)
        return nullptr;
    for (const auto& m : key_modifier_table)
        if (token.size() <= std::strlen(m.name) && strncasecmp(token.c_str(), m.name, token.size()) == 0)
            return &m;
    return nullptr;
}

} // namespace

// Resets the state before any check, so a failed call also loses what it held. Returns 0, or -1
// for a description of 30 or more characters or one without a key.
int storeState(key_state* state, const char* description, const char* label)
{
    std::string copy = description ? description : "";
    *state = key_state{};
    state->label = label;
    if (copy.size() >= 30) {
        CFG_ERROR("%s: string too long\n", label ? label : "");
        return -1;
    }
    std::string normal;
    for (char c : copy) {
        if (c == ' ' || c == '<' || c == '>')
            c = '-';
        // Collapses runs of separators: "<Shift> F12" becomes "-Shift-F12". The leading dash gives
        // an empty token, which the loop below skips.
        if (c == '-' && !normal.empty() && normal.back() == '-')
            continue;
        normal += c;
    }
    if (!normal.empty() && normal.back() == '-')
        normal.pop_back();

    bool have_key = false;
    std::size_t start = 0;
    while (start <= normal.size()) {
        std::size_t dash = normal.find('-', start);
        std::string token = normal.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
        // Moving past the end after the last token stops the loop, even when the normalised text
        // is empty.
        start = dash == std::string::npos ? normal.size() + 1 : dash + 1;
        if (token.empty())
            continue;
        if (token.size() == 1) {
            char c = token[0];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            state->key_name[0] = c;
            state->key_name[1] = '\0';
            have_key = true;
        } else if (const key_modifier* m = modifier_of(token)) {
            // Modifiers accumulate: "ctrl-alt-x" adds 4 | 8 = 12 to the X mask and 0x4 | 0x10 =
            // 0x14 to the scan mask.
            state->x_mask |= m->x_mask;
            state->scan_mask |= m->scan_mask;
        } else {
            // Longer key names keep their case and are cut to fit the field. If several keys are
            // given, the last one stays.
            std::snprintf(state->key_name, sizeof state->key_name, "%s", token.c_str());
            have_key = true;
        }
    }
    if (!have_key) {
        CFG_ERROR("%s: No key def\n", label ? label : "");
        return -1;
    }
    return 0;
}

// Expects the mask of one modifier; a combination such as 0x14 has no row and gives nullptr.
const char* modifier_name(std::uint32_t scan_mask)
{
    for (const auto& m : key_modifier_table)
        if (m.scan_mask == scan_mask)
            return m.name;
    return nullptr;
}

// Needs the full lower-case name, unlike the prefix match in modifier_of. 0 means null or unknown.
std::uint32_t modifier_mask(const char* name)
{
    if (!name)
        return 0;
    for (const auto& m : key_modifier_table)
        if (std::strcmp(m.name, name) == 0)
            return m.scan_mask;
    return 0;
}

// The result lives in a static buffer that the next call overwrites, so a caller that keeps it
// must copy it.
const char* cfg_key_label(const char* key_name)
{
    // 19 characters and the terminator.
    static char label[20];
    const char* name = key_name ? key_name : "";
    const char* text = name;
    // Names above 22 characters skip the catalogue and serve as their own label, cut to 19
    // characters.
    if (std::strlen(name) <= 22) {
        std::string key = std::string("XKEY_") + name;
        text = get_msg_text(key.c_str(), name);
    }
    std::snprintf(label, sizeof label, "%s", text);
    return label;
}

#endif
