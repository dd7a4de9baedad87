// The script language of the probes: one request a line of key=value words.
// A value in double quotes may hold blanks; in it, and in text values, \n \r
// \t \0 \xNN and \<char> are escapes. The frame keys are those of
// dxs_script_field; "text" gives a C string (its terminating zero included),
// "hex" raw bytes.
#pragma once

#include "fileserver/dxs_frame.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

std::string dxs_script_unescape(const std::string& s);
// The words of a line; quotes are taken off.
std::vector<std::string> dxs_script_words(const std::string& line);
// Sets the frame field that `key` names: req, xmit, seq, mode, b_cnt, fdsc,
// f_size, offset, attr, pid, drv, date, time, inode, select. False for any
// other key.
bool dxs_script_field(dxs_frame& h, const std::string& key, unsigned long value);
// The bytes of a "text" or "hex" value; false for any other key.
bool dxs_script_bytes(const std::string& key, const std::string& value, std::string* out);
// One word of a frame: a field, "t_cnt" (the text's count, overriding its
// length) or the text; false for any other key.
bool dxs_script_frame_word(dxs_frame& h, const std::string& key, const std::string& value, std::string* text,
                           long* t_cnt);
// One reply frame (its header and `n` - 64 bytes of text) in the probes'
// form: a "reply" line of the fields, then the text as hex and as a string.
void dxs_script_print_reply(std::FILE* out, const std::uint8_t* frame, std::size_t n);
