#include "titles.h"

#include "kelvo/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include "kelvo/printmsg.h"

#include <sys/stat.h>
#include <unistd.h>

const char* box_title_from_catalogue(const char* id)
{
    const char* text = get_nls_string(id, nullptr);
    return text && *text ? text : nullptr;
}

const char* settings_entries::find(const char* key) const
{
    const std::size_t n = std::strlen(key);
    for (const std::string& line : lines)
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == '=')
            return line.c_str() + n + 1;
    return nullptr;
}

namespace {

// One line of a settings file: the value's first character may open a
// quote ('"' or '\''), which the next same quote closes; the rest of the
// line after the closing quote is dropped.
std::string settings_line(const std::string& raw)
{
    const std::size_t eq = raw.find('=');
    if (eq == std::string::npos || eq + 1 >= raw.size())
        return raw;
    const char q = raw[eq + 1];
    if (q != '"' && q != '\'')
        return raw;
    const std::size_t close = raw.find(q, eq + 2);
    return raw.substr(0, eq + 1) +
           raw.substr(eq + 2, close == std::string::npos ? std::string::npos : close - eq - 2);
}

} // namespace

settings_entries read_settings_file(const char* path, FILE* err)
{
    settings_entries result;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return result;
    struct stat sb;
    if (::fstat(fd, &sb) != 0) {
        ::close(fd);
        return result;
    }
    const long long size = sb.st_size;
    if (size < 5 || size > 8192) {
        std::fprintf(err, size < 5 ? "WARNING: %s is invalid (too small, %d).\n"
                                   : "WARNING: %s is invalid (too large, %d).\n",
                     path, static_cast<int>(size));
        std::fprintf(err, "Not using it.\n");
        ::close(fd);
        return result;
    }
    std::string data(static_cast<std::size_t>(size), '\0');
    ssize_t got;
    do
        got = ::read(fd, data.data(), data.size());
    while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got != static_cast<ssize_t>(size))
        return result;

    // Carriage returns vanish, line feeds end entries, blank lines give none.
    // A NUL in the file ends the data, as the end of the file does.
    data.resize(std::strlen(data.c_str()));
    std::string line;
    for (char c : data) {
        if (c == '\r')
            continue;
        if (c == '\n') {
            if (!line.empty())
                result.lines.push_back(settings_line(line));
            line.clear();
            continue;
        }
        line.push_back(c);
    }
    if (!line.empty())
        result.lines.push_back(settings_line(line));
    result.usable = true;
    return result;
}

const char* version_value(const char* key)
{
    // Join: the settings module's getKelvoVersion takes this place once it
    // exists. The file is read once per process, as the library does.
    static settings_entries version;
    static bool read = false;
    if (!read) {
        const char* var = getVARKELVO();
        if (!var)
            return nullptr; // tried again on the next call
        const std::string path = std::string(var) + "/Version";
        version = read_settings_file(path.c_str(), stderr);
        read = true;
    }
    return version.find(key);
}

void set_titles(const alertbox_options& opts, char (&title)[32])
{
    if (opts.haveTitle) {
        std::memcpy(title, opts.titleString, sizeof title);
        return;
    }
    const char* text = nullptr;
    switch (opts.msgtype) {
    case message_type::warning:
        text = box_title_from_catalogue("ALERTBOX_DOSWARNTITLE");
        if (!text)
            text = "Warning";
        break;
    case message_type::error:
        text = box_title_from_catalogue("ALERTBOX_DOSERRTITLE");
        if (!text)
            text = "Error";
        break;
    case message_type::information:
        // An installation without a name gives an empty title.
        text = version_value("KELVONAME");
        break;
    }
    // Join: the library formats the text with txd_format_string(title, 32,
    // text, " "); with no arguments that is a copy cut to 31 bytes.
    copy_title(title, text ? text : "");
}
