// Fuzz target: the line rules of the composite startup files on arbitrary
// lines (normalisation, PATH rewrite, partition-driver count, shell capture,
// shell switches).
#include "launcher/options.h"
#include "launcher/startup_files.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.substr(0, std::strlen(line.c_str()));
    std::string n = normalise_autoexec_line(line.c_str());
    if (n.size() > 5) {
        char captured[CAPTURED_PATH_SIZE] = "";
        std::string raw = line;
        cpf_path(n.c_str(), raw, captured);
        cpf_path(n.c_str(), raw, captured);
    }
    std::string low = line.substr(0, 199);
    get_partsys_count(low.c_str());
    if (capture_shell_line(low.c_str())) {
        char args[128];
        int env = 512;
        get_dos_shell(args, sizeof args, &env);
    }
    return 0;
}
