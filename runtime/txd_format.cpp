// Positional formatting: %1..%9 of a template filled from printf items.
#include "kelvo/txd.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr std::size_t max_items = 9;
constexpr std::size_t format_max = 79;
constexpr long max_field = 1024;  // largest width or precision an item may ask for

enum length_mod : std::uint8_t { len_none, len_h, len_hh, len_l, len_ll };

bool is_flag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }

// Digits of a width or precision; false when the value is too large.
bool skip_number(const char*& p, const char* end)
{
    long v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        if (v > max_field)
            return false;
        ++p;
    }
    return true;
}

length_mod read_length(const char*& p, const char* end)
{
    if (p < end && *p == 'h') {
        ++p;
        if (p < end && *p == 'h') {
            ++p;
            return len_hh;
        }
        return len_h;
    }
    if (p < end && *p == 'l') {
        ++p;
        if (p < end && *p == 'l') {
            ++p;
            return len_ll;
        }
        return len_l;
    }
    return len_none;
}

txd_arg_kind kind_of(char letter, length_mod len)
{
    switch (letter) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        return (len == len_l || len == len_ll) ? txd_arg_kind::int64 : txd_arg_kind::int32;
    case 'c':
        return len == len_none ? txd_arg_kind::int32 : txd_arg_kind::none;
    case 'e': case 'f': case 'g': case 'E': case 'G':
        return (len == len_none || len == len_l) ? txd_arg_kind::dbl : txd_arg_kind::none;
    case 's':
        return len == len_none ? txd_arg_kind::str : txd_arg_kind::none;
    default:
        return txd_arg_kind::none;
    }
}

length_mod item_length(const char* item, std::size_t n)
{
    const char* p = item + 1;
    const char* end = item + n;
    while (p < end && is_flag(*p))
        ++p;
    skip_number(p, end);
    if (p < end && *p == '.') {
        ++p;
        skip_number(p, end);
    }
    return read_length(p, end);
}

std::string convert(const std::string& item, const txd_arg* arg, length_mod len)
{
    const char* f = item.c_str();
    char letter = item.back();
    bool is_signed = letter == 'd' || letter == 'i';
    auto run = [&](auto value) {
        int n = std::snprintf(nullptr, 0, f, value);
        if (n < 0)
            return std::string();
        std::string s(std::size_t(n) + 1, '\0');
        std::snprintf(s.data(), s.size(), f, value);
        s.resize(std::size_t(n));
        return s;
    };
    if (!arg)
        return std::string();
    switch (kind_of(letter, len)) {
    case txd_arg_kind::str:
        if (arg->kind != txd_arg_kind::str)
            return "Invalid";
        return run(arg->s ? arg->s : "");
    case txd_arg_kind::dbl:
        if (arg->kind != txd_arg_kind::dbl)
            return "Invalid";
        return run(arg->d);
    case txd_arg_kind::int32:
    case txd_arg_kind::int64:
        if (arg->kind != txd_arg_kind::int32 && arg->kind != txd_arg_kind::int64)
            return "Invalid";
        if (letter == 'c')
            return run(int(arg->i));
        if (len == len_ll)
            return is_signed ? run((long long)arg->i) : run((unsigned long long)arg->i);
        if (len == len_l)
            return is_signed ? run(long(arg->i)) : run((unsigned long)arg->i);
        return is_signed ? run(int(arg->i)) : run(unsigned(arg->i));
    default:
        return "Invalid";
    }
}

std::string fill_template(const char* tmpl, const std::vector<std::string>& items)
{
    std::string out;
    for (const char* p = tmpl; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (!p[1])
            break;
        ++p;
        if (*p >= '1' && *p <= '9' && std::size_t(*p - '1') < items.size())
            out += items[std::size_t(*p - '1')];
        else
            out += *p;
    }
    return out;
}

std::string result_buffer;

const char* deliver(char* out, std::size_t size, const std::string& text)
{
    if (!out) {
        result_buffer = text;
        return result_buffer.c_str();
    }
    if (size == 0) {
        txd_errno = TXD_ETOOSMALL;
        return "";
    }
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    if (n < text.size()) {
        txd_errno = TXD_ETOOSMALL;
        return "";
    }
    return out;
}

// The items of a format, as far as the formatter converts them.
std::vector<std::pair<std::string, txd_item>> items_of(const char* format)
{
    std::string f(format ? format : "");
    if (f.size() > format_max)
        f.resize(format_max);
    std::vector<std::pair<std::string, txd_item>> items;
    std::size_t pos = f.find('%');
    while (pos != std::string::npos && items.size() < max_items) {
        txd_item it = txd_parse_item(f.c_str() + pos);
        items.emplace_back(f.substr(pos, it.len), it);
        pos = f.find('%', pos + it.len);
    }
    return items;
}

} // namespace

txd_item txd_parse_item(const char* p)
{
    txd_item it;
    it.len = 1 + std::strcspn(p + 1, "%");
    it.letter = p[it.len - 1];
    const char* q = p + 1;
    const char* end = p + it.len;
    while (q < end && is_flag(*q))
        ++q;
    if (!skip_number(q, end))
        return it;
    if (q < end && *q == '.') {
        ++q;
        if (!skip_number(q, end))
            return it;
    }
    length_mod len = read_length(q, end);
    if (q + 1 != end)
        return it;  // stray characters, a "*" width, or no letter
    it.kind = kind_of(*q, len);
    it.long_long = len == len_ll;
    return it;
}

const char* txd_format_string_args(char* out, std::size_t size, const char* tmpl,
                                   const char* format, const txd_arg* args, std::size_t nargs)
{
    try {
        std::vector<std::string> texts;
        std::size_t next = 0;
        for (const auto& [item, it] : items_of(format)) {
            if (it.kind == txd_arg_kind::none) {
                texts.emplace_back("Invalid");
                continue;
            }
            const txd_arg* a = next < nargs ? &args[next] : nullptr;
            ++next;
            texts.push_back(convert(item, a, item_length(item.c_str(), item.size())));
        }
        return deliver(out, size, fill_template(tmpl ? tmpl : "", texts));
    } catch (const std::bad_alloc&) {
        txd_errno = TXD_ENOMEM;
        if (out && size)
            *out = '\0';
        return "";
    }
}

const char* txd_format_string(char* out, std::size_t size, const char* tmpl, const char* format, ...)
{
    std::vector<txd_arg> args;
    va_list ap;
    va_start(ap, format);
    for (const auto& [item, it] : items_of(format)) {
        txd_arg a;
        a.kind = it.kind;
        switch (it.kind) {
        case txd_arg_kind::none:
            continue;
        case txd_arg_kind::int32:
            a.i = va_arg(ap, int);
            break;
        case txd_arg_kind::int64:
            a.i = it.long_long ? std::int64_t(va_arg(ap, long long)) : std::int64_t(va_arg(ap, long));
            break;
        case txd_arg_kind::dbl:
            a.d = va_arg(ap, double);
            break;
        case txd_arg_kind::str:
            a.s = va_arg(ap, const char*);
            break;
        }
        args.push_back(a);
    }
    va_end(ap);
    return txd_format_string_args(out, size, tmpl, format, args.data(), args.size());
}
