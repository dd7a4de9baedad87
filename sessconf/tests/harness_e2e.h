// The real sessconf installed as /usr/bin/sessconf inside the end-to-end
// harness (KELVO_E2E_RUN) with the catalogue under /usr/lib/kelvo, run as
// root and, with the parameter set, as an ordinary user on the test's
// private X server. Include gtest first.
#pragma once

#include "x11_fixture.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sessconf_test {

// The harness declines to run where it cannot make its namespaces.
#define SKIP_IF_REFUSED(p)                                                       \
    if ((p).exited() && (p).wait_exit(0) == 77)                                  \
    GTEST_SKIP() << "the harness is refused here: " << (p).err()

class harness_e2e : public x11_fixture, public testing::WithParamInterface<bool> {
protected:
    static constexpr uid_t nobody = 65534;

    bool as_user() const { return GetParam(); }
    // A fresh directory /tmp/<prefix>XXXXXX with the home and the staged
    // /usr: the program and the catalogue.
    void set_up_harness(const char* prefix)
    {
        x11_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (getuid() != 0)
            GTEST_SKIP() << "the end-to-end harness needs root";
        XSetErrorHandler(tolerate_gone_windows);
        std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);
        home_ = dir_ + "/home";
        std::filesystem::create_directories(home_ + "/.kelvo");
        const std::string usr = dir_ + "/usr";
        std::filesystem::create_directories(usr + "/bin");
        std::filesystem::create_directories(usr + "/lib/kelvo/kelvomsg");
        std::filesystem::copy_file(SESSCONF_PROGRAM, usr + "/bin/sessconf");
        std::filesystem::copy_file(KELVO_CATALOGUE, usr + "/lib/kelvo/kelvomsg/En.txd");
        watch_records();
    }
    // The stand-ins record into files of the test's directory: a wait for
    // what they recorded wakes when one of them is written, not only on X
    // events.
    void watch_records()
    {
        changes_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(changes_, 0);
        ASSERT_GE(inotify_add_watch(changes_, dir_.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE), 0);
        pump_fd = changes_;
        pump = [this] {
            char buf[4096];
            while (read(changes_, buf, sizeof buf) > 0) {
            }
        };
    }
    void TearDown() override
    {
        save_failure_screenshot();
        programs_.clear();
        pump = nullptr;
        pump_fd = -1;
        if (changes_ >= 0)
            close(changes_);
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
        x11_fixture::TearDown();
    }
    // As the ordinary user, `path` and all below it are the user's.
    void own(const std::string& path)
    {
        if (!as_user())
            return;
        for (const auto& e : std::filesystem::recursive_directory_iterator(path))
            lchown(e.path().c_str(), nobody, nobody);
        lchown(path.c_str(), nobody, nobody);
    }
    // sessconf with `words` in the harness: its own options first, then the
    // staged /usr; the home is the test's and `env` is added to the display's.
    test_program& run_in_harness(const std::vector<std::string>& harness_options, const std::vector<std::string>& words,
                                 const std::map<std::string, std::optional<std::string>>& env = {})
    {
        own(home_);
        std::vector<std::string> args{KELVO_E2E_RUN};
        args.insert(args.end(), harness_options.begin(), harness_options.end());
        for (const std::string& a : {std::string("--usr"), dir_ + "/usr", std::string("--")})
            args.push_back(a);
        if (as_user())
            for (const char* a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"})
                args.push_back(a);
        args.push_back("/usr/bin/sessconf");
        args.insert(args.end(), words.begin(), words.end());
        auto e = display_env();
        e["HOME"] = home_;
        e["KELVO_ROOT_HOME"] = home_;
        e["LANG"] = std::nullopt;
        e["SESSCONF_LOG"] = std::nullopt;
        for (const auto& [k, v] : env)
            e[k] = v;
        programs_.push_back(std::make_unique<test_program>(args, e));
        return *programs_.back();
    }

    std::string dir_, home_;
    int changes_ = -1;  // inotify on dir_
    std::vector<std::unique_ptr<test_program>> programs_;
};

} // namespace sessconf_test
