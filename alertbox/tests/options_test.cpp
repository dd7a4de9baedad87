// Command line, debug lines and titles of the message box.
#include "options.h"
#include "titles.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The output of `f(stream)` as a string.
template <typename F> std::string captured(F f)
{
    // open_memstream allocates the buffer and keeps both variables up to date; the caller has to
    // free it.
    char* buf = nullptr;
    std::size_t len = 0;
    FILE* s = open_memstream(&buf, &len);
    f(s);
    // Closing flushes the stream. Before that, buf and len need not describe all that was written.
    std::fclose(s);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

struct parsed {
    alertbox_options opts;
    std::string err;
};

// Runs parse_options on an argument list built like that of main and returns the options together
// with what was printed as complaints.
parsed parse(std::vector<std::string> args)
{
    // getopt starts at index 1, so a program name must fill the first place.
    args.insert(args.begin(), "alertbox");
    // The pointers refer to the strings inside args, which therefore must not change or move until
    // parsing is over.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // argv ends in a null pointer as in main, and argc is taken from args so as not to count it.
    argv.push_back(nullptr);
    parsed p;
    p.err = captured([&](FILE* s) { p.opts = parse_options(static_cast<int>(args.size()), argv.data(), s); });
    return p;
}

const std::string usage =
    "usage: alertbox [-m] [-w] [-e] [-s] [-N] [-O timeout] [-T title] [-x exitvalue] \"message\"\n";

TEST(alertbox_options_test, defaults_and_missing_message)
{
    const parsed p = parse({});
    EXPECT_EQ(p.opts.msgtype, message_type::information);
    EXPECT_FALSE(p.opts.modal);
    EXPECT_TRUE(p.opts.wrapLines);
    EXPECT_EQ(p.opts.timeoutVal, 0);
    EXPECT_FALSE(p.opts.haveTitle);
    EXPECT_EQ(p.opts.exitVal, 0);
    EXPECT_FALSE(p.opts.debug);
    EXPECT_EQ(p.opts.msgStr, "alertbox: must specify a message string");
    // A missing message gets a replacement text but no usage line.
    EXPECT_EQ(p.err, "");
}

TEST(alertbox_options_test, every_option)
{
    // The backslash and n stay two characters here, since breaking lines is not the parser's task.
    // The second operand, "more", is dropped.
    const parsed p = parse({"-e", "-s", "-N", "-O", "5", "-T", "title", "-x", "3", "-D", "a\\nb", "more"});
    EXPECT_EQ(p.opts.msgtype, message_type::error);
    EXPECT_TRUE(p.opts.modal);
    EXPECT_FALSE(p.opts.wrapLines);
    EXPECT_EQ(p.opts.timeoutVal, 5);
    EXPECT_TRUE(p.opts.haveTitle);
    EXPECT_STREQ(p.opts.titleString, "title");
    EXPECT_EQ(p.opts.exitVal, 3);
    EXPECT_TRUE(p.opts.debug);
    EXPECT_EQ(p.opts.msgStr, "a\\nb");
    EXPECT_EQ(p.err, "");
}

TEST(alertbox_options_test, last_type_wins)
{
    const struct {
        std::vector<std::string> args;
        message_type type;
    } cases[] = {
        {{"-w", "-m", "x"}, message_type::information},
        {{"-m", "-w", "x"}, message_type::warning},
        {{"-e", "-w", "-e", "x"}, message_type::error},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.args).opts.msgtype, c.type) << c.args[0] << c.args[1];
}

TEST(alertbox_options_test, bad_options_print_usage_and_parsing_goes_on)
{
    // The options after the unknown one still take effect, and the usage line is printed once.
    const parsed unknown = parse({"-q", "-e", "msg"});
    EXPECT_EQ(unknown.err, usage);
    EXPECT_EQ(unknown.opts.msgtype, message_type::error);
    EXPECT_EQ(unknown.opts.msgStr, "msg");

    // With its argument missing, -x leaves the default status in place.
    const parsed missing_argument = parse({"-x"});
    EXPECT_EQ(missing_argument.err, usage);
    EXPECT_EQ(missing_argument.opts.exitVal, 0);
}

TEST(alertbox_options_test, options_end_at_the_message)
{
    // The first operand contains "-e" and is followed by "-w"; neither may change the type.
    const parsed p = parse({"-x", "4", "message -e", "-w"});
    EXPECT_EQ(p.opts.msgStr, "message -e");
    EXPECT_EQ(p.opts.msgtype, message_type::information);
    EXPECT_EQ(p.opts.exitVal, 4);
}

TEST(alertbox_options_test, numbers_as_atoi_reads_them)
{
    // An option's argument may start with a dash. Text without digits reads as 0, and reading
    // stops at the first character that is no digit.
    EXPECT_EQ(parse({"-O", "-3", "m"}).opts.timeoutVal, -3);
    EXPECT_EQ(parse({"-O", "abc", "m"}).opts.timeoutVal, 0);
    EXPECT_EQ(parse({"-x", "10junk", "m"}).opts.exitVal, 10);
}

TEST(alertbox_options_test, title_cut_to_31_bytes)
{
    const std::string forty(40, 't');
    EXPECT_EQ(std::string(parse({"-T", forty, "m"}).opts.titleString), std::string(31, 't'));

    // A later setlocale call may overwrite the returned string, so it is copied before the locale
    // is changed.
    const char* saved = std::setlocale(LC_ALL, nullptr);
    const std::string keep = saved ? saved : "C";
    if (!std::setlocale(LC_ALL, "C.UTF-8"))
        GTEST_SKIP() << "the C.UTF-8 locale is not available";
    // Twenty characters of two bytes make 40 bytes. Fifteen fill 30, and a sixteenth would need
    // byte 32, so the title ends one byte short of the limit.
    std::string accents;
    for (int i = 0; i < 20; ++i)
        accents += "\xc3\xa9";
    char title[32];
    copy_title(title, accents.c_str());
    EXPECT_EQ(std::string(title), accents.substr(0, 30)) << "no character is split";
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, keep.c_str());
}

TEST(alertbox_options_test, debug_lines)
{
    // Without -T the titleString line is empty: the dump shows the option as given, not the title
    // the box will have.
    const parsed p = parse({"-w", "-O", "2", "-x", "7", "text here"});
    EXPECT_EQ(captured([&](FILE* s) { print_debug(p.opts, s); }),
              "msgtype=WARNING\nmodal=0\nwrapLines=1\ntimeoutVal=2\ntitleString=\n"
              "exitVal=7\nmsgStr=\"text here\"\n");
    const parsed q = parse({"-e", "-s", "-N", "-T", "Box", "x"});
    EXPECT_EQ(captured([&](FILE* s) { print_debug(q.opts, s); }),
              "msgtype=ERROR\nmodal=1\nwrapLines=0\ntimeoutVal=0\ntitleString=Box\n"
              "exitVal=0\nmsgStr=\"x\"\n");
}

// A directory of its own holding a Version file, named by VARKELVO.
class version_file : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/alertbox-var-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Set in the test process and inherited by the child that title_in_child forks.
        setenv("VARKELVO", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("VARKELVO");
        std::filesystem::remove_all(dir_);
    }
    std::string write(const std::string& content)
    {
        const std::string path = dir_ + "/Version";
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before a child reads it.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string dir_;
};

// Each title case runs in a child of its own: the Version file is read once
// per process.
std::string title_in_child(const alertbox_options& opts)
{
    // The child's title comes back through this pipe, since memory written after a fork is not
    // shared with the parent.
    int fds[2];
    if (pipe(fds) != 0)
        return "<pipe>";
    const pid_t pid = fork();
    if (pid == 0) {
        char title[32];
        set_titles(opts, title);
        const ssize_t n = ::write(fds[1], title, std::strlen(title));
        // _exit ends the child without running exit handlers or flushing stdio buffers copied from
        // the test process, which could print its output twice.
        _exit(n >= 0 ? 0 : 1);
    }
    // The parent's write end must be closed, or the read loop would never see the end of the data.
    close(fds[1]);
    std::string out;
    char buf[64];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // Collects the child so that it does not remain as a zombie.
    waitpid(pid, &status, 0);
    return out;
}

TEST_F(version_file, title_per_type)
{
    // The name is longer than the buffer: "Kelvo Desktop Edition for Workg" is exactly 31 bytes,
    // and the rest is dropped.
    write("KELVONAME=Kelvo Desktop Edition for Workgroups 4\n");
    alertbox_options opts;
    EXPECT_EQ(title_in_child(opts), "Kelvo Desktop Edition for Workg") << "cut to 31";
    opts.msgtype = message_type::warning;
    EXPECT_EQ(title_in_child(opts), "Warning");
    opts.msgtype = message_type::error;
    EXPECT_EQ(title_in_child(opts), "Error");
    // A title given with -T takes the place of the one for the type.
    opts = parse({"-e", "-T", "My title", "m"}).opts;
    EXPECT_EQ(title_in_child(opts), "My title");
}

TEST_F(version_file, information_title_without_a_name_is_empty)
{
    // Three ways of having no name must give the same empty title: a file without the key, no
    // file, and a directory that does not exist.
    write("OTHER=value\n");
    EXPECT_EQ(title_in_child(alertbox_options{}), "");
    std::filesystem::remove(dir_ + "/Version");
    EXPECT_EQ(title_in_child(alertbox_options{}), "");
    unsetenv("VARKELVO");
    setenv("VARKELVO", (dir_ + "/missing").c_str(), 1);
    EXPECT_EQ(title_in_child(alertbox_options{}), "");
}

} // namespace
