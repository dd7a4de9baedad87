// GET_SITE_ATTR: the client's and the server's feature strings.
#include "fileserver/dxs_log.h"
#include "fileserver/dxs_nls.h"

#include "kelvo/nls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Negotiates features with the client through comma-separated NAME=value strings. dxs_site_attr
// keeps a copy of the client's string, derives bridge_ver_flags from it and answers with the
// server's base string plus an item for what it accepted. feature_value and feature_is search the
// kept copy afterwards. A later request with text replaces the copy and starts the flags from
// zero.
constexpr int server_version[3] = {6, 2, 0};
constexpr std::size_t max_feature_value = 31;

// The client feature string of the last GET_SITE_ATTR with text.
char* client_features = nullptr;

// Allocation of the client string copy; replaceable so tests can fail it.
void* (*copy_alloc)(std::size_t) = std::malloc;

// Finds the first item of that exact name; an item without "=" is passed over. The length must
// match too, so "WIN4" does not find "WIN4X=1". The result points into client_features and is lost
// when the next request replaces the string.
const char* find_item(const char* name, const char** value_end)
{
    if (!client_features)
        return nullptr;
    const std::size_t len = std::strlen(name);
    for (const char* item = client_features; item;) {
        const char* comma = std::strchr(item, ',');
        const char* end = comma ? comma : item + std::strlen(item);
        const char* eq = static_cast<const char*>(std::memchr(item, '=', std::size_t(end - item)));
        if (eq && std::size_t(eq - item) == len && std::strncmp(item, name, len) == 0) {
            *value_end = end;
            return eq + 1;
        }
        item = comma ? comma + 1 : nullptr;
    }
    return nullptr;
}

bool has_item(const char* name) { return feature_value(name).has_value(); }

// t_cnt counts the closing zero. A string of 20 characters for a 10-byte area is cut to 9
// characters and a zero, giving t_cnt 10.
void put_reply_string(const std::string& s, dxs_frame& reply, std::span<std::uint8_t> out)
{
    if (out.empty()) {
        reply.t_cnt = 0;
        return;
    }
    const std::size_t n = s.size() < out.size() ? s.size() : out.size() - 1;
    std::memcpy(out.data(), s.data(), n);
    out[n] = 0;
    reply.t_cnt = std::uint16_t(n + 1);
}

} // namespace

std::optional<std::string> feature_value(const char* name)
{
    const char* end = nullptr;
    const char* v = find_item(name, &end);
    if (!v)
        return std::nullopt;
    std::size_t n = std::size_t(end - v);
    if (n > max_feature_value)
        n = max_feature_value;
    return std::string(v, n);
}

bool feature_is(const char* name, const char* value)
{
    auto v = feature_value(name);
    return v && (!value || *v == value);
}

void dxs_site_attr(dxs_context& ctx, std::span<const std::uint8_t> text, dxs_frame& reply,
                   std::span<std::uint8_t> reply_text)
{
    char version[48];
    std::snprintf(version, sizeof version, "F=1,DXS=%d.%d.%d,CTBTBL=", server_version[0],
                  server_version[1], server_version[2]);
    const std::string base = std::string(version) + unix_table_name + ",EMFIRST=1.0";
    std::string client;
    // The text need not end in a zero, so the search for one stops at its length.
    if (!text.empty())
        client.assign(reinterpret_cast<const char*>(text.data()),
                      strnlen(reinterpret_cast<const char*>(text.data()), text.size()));
    DXS_LOG(DXS_LOG_TRACE, "Client Features:\n\t%s\n", client.c_str());
    DXS_LOG(DXS_LOG_TRACE, "Base Server Features:\n\t%s\n", base.c_str());
    std::string server = base;

    // A request without text leaves the earlier features and flags in force.
    if (text.empty()) {
        reply.res = DATA_INVALID;
    } else {
        // Cleared before the copy is made: if the allocation fails, flags and string are both
        // empty and still agree.
        bridge_ver_flags = 0;
        std::free(client_features);
        client_features = static_cast<char*>(copy_alloc(client.size() + 1));
        if (!client_features) {
            reply.res = INSUFFICIENT_MEMORY;
        } else {
            std::memcpy(client_features, client.c_str(), client.size() + 1);
            constexpr struct {
                const char* name;
                std::uint16_t flag;
                const char* answer;
            } flags[] = {{"FAST_LSEEK", FAST_LSEEK, ",FAST_LSEEK=1.0"},
                         {"FAST_FIND", FAST_FIND, ",FAST_FIND=1.0"},
                         {"WIN4", WIN4, ",WIN4=1.0"},
                         {"ERR_FILTER", ERR_FILTER, nullptr}};
            for (const auto& f : flags) {
                if (!has_item(f.name))
                    continue;
                bridge_ver_flags |= f.flag;
                if (f.answer)
                    server += f.answer;
            }
            // PID_TABLE is accepted: its rule is always in force.
            if (auto v = feature_value("MAXRWSIZE")) {
                // Base 0 accepts hexadecimal too, so "0x4000" asks for 16384. The value is then
                // held between 0 and 0xFFFFFFFF before it is narrowed.
                const long long asked = std::strtoll(v->c_str(), nullptr, 0);
                const std::uint32_t want =
                    asked < 0 ? 0 : asked > 0xFFFFFFFFLL ? 0xFFFFFFFFu : std::uint32_t(asked);
                // The answer names the size that was set, which may differ from the one asked for;
                // 0 adds no item.
                if (std::uint32_t s = set_packet_text_size(ctx, want)) {
                    char item[32];
                    std::snprintf(item, sizeof item, ",MAXRWSIZE=%u", s);
                    server += item;
                }
            }
            // The version is taken while its first number is still 0, so a later request does not
            // change it. "6.2" gives 6, 2 and 0.
            if (auto v = feature_value("DXS"); v && ctx.client_version[0] == 0) {
                short a = 0, b = 0, c = 0;
                if (std::sscanf(v->c_str(), "%hd.%hd.%hd", &a, &b, &c) >= 1) {
                    ctx.client_version[0] = a;
                    ctx.client_version[1] = b;
                    ctx.client_version[2] = c;
                }
            }
            reply.res = SUCCESS;
        }
    }
    put_reply_string(server, reply, reply_text);
    DXS_LOG(DXS_LOG_TRACE, "Final Server Features:\n\t%s\n", server.c_str());
    DXS_LOG(DXS_LOG_TRACE, "Internal version flags: %#x\n", unsigned(bridge_ver_flags));
}

void dxs_features_reset_for_tests()
{
    std::free(client_features);
    client_features = nullptr;
}

void dxs_features_alloc_for_tests(void* (*alloc)(std::size_t))
{
    copy_alloc = alloc ? alloc : std::malloc;
}
