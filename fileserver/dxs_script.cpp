/*
 * Turns script lines into DXS request frames and prints reply frames as text. A line is first cut
 * into words by dxs_script_words; the caller splits a word at its equals sign and hands key and
 * value to dxs_script_frame_word, which tries the count, then the header fields, then the text.
 * Escapes are only carried along while words are cut and are decoded later, when a text value is
 * stored. The functions share no state; results go into the frame and strings the caller passes.
 */
#include "fileserver/dxs_script.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

std::string dxs_script_unescape(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and stays as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'x':
            // Takes up to two hex digits. A single digit at the end of the string is accepted, so
            // \x4 there gives byte 4; with nothing after the x no byte is added.
            if (i + 2 < s.size() + 1) {
                out += char(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            }
            break;
        default: out += c; break;
        }
    }
    return out;
}

std::vector<std::string> dxs_script_words(const std::string& line)
{
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        // Both characters are kept, so that an escaped quote does not end the quoted part and
        // dxs_script_unescape still sees the escape.
        if (c == '\\' && quoted && i + 1 < line.size()) {
            cur += c;
            cur += line[++i];
            continue;
        }
        if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty())
                out.push_back(cur), cur.clear();
            continue;
        }
        cur += c;
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// Values are cut to the width of their field: 300 for seq is stored as 44.
bool dxs_script_field(dxs_frame& h, const std::string& k, unsigned long n)
{
    if (k == "req") h.req = std::uint8_t(n);
    else if (k == "xmit") h.xmitCode = std::uint8_t(n);
    else if (k == "seq") h.seq = std::uint8_t(n);
    else if (k == "select") h.select = std::uint8_t(n);
    else if (k == "mode") h.mode = std::uint16_t(n);
    else if (k == "b_cnt") h.b_cnt = std::uint16_t(n);
    else if (k == "fdsc") h.fdsc = std::uint16_t(n);
    else if (k == "f_size") h.f_size = std::uint32_t(n);
    else if (k == "offset") h.offset = std::uint32_t(n);
    else if (k == "attr") h.attr = std::uint8_t(n);
    else if (k == "pid") h.pid = std::uint16_t(n);
    else if (k == "drv") h.drvNum = std::uint8_t(n);
    else if (k == "date") h.date = std::uint16_t(n);
    else if (k == "time") h.time = std::uint16_t(n);
    else if (k == "inode") h.inode = std::uint16_t(n);
    else return false;
    return true;
}

bool dxs_script_bytes(const std::string& k, const std::string& v, std::string* out)
{
    if (k == "text") {
        *out = dxs_script_unescape(v) + std::string(1, '\0');
        return true;
    }
    if (k != "hex")
        return false;
    out->clear();
    // Digits are taken in pairs and an odd last one is dropped: 414 gives the single byte 0x41.
    for (std::size_t i = 0; i + 1 < v.size(); i += 2)
        *out += char(std::strtol(v.substr(i, 2).c_str(), nullptr, 16));
    return true;
}

bool dxs_script_frame_word(dxs_frame& h, const std::string& k, const std::string& v, std::string* text, long* t_cnt)
{
    // Base 0 accepts decimal, 0x and leading-zero octal, so 010 is 8. For text and hex the number
    // goes unused.
    const unsigned long n = std::strtoul(v.c_str(), nullptr, 0);
    if (k == "t_cnt") {
        *t_cnt = long(n);
        return true;
    }
    return dxs_script_field(h, k, n) || dxs_script_bytes(k, v, text);
}

void dxs_script_print_reply(std::FILE* out, const std::uint8_t* p, std::size_t n)
{
    dxs_frame h{};
    // A reply shorter than the header leaves the remaining fields zero.
    std::memcpy(&h, p, n < sizeof h ? n : sizeof h);
    std::fprintf(out,
                 "reply seq=%u req=%u(%s) res=%u(%s) xmit=%u select=%u t_cnt=%u b_cnt=%u fdsc=%u "
                 "f_size=%#x offset=%#x mode=%#x date=%#x time=%#x attr=%#x inode=%#x len=%zu\n",
                 h.seq, h.req, req_name(h.req), h.res, err_name(h.res), h.xmitCode, h.select, h.t_cnt, h.b_cnt,
                 h.fdsc, h.f_size, h.offset, h.mode, h.date, h.time, h.attr, h.inode, n);
    if (n <= DXS_TEXT_OFFSET)
        return;
    std::fprintf(out, "text:");
    for (std::size_t i = DXS_TEXT_OFFSET; i < n; ++i)
        std::fprintf(out, " %02x", p[i]);
    std::fprintf(out, "\nstring: ");
    for (std::size_t i = DXS_TEXT_OFFSET; i < n && p[i]; ++i)
        std::fputc(std::isprint(p[i]) ? p[i] : '.', out);
    std::fprintf(out, "\n");
}
