#include "device/standard_streams.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#ifdef _WIN32
#include <io.h>
#else
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>
#endif

namespace qv {

#ifdef _WIN32
void EnsureStandardStreams() {
    // A GUI program, or one started without its handles, has C streams on
    // no file: writes to them fail or go nowhere defined. Windows hands a
    // device out as a handle, never as one of these descriptors, so this is
    // about the streams alone.
    struct Stream {
        std::FILE* file;
        const char* mode;
    };
    for (const Stream& s : {Stream{stdin, "r"}, Stream{stdout, "w"}, Stream{stderr, "w"}}) {
        const int fd = _fileno(s.file);
        if (fd >= 0 && _get_osfhandle(fd) >= 0) continue;
        if (std::freopen("NUL", s.mode, s.file) == nullptr) std::_Exit(127);
    }
}
#else
void EnsureStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: the lower ones are open by now.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened == fd) continue;
        if (opened >= 0) close(opened);
        std::_Exit(127);
    }
    // Before any thread: one that wrote first would still die of it.
    std::signal(SIGPIPE, SIG_IGN);
}
#endif

}  // namespace qv
