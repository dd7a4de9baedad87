// MAPNAME: a name between its host form, its 8.3 DOS form and its long DOS
// form, for guest-side tools.
#include "fileserver/dxs_mapname.h"

#include "fileserver/dxs_drive.h"
#include "fileserver/dxs_log.h"
#include "fileserver/dxs_names.h"

#include <cstring>

namespace {

// Answers a MAPNAME request in two steps: the name is first brought to its host form, and the host
// form is then turned into the form that the mode asks for. Because the host form is the common
// middle step, either input form can be paired with each of the three output forms.
enum : std::uint16_t { IN_HOST = 0x1, OUT_MASK = 0x6, OUT_HOST = 0, OUT_LFN = 2, OUT_8_3 = 4 };

dxs_frame* fail(dxs_frame& reply, std::uint8_t res)
{
    reply.res = res;
    reply.t_cnt = 0;
    return &reply;
}

} // namespace

dxs_frame* dxs_mapname(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    const std::uint16_t mode = call.req.mode;
    char host[NAME_PATH_MAX];
    int rc;
    if (mode & IN_HOST) {
        DXS_LOG(DXS_LOG_SEARCH, "Input: Unix\n");
        rc = cvt_to_unix(call.name, host);
        // Backslashes become slashes here because the output conversions below expect a host path.
        for (char* p = host; rc == 0 && *p; ++p)
            if (*p == '\\')
                *p = '/';
    } else {
        DXS_LOG(DXS_LOG_SEARCH, "Input: MS-DOS\n");
        // For DOS input, the WIN4 flag decides whether the name is read as a long name or as an
        // 8.3 name.
        const std::uint32_t cvt = (bridge_ver_flags & WIN4) ? FCVT_LFN | FCVT_NEED_FOUND : FCVT_8_3 | FCVT_NEED_FOUND;
        rc = cvt_fname_to_unix(cvt, call.name, host);
    }
    if (rc != 0) {
        DXS_LOG(DXS_LOG_SEARCH, "Input conversion failed\n");
        return fail(reply, FILE_NOT_FOUND);
    }
    char out[NAME_PATH_MAX];
    // Both output bits set (6) match no form and end in DATA_INVALID.
    switch (mode & OUT_MASK) {
    case OUT_HOST:
        DXS_LOG(DXS_LOG_SEARCH, "Output: Unix\n");
        rc = cvt_to_dos(host, out);
        break;
    case OUT_LFN:
        DXS_LOG(DXS_LOG_SEARCH, "Output: LFN\n");
        rc = cvt_fname_to_dos(FCVT_LFN, dxs_drive().cur_dir(), host, out, 0);
        break;
    case OUT_8_3:
        DXS_LOG(DXS_LOG_SEARCH, "Output: 8.3\n");
        rc = cvt_fname_to_dos(FCVT_8_3, dxs_drive().cur_dir(), host, out, 0);
        break;
    default:
        DXS_LOG(DXS_LOG_SEARCH, "Output: ?\n");
        return fail(reply, DATA_INVALID);
    }
    if (rc != 0)
        DXS_LOG(DXS_LOG_SEARCH, "Output conversion failed\n");
    const std::size_t n = strnlen(out, sizeof out);
    // The terminating zero is sent and counted: a name of 11 bytes needs 12 in the reply, and
    // t_cnt is 12.
    if (n + 1 > call.reply_text.size())
        return fail(reply, INTERNAL_ERRORS);
    std::memcpy(call.reply_text.data(), out, n);
    call.reply_text[n] = 0;
    reply.res = SUCCESS;
    reply.xmitCode = XMIT_NEW;
    reply.t_cnt = std::uint16_t(n + 1);
    return &reply;
}

void dxs_install_name_handlers() { dxs_set_handler(DXS_H_MAPNAME, dxs_mapname); }

