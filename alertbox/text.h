// Turning the message text into the lines of the box, in the current locale.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Longest text, in wide characters and in multibyte bytes, that the box takes.
inline constexpr std::size_t max_text_chars = 1023;
// Longest line of the box, in bytes.
inline constexpr std::size_t max_line_bytes = 129;
// Wrap width in characters.
inline constexpr std::size_t wrap_width = 32;

// The text wrapped at 32 characters a line: leading white space of a line
// is skipped, a line ends at its last line break or carriage return within
// the first 33 characters, else at its last white space there (that
// character is dropped), else after exactly 32 characters. The text is cut
// at its first invalid character and to at most 1023 bytes.
std::string wrap_message(const char* text);

// One piece of the compound string: a line and whether a separator follows.
struct text_segment {
    std::string text;
    bool separator;
    bool operator==(const text_segment&) const = default;
};

// The pieces `buildStr` makes of the text: wrapped when `wrap`, TAB as blank,
// the two characters backslash and n as a blank and a line break, lines of
// at most 129 bytes, empty lines dropped. A text that is not valid in the
// locale gives one piece, unchanged. With `debug` the steps are printed.
std::vector<text_segment> message_segments(const char* text, bool wrap, FILE* debug = nullptr);
