// The emulator's host calls: what is refused before anything is performed,
// and the VM process's side performing them for real.
#include "kelvo/klvcall.h"
#include "klv/em_hostcall.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace {

// Checks the emulator's host calls from the first refusal to the real effect. request() fills a
// call record with a number, three arguments and the bounds of the area that buffers must lie in,
// by default 0x5E000000 up to 0x5E004000. The first test only asks em_hostcall_check for a
// verdict; later ones pass records to em_hostcall_perform, using a page mapped at the area's
// address, a pipe and a forked child to observe the outcome.
em_hostcall request(std::uint32_t call, std::uint32_t a0, std::uint32_t a1, std::uint32_t a2,
                    std::uint32_t area = 0x5E000000, std::uint32_t length = 0x4000)
{
    em_hostcall hc{};
    hc.call = call;
    hc.args[0] = a0;
    hc.args[1] = a1;
    hc.args[2] = a2;
    hc.area_linear = area;
    hc.area_length = length;
    return hc;
}

TEST(EmHostcall, ChecksCallDescriptorAndBuffer)
{
    // err is a positive errno value, or 0 when the call may go ahead; em_hostcall_perform returns
    // such errors negated.
    struct check_case {
        const char* name;
        em_hostcall hc;
        int err;
    };
    // A buffer may touch the end but not cross it: 0x5E003FFF + 2 is one byte too far. In 32 bits
    // 0x5E000100 + 0xFFFFFFFF wraps to 0x5E0000FF, which a plain end comparison would accept. The
    // driver call block takes 20 bytes, so 0x5E003FEC is the last address where it fits.
    const check_case cases[] = {
        {"exit", request(EM_HC_EXIT, 0x46, 0, 0), 0},
        {"write inside the area", request(EM_HC_WRITE, 2, 0x5E000100, 0x20), 0},
        {"write of the whole area", request(EM_HC_WRITE, 2, 0x5E000000, 0x4000), 0},
        {"empty write at the area's end", request(EM_HC_WRITE, 2, 0x5E004000, 0), 0},
        {"one byte past the end", request(EM_HC_WRITE, 2, 0x5E003FFF, 2), EFAULT},
        {"below the area", request(EM_HC_WRITE, 2, 0x5DFFFFFF, 1), EFAULT},
        {"guest memory", request(EM_HC_WRITE, 2, 0x7C00, 2), EFAULT},
        {"length that wraps", request(EM_HC_WRITE, 2, 0x5E000100, 0xFFFFFFFF), EFAULT},
        {"no area", request(EM_HC_WRITE, 2, 0x5E000100, 1, 0x5E000000, 0), EFAULT},
        {"negative descriptor", request(EM_HC_WRITE, 0x80000000, 0x5E000100, 1), EBADF},
        {"driver call block inside the area", request(EM_HC_KLVCALL, 0x5E003FEC, 0, 0), 0},
        {"driver call block past the area's end", request(EM_HC_KLVCALL, 0x5E003FED, 0, 0), EFAULT},
        {"driver call block in guest memory", request(EM_HC_KLVCALL, 0x7C00, 0, 0), EFAULT},
        {"unknown call", request(0x77, 0, 0, 0), ENOSYS},
        {"read is not offered", request(3, 0, 0x5E000100, 1), ENOSYS},
    };
    for (const auto& c : cases)
        EXPECT_EQ(em_hostcall_check(c.hc), c.err) << c.name;
}

TEST(EmHostcall, ErrorsInTheEmulatorsNumbering)
{
    EXPECT_EQ(em_guest_errno(EBADF), 9u);
    EXPECT_EQ(em_guest_errno(EFAULT), 14u);
    EXPECT_EQ(em_guest_errno(EPIPE), 32u);
    // Linux on x86 numbers this error 38, so host values cannot be passed through unchanged.
    EXPECT_EQ(em_guest_errno(ENOSYS), 89u);
    EXPECT_EQ(em_guest_errno(ENOTSOCK), static_cast<std::uint32_t>(EIO)) << "no number of its own";
}

// A write from a buffer at a fixed low address (as the emulator's area is
// mapped in the VM process) reaches the descriptor; errors come back negative.
TEST(EmHostcall, WriteIsPerformed)
{
    void* want = reinterpret_cast<void*>(0x5E000000);
    // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping. Kernels that do not know
    // the flag may return another address, hence the comparison with want.
    void* p = mmap(want, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || p != want)
        GTEST_SKIP() << "the area's address is taken in this process";
    std::memcpy(p, "logged\n", 7);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(em_hostcall_perform(request(EM_HC_WRITE, std::uint32_t(fds[1]), 0x5E000000, 7, 0x5E000000, 0x1000)), 7);
    // Zeroed because the 7 bytes arrive without a NUL and are compared as a string.
    char buf[16] = {};
    ASSERT_EQ(read(fds[0], buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "logged\n");
    close(fds[0]);
    // as in the VM process, which ignores SIGPIPE: the write fails instead
    auto old = signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(em_hostcall_perform(request(EM_HC_WRITE, std::uint32_t(fds[1]), 0x5E000000, 7, 0x5E000000, 0x1000)),
              -EPIPE)
        << "the reader is gone";
    signal(SIGPIPE, old);
    close(fds[1]);
    // The closed descriptor's number is still not negative, so it passes the check and the error
    // comes from the write itself.
    EXPECT_EQ(em_hostcall_perform(request(EM_HC_WRITE, std::uint32_t(fds[1]), 0x5E000000, 7, 0x5E000000, 0x1000)),
              -EBADF);
    // 0xF00 + 0x200 is 0x1100, past the 0x1000 bytes of this area, so nothing reaches descriptor
    // 1.
    EXPECT_EQ(em_hostcall_perform(request(EM_HC_WRITE, 1, 0x5E000F00, 0x200, 0x5E000000, 0x1000)), -EFAULT);
    EXPECT_EQ(em_hostcall_perform(request(9, 0, 0, 0)), -ENOSYS);
    munmap(p, 0x1000);
}

// A driver call goes out only for the codes the emulator may issue; the rest
// are refused before the driver sees them.
TEST(EmHostcall, DriverCallsAreLimitedToTheEmulatorsOwn)
{
    for (std::uint32_t code : {14u, 24u, 29u, 40u, 42u, 43u, 44u, 45u, 46u, 52u, 53u})
        EXPECT_TRUE(em_klvcall_permitted(code)) << code;
    // Includes 41, which lies between permitted codes, and 54, just above the last one, so a
    // simple range test would not pass.
    for (std::uint32_t code : {0u, 2u, 5u, 15u, 21u, 41u, 48u, 54u, 58u})
        EXPECT_FALSE(em_klvcall_permitted(code)) << code;
    void* want = reinterpret_cast<void*>(0x5E000000);
    void* p = mmap(want, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || p != want)
        GTEST_SKIP() << "the area's address is taken in this process";
    // Code 2 is among the refused ones above. The block itself lies inside the area, so the
    // refusal is due to the code, and the test needs no driver.
    const vm86_call_block start{2, 0, 0, 0, 0};
    std::memcpy(p, &start, sizeof start);
    EXPECT_EQ(em_hostcall_perform(request(EM_HC_KLVCALL, 0x5E000000, 0, 0, 0x5E000000, 0x1000)), -EINVAL)
        << "the start call is not the emulator's";
    munmap(p, 0x1000);
}

TEST(EmHostcall, ExitEndsTheProcessWithItsStatus)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        em_hostcall_perform(request(EM_HC_EXIT, 0x46, 0, 0));
        // Reached only if the exit call returns; the parent then sees status 1 instead of 0x46.
        // _exit also keeps the child from running the test program's exit handlers.
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0x46);
}

} // namespace
