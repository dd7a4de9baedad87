// Any message text: wrap_message and the segments of buildStr stay within
// their limits and never fail.
#include "text.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool utf8 = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;
    (void)utf8;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string wrapped = wrap_message(text.c_str());
    // At most 1023 bytes of text and one line break for every 32 characters.
    if (wrapped.size() > max_text_chars + max_text_chars / wrap_width + 1)
        __builtin_trap();
    // A text invalid in the locale is shown whole; any other in lines.
    const bool valid = std::mbstowcs(nullptr, text.c_str(), 0) != static_cast<std::size_t>(-1);
    for (bool wrap : {false, true})
        for (const text_segment& s : message_segments(text.c_str(), wrap))
            if (s.text.empty() || (valid && s.text.size() > max_line_bytes))
                __builtin_trap();
    return 0;
}
