// Session configurations: the record, its text file form, reading, writing,
// listing and deleting.
#pragma once

#include "kelvo/cfg_strings.h"

#include <cstdint>
#include <cstdio>

// CFG error codes. Codes without a catalogue key have no name here.
enum cfg_code : int {
    CFG_NO_ERROR = 0,
    CFG_PARSE_INTERNAL_ERROR = 1,
    CFG_PARSE_VARIABLE = 2,
    CFG_PARSE_BOOLEAN = 4,
    CFG_PARSE_DISPLAY = 5,
    CFG_PARSE_DRIVE_DEF = 6,
    CFG_PARSE_DRIVE_OPTION = 7,
    CFG_PARSE_DRIVE_LETTER = 8,
    CFG_PARSE_NUMBER = 9,
    CFG_PARSE_SCALE_VALUE = 10,
    CFG_PARSE_NO_NUMBER = 11,
    CFG_PARSE_OPTION = 12,
    CFG_PARSE_FONT = 13,
    CFG_UNZOOM_KEY = 14,
    CFGMIGRATE_NOT_DIR = 16,
    CFGMIGRATE_MKDIR_FAILED = 17,
    CFGMIGRATE_WRITE_FAILED = 18,
    CFG_BAD_DIR = 20,
    CFG_MEMORY = 21,
    CFG_SYSERR = 22,
    CFG_BAD_NAME = 23,
    CFG_NOT_DEL = 25,
    CFG_PARSE_WINMODE_VALUE = 26,
    CFG_NO_ENH_MODE = 27,
    CFG_BAD_MAX_COLORS = 28,
    CFG_BAD_VERSION = 29,
    CFG_PARSE_BAD_LPT = 32,
    CFG_PARSE_BAD_VERSION = 33,
    CFG_PARSE_BAD_SESSION = 34,
    CFG_PARSE_BAD_PERS_DRV = 35,
    CFG_PARSE_SHOWMENU_KEY = 36,
};
inline constexpr int cfg_code_count = 37;
// config_errno after a read that handed the file to the upgrader (no key).
inline constexpr int cfg_code_upgraded = 31;

// Text of a CFG code (outside 0-36: code 0), in a static buffer that the next
// call overwrites.
const char* KelvoConfigErrorText(int code);

// Session types.
enum : std::uint32_t { SESSION_DOS = 1, SESSION_WIN3X = 2, SESSION_WIN9X = 3 };

// Drive kinds and flags.
enum : std::uint32_t {
    DRIVE_NONE = 0, DRIVE_UNIX = 1, DRIVE_TOKEN = 2, DRIVE_CDROM = 3, DRIVE_FLOPPY = 4,
};
enum : std::uint32_t {
    DRIVE_READONLY = 0x1,
    DRIVE_EXCLUSIVE = 0x2,
    DRIVE_UNIXLOCK = 0x4,
    DRIVE_CASE_MAPPING = 0x8,
    DRIVE_MAP_MASK = 0x30,
    DRIVE_MAP_STANDARD = 0x30,
    DRIVE_MAP_WIN95 = 0x20,
    DRIVE_MAP_OLDSTYLE = 0x10,
};

inline constexpr int cfg_drive_count = 26;

struct drive_record {
    std::uint32_t kind;
    std::uint32_t flags;
    char* location;   // owned; nullptr for kind 0
    char letter;      // 'a' + index
};

// One session configuration. Strings and lists are heap blocks (malloc)
// owned by the record; nullptr means "not set". Booleans are 0 or 1.
struct session_config {
    std::uint32_t session;
    std::int32_t autoexecglobal;
    std::int32_t autoexeclocal;
    char* autoexecprivate;
    std::int32_t autofreeze;
    std::int32_t autozoom;
    char* com1;
    char* com2;
    std::int32_t configglobal;
    std::int32_t configlocal;
    char* configprivate;
    std::int32_t customdev_count;
    char** customdev;
    std::uint32_t displaytype;
    std::uint32_t dosfont;
    drive_record* drives;          // cfg_drive_count entries
    std::int32_t installcolormap;
    char* lpt1;
    std::int32_t lpt1_timeout;
    char* lpt2;
    std::int32_t lpt2_timeout;
    char* lpt3;
    std::int32_t lpt3_timeout;
    std::uint32_t maxcolors;
    std::int32_t memory;
    std::int32_t ems;
    char* mouse;
    char personaldrive;
    char* run;
    std::uint32_t scaledosgraphics;
    char* showmenukey;
    std::int32_t startpersonal;
    std::int32_t startzoomed;
    char* unzoomkey;
    char* windowsdir;
    std::int32_t windowspaging;
    std::uint32_t windowsmode;     // 0 enhanced, 1 standard
    std::int32_t xcutandpaste;
    std::int32_t version;          // major * 1000 + minor
    std::int32_t windowresizefwin;
    std::int32_t windowresizewin;
    std::int32_t windowsizeauto;
    std::int32_t windowswidth;
    std::int32_t windowsheight;
};

// The version this library writes: 520-1.
inline constexpr std::int32_t cfg_current_version = 520001;
// Longest configuration name.
inline constexpr int cfg_max_name = 507;
// Pseudo-user whose configurations are the installation's templates.
inline constexpr const char* cfg_template_user = "kelvo-internal-config";

// Error variables and program switches.
extern int cfg_errno;
extern int config_errno;
extern int cfg_named_user_mode;
extern int cfg_drop_privs;
extern int cfg_reading_body;

// Records and lists.
session_config* KelvoConfigNew(const char* name);
void KelvoConfigFree(session_config* cfg);
int cfg_list_add(session_config* cfg, const char* str);
void KelvoFreeList(char** list, int count);

// Line format.
int ParseLine(session_config* cfg, const char* line, int* out_id);
int OutputOne(FILE* out, session_config* cfg, const char* keyword);
int OutputAll(FILE* out, session_config* cfg);
int cfg_parse_string(char* value, char** out);
int cfg_parse_int(char* value, std::int32_t* out);
int cfg_drive_parse(session_config* cfg, char* value);
int cfg_drive_write(FILE* out, session_config* cfg, const char* keyword);

// Keyword ids that ParseLine gives back for skipped lines and the table end.
enum : int { CFG_ID_COMMENT = 44, CFG_ID_BLANK = 45, CFG_ID_END = 46 };

// Reading, testing, deleting and paths.
session_config* KelvoConfigRead(const char* user, const char* name);
int KelvoConfigExists(const char* user, const char* name);
int KelvoConfigDelete(const char* name);
session_config* InputFile(FILE* stream, const char* name, int update);
void KelvoConfig_Upgrade();
const char* KelvoGet_My_ConfigDir();
char* KelvoMake_My_ConfigFilename(const char* name, const char* ext);
char* KelvoMake_U_ConfigDirname(const char* user);
char* KelvoMake_U_ConfigFilename(const char* user, const char* name, const char* ext);
const char* cfg_user_home(const char* user);
int cfg_resolve_path(const char* location, char** out);
void _kcAddDtObj(const char* file, const char* verb);

// Writing.
int KelvoConfigWrite(const char* name, session_config* cfg, int check);

#ifndef KELVO_CONFIG_DOS
// Only in the configuration GUI's build.
int KelvoConfigList(char*** names, int* count);

// A special key parsed from its description ("shift F12").
struct key_state {
    const char* label;          // the caller's name for trace lines; not copied
    std::uint32_t x_mask;       // X modifier mask
    std::uint32_t caller_word;
    std::uint8_t caller_byte;
    char key_name[30];
    std::uint8_t caller_byte2;
    std::uint32_t caller_word2;
    std::uint32_t scan_mask;    // scan-code modifier mask
};

int storeState(key_state* state, const char* description, const char* label);
const char* modifier_name(std::uint32_t scan_mask);
std::uint32_t modifier_mask(const char* name);
const char* cfg_key_label(const char* key_name);
#endif
