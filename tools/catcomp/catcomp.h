// Message-source parser and catalogue image builder of catcomp.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace catcomp {

inline constexpr const char* default_domain = "QRT.DXS.UNIX.TOVIN";

struct message {
    std::string text;
    std::string where;  // "file:line" of its definition
};

// Domain name -> message id -> message.
using catalogue = std::map<std::string, std::map<std::string, message>>;

// Parse source text (named `file` in errors) into `cat`; false with `err`.
bool parse_text(const std::string& file, const std::string& text, catalogue& cat, std::string& err);
bool parse_file(const std::string& path, catalogue& cat, std::string& err);

// The binary catalogue; false with `err` when a limit of the format is passed.
bool build_image(const catalogue& cat, std::vector<unsigned char>& image, std::string& err);

// Write `image` to `path` through a temporary file and a rename.
bool write_file(const std::string& path, const std::vector<unsigned char>& image, std::string& err);

} // namespace catcomp
