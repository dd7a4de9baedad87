// The main dialog's logic that needs no widgets: the Windows window-size
// limits, the custom-device conflict rules, the special-key fallback and the
// hand-over of a session to the launcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct adm_range;
struct dev_info;
struct key_state;
struct session_config;

// Pixels; filled once by get_window_limits (sessconf.h).
extern int min_windows_width;
extern int min_windows_height;
extern int max_windows_width;
extern int max_windows_height;

// Clamp a Windows window size to the limits.
void clamp_windows_size(int* width, int* height);

// Some value of the first list equals some value of the second.
int values_shared(int count_a, const std::int32_t* list_a, int count_b, const std::int32_t* list_b);
// Some inclusive range of the first list overlaps one of the second.
int ranges_overlap(int count_a, const adm_range* ranges_a, int count_b, const adm_range* ranges_b);
// Two custom devices conflict on the session side: IRQ, DMA, I/O ports,
// memory-mapped I/O or UMB reservations. The physical twins of a direct
// device are not compared.
int devices_conflict(const dev_info* a, const dev_info* b);
// The token names of the devices that conflict with another one of the
// list, each once, in list order.
std::vector<std::string> conflicting_devices(const std::vector<const dev_info*>& devices,
                                             const std::vector<std::string>& names);
// The Devices pane's live status for the set devices: empty without a
// conflict, GUI_DEVICES_STATUS_MSG with the names of the one conflicting
// pair, GUI_MULTI_CONFLICT_MSG for several. `pairs` gets the pair count.
std::string conflict_status(const std::vector<const dev_info*>& devices, const std::vector<std::string>& names,
                            int* pairs);

// The %1 of the conflict message: names joined by ", " while the text stays
// within 255 characters with 3 to spare, a new line once a line passes 40.
std::string conflict_list_text(const std::vector<std::string>& names);

// storeState on `text`; a text it cannot parse gives "shift F12".
void special_key_state(key_state* state, const char* text, const char* label);

// The key text the special keys dialog stores for a chosen key and
// modifier mask (ctrl 4, alt 16, shift 1, written in that order); empty when
// nothing changed against the parsed key and mask, so nothing is stored.
std::string speckey_text(const char* key, std::uint32_t mask, const char* parsed_key, std::uint32_t parsed_mask);

// The detail viewer's lines: "%16s: %d, %d..." and "%16s: %x-%x, ..." appended
// to `text`, which grows with the lists.
void append_number_line(std::string& text, const char* label, const std::int32_t* values, int count);
void append_range_line(std::string& text, const char* label, const adm_range* ranges, int count);
// The whole detail of a custom device token.
std::string device_detail_text(const char* token, const dev_info* info);

// The Unix directory typed into drive properties with the home form
// ("home" or "HOME" followed by '/' or the end) replaced by `home`; any other
// text, "homework" included, as typed.
std::string expand_home_form(const std::string& typed, const std::string& home);
// A DOS-drive token's drivename as a host path: a trailing ",<letter>" cut,
// "H/" taken as relative to `home`; empty when that needs an empty home.
std::string drive_image_path(const std::string& drivename, const std::string& home);

// "+k.tmp<pid>": the launcher's argument naming the temporary configuration.
std::string launcher_argument(long pid);
// Write `cfg` as the temporary configuration ".tmp<pid>" and replace the
// process by <STATICKELVO>/publicbin/dos (session 1) or win. Returns only on
// failure: the CFG code of the write (> 0), or -1 with errno set when the
// launcher could not be executed, or -2 when there is no STATICKELVO.
int exec_launcher(session_config* cfg);
