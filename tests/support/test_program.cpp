// Program globals and hooks for unit-test binaries.
#include "kelvo/paths.h"
#include "kelvo/program.h"

const char* progName = "kelvotest";
FILE* logFile = nullptr;
std::uint32_t dbgEnable = 0;

void about_to_exit(const char*) {}
void tovin_done() {}

namespace {

// Unit tests read the catalogue compiled in this build tree; a test that
// installs a path table of its own starts from this one.
kelvo::fixed_paths test_paths = [] {
    kelvo::fixed_paths p = kelvo::builtin_paths();
    p.nlspath_default = KELVO_TEST_NLSPATH;
    return p;
}();

[[maybe_unused]] const bool installed = (kelvo::kelvo_paths_override(&test_paths), true);

} // namespace
