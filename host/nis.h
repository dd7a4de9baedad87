// The host's NIS client: the default domain and the walk over every entry of
// a map, in the callback form of the NIS all-entries call. A test source can
// stand in for the NIS servers: map files of one directory, served through
// the same callback, so that the callers' NIS path runs where no NIS domain
// exists.
#pragma once

namespace host {

// (status, key, key length, value, value length, context) -> 0 to go on.
// Status 1 for each entry, 2 after the last.
using nis_callback = int (*)(int status, char* key, int key_len, char* value, int value_len,
                             char* context);

constexpr int NIS_ENTRY = 1;
constexpr int NIS_NO_MORE = 2;

// 0 with the domain (owned by the layer), non-zero when the host has none.
int nis_default_domain(const char** domain);
// Calls `callback` for every entry of `map`; 0, or the NIS error code.
int nis_all(const char* domain, const char* map, nis_callback callback, char* context);

// Tests: serve map <directory>/<map name> ("key value" lines) in the domain
// "kelvo-test"; nullptr goes back to the host's NIS.
void nis_set_test_source(const char* directory);

} // namespace host
