/*
 * Chooses the box's title: one given in the options wins outright, otherwise the message type
 * selects a catalogue text with an English fallback, or the installation's name.
 */
#include "titles.h"

#include "kelvo/printmsg.h"
#include "kelvo/settings.h"

#include <cstring>

const char* box_title_from_catalogue(const char* id)
{
    const char* text = get_nls_string(id, nullptr);
    // An empty catalogue text counts as missing, so set_titles uses its default.
    return text && *text ? text : nullptr;
}

const char* version_value(const char* key) { return getKelvoVersion(key); }

void set_titles(const alertbox_options& opts, char (&title)[32])
{
    if (opts.haveTitle) {
        // Copies all 32 bytes, so titleString must be at least that large.
        std::memcpy(title, opts.titleString, sizeof title);
        return;
    }
    const char* text = nullptr;
    switch (opts.msgtype) {
    case message_type::warning:
        text = box_title_from_catalogue("ALERTBOX_DOSWARNTITLE");
        if (!text)
            text = "Warning";
        break;
    case message_type::error:
        text = box_title_from_catalogue("ALERTBOX_DOSERRTITLE");
        if (!text)
            text = "Error";
        break;
    case message_type::information:
        // An installation without a name gives an empty title.
        text = version_value("KELVONAME");
        break;
    }
    // Formatting with no arguments is a copy, cut to 31 bytes.
    copy_title(title, text ? text : "");
}
