#include "text.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace {

constexpr std::size_t conversion_failed = static_cast<std::size_t>(-1);

// The wide form of the longest valid prefix of `text`, at most `max`
// characters; `invalid` tells whether an invalid character ended it.
std::wstring to_wide_prefix(const char* text, std::size_t max, bool* invalid)
{
    std::wstring w;
    std::mbstate_t st{};
    const char* p = text;
    std::size_t left = std::strlen(text);
    *invalid = false;
    while (left > 0 && w.size() < max) {
        wchar_t wc;
        std::size_t n = std::mbrtowc(&wc, p, left, &st);
        if (n == conversion_failed || n == static_cast<std::size_t>(-2)) {
            *invalid = true;
            break;
        }
        if (n == 0)
            break;
        w.push_back(wc);
        p += n;
        left -= n;
    }
    return w;
}

// The multibyte form of `w`, at most `max_bytes` long; a character that
// would not fit ends the conversion.
std::string to_multibyte(const std::wstring& w, std::size_t max_bytes = SIZE_MAX)
{
    std::string out;
    std::mbstate_t st{};
    char buf[MB_LEN_MAX];
    for (wchar_t wc : w) {
        std::size_t n = std::wcrtomb(buf, wc, &st);
        if (n == conversion_failed || out.size() + n > max_bytes)
            break;
        out.append(buf, n);
    }
    return out;
}

std::size_t multibyte_length(const std::wstring& w)
{
    std::mbstate_t st{};
    char buf[MB_LEN_MAX];
    std::size_t total = 0;
    for (wchar_t wc : w) {
        std::size_t n = std::wcrtomb(buf, wc, &st);
        total += n == conversion_failed ? 1 : n;
    }
    return total;
}

// Shorten `w` until its multibyte form fits in `max` bytes: at its last line
// break, else at its last blank, else by its last character.
void cut_to_bytes(std::wstring& w, std::size_t max)
{
    while (!w.empty() && multibyte_length(w) > max) {
        std::size_t at = w.rfind(L'\n');
        if (at == std::wstring::npos)
            at = w.find_last_of(L" \t");
        w.resize(at == std::wstring::npos ? w.size() - 1 : at);
    }
}

// Position of the line end among positions 1..last of the line at `start`,
// or npos: a line break or carriage return first, then any white space.
std::size_t line_end(const std::wstring& w, std::size_t start, std::size_t last)
{
    for (std::size_t p = last; p >= 1; --p)
        if (w[start + p] == L'\n' || w[start + p] == L'\r')
            return p;
    for (std::size_t p = last; p >= 1; --p)
        if (std::iswspace(static_cast<wint_t>(w[start + p])))
            return p;
    return std::wstring::npos;
}

} // namespace

std::string wrap_message(const char* text)
{
    std::string out;
    char newline[MB_LEN_MAX];
    std::mbstate_t st{};
    std::size_t nl_len = std::wcrtomb(newline, L'\n', &st);
    if (nl_len == conversion_failed) {
        newline[0] = '\n';
        nl_len = 1;
    }

    bool invalid;
    std::wstring w = to_wide_prefix(text, max_text_chars, &invalid);
    cut_to_bytes(w, max_text_chars);

    std::size_t i = 0;
    for (;;) {
        while (i < w.size() && std::iswspace(static_cast<wint_t>(w[i])))
            ++i;
        const std::size_t remaining = w.size() - i;
        if (remaining < wrap_width) {
            out += to_multibyte(w.substr(i));
            break;
        }
        const std::size_t end = line_end(w, i, std::min(wrap_width, remaining - 1));
        if (end != std::wstring::npos) {
            out += to_multibyte(w.substr(i, end));
            i += end + 1;
        } else {
            out += to_multibyte(w.substr(i, wrap_width));
            i += wrap_width;
        }
        out.append(newline, nl_len);
    }
    return out;
}

std::vector<text_segment> message_segments(const char* text, bool wrap, FILE* debug)
{
    const std::string source = wrap ? wrap_message(text) : std::string(text);
    if (debug && wrap)
        std::fprintf(debug, "wrapped=\"%s\"\n", source.c_str());

    bool invalid;
    std::wstring w = to_wide_prefix(source.c_str(), max_text_chars, &invalid);
    if (invalid) {
        if (debug)
            std::fprintf(debug, "not valid in the locale: shown as it is\n");
        return {{source, false}};
    }
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i] == L'\t')
            w[i] = L' ';
        else if (w[i] == L'\\' && i + 1 < w.size() && w[i + 1] == L'n') {
            w[i] = L' ';
            w[++i] = L'\n';
        }
    }

    std::vector<text_segment> segments;
    std::size_t start = 0;
    for (std::size_t nl; (nl = w.find(L'\n', start)) != std::wstring::npos; start = nl + 1) {
        std::string line = to_multibyte(w.substr(start, nl - start), max_line_bytes);
        if (!line.empty())
            segments.push_back({std::move(line), true});
    }
    std::string last = to_multibyte(w.substr(start), max_line_bytes);
    if (!last.empty())
        segments.push_back({std::move(last), false});
    if (debug)
        for (const text_segment& s : segments)
            std::fprintf(debug, "line=\"%s\"%s\n", s.text.c_str(), s.separator ? " separator" : "");
    return segments;
}
