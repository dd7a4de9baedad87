// Adding, replacing and deleting tokens in the token index.
//
// An update holds the index lock (token_lock.h) from the start to the end,
// writes the new index to .tokens beside it and renames it over the index, so
// readers see the old or the new index whole. Token files are written to a
// temporary file and renamed into place as well. Lines of the index that the
// update does not own (comments, foreign lines, other sections) are copied as
// they are.
#include "token_internal.h"
#include "token_lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using kelvo::adm::admin_path;

constexpr const char* src = "adm_write";
constexpr mode_t file_mode = 0664;
constexpr uid_t file_owner = 2;
constexpr gid_t file_group = 3;
constexpr std::size_t base_length = 10;

void set_mode_and_owner(int fd, const char* path)
{
    if (fchmod(fd, file_mode) != 0)
        ADM_LOG(src, "Can't chmod %s, errno = %d\n", path, errno);
    if (fchown(fd, file_owner, file_group) != 0)
        ADM_LOG(src, "Can't chown %s, errno = %d\n", path, errno);
}

// The token and file fields of an index line, or false when it does not split.
bool split_line(const std::string& line, std::string* token, std::string* file)
{
    std::string copy = line;
    token_record* rec = KelvoAdminParseToken(copy.data());
    if (!rec)
        return false;
    *token = rec->token;
    *file = rec->file;
    return true;
}

// One update of the index; everything it leaves behind on failure is removed
// when it ends.
class index_update {
public:
    ~index_update()
    {
        if (out_)
            std::fclose(out_);
        if (created_)
            unlink(new_index_.c_str());
        if (!token_tmp_.empty())
            unlink(token_tmp_.c_str());
        if (fd_ >= 0)
            close(fd_);
    }

    int lock() { return kelvo::adm::lock_index(&fd_); }

    int read_index()
    {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        if (n < 0) {
            ADM_LOG(src, "Can't read %s, errno = %d\n", index_.c_str(), errno);
            return ADM_SYSERR;
        }
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            if (nl == std::string::npos)
                nl = text.size();
            lines_.push_back(text.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return 0;
    }

    int create_new_index()
    {
        int fd = open(new_index_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, file_mode);
        if (fd < 0) {
            ADM_LOG(src, "Open %s failed, errno = %d\n", new_index_.c_str(), errno);
            return ADM_SYSERR;
        }
        created_ = true;
        set_mode_and_owner(fd, new_index_.c_str());
        out_ = fdopen(fd, "w");
        if (!out_) {
            close(fd);
            return ADM_SYSERR;
        }
        return 0;
    }

    // Where the section of `cls` lies: its header line and the line after
    // its last one (the next "$" line or the end).
    int find_section(int cls)
    {
        const char* header = adm_class_header(cls);
        for (std::size_t i = 0; header && i < lines_.size(); ++i) {
            if (lines_[i] == header) {
                header_ = i;
                section_end_ = i + 1;
                while (section_end_ < lines_.size() && lines_[section_end_][0] != '$')
                    ++section_end_;
                return 0;
            }
        }
        ADM_LOG(src, "Can't find class %d\n", cls);
        return ADM_CLASS_NOT_FOUND;
    }

    // The line of `token` in the section, or npos; its file in *file.
    std::size_t find_token(const char* token, std::string* file) const
    {
        for (std::size_t i = header_ + 1; i < section_end_; ++i) {
            std::string t, f;
            if (!split_line(lines_[i], &t, &f)) {
                ADM_LOG(src, "KelvoAdminParseToken returned NULL\n");
                continue;
            }
            if (t == token) {
                *file = f;
                return i;
            }
        }
        return std::string::npos;
    }

    // Files named by the token lines of every section, except line `skip`.
    std::set<std::string> referenced_files(std::size_t skip) const
    {
        std::set<std::string> files;
        bool in_sections = false;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i][0] == '$')
                in_sections = true;
            std::string t, f;
            if (in_sections && i != skip && split_line(lines_[i], &t, &f))
                files.insert(f);
        }
        return files;
    }

    // The new index: the old lines with line `drop` left out and `insert`
    // (when not empty) put before line `at`.
    int write_new_index(std::size_t drop, std::size_t at, const std::string& insert)
    {
        for (std::size_t i = 0; i <= lines_.size(); ++i) {
            if (i == at && !insert.empty())
                std::fprintf(out_, "%s\n", insert.c_str());
            // Foreign lines are copied whole, NUL bytes included.
            if (i < lines_.size() && i != drop) {
                std::fwrite(lines_[i].data(), 1, lines_[i].size(), out_);
                std::fputc('\n', out_);
            }
        }
        if (std::fflush(out_) != 0 || std::ferror(out_) || fsync(fileno(out_)) != 0) {
            ADM_LOG(src, "Write %s failed, errno = %d\n", new_index_.c_str(), errno);
            return ADM_SYSERR;
        }
        int rc = std::fclose(out_);
        out_ = nullptr;
        if (rc != 0) {
            ADM_LOG(src, "Write %s failed, errno = %d\n", new_index_.c_str(), errno);
            return ADM_SYSERR;
        }
        return 0;
    }

    int install_new_index()
    {
        if (rename(new_index_.c_str(), index_.c_str()) != 0) {
            ADM_LOG(src, "Can't rename %s to %s, errno = %d\n", new_index_.c_str(), index_.c_str(), errno);
            return ADM_SYSERR;
        }
        created_ = false;
        return 0;
    }

    // The token file goes to a temporary file first (install_token_file puts
    // it in place).
    int write_token_file(const dev_info* info)
    {
        std::string tmpl = admin_path(".tokfileXXXXXX");
        int fd = mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) {
            ADM_LOG(src, "Open %s failed, errno = %d\n", tmpl.c_str(), errno);
            return ADM_SYSERR;
        }
        token_tmp_ = tmpl;
        set_mode_and_owner(fd, tmpl.c_str());
        FILE* f = fdopen(fd, "w");
        if (!f) {
            close(fd);
            return ADM_SYSERR;
        }
        int rc = KelvoAdminWriteDevInfo(f, info);
        // A write that the file system refused (a full disk) is a system
        // error, not a bad record.
        if (rc != 0 && std::ferror(f))
            rc = ADM_SYSERR;
        if (rc == 0 && fsync(fileno(f)) != 0)
            rc = ADM_SYSERR;
        if (std::fclose(f) != 0 && rc == 0)
            rc = ADM_SYSERR;
        if (rc != 0)
            ADM_LOG(src, "Write %s failed\n", tmpl.c_str());
        return rc;
    }

    int install_token_file(const std::string& name)
    {
        std::string path = admin_path(name.c_str());
        if (rename(token_tmp_.c_str(), path.c_str()) != 0) {
            ADM_LOG(src, "Can't rename %s to %s, errno = %d\n", token_tmp_.c_str(), path.c_str(), errno);
            return ADM_SYSERR;
        }
        token_tmp_.clear();
        return 0;
    }

    std::size_t header() const { return header_; }
    std::size_t section_end() const { return section_end_; }

private:
    std::string index_ = kelvo::adm::index_path();
    std::string new_index_ = kelvo::adm::new_index_path();
    int fd_ = -1;
    FILE* out_ = nullptr;
    bool created_ = false;
    std::string token_tmp_;
    std::vector<std::string> lines_;
    std::size_t header_ = 0;
    std::size_t section_end_ = 0;
};

// 0 when no file of that name exists, 1 when one does, -1 on a stat failure.
int file_exists(const std::string& name)
{
    struct stat st {};
    if (stat(admin_path(name.c_str()).c_str(), &st) == 0)
        return 1;
    if (errno == ENOENT)
        return 0;
    ADM_LOG(src, "Stat failed, errno = %d\n", errno);
    return -1;
}

bool plain_file_name(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name[0] != '.';
}

// The token file's name: <token>.<extension>, a long token cut to its first
// ten characters; where that name is taken, the first nine characters and a
// digit, then eight and two digits, and so on. A name that another token of
// the index uses is always taken; an existing file that no token names is
// reused only under a token's own full name.
int choose_file_name(const std::string& token, const char* ext, const std::set<std::string>& referenced,
                     std::string* name)
{
    std::string natural = token.substr(0, base_length) + "." + ext;
    if (!referenced.count(natural)) {
        int e = file_exists(natural);
        if (e < 0)
            return ADM_SYSERR;
        if (e == 0 || token.size() <= base_length) {
            *name = natural;
            return 0;
        }
    }
    for (std::size_t digits = 1; digits < base_length; ++digits) {
        std::string prefix = token.substr(0, base_length - digits);
        unsigned long limit = 1;
        for (std::size_t d = 0; d < digits; ++d)
            limit *= 10;
        for (unsigned long n = 0; n < limit; ++n) {
            char number[24];
            std::snprintf(number, sizeof number, "%0*lu", static_cast<int>(digits), n);
            std::string candidate = prefix + number + "." + ext;
            if (referenced.count(candidate))
                continue;
            int e = file_exists(candidate);
            if (e < 0)
                return ADM_SYSERR;
            if (e == 0) {
                *name = candidate;
                return 0;
            }
        }
    }
    ADM_LOG(src, "No free file name for %s\n", token.c_str());
    return ADM_SYSERR;
}

// The description as it can stand in one index line: line breaks become
// blanks, and an empty one (which would make the line unreadable) becomes the
// token's name.
std::string index_description(const char* description, const char* token)
{
    std::string d = description ? description : "";
    for (char& c : d)
        if (c == '\n' || c == '\r')
            c = ' ';
    if (d.find_first_not_of(':') == std::string::npos)
        d = token;
    return d;
}

// Renames `path` to a new temporary name in the admin directory (*aside);
// a missing file is nothing to move (*aside stays empty).
int move_aside(const std::string& path, std::string* aside)
{
    std::string tmpl = admin_path(".tokdelXXXXXX");
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        ADM_LOG(src, "Open %s failed, errno = %d\n", tmpl.c_str(), errno);
        return ADM_SYSERR;
    }
    close(fd);
    if (rename(path.c_str(), tmpl.c_str()) != 0) {
        int err = errno;
        unlink(tmpl.c_str());
        if (err == ENOENT)
            return 0;
        ADM_LOG(src, "Can't unlink %s, errno = %d\n", path.c_str(), err);
        return ADM_SYSERR;
    }
    *aside = tmpl;
    return 0;
}

} // namespace

int KelvoAdminAddToken(int cls, const char* token, const char* description, const dev_info* info, int replace)
{
    if (!kelvo::adm::valid_token_name(token)) {
        ADM_LOG(src, "Bad token name %s\n", token ? token : "(null)");
        return ADM_BAD_TOKEN;
    }
    const char* ext = adm_class_extension(cls);
    if (!ext) {
        ADM_LOG(src, "Can't find class %d\n", cls);
        return ADM_CLASS_NOT_FOUND;
    }
    index_update up;
    int rc = up.lock();
    if (rc != 0)
        return rc;
    if (!replace && KelvoAdminFindToken(ADM_CLASS_ANY, token))
        return ADM_TOKEN_EXISTS;
    if ((rc = up.read_index()) != 0 || (rc = up.create_new_index()) != 0 || (rc = up.find_section(cls)) != 0)
        return rc;

    std::string old_file;
    std::size_t old_line = up.find_token(token, &old_file);
    bool found = old_line != std::string::npos;
    if (replace && !found)
        return ADM_TOKEN_NOT_FOUND;
    if (!replace && found)
        return ADM_TOKEN_EXISTS;

    if (!info) {
        ADM_LOG(src, "devInfo is NULL\n");
        return ADM_INTERNAL_ERROR;
    }
    if ((rc = KelvoAdminValidate(info)) != 0)
        return rc;

    std::string file;
    bool reuse = found && plain_file_name(old_file);
    if (reuse)
        file = old_file;
    else if ((rc = choose_file_name(token, ext, up.referenced_files(old_line), &file)) != 0)
        return rc;

    if ((rc = up.write_token_file(info)) != 0)
        return rc;
    std::string line = std::string(token) + ":" + file + ":" + index_description(description, token);
    std::size_t at = found ? old_line : up.section_end();
    if ((rc = up.write_new_index(old_line, at, line)) != 0)
        return rc;

    // Everything is in place before the index is renamed: from then on the
    // next update can lock the new index. A new token's file goes first so
    // that the index never names a file that is not there.
    if ((rc = up.install_token_file(file)) != 0)
        return rc;
    if ((rc = up.install_new_index()) != 0 && !reuse)
        unlink(admin_path(file.c_str()).c_str());
    return rc;
}

int KelvoAdminDeleteToken(int cls, const char* token)
{
    if (!token || !adm_class_extension(cls))
        return ADM_TOKEN_NOT_FOUND;
    index_update up;
    int rc = up.lock();
    if (rc != 0)
        return rc;
    if ((rc = up.read_index()) != 0 || (rc = up.create_new_index()) != 0) {
        adm_errno = ADM_SYSERR;
        return ADM_SYSERR;
    }
    if ((rc = up.find_section(cls)) != 0) {
        adm_errno = rc;
        return rc;
    }
    std::string file;
    std::size_t line = up.find_token(token, &file);
    if (line == std::string::npos)
        return ADM_TOKEN_NOT_FOUND;
    std::set<std::string> still_named = up.referenced_files(line);
    if ((rc = up.write_new_index(line, std::string::npos, "")) != 0) {
        adm_errno = rc;
        return rc;
    }
    // The token's file is moved aside before the index is renamed (the next
    // update may start right after that and reuse the name), and put back
    // when the rename fails. A file another token still names stays.
    std::string path = admin_path(file.c_str());
    std::string aside;
    if (plain_file_name(file) && !still_named.count(file) && (rc = move_aside(path, &aside)) != 0) {
        adm_errno = rc;
        return rc;
    }
    if ((rc = up.install_new_index()) != 0) {
        if (!aside.empty() && rename(aside.c_str(), path.c_str()) != 0)
            ADM_LOG(src, "Can't rename %s to %s, errno = %d\n", aside.c_str(), path.c_str(), errno);
        adm_errno = rc;
        return rc;
    }
    if (!aside.empty())
        unlink(aside.c_str());
    return 0;
}
