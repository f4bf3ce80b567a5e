/*
 * Turns a unit's exchanges into JSON lines and writes them to files on a background thread.
 * RecordingBus wraps each port it opens in a RecordingPort. FileOf gives each unit (or each
 * plugging) a file index in a RecordingWriter and queues its header first, so every later write,
 * read and drop line follows it. Ended and EndAll queue a final line with `last` set, and the
 * writer closes that file after writing it. The writer's thread opens each file lazily through
 * OpenRecordingFile, writes every line unbuffered, and trims a failed write back to the last whole
 * line.
 */
#include "device/recording.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "device/printable.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace qv {
namespace {

// Indexed by a nibble (0 to 15); lowercase, as the recording's report strings are.
constexpr char kHexDigits[] = "0123456789abcdef";

// Two digits a byte, high nibble first, with no separators: byte 0xA5 gives "a5".
void AppendHex(std::string& to, const HidReport& report) {
    for (const std::uint8_t byte : report) {
        to += kHexDigits[byte >> 4];
        to += kHexDigits[byte & 0x0F];
    }
}

// A JSON string: what the system hands over (a node, a serial) may hold
// anything. Bytes that are no UTF-8 would leave a line no JSON reader
// takes, and the recording unreadable: they become U+FFFD, as in the
// program's JSON output.
void AppendQuoted(std::string& to, const std::string& text) {
    to += '"';
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Step step = NextUtf8(text, at);
        const char c = text[at];
        // NextUtf8 covers a whole maximal broken part, so each part gives one U+FFFD. For
        // "\xE0\x80", 0x80 is outside E0's second-byte range 0xA0 to 0xBF, so the first step is
        // one byte long; the lone 0x80 has no lead length, so it is a second step: two
        // replacements.
        if (!step.valid) {
            to += "\\ufffd";
        } else if (c == '"' || c == '\\') {
            to += '\\';
            to += c;
        } else if (step.code < 0x20) {
            to += "\\u00";
            to += kHexDigits[step.code >> 4];
            to += kHexDigits[step.code & 0x0F];
        } else {
            // A valid character, one byte or several, is copied as it stands.
            to.append(text, at, step.length);
        }
        at += step.length;
    }
    to += '"';
}

// Starts with a comma, so the object must already be open with at least one field.
void AppendField(std::string& to, const char* name, const std::string& value) {
    to += ",\"";
    to += name;
    to += "\":";
    AppendQuoted(to, value);
}

// Always four zero-padded digits: 0x46d gives "0x046d".
std::string Id(std::uint16_t id) {
    std::string text = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) text += kHexDigits[(id >> shift) & 0x0F];
    return text;
}

// Leaves the object open for the caller's fields and closing brace. The reserve holds a report's
// hex (two characters a byte) and the fixed fields, so most lines do not reallocate.
std::string LineStart(std::int64_t us, const char* dir, const char* outcome) {
    std::string line;
    line.reserve(2 * kReportSize + 64);
    line += "{\"us\":";
    line += std::to_string(us);
    line += ",\"dir\":\"";
    line += dir;
    line += "\",\"outcome\":\"";
    line += outcome;
    line += '"';
    return line;
}

// kFailed leaves the switch and reaches the last return; so does any value the cases do not list.
// Only a failure with shortLength above 0 counts as "short".
const char* OutcomeOf(ReadResult result, std::size_t shortLength) {
    switch (result) {
        case ReadResult::kAnswered:
            return "read";
        case ReadResult::kTimedOut:
            return "timed out";
        case ReadResult::kStopped:
            return "stopped";
        case ReadResult::kFailed:
            break;
    }
    return shortLength > 0 ? "short" : "failed";
}

// Only what a file name may safely carry: a port path's digits, dots and
// dashes stay, anything else becomes '_'.
std::string FileNamePart(const std::string& text) {
    // Slashes and backslashes become '_' as well, so a node's name can never add a directory.
    std::string part;
    for (const char c : text) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
        part += plain ? c : '_';
    }
    while (!part.empty() && part.front() == '.') part.erase(part.begin());
    // Leading dots are stripped first, so "..5" gives "5"; a name of only dots, or an empty one,
    // gives "unit".
    return part.empty() ? std::string("unit") : part;
}

// Cuts the file back to `size` bytes. A failure is not reported on either platform.
void TrimTo(std::FILE* stream, std::uint64_t size) {
#ifdef _WIN32
    _chsize_s(_fileno(stream), static_cast<__int64>(size));
#else
    if (ftruncate(fileno(stream), static_cast<off_t>(size)) != 0) {
        // Nothing more can be done for it: the reader leaves out a last line
        // that is not whole.
    }
#endif
}

// Each call runs on the wrapped port first and only then appends its line, so the line's time is
// taken after the exchange returns. The result passes back unchanged.
class RecordingPort final : public HidPort {
public:
    RecordingPort(std::unique_ptr<HidPort> inner, RecordingBus& bus, std::size_t file,
                  RecordingBus::Clock::time_point start)
        : m_inner(std::move(inner)), m_bus(bus), m_file(file), m_start(start) {}

    bool Write(const HidReport& report) override {
        const bool written = m_inner->Write(report);
        m_bus.Append(m_file, RecordedWriteLine(RecordingBus::Elapsed(m_start), report, written));
        return written;
    }
    ReadResult Read(HidReport& report, std::chrono::steady_clock::time_point deadline,
                    StopToken stop) override {
        const ReadResult result = m_inner->Read(report, deadline, std::move(stop));
        // Only a failed read is asked for its short length; any other result records 0, and its
        // line then carries no "length".
        const std::size_t shortLength =
            result == ReadResult::kFailed ? m_inner->ShortAnswerLength() : 0;
        m_bus.Append(m_file,
                     RecordedReadLine(RecordingBus::Elapsed(m_start), result, report, shortLength));
        return result;
    }
    std::size_t DiscardInput() override {
        const std::size_t dropped = m_inner->DiscardInput();
        m_bus.Append(m_file, RecordedDropLine(RecordingBus::Elapsed(m_start), dropped));
        return dropped;
    }
    // Passed straight through and not recorded.
    std::size_t ShortAnswerLength() const override { return m_inner->ShortAnswerLength(); }

private:
    const std::unique_ptr<HidPort> m_inner;
    RecordingBus& m_bus;
    const std::size_t m_file;
    const RecordingBus::Clock::time_point m_start;  // of its file
};

}  // namespace

std::string SystemDescription() {
#ifdef _WIN32
    // GetVersionEx answers what the program's manifest claims; ntdll says
    // what runs.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto rtlGetVersion = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(
                                           GetProcAddress(ntdll, "RtlGetVersion")))
                                     : nullptr;
    // Without RtlGetVersion, or when it returns a non-zero status, only the system's name is
    // given.
    if (rtlGetVersion == nullptr || rtlGetVersion(&info) != 0) return "Windows";
    return "Windows " + std::to_string(info.dwMajorVersion) + "." +
           std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber);
#else
    utsname names{};
    // A failing uname gives "unknown" rather than an empty field.
    if (uname(&names) != 0) return "unknown";
    // Not names.nodename: that is the host's name.
    return std::string(names.sysname) + " " + names.release + " " + names.machine;
#endif
}

// "format" and "testImage" are bare JSON values; the ids are quoted strings like "0x046d".
std::string RecordingHeaderLine(const RecordingSource& source, const HidInterfaceInfo& unit) {
    std::string line = "{\"recording\":";
    AppendQuoted(line, kRecordingKind);
    line += ",\"format\":" + std::to_string(kRecordingFormat);
    AppendField(line, "program", source.program);
    AppendField(line, "release", source.release);
    line += ",\"testImage\":";
    line += source.testImage ? "true" : "false";
    AppendField(line, "imageSha256", source.imageSha256);
    AppendField(line, "system", source.system);
    AppendField(line, "command", source.command);
    AppendField(line, "node", unit.path);
    AppendField(line, "port", unit.port);
    AppendField(line, "serial", unit.serial);
    AppendField(line, "vendorId", Id(unit.vendorId));
    AppendField(line, "productId", Id(unit.productId));
    line += '}';
    return line;
}

std::string RecordedWriteLine(std::int64_t us, const HidReport& report, bool written) {
    std::string line = LineStart(us, "out", written ? "written" : "failed");
    line += ",\"report\":\"";
    AppendHex(line, report);
    line += "\"}";
    return line;
}

std::string RecordedReadLine(std::int64_t us, ReadResult result, const HidReport& report,
                             std::size_t shortLength) {
    std::string line = LineStart(us, "in", OutcomeOf(result, shortLength));
    // Only an answered read carries the report's hex; a short failure carries its length and
    // nothing else.
    if (result == ReadResult::kAnswered) {
        line += ",\"report\":\"";
        AppendHex(line, report);
        line += '"';
    } else if (result == ReadResult::kFailed && shortLength > 0) {
        line += ",\"length\":" + std::to_string(shortLength);
    }
    line += '}';
    return line;
}

// Has no "dir" or "outcome", unlike the exchange lines; the message goes through AppendQuoted, as
// any outside text does.
std::string RecordedEndLine(std::int64_t us, const std::string& message, int exitCode) {
    std::string line = "{\"us\":" + std::to_string(us);
    AppendField(line, "result", message);
    line += ",\"exit\":" + std::to_string(exitCode) + "}";
    return line;
}

std::string RecordedDropLine(std::int64_t us, std::size_t count) {
    std::string line = LineStart(us, "in", "dropped");
    line += ",\"count\":" + std::to_string(count) + "}";
    return line;
}

#ifdef _WIN32
namespace {
// Only a disk file gets an identity: the volume serial together with the 64-bit file index, built
// from its high and low halves.
std::optional<FileIdentity> IdentityOfHandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(handle, &info)) {
        return std::nullopt;
    }
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}
}  // namespace

std::optional<FileIdentity> IdentityOfPath(const std::string& path) {
    // Access 0 with full sharing reads the identity without taking rights over the file or
    // blocking anyone else; backup semantics let a directory open too.
    const HANDLE handle =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    const std::optional<FileIdentity> identity = IdentityOfHandle(handle);
    CloseHandle(handle);
    return identity;
}

std::optional<FileIdentity> IdentityOfDescriptor(int fd) {
    return IdentityOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}
#else
std::optional<FileIdentity> IdentityOfPath(const std::string& path) {
    struct stat about {};
    // Follows links and takes any kind of file; the descriptor form below takes regular files
    // only.
    if (stat(path.c_str(), &about) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(about.st_dev),
                        static_cast<std::uint64_t>(about.st_ino)};
}

std::optional<FileIdentity> IdentityOfDescriptor(int fd) {
    struct stat about {};
    if (fstat(fd, &about) != 0 || !S_ISREG(about.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(about.st_dev),
                        static_cast<std::uint64_t>(about.st_ino)};
}
#endif

// A terminal or pipe has no identity and is left out. Both descriptors can name one file, which
// then appears twice, once under each name.
std::vector<KeptFile> OutputFiles() {
    std::vector<KeptFile> kept;
    if (const auto out = IdentityOfDescriptor(1)) kept.push_back({*out, "standard output"});
    if (const auto err = IdentityOfDescriptor(2)) kept.push_back({*err, "standard error"});
    return kept;
}

namespace {
// Why a file just opened (not yet emptied) must not be recorded into; empty
// when it may.
std::string KeptOne(const std::optional<FileIdentity>& identity,
                    const std::vector<KeptFile>& kept) {
    // What has no identity is no disk file, and nothing kept can match it.
    if (!identity) return {};
    for (const KeptFile& k : kept) {
        if (k.identity == *identity) return "it is " + k.what + ", which is never written over";
    }
    return {};
}
}  // namespace

// The order matters: open without emptying, check the type, check against `kept`, and only then
// truncate. A kept file or a device therefore never loses its contents.
std::FILE* OpenRecordingFile(const std::string& path, std::string& why,
                             const std::vector<KeptFile>& kept) {
#ifdef _WIN32
    // A device's path (a unit's "\\?\hid#..." among them) is no file.
    if (path.rfind("\\\\", 0) == 0 || path.rfind("//", 0) == 0) {
        why = "not a regular file";
        return nullptr;
    }
    // Opened without emptying it: that waits until it is known to be a
    // file that may be.
    const int fd =
        _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        _close(fd);
        why = "not a regular file";
        return nullptr;
    }
    // `why` is set inside the condition: empty means the file is none of `kept`.
    if (why = KeptOne(IdentityOfHandle(handle), kept); !why.empty()) {
        _close(fd);
        return nullptr;
    }
    if (_chsize(fd, 0) != 0) {
        why = std::strerror(errno);
        _close(fd);
        return nullptr;
    }
    // On success the stream owns the descriptor; on failure it is closed here.
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
        why = std::strerror(errno);
        _close(fd);
    }
    return file;
#else
    // Non-blocking, so that a pipe's name does not hold the program up in
    // open(); a terminal never becomes its controlling one. Nothing is
    // emptied before it is known to be a regular file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        // A pipe that no program reads from refuses to be opened so.
        why = errno == ENXIO ? "a pipe that nothing reads from, not a regular file"
                             : std::strerror(errno);
        return nullptr;
    }
    struct stat about {};
    if (fstat(fd, &about) != 0 || !S_ISREG(about.st_mode)) {
        close(fd);
        why = "not a regular file";
        return nullptr;
    }
    if (why = KeptOne(IdentityOfDescriptor(fd), kept); !why.empty()) {
        close(fd);
        return nullptr;
    }
    // Clearing the status flags drops O_NONBLOCK, so that later writes wait for the disk instead
    // of failing with EAGAIN.
    if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
        why = std::strerror(errno);
        close(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        why = std::strerror(errno);
        close(fd);
    }
    return file;
#endif
}

std::string UnitRecordingFile(const std::string& file, const HidInterfaceInfo& unit) {
    // With port "1-2.3", "out/rec.jsonl" gives "out/rec-1-2.3.jsonl". Without a port, node
    // "/dev/hidraw3" gives "rec-hidraw3.jsonl".
    const std::filesystem::path given(file);
    const std::string name = FileNamePart(
        unit.port.empty() ? std::filesystem::path(unit.path).filename().string() : unit.port);
    std::filesystem::path beside = given;
    beside.replace_filename(given.stem().string() + "-" + name + given.extension().string());
    return beside.string();
}

std::string PluggingRecordingFile(const std::string& file, const HidInterfaceInfo& unit,
                                  std::chrono::system_clock::time_point found) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(found);
    std::tm utc{};
#ifdef _WIN32
    // The thread-safe forms are used, since units are found on several threads.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char when[32];
    // The format gives eight date digits, a dash and six time digits, well inside 32 bytes;
    // seconds are truncated, so two pluggings in one second get the same name.
    std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &utc);
    const std::filesystem::path beside(UnitRecordingFile(file, unit));
    std::filesystem::path named = beside;
    named.replace_filename(beside.stem().string() + "-" + when + beside.extension().string());
    return named.string();
}

RecordingWriter::RecordingWriter(std::chrono::milliseconds stallLimit)
    : m_stallLimit(stallLimit), m_thread([this] { Run(); }) {}

RecordingWriter::~RecordingWriter() {
    Close();
    // After a give-up the thread may still be inside a write, so the files are closed only once it
    // has returned.
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard lock(m_mutex);
    CloseFilesLocked();
}

void RecordingWriter::Keep(std::vector<KeptFile> kept) {
    std::lock_guard lock(m_mutex);
    m_kept = std::move(kept);
}

// A stream handed in is made unbuffered like the ones the thread opens. The index is the stream's
// place in a deque that is only appended to, so it stays valid.
std::size_t RecordingWriter::AddFile(std::string path, std::FILE* open) {
    std::lock_guard lock(m_mutex);
    if (open != nullptr) std::setvbuf(open, nullptr, _IONBF, 0);
    m_files.push_back({std::move(path), open, false});
    return m_files.size() - 1;
}

void RecordingWriter::Append(std::size_t file, std::string line, bool last) {
    {
        std::lock_guard lock(m_mutex);
        // Once closing has begun, a line is dropped without a word.
        if (m_closing) return;
        m_queue.push_back({file, std::move(line), last});
    }
    m_queued.notify_one();
}

void RecordingWriter::Close() {
    std::unique_lock lock(m_mutex);
    // A second Close, or one after a give-up, does nothing; the destructor then joins and closes
    // what is left.
    if (m_closed || m_gaveUp) return;
    m_closing = true;
    m_queued.notify_one();
    // m_runEnded is what the wait stops on, and m_linesWritten counts as progress: a stall limit
    // with neither gives up.
    if (!WaitWhileWriting(
            lock, m_moved, m_stallLimit, [this] { return m_runEnded; },
            [this] { return m_linesWritten; })) {
        GiveUpLocked();
        return;
    }
    lock.unlock();
    if (m_thread.joinable()) m_thread.join();
    lock.lock();
    CloseFilesLocked();
    m_closed = true;
}

// The file whose line is in flight and every file with a queued line is marked failed, with one
// problem each; a file already failed keeps its first problem. Clearing the queue lets Run end as
// soon as the blocked write returns.
void RecordingWriter::GiveUpLocked() {
    m_gaveUp = true;
    std::vector<std::size_t> cut;
    if (m_inFlight) cut.push_back(*m_inFlight);
    for (const Queued& queued : m_queue) cut.push_back(queued.file);
    m_queue.clear();
    for (const std::size_t index : cut) {
        File& f = m_files[index];
        if (f.failed) continue;
        f.failed = true;
        m_problems.push_back(f.path + ": the file system took nothing for " +
                             std::to_string(m_stallLimit.count()) + " ms; the rest is missing");
    }
}

// Streams are set to null, so a second call closes nothing twice; a close error is reported only
// for a file not failed already.
void RecordingWriter::CloseFilesLocked() {
    for (File& f : m_files) {
        if (f.stream != nullptr && std::fclose(f.stream) != 0 && !f.failed) {
            m_problems.push_back(f.path + ": " + std::strerror(errno));
        }
        f.stream = nullptr;
    }
}

std::vector<std::string> RecordingWriter::Problems() const {
    std::lock_guard lock(m_mutex);
    return m_problems;
}

void RecordingWriter::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_queued.wait(lock, [this] { return m_closing || !m_queue.empty(); });
        // The wait only ends when a line is queued or closing has begun, so every queued line is
        // written before the thread stops.
        if (m_queue.empty()) break;  // closing, and all is written
        Queued next = std::move(m_queue.front());
        m_queue.pop_front();
        WriteLocked(next.file, next.line, next.last, lock);
        // Counted even when WriteLocked skips the line for a failed or finished file: it is
        // progress all the same for Close's wait.
        ++m_linesWritten;
        m_moved.notify_all();
    }
    m_runEnded = true;
    m_moved.notify_all();
}

void RecordingWriter::WriteLocked(std::size_t index, const std::string& line, bool last,
                                  std::unique_lock<std::mutex>& lock) {
    File& file = m_files[index];  // a deque's elements stay where they are
    if (file.failed || file.done) return;
    std::FILE* stream = file.stream;
    const std::string path = file.path;
    // m_kept is copied only when the file still has to be opened, for use without the lock.
    const std::vector<KeptFile> kept = stream == nullptr ? m_kept : std::vector<KeptFile>{};
    // The disk is waited on without the lock, so a unit's thread that
    // hands over its next line is never held up by it.
    const std::uint64_t committed = file.committed;
    m_inFlight = index;
    lock.unlock();
    std::string why;
    if (stream == nullptr) {
        stream = OpenRecordingFile(path, why, kept);
        // Unbuffered: a line that fails leaves nothing behind to be written
        // at the close, after the file was trimmed.
        if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
    }
    bool written = false;
    std::string text = line + '\n';
    if (stream != nullptr) {
        written = std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
                  std::fflush(stream) == 0;
        if (!written) {
            why = std::strerror(errno);
            // Part of the line may be on the disk: the file is cut back to
            // the last whole line, so that it stays a recording.
            TrimTo(stream, committed);
            why += "; it ends at its last whole line";
        }
    }
    // A file that has its last line is closed at once: a station makes
    // one per plugging, all day.
    const bool closed = last && stream != nullptr && std::fclose(stream) == 0;
    // The last line counts as failed when its close fails, even though the write itself went
    // through.
    if (last && stream != nullptr && !closed && written) {
        written = false;
        why = std::strerror(errno);
    }
    // A failed fclose still releases the stream, so it is never closed a second time.
    if (last) stream = nullptr;
    lock.lock();
    m_inFlight.reset();
    file.stream = stream;
    file.done = last;
    if (written) file.committed = committed + text.size();
    // Only a file's first failure is reported; the check at the top skips every later line.
    if (!written && !file.failed) {
        file.failed = true;
        m_problems.push_back(path + ": " + why);
    }
}

RecordingBus::RecordingBus(std::shared_ptr<HidBus> inner, RecordingSource source, std::string file,
                           UnitFiles files, std::FILE* open, std::vector<KeptFile> kept)
    : m_inner(std::move(inner)),
      m_source(std::move(source)),
      m_file(std::move(file)),
      m_files(files),
      m_open(open) {
    // Done before any unit gets a file, as Keep requires.
    m_writer.Keep(std::move(kept));
}

RecordingBus::~RecordingBus() {
    // The writer is closed first, so its thread is done with the files; a pre-opened file that no
    // unit ever took is closed here.
    m_writer.Close();
    std::lock_guard lock(m_mutex);
    if (m_open != nullptr) std::fclose(m_open);
}

std::vector<HidInterfaceInfo> RecordingBus::Enumerate() {
    std::vector<HidInterfaceInfo> found = m_inner->Enumerate();
    std::lock_guard lock(m_mutex);
    // A later listing replaces an earlier one for the same path; FileOf takes the port, serial and
    // ids from here.
    for (const HidInterfaceInfo& info : found) m_seen[info.path] = info;
    return found;
}

std::unique_ptr<HidPort> RecordingBus::Open(const std::string& path, OpenFailure* why) {
    std::unique_ptr<HidPort> port = m_inner->Open(path, why);
    // A port that fails to open gets no file and no header.
    if (!port) return port;
    const UnitFile& file = FileOf(path);
    return std::make_unique<RecordingPort>(std::move(port), *this, file.index, file.start);
}

const RecordingBus::UnitFile& RecordingBus::FileOf(const std::string& path) {
    std::lock_guard lock(m_mutex);
    HidInterfaceInfo unit;
    unit.path = path;
    if (const auto seen = m_seen.find(path); seen != m_seen.end()) unit = seen->second;
    // A plugging is told from the one before it at the same node by its
    // instance, where the bus tells one.
    const std::string key =
        m_files == UnitFiles::kEachPlugging ? path + '\n' + unit.instance : path;
    if (const auto known = m_fileOfKey.find(key); known != m_fileOfKey.end()) {
        return m_units[known->second];
    }
    std::string name = m_file;
    std::FILE* open = nullptr;
    // The first unit in kFirstInFile takes the given name and the pre-opened stream, which may be
    // null; the writer then opens the path itself.
    if (m_files == UnitFiles::kFirstInFile && m_names.empty()) {
        open = std::exchange(m_open, nullptr);
    } else {
        const std::string base =
            m_files == UnitFiles::kEachPlugging
                ? PluggingRecordingFile(m_file, unit, std::chrono::system_clock::now())
                : UnitRecordingFile(m_file, unit);
        name = base;
        // Two units whose names come out the same (two pluggings within a
        // second) still get a file each: "rec-1-3-2.jsonl".
        const std::filesystem::path named(base);
        // Names are checked only against the files of this bus, adding "-2", then "-3" and on,
        // until the name is free.
        for (int n = 2; std::find(m_names.begin(), m_names.end(), name) != m_names.end(); ++n) {
            std::filesystem::path other = named;
            other.replace_filename(named.stem().string() + "-" + std::to_string(n) +
                                   named.extension().string());
            name = other.string();
        }
    }
    const std::size_t index = m_writer.AddFile(name, open);
    m_names.push_back(name);
    // The start is taken now, so the header is written at us 0 and every "us" in this file counts
    // from it.
    m_units.push_back({path, index, Clock::now()});
    m_fileOfKey[key] = m_units.size() - 1;
    // Queued before FileOf returns, so the header comes ahead of every exchange line of this unit.
    m_writer.Append(index, RecordingHeaderLine(m_source, unit));
    return m_units.back();
}

void RecordingBus::EndLocked(UnitFile& file, const std::string& message, int exitCode) {
    file.ended = true;
    m_writer.Append(file.index, RecordedEndLine(Elapsed(file.start), message, exitCode),
                    /*last=*/true);
}

void RecordingBus::Ended(const std::string& node, const std::string& message, int exitCode) {
    std::lock_guard lock(m_mutex);
    for (UnitFile& file : m_units) {
        // Units are kept in the order they were opened, so the first match is the oldest unended
        // file of that node; an unknown node changes nothing.
        if (file.node == node && !file.ended) {
            EndLocked(file, message, exitCode);
            return;
        }
    }
}

void RecordingBus::EndAll(const std::string& message, int exitCode) {
    std::lock_guard lock(m_mutex);
    for (UnitFile& file : m_units) {
        if (!file.ended) EndLocked(file, message, exitCode);
    }
}

std::vector<std::string> RecordingBus::Files() const {
    std::lock_guard lock(m_mutex);
    return m_names;
}

std::int64_t RecordingBus::Elapsed(Clock::time_point start) {
    // The steady clock ignores changes to the wall clock; fractions of a microsecond are
    // truncated.
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

}  // namespace qv
