// A program the command tests run: what it does depends on its first word.
//   chatty FILE  writes a megabyte to standard output and to standard error,
//                then the numbers of its open descriptors into FILE
//   wait FIFO    reads FIFO until its writer closes it, then exits 0
//   exit N       exits with status N
//   kill         ends itself with SIGKILL
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    if (mode == "chatty" && argc == 3) {
        std::vector<char> block(65536, 'x');
        for (int fd : {1, 2})
            for (int i = 0; i < 16; ++i)
                if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                    return 3;
        DIR* d = opendir("/proc/self/fd");
        if (!d)
            return 4;
        std::string list;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(d))
                continue;
            list += std::string(e->d_name) + "\n";
        }
        closedir(d);
        FILE* f = std::fopen(argv[2], "w");
        if (!f)
            return 5;
        std::fputs(list.c_str(), f);
        std::fclose(f);
        return 0;
    }
    if (mode == "wait" && argc == 3) {
        const int fd = open(argv[2], O_RDONLY);
        char c;
        while (fd >= 0 && read(fd, &c, 1) > 0) {
        }
        return 0;
    }
    if (mode == "exit" && argc == 3)
        return std::atoi(argv[2]);
    if (mode == "kill")
        raise(SIGKILL);
    return 2;
}
