// CFG error codes and their texts.
#include "kelvo/config.h"
#include "kelvo/msgtext.h"

namespace {

// The entries carry no number, so an entry's position is what ties a text to its code. Entries
// with empty strings hold a place and must stay; inserting or removing one in the middle would
// shift the texts of all codes after it. New codes belong at the end, together with a larger
// cfg_code_count: too many entries do not compile, while too few leave empty ones at the end.
constexpr code_text cfg_code_table[cfg_code_count] = {
    {"CFG_NO_ERROR", "Internal error - no error."},
    {"CFG_PARSE_INTERNAL_ERROR", "Internal error in parse."},
    {"CFG_PARSE_VARIABLE", "Unrecognized variable name."},
    {"", ""},
    {"CFG_PARSE_BOOLEAN", "Unrecognized boolean value.  Use \"true\" or \"false\"."},
    {"CFG_PARSE_DISPLAY",
     "Unrecognized displaytype value.  Use \"auto\", \"vga\", \"cga\", \"mono\", or \"herc\"."},
    {"CFG_PARSE_DRIVE_DEF", "Unrecognized drive definition.  Use a drive token or \"none\"."},
    {"CFG_PARSE_DRIVE_OPTION", "Unrecognized drive option.  Use \"readonly\" or \"exclusive\"."},
    {"CFG_PARSE_DRIVE_LETTER", "Illegal drive letter.  Only C through J are allowed."},
    {"CFG_PARSE_NUMBER", "Illegal numeric value."},
    {"CFG_PARSE_SCALE_VALUE", "Unrecognized scaledosgraphics value.  Use \"auto\", \"1\", or \"2\"."},
    {"CFG_PARSE_NO_NUMBER", "A number must be specified."},
    {"CFG_PARSE_OPTION", "Unrecognized option values."},
    {"CFG_PARSE_FONT", "Unrecognized font value.  Use \"auto\", \"small\", or \"medium\"."},
    {"CFG_UNZOOM_KEY", "A key name must be specified."},
    {"", "Cannot get user information."},
    {"CFGMIGRATE_NOT_DIR", "The configuration directory already exists."},
    {"CFGMIGRATE_MKDIR_FAILED", "Cannot create the configuration directory."},
    {"CFGMIGRATE_WRITE_FAILED", "Could not write the configuration files."},
    {"", "Setmover could not remove the old configuration files."},
    {"CFG_BAD_DIR", "Cannot open the configuration directory."},
    {"CFG_MEMORY", "Out of memory."},
    {"CFG_SYSERR", "System error."},
    {"CFG_BAD_NAME", "Illegal configuration name."},
    {"", "Administration error during conversion."},
    {"CFG_NOT_DEL", "You cannot delete the \"dos\" or \"win\" configurations."},
    {"CFG_PARSE_WINMODE_VALUE", "Unrecognized windowsmode value.  Use \"enhanced\" or \"standard\"."},
    {"CFG_NO_ENH_MODE", "Enhanced mode is not allowed on a 386."},
    {"CFG_BAD_MAX_COLORS", "Maxcolors must be minimum, medium, or high."},
    {"CFG_BAD_VERSION", "Version of the specified configuration is out of date."},
    {"", "Cannot create the directory for the home drive."},
    {"", ""},
    {"CFG_PARSE_BAD_LPT", "Unrecognized lpt setting."},
    {"CFG_PARSE_BAD_VERSION", "Unrecognized version setting."},
    {"CFG_PARSE_BAD_SESSION", "Unrecognized session setting."},
    {"CFG_PARSE_BAD_PERS_DRV", "Unrecoginzed personaldrive setting."},
    {"CFG_PARSE_SHOWMENU_KEY", "A key name must be specified."},
};

} // namespace

// The text returned may lie in a buffer shared by all calls, so a caller that keeps it past the
// next call should copy it, and two threads must not call this at once.
const char* KelvoConfigErrorText(int code)
{
    // Static, so that a text built here outlives the return.
    static char buffer[code_text_size];
    // The code is not checked here; it is passed on along with the table's size.
    return code_text_lookup(cfg_code_table, cfg_code_count, code, buffer);
}
