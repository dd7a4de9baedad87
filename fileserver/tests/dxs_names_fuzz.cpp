// Maps and unmaps random names: no crash, and every 8.3 name made for a
// host name is a legal DOS name.
#include "fileserver/dxs_context.h"
#include "fileserver/dxs_drive.h"
#include "fileserver/dxs_names.h"
#include "fileserver/dxs_nls.h"

#include "kelvo/ctb.h"
#include "kelvo/nls.h"
#include "kelvo/nlstable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Serves one fixed directory: a change of directory reports success and moves nothing, and the
// depth of 2 is right only while the root lies directly below /tmp.
class fuzz_drive final : public dxs_drive_services {
public:
    std::string root;
    const char* cur_dir() override { return root.c_str(); }
    const char* current_drive_root() override { return root.c_str(); }
    int current_drive_depth() override { return 2; }
    void drive_label(char* b, int n) override { std::snprintf(b, std::size_t(n), "F"); }
    int change_cwd(const char*) override { return 0; }
    void invalidate_cwd() override {}
};

fuzz_drive drive;
ctb_table* hosts[2];

void set_up()
{
    hosts[0] = ctb_get_table("8859", KELVO_CTB_DIR);
    hosts[1] = ctb_get_table("UTF-8", KELVO_CTB_DIR);
    dos_table = ctb_get_table("pc437", KELVO_CTB_DIR);
    win_table = ctb_get_table("pc932", KELVO_CTB_DIR);
    // Aborts rather than returning, since running on without a table or a directory would exercise
    // nothing useful while looking like success.
    if (!hosts[0] || !hosts[1] || !dos_table || !win_table)
        std::abort();
    char tmpl[] = "/tmp/dxs_names_fuzz_XXXXXX";
    if (!mkdtemp(tmpl))
        std::abort();
    drive.root = tmpl;  // two components below "/": the drive depth
    // Gives the mapper real entries to meet, among them two that differ only in case and extension
    // text, one with several spaces and one with a leading dot.
    for (const char* n : {"Program Files", "README.TXT", "ReadMe.txt", "a b c.d e f", ".profile"})
        close(open((drive.root + "/" + n).c_str(), O_CREAT | O_WRONLY, 0644));
    dxs_set_drive_services(&drive);
    // Registered after the global drive was constructed, so at exit this handler runs before the
    // drive's destructor and can still read its root.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(drive.root, ec);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A function-local static is initialised once, at the first input; the comma expression runs
    // set_up() and yields true.
    static bool ready = (set_up(), true);
    (void)ready;
    if (size < 2)
        return 0;
    // One byte picks the whole configuration. For example 0x4D has bits 0, 2, 3 and 6 set: the
    // UTF-8 host table, conversion source 1, map style 2, the case flag on, no WIN4, and 8.3
    // conversion with FCVT_NOCASE. Bit 6 counts only while bit 5 is clear.
    const std::uint8_t knobs = data[0];
    unix_table = hosts[knobs & 1];
    set_cvt_source(knobs & 2 ? 2 : 1);
    dxs_nls_reset_for_tests();
    // Set a second time because the reset lies between the two calls; the input's bit must decide
    // the source whatever the reset leaves behind.
    set_cvt_source(knobs & 2 ? 2 : 1);
    map_style = 1 + ((knobs >> 2) & 1);  // styles 1 and 2 need no storage
    map_case_flag = (knobs >> 3) & 1;
    bridge_ver_flags = (knobs & 0x10) ? WIN4 : 0;
    const std::uint32_t cvt = (knobs & 0x20) ? FCVT_LFN : FCVT_8_3 | ((knobs & 0x40) ? FCVT_NOCASE : 0);

    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Cuts the text at its first zero byte, so that the string's length agrees with what the C
    // functions below see.
    text.resize(std::strlen(text.c_str()));
    // The first newline separates name from pattern: "ab\nc*" gives "ab" and "c*". Without one the
    // pattern is "*". Each part is limited to 600 bytes.
    const std::size_t cut = text.find('\n');
    const std::string name = text.substr(0, cut).substr(0, 600);
    const std::string pattern = cut == std::string::npos ? "*" : text.substr(cut + 1).substr(0, 600);

    char out[NAME_PATH_MAX];
    illegal_dosname(name.substr(0, NAME_COMPONENT_MAX - 1).c_str(), out);
    match_name(name.c_str(), pattern.c_str(), cvt);
    has_wildcard(name.c_str(), int(name.size()));
    fixForLFN(name.c_str(), out);
    std::uint32_t v;
    parse_unique(name.c_str(), &v);

    // Only a single proper component goes to mapdirent(), which rewrites its buffer in place. The
    // length test also leaves room for the terminating zero that strcpy adds.
    if (!name.empty() && name.size() < NAME_COMPONENT_MAX && name.find('/') == std::string::npos &&
        name != "." && name != "..") {
        char entry[NAME_COMPONENT_MAX];
        std::strcpy(entry, name.c_str());
        // The unsigned product wraps and spreads the one input byte over 32 bits, so a given input
        // repeats with the same value.
        mapdirent(FCVT_8_3, drive.root.c_str(), entry, data[0] * 2654435761u);
        // The result is checked if the name was changed or was already legal as it stood;
        // illegal_dosname() returns 0 for a legal name.
        if (std::strcmp(entry, name.c_str()) != 0 || illegal_dosname(name.c_str(), out) == 0) {
            // Legal with the case flag clear: the short form is upper case.
            const int saved = map_case_flag;
            map_case_flag = 0;
            char legal[NAME_COMPONENT_MAX];
            if (illegal_dosname(entry, legal) != 0) {
                std::fprintf(stderr, "illegal 8.3 result '%s' for '%s'\n", entry, name.c_str());
                std::abort();
            }
            map_case_flag = saved;
        }
    }
    char path[NAME_PATH_MAX];
    cvt_fname_to_unix(cvt, name.c_str(), path);
    cvt_fname_to_dos(cvt, drive.root.c_str(), name.c_str(), out, 0);
    invalidate_namecache();
    return 0;
}
