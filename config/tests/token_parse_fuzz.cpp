// Fuzzes the token file parser: lines through KelvoAdminParseLine, then
// validation, copy and the writer. A record that validates and writes must
// read back to the same text.
#include "kelvo/tokens.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A line whose first byte is 0xe0 or above starts with a keyword of the table
// and "=", so that the fuzzer reaches every keyword's value parser quickly.
std::vector<std::string> lines_of(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> lines;
    std::string cur;
    bool start = true;
    for (std::size_t i = 0; i < size; ++i) {
        char c = static_cast<char>(data[i]);
        if (start && data[i] >= 0xe0) {
            cur = adm_keyword_table[data[i] % ADM_KEYWORD_COUNT].keyword;
            cur += '=';
            start = false;
            continue;
        }
        start = false;
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
            start = true;
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        lines.push_back(cur);
    return lines;
}

dev_info* parse(const std::vector<std::string>& lines)
{
    dev_info* info = KelvoAdminNewDevInfo();
    if (!info)
        return nullptr;
    for (std::string line : lines) {
        if (KelvoAdminParseLine(info, line.data()) != 0) {
            KelvoAdminFreeDevInfo(info);
            return nullptr;
        }
    }
    if (adm_order_ranges(info) != 0) {
        KelvoAdminFreeDevInfo(info);
        return nullptr;
    }
    return info;
}

bool write(const dev_info* info, std::string* out)
{
    char* buf = nullptr;
    std::size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    if (!f)
        return false;
    int rc = KelvoAdminWriteDevInfo(f, info);
    std::fclose(f);
    out->assign(buf, size);
    std::free(buf);
    return rc == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> lines = lines_of(data, size);

    for (std::string line : lines)
        KelvoAdminParseToken(line.data());

    dev_info* info = parse(lines);
    if (!info)
        return 0;
    dev_info* copy = KelvoAdminCopyDevInfo(info);
    KelvoAdminFreeDevInfo(info);
    if (!copy)
        return 0;
    std::string text;
    if (KelvoAdminValidate(copy) == 0 && write(copy, &text)) {
        std::vector<std::string> again;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            again.push_back(text.substr(pos, nl - pos));
            pos = nl + 1;
        }
        dev_info* reread = parse(again);
        if (!reread || KelvoAdminValidate(reread) != 0)
            std::abort();  // the writer wrote a file that does not read back
        std::string text2;
        if (!write(reread, &text2) || text2 != text)
            std::abort();
        KelvoAdminFreeDevInfo(reread);
    }
    KelvoAdminFreeDevInfo(copy);
    return 0;
}
