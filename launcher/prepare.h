// Session preparation: the configuration, drives, device lists, startup
// files, printer time-outs, the DOS environment block and the command tail.
#pragma once

#include "bridge/disk.h"

#include <cstdint>

struct session_config;

// The configuration read for this session (null before it is read).
extern session_config* session_cfg;
// windowsmode of a configuration: standard mode.
constexpr std::uint32_t WINDOWS_MODE_STANDARD = 1;

constexpr int DOS_ENV_SIZE = 1024;
constexpr int CMD_TAIL_TEXT_MAX = 126;  // with the CR: the 127 bytes after the length byte

extern int no_display;
extern int no_command_mode;
extern const char* special_message;
extern char dos_env[DOS_ENV_SIZE];
extern int dos_env_len;
extern const char* comspec;
extern int comspec_len;
extern unsigned char cmd_tail[1 + CMD_TAIL_TEXT_MAX + 2];
extern int cmd_tail_size;
extern int dos_env_size;  // the shell's /e: size
extern char kbuf[1024];
extern char sbuf[SBUF_SIZE];
extern char mbuf[128];

void prepare_session();
void read_session_config();
void delete_tmp_config();
int read_spcl_msg(int no_command);
int copy_string_len(char* dst, const char* src);

// Tests: the preparation's own state back to its start.
void prepare_reset_for_tests();
