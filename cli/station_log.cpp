#include "cli/station_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/cli_options.h"
#include "cli/report.h"
#include "cli/unit_run.h"
#include "device/format_version.h"
#include "update/firmware_release.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qv::cli {
namespace {

nlohmann::json VersionOrNull(const std::optional<std::uint16_t>& version) {
    if (!version) return nullptr;
    std::string text;
    return FormatVersion(text, *version);
}

nlohmann::json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// UTC, to the millisecond, as ISO 8601 writes it.
std::string Utc(std::chrono::system_clock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

#ifdef _WIN32
int OpenForAppending(const std::string& path) {
    return _open(path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}
// How much of `text` went out before a write failed.
std::size_t WriteAll(int fd, const std::string& text) {
    const int n = _write(fd, text.data(), static_cast<unsigned>(text.size()));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}
bool Sync(int fd) {
    return _commit(fd) == 0;
}
void CloseFd(int fd) {
    _close(fd);
}
bool IsRegular(int fd) {
    struct _stat64 info {};
    return _fstat64(fd, &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFREG;
}
long long EndOf(int fd) {
    return _lseeki64(fd, 0, SEEK_END);
}
bool ReadByteAt(int fd, long long offset, char& byte) {
    return _lseeki64(fd, offset, SEEK_SET) == offset && _read(fd, &byte, 1) == 1;
}
bool CutBackTo(int fd, long long size) {
    return _chsize_s(fd, size) == 0;
}
// What sits at `path`, looked at without opening it: empty for a regular
// file or nothing, else what it is.
std::string KindThatIsNoLog(const std::string& path) {
    struct _stat64 info {};
    if (_stat64(path.c_str(), &info) != 0) return {};
    switch (info.st_mode & _S_IFMT) {
        case _S_IFREG:
            return {};
        case _S_IFDIR:
            return "a folder";
        default:
            return "a device";
    }
}
#else
int OpenForAppending(const std::string& path) {
    // Non-blocking only for the open: a fifo must not hold the station up
    // before it is known to be one. Read too: the last byte of what is
    // there says whether a line was left torn.
    const int fd =
        open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
std::size_t WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}
bool Sync(int fd) {
    int result;
    do {
        result = fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}
void CloseFd(int fd) {
    close(fd);
}
bool IsRegular(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}
long long EndOf(int fd) {
    return static_cast<long long>(lseek(fd, 0, SEEK_END));
}
bool ReadByteAt(int fd, long long offset, char& byte) {
    return pread(fd, &byte, 1, static_cast<off_t>(offset)) == 1;
}
bool CutBackTo(int fd, long long size) {
    int result;
    do {
        result = ftruncate(fd, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}
std::string KindThatIsNoLog(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return {};
    if (S_ISREG(info.st_mode)) return {};
    if (S_ISDIR(info.st_mode)) return "a folder";
    if (S_ISFIFO(info.st_mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "a device node";
    if (S_ISSOCK(info.st_mode)) return "a socket";
    return "no regular file";
}
// A log just made exists after a power cut only once its folder's entry is
// on the disk too.
void SyncFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    Sync(fd);
    close(fd);
}
#endif

}  // namespace

const char* ResultWord(const UnitOutcome& outcome) {
    if (outcome.notIdentified) return "not identified";
    if (outcome.exitCode == kExitUpdated && outcome.message == kAlreadyCurrentText) {
        return "already current";
    }
    if (outcome.exitCode == kExitUpdated && outcome.message == kConfirmedText) return "confirmed";
    return Verdict(outcome.exitCode);
}

StationLog::~StationLog() {
    if (m_fd >= 0) CloseFd(m_fd);
}

bool StationLog::Open(const std::string& path, std::string& error) {
    m_path = path;
    // Looked at before it is opened: opening a device node may already
    // do something to the device, and a fifo has no reader to take lines.
    if (const std::string kind = KindThatIsNoLog(path); !kind.empty()) {
        error = "the log " + path + " is " + kind + "; the log must be a regular file";
        return false;
    }
    errno = 0;
    const int fd = OpenForAppending(path);
    if (fd < 0) {
        error = "cannot open the log " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!IsRegular(fd)) {
        CloseFd(fd);
        error = "the log " + path + " is not a regular file";
        return false;
    }
    // A line torn by an earlier run (a full disk, a power cut) is ended, so
    // that this run's first line is a line of its own.
    const long long end = EndOf(fd);
    char last = '\n';
    if (end > 0 && ReadByteAt(fd, end - 1, last) && last != '\n') {
        errno = 0;
        if (WriteAll(fd, "\n") != 1 || !Sync(fd)) {
            CloseFd(fd);
            error = "cannot end the torn last line of the log " + path + ": " +
                    (errno != 0 ? std::strerror(errno) : "short write");
            return false;
        }
    }
    m_fd = fd;
#ifndef _WIN32
    SyncFolderOf(path);
#endif
    return true;
}

std::string StationLog::Line(const UnitOutcome& o, std::chrono::milliseconds duration,
                             std::chrono::system_clock::time_point when) {
    std::string release;
    FormatVersion(release, kFileVersion);
    nlohmann::json line = {{"time", Utc(when)},
                           {"port", TextOrNull(o.port)},
                           {"serial", TextOrNull(o.serial)},
                           {"node", o.device},
                           {"version_before", VersionOrNull(o.versionBefore)},
                           {"version_after", nullptr},
                           {"checksum", nullptr},
                           {"result", ResultWord(o)},
                           {"exit_code", o.exitCode},
                           {"message", OneLine(o.message)},
                           {"duration_ms", duration.count()},
                           {"program", QV_PROGRAM_VERSION},
                           {"release", release},
                           {"image_sha256", kImageSha256}};
    // The version a unit reports at its end; a unit that was refused or not
    // finished has no "after".
    if (o.exitCode == kExitUpdated) line["version_after"] = VersionOrNull(o.version);
    if (o.checksum) {
        char text[12];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(*o.checksum));
        line["checksum"] = text;
    }
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool StationLog::Append(const UnitOutcome& outcome, std::chrono::milliseconds duration,
                        std::string& error) {
    if (m_fd < 0) return true;
    const std::string line = Line(outcome, duration, std::chrono::system_clock::now()) + "\n";
    const long long before = EndOf(m_fd);
    errno = 0;
    const std::size_t written = WriteAll(m_fd, line);
    if (written != line.size()) {
        const int why = errno;
        error = "cannot write the log " + m_path + ": " +
                (why != 0 ? std::strerror(why) : "short write");
        // What went out of the line is taken back, so that the log ends
        // with whole lines; a file system that cannot be cut back keeps
        // the fragment, which the next open ends.
        if (written > 0 && !(before >= 0 && CutBackTo(m_fd, before) && Sync(m_fd))) {
            error += "; a part of the line is left in it";
        }
        return false;
    }
    if (!Sync(m_fd)) {
        error = "cannot sync the log " + m_path + " to the disk: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace qv::cli
