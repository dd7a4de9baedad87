// The device token editor's list and field rules without the toolkit: list
// kinds and their limits, row texts, the entry checks of Add and Remap, the
// transfers between rows and a dev_info, and the drive-path choice. The
// dialogs keep their rows as these strings and show them in their lists.
#pragma once

#include "kelvo/tokens.h"
#include "labels.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace toklist {

enum kind : int {
    KIND_IRQ = 1,
    KIND_DMA = 2,
    KIND_IO = 0x14,
    KIND_MEM = 0x18,
    KIND_UMB = 0x1C,
    KIND_REMAP = 0x20,  // added to a base kind for its remap list
    KIND_RANGE = 0x10,
};

inline bool is_range_kind(int k) { return (k & KIND_RANGE) != 0; }

// The text of a remap row that is not remapped.
inline const char* const UNMAPPED = " ";

// False for an unknown kind (with the line on standard output).
bool checkValidValue(int kind, long value);
bool checkRangeBound(int kind, long lower, long upper);
// The limits of a range kind; false for another kind.
bool range_limits(int kind, std::uint32_t* lower, std::uint32_t* upper);
// Rows a value list of the kind may hold (16 IRQs, 8 DMA channels).
int value_row_limit(int kind);

std::string format_range_row(std::int32_t lower, std::int32_t upper);
std::string format_value_row(std::int32_t value);
// A range row as written by format_range_row or by the range dialog.
bool parse_range_row(const std::string& row, adm_range* out);

// Whole-text conversions that refuse anything beyond 32 bits.
std::optional<std::uint32_t> parse_hex(const std::string& text);
std::optional<std::uint32_t> parse_dec(const std::string& text);

// False when upper < lower or when the range overlaps a range row.
bool rangeIsFree(const std::vector<std::string>& rows, long lower, long upper);

// The outcome of an entry check: 0 (lb's first id) never names a message,
// so accepted entries carry ok = true.
struct verdict {
    bool ok;
    lb message;
    std::string row;  // the row to store when ok
};

// configAddDone: `text` is the prompt's word or the range dialog's text.
verdict check_add(int kind, const std::vector<std::string>& values, const std::string& text);
// configRemapDone for the value row at `selected`.
verdict check_remap(int kind, const std::vector<std::string>& values,
                    const std::vector<std::string>& remaps, int selected, const std::string& text);
// Applies an accepted remap: pads with unmapped rows and replaces the row.
void apply_remap(std::vector<std::string>* remaps, std::size_t value_rows, int selected,
                 const std::string& row);

// fillConfigLists for one kind: value rows and, where physical entries are
// given, the remap rows (" " where the entry equals its value).
void fill_value_rows(const std::int32_t* values, const std::int32_t* phys, int count, int phys_count,
                     std::vector<std::string>* value_rows, std::vector<std::string>* remap_rows);
void fill_range_rows(const adm_range* values, const adm_range* phys, int count,
                     std::vector<std::string>* value_rows, std::vector<std::string>* remap_rows);

// readValueList / readRangeList. Reading a remap list passes the value
// list's length as `rows`; a row past the end counts as unmapped.
void read_value_rows(int kind, const std::vector<std::string>& list, bool remap, int value_count,
                     std::int32_t* values, std::int32_t* count);
void read_range_rows(const std::vector<std::string>& list, bool remap, int value_count,
                     adm_range** ranges, std::int32_t* count);

// The physical checks of a custom direct store; ok or the message to show.
verdict check_physical(const dev_info& info);

// The prompt's word: leading blanks skipped, cut at the next blank.
std::string first_word(const char* text);
// Bound fields accept an insertion only when it reads wholly as hex.
bool hex_insertion_ok(const char* text);
// The new-token name field: the first inserted character decides.
bool token_name_insertion_ok(const char* text);

// The drive path: the text shown and whether the relative choice is set.
struct drive_path {
    std::string text;
    bool relative;
};
drive_path show_drive_name(const char* drive_name);
std::string store_drive_name(const drive_path& path);
// The path choice toggled; `home` without the trailing "/". Returns the
// new state and whether the token changed.
drive_path toggle_drive_choice(const drive_path& now, bool full, const std::string& home, bool* changed);
// The path text edited: the choice follows the first character.
inline bool relative_for_text(const std::string& text) { return text.empty() || text[0] != '/'; }
// Create Virtual Disk Volume may run for this (already home-prefixed) path.
bool drive_create_allowed(const std::string& path);
// The mode of an image file whose token goes from Root to All: only a
// regular file is changed, never through a link. 0 or an errno value.
int set_image_mode(const std::string& path, bool read_only);

// The record of a token made by New: failure action warn, usable by all,
// empty lists; COM virtual tokens on /dev/vcom1, spooler printers with the
// default print command. nullptr when out of memory.
dev_info* new_token_record(int dev_class, int attach_type);
inline const char* const DEFAULT_PRINT_COMMAND = "exec /usr/bin/lp -ddoslp -r";
inline const char* const DEFAULT_VPI_DEVICE = "/dev/vcom1";

} // namespace toklist
