/*
 * Tests paths before use and expands token paths that are relative to the home directory.
 * check_file and check_dir return 0 for a usable path; otherwise refuse shows the reason in an
 * error dialog and gives -1.
 */
#include "browsers.h"

#include "labels.h"
#include "messages.h"

#include "kelvo/log.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int refuse(Widget parent, lb text)
{
    show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(text));
    return -1;
}

} // namespace

int check_file(Widget parent, const char* path, int flags)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return refuse(parent, lb::GUI_FILE_DOESNT_EXIST_MSG);
    if (S_ISDIR(st.st_mode))
        return refuse(parent, lb::GUI_FILE_IS_DIR_MSG);
    // Non-blocking and without taking a controlling terminal: a FIFO with
    // no writer or a terminal must not hang the program.
    int fd;
    // A signal can interrupt open; that is retried, not reported as a denied permission.
    do
        fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (dbgEnable)
            log_printf("Open %s failed: errno = %d\n", path, errno);
        return refuse(parent, lb::GUI_PERMISSION_DENIED);
    }
    // The open only proves that the access asked for in flags is granted; nothing is read or
    // written.
    close(fd);
    return 0;
}

int check_dir(Widget parent, const char* path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return refuse(parent, lb::GUI_DIR_DOESNT_EXIST);
    if (!S_ISDIR(st.st_mode))
        return refuse(parent, lb::GUI_NOT_DIR);
    return 0;
}

// The caller releases the result with free(). If get_env_HOME() gives /home/u, both "H/x" and "x"
// become "/home/u/x", while "/x" is copied unchanged.
char* expand_token_path(const char* path)
{
    if (!path)
        return nullptr;
    if (path[0] == '/')
        return strdup(path);
    if (path[0] == 'H' && path[1] == '/')
        path += 2;
    const std::string full = std::string(get_env_HOME()) + "/" + path;
    return strdup(full.c_str());
}
