// catcomp: compiles message sources into a binary message catalogue.
//
// Usage: catcomp -o OUTPUT SOURCE.msg...
//
// Source lines:   ID = "text"     a message (C escapes \n \t \\ \" \xNN)
//                 # ...           a comment
//                 @domain NAME    the domain of the entries that follow
// Every file starts in the domain QRT.DXS.UNIX.TOVIN. The catalogue's root is
// the longest dotted prefix that the parents of all domains share.
#include "catcomp.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::string output;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            output = argv[++i];
        else if (argv[i][0] == '-') {
            std::fprintf(stderr, "catcomp: unknown option %s\n", argv[i]);
            return 2;
        } else
            inputs.emplace_back(argv[i]);
    }
    if (output.empty() || inputs.empty()) {
        std::fprintf(stderr, "usage: catcomp -o OUTPUT SOURCE.msg...\n");
        return 2;
    }
    catcomp::catalogue cat;
    std::string err;
    for (const std::string& in : inputs)
        if (!catcomp::parse_file(in, cat, err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
    std::vector<unsigned char> image;
    if (!catcomp::build_image(cat, image, err) || !catcomp::write_file(output, image, err)) {
        std::fprintf(stderr, "catcomp: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
