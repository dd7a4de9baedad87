// Code-set selection for the client's code page, DOS_NLS_INFO and REQ_ENV_VALUE.
#include "fileserver/dxs_log.h"
#include "fileserver/dxs_nls.h"

#include "kelvo/ctb.h"
#include "kelvo/nls.h"
#include "kelvo/nlstable.h"
#include "kelvo/settings.h"

#include <cstdio>
#include <cstring>

namespace {

// These two values match the sources set_cvt_source takes; select_nls_tables treats any value
// other than source_bxp as the DOS table.
constexpr int source_rm = 1;
constexpr int source_bxp = 2;

int cvt_source = source_rm;
// The direction and source of the last table pair that ctb_set_tables accepted. select_nls_tables
// compares both before it does any work.
int selected_direction = 0;  // 0: no valid selection
int selected_source = 0;
std::uint16_t client_country = 0;

// The key holds 50 characters, five of them the prefix DXSE_, so at most 45 characters of the name
// take part in the lookup.
constexpr std::size_t max_env_key = 50;
constexpr std::size_t max_env_value = 1023;
constexpr std::uint16_t nls_upper_options = CTB_MODE_NO_MULTI | CTB_MODE_UPPER;  // 9
constexpr std::size_t upper_half = 128;

// Builds the value from single bytes, so neither alignment nor the machine's byte order matters:
// B5 01 gives 0x01B5, which is 437.
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

// Zero is no valid direction, so the next select_nls_tables call goes to the library again.
void forget_selection()
{
    selected_direction = 0;
    selected_source = 0;
}

// The upper case of the bytes 0x80 onward in the client's code page. A
// character whose capital the code page cannot represent stays itself: the
// table's default character in its place would turn names into wildcards.
bool upper_case_half(std::span<std::uint8_t> out)
{
    if (select_nls_tables(1) != 0)
        return false;
    // Strict mode makes an unrepresentable capital show up as an error, which the loop answers
    // with the byte itself. Strict must not outlast the loop, so the options are set again without
    // it afterwards.
    ctb_set_options(nls_upper_options | CTB_MODE_STRICT, 0, client_country);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t in = std::uint8_t(0x80 + i);
        std::uint8_t up[4];
        ctb_errno = 0;
        const int written = ctb_translate_buffer(up, int(sizeof up), &in, 1);
        out[i] = written == 1 && ctb_errno == 0 ? up[0] : in;
    }
    ctb_errno = 0;
    ctb_set_options(nls_upper_options, 0, client_country);
    return true;
}

} // namespace

int set_cvt_source(int source)
{
    // The previous source is returned so that a caller can put it back. The selection needs no
    // reset here, because select_nls_tables compares the source as well.
    const int previous = cvt_source;
    cvt_source = source;
    return previous;
}

std::uint16_t dxs_country() { return client_country; }

int select_nls_tables(int direction)
{
    if (direction < 1 || direction > 4)
        return -1;
    if (direction == selected_direction && cvt_source == selected_source)
        return 0;
    ctb_table* client = cvt_source == source_bxp ? win_table : dos_table;
    ctb_table* host = unix_table;
    // Direction 2, for example, reads with the client table and writes with the host table.
    ctb_table* out = direction == 1 || direction == 3 ? client : host;
    ctb_table* in = direction == 1 || direction == 2 ? client : host;
    const int rc = ctb_set_tables(out, in);
    if (rc == 0) {
        selected_direction = direction;
        selected_source = cvt_source;
    } else {
        // After a failure the library's tables are not assumed to match the cache, so the next
        // call tries again.
        forget_selection();
    }
    return rc;
}

void dxs_nls_info(std::span<const std::uint8_t> text, std::uint16_t b_cnt, dxs_frame& reply,
                  std::span<std::uint8_t> reply_text)
{
    reply.t_cnt = 0;
    // The limit of 1000 keeps the table name at three digits: 437 gives pc437 and 37 gives pc037.
    if (text.size() != 4 || le16(text.data() + 2) >= 1000) {
        reply.res = FORMAT_INVALID;
        return;
    }
    const std::uint16_t country_word = le16(text.data());
    char name[16];
    std::snprintf(name, sizeof name, "pc%03u", unsigned(le16(text.data() + 2)));
    if (std::strcmp(name, dos_table_name) != 0) {
        // The new table is loaded before the old one is given up, so a failed load leaves table,
        // name and country as they were.
        ctb_table* table = ctb_get_table(name, ctbpath_default ? ctbpath_default : dflt_ctb_path());
        if (!table) {
            DXS_LOG(DXS_LOG_TRACE, "dos_nls_info: can't load code page table %s (%d)\n", name,
                    ctb_errno);
            reply.res = NLS_TABLE_UNAVAILABLE;
            return;
        }
        ctb_table* old = dos_table;
        dos_table = table;
        // Conversions selected with the old table now use the new one; none
        // is left pointing at released memory.
        if (old && (ctb_output_table == old || ctb_input_table == old))
            ctb_set_tables(ctb_output_table == old ? table : ctb_output_table,
                           ctb_input_table == old ? table : ctb_input_table);
        if (old)
            ctb_release_table(old);
        std::snprintf(dos_table_name, sizeof dos_table_name, "%s", name);
        // The cached selection refers to the replaced table, so the next select_nls_tables must
        // set the pair anew.
        forget_selection();
    }
    client_country = country_word;

    std::size_t n = 0;
    if (b_cnt != 0) {
        // At most 128 bytes are sent, one for each byte from 0x80 to 0xFF: a b_cnt of 200 gives
        // 128, a b_cnt of 10 the first ten.
        n = b_cnt < upper_half ? b_cnt : upper_half;
        if (n > reply_text.size())
            n = reply_text.size();
        // Without a usable table the request still succeeds, with the new country in force and no
        // text.
        if (!upper_case_half(reply_text.first(n)))
            n = 0;
    }
    reply.res = SUCCESS;
    reply.t_cnt = std::uint16_t(n);
}

void dxs_env_value(const char* name, dxs_frame& reply, std::span<std::uint8_t> reply_text)
{
    char key[max_env_key + 1];
    std::snprintf(key, sizeof key, "DXSE_%s", name);
    const char* value = getKelvoEnv(key);
    if (!value) {
        reply.res = ENVIRONMENT_INVALID;
        reply.t_cnt = 0;
        return;
    }
    const std::size_t full = std::strlen(value);
    std::size_t n = full < max_env_value ? full : max_env_value;
    if (reply_text.empty()) {
        reply.res = INTERNAL_ERRORS;
        reply.t_cnt = 0;
        return;
    }
    // One byte stays free for the terminating zero.
    if (n > reply_text.size() - 1)
        n = reply_text.size() - 1;
    std::memcpy(reply_text.data(), value, n);
    reply_text[n] = 0;
    // The count names the whole value; a value too long for one reply makes
    // the transport answer INTERNAL_ERRORS instead of cutting it silently.
    reply.t_cnt = std::uint16_t(full + 1 > 0xFFFF ? 0xFFFF : full + 1);
    reply.res = SUCCESS;
}

void dxs_nls_reset_for_tests()
{
    cvt_source = source_rm;
    forget_selection();
    client_country = 0;
    dxs_features_reset_for_tests();
}
