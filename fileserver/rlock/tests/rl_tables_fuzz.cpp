// Operations of the record-lock library on a segment of arbitrary bytes:
// whatever another user wrote there, nothing may crash or write outside it.
#include "fileserver/rlock/rl_internal.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    // The first two bytes give the segment's length; the header inside it
    // is mostly the fuzzer's, with counts kept small enough to map.
    std::size_t seg_len = std::size_t(data[0] | data[1] << 8) % 4096;
    data += 2, size -= 2;
    if (seg_len > size)
        seg_len = size;
    std::vector<std::uint8_t> seg(data, data + seg_len);
    if (seg.size() >= 20) {
        rl::st16(seg.data(), 1);
        for (std::size_t off : {std::size_t(4), std::size_t(8), std::size_t(12), std::size_t(16)})
            rl::st32(seg.data() + off, rl::ld32(seg.data() + off) % 64);
    }
    const std::uint8_t* ops = data + seg_len;
    std::size_t nops = size - seg_len;
    if (!rl::map_buffer_for_tests(seg.data(), seg.size()))
        return 0;
    std::vector<int> handles = {int(0xFFFE0000u), int(0xFFFE0001u), int(0xFFFE0005u)};
    for (std::size_t i = 0; i + 6 <= nops; i += 6) {
        const std::uint8_t* o = ops + i;
        const int h = handles[o[1] % handles.size()];
        const std::uint32_t a = std::uint32_t(o[2] | o[3] << 8) << (o[4] & 16), b = o[5];
        switch (o[0] % 8) {
        case 0: {
            struct stat st{};
            st.st_dev = o[2];
            st.st_ino = o[3];
            st.st_mode = S_IFREG | 0644;
            int acc = o[5] % 3;
            const int r = addOpen(-1, &st, o[4] & 1 ? 100 : 200, o[5], &acc, o[4] & 0x7F, o[5] & 1, "/x/y", false);
            if (r != RL_FAIL)
                handles.push_back(r);
            break;
        }
        case 1: rmvOpen(h, false); break;
        case 2: addLock(h, o[4] & 3, a, b, false); break;
        case 3: rmvLock(h, o[4] & 3, a, b, false); break;
        case 4: rmvPidLocks(h, o[4] & 3, false); break;
        case 5:
            ioStart(h, o[4] & 3, a, b);
            ioEnd();
            break;
        case 6: _rlCleanupShm(o[4] & 1 ? 100 : 200); break;
        case 7: rlForgetFd(h); break;
        }
    }
    rl::reset_for_tests();
    return 0;
}
