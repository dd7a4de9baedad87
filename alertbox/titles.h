// The box's title.
#pragma once

#include "options.h"

#include <string>
#include <vector>

// Joins to the runtime library. These two look-ups are where the box meets
// the library's catalogue reader and settings module; they are kept apart
// so that the library's own functions can take their place.
//
// The catalogue text of `id` in the current language, or nullptr when the
// catalogue has no entry. (The library's get_nls_string.)
const char* box_title_from_catalogue(const char* id);
// The value of the KEY=value line `key` in the installation's Version file,
// $VARKELVO/Version, or nullptr.
const char* version_value(const char* key);

// Fill the 32-byte title: -T as given; otherwise "ALERTBOX_DOSWARNTITLE"
// (default "Warning") for a warning, "ALERTBOX_DOSERRTITLE" (default
// "Error") for an error, the KELVONAME of the Version file for an
// information box (empty when the file has none).
void set_titles(const alertbox_options& opts, char (&title)[32]);
