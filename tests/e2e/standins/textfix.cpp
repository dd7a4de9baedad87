// Stands in for the line-end converter: "dos2unix IN OUT" drops the CR of
// each CR LF, "unix2dos IN OUT" puts a CR before each LF that has none; the
// direction is argv[0]'s last component. Records its call like the other
// stand-ins. Status 1: bad call, 2: IN unreadable, 3: OUT unwritable.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    const char* slash = std::strrchr(argv[0], '/');
    const std::string name = slash ? slash + 1 : argv[0];
    if (const char* rec = std::getenv("STANDIN_RECORD"); rec && *rec) {
        if (FILE* r = std::fopen(rec, "a")) {
            std::fputs("textfix", r);
            for (int i = 0; i < argc; ++i)
                std::fprintf(r, "\t%s", argv[i]);
            std::fputc('\n', r);
            std::fclose(r);
        }
    }
    const bool to_host = name == "dos2unix";
    if ((!to_host && name != "unix2dos") || argc != 3)
        return 1;
    FILE* in = std::fopen(argv[1], "rb");
    if (!in)
        return 2;
    std::string text;
    for (int c; (c = std::fgetc(in)) != EOF;)
        text.push_back(static_cast<char>(c));
    std::fclose(in);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (to_host && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        if (!to_host && c == '\n' && (i == 0 || text[i - 1] != '\r'))
            out.push_back('\r');
        out.push_back(c);
    }
    FILE* o = std::fopen(argv[2], "wb");
    if (!o)
        return 3;
    const bool ok = std::fwrite(out.data(), 1, out.size(), o) == out.size();
    return std::fclose(o) == 0 && ok ? 0 : 3;
}
