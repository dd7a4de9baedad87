// Feature negotiation, code-set selection, DOS_NLS_INFO and REQ_ENV_VALUE.
#pragma once

#include "fileserver/dxs_context.h"

#include <cstdint>
#include <span>
#include <string>
#include <optional>

// GET_SITE_ATTR: exchanges the feature strings and sets bridge_ver_flags.
void dxs_site_attr(dxs_context& context, std::span<const std::uint8_t> text, dxs_frame& reply,
                   std::span<std::uint8_t> reply_text);

// The value of item `name` of the client feature string (at most 31
// characters), or none.
std::optional<std::string> feature_value(const char* name);
// True when the item exists and `value` is null or equals its value.
bool feature_is(const char* name, const char* value);

// Code-set source of the current request: 1 RM (the DOS code page), 2 BXP
// (the Windows code page). Returns the previous source.
int set_cvt_source(int source);
// Directions: 1 client to client, 2 client to host, 3 host to client, 4 host
// to host. 0 or the code-set library's error; -1 for another direction.
int select_nls_tables(int direction);
// The country word the client announced with DOS_NLS_INFO.
std::uint16_t dxs_country();

// DOS_NLS_INFO: text {u16 country, u16 code page}.
void dxs_nls_info(std::span<const std::uint8_t> text, std::uint16_t b_cnt, dxs_frame& reply,
                  std::span<std::uint8_t> reply_text);
// REQ_ENV_VALUE: the setting DXSE_<name>.
void dxs_env_value(const char* name, dxs_frame& reply, std::span<std::uint8_t> reply_text);

// Tests only: forget the client string, the selection and the country; fail
// the allocation of the client string copy (null: the real allocator).
void dxs_nls_reset_for_tests();
void dxs_features_reset_for_tests();
void dxs_features_alloc_for_tests(void* (*alloc)(std::size_t));
