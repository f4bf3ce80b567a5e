// Recordings: every exchange with a unit, written to a file as it happens, so
// that an owner can attach what went on to a report and the exchange can be
// played back as a unit.
//
// A recording is text, one JSON object a line. The first line says what made
// it (program, release, image, system, the command and its options) and
// which unit it is (node, port, serial, ids); every other line but the last
// is one report or one attempt at one:
//
//   {"us":1532,"dir":"out","outcome":"written","report":"00a5e15a1e..."}
//   {"us":3011,"dir":"in","outcome":"read","report":"00a5e15a1e002c0115..."}
//   {"us":1004022,"dir":"in","outcome":"timed out"}
//   {"us":1004100,"dir":"in","outcome":"short","length":8}
//   {"us":1004200,"dir":"in","outcome":"dropped","count":1}
//
// and the last, once the command has ended normally, its result:
//
//   {"us":1004300,"result":"Checksum error!","exit":4}
//
// "us" counts microseconds from the file's first line. Outcomes of a
// write: "written", "failed"; of a read: "read", "timed out", "failed",
// "short" (the answer had `length` payload bytes; taken as failed),
// "stopped"; "dropped" is input thrown away unread before a request. Nothing
// private goes in: no user or host name, and no path but the unit's node.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/hid_seam.h"
#include "device/output_stall.h"

namespace qv {

// Format 2 names the command in the header and ends with the command's
// result; a recording of format 1 (neither) still plays.
inline constexpr int kRecordingFormat = 2;
inline constexpr int kOldestRecordingFormat = 1;
// The first line's "recording" field: what the file is.
inline constexpr const char* kRecordingKind = "Quorvel unit exchange";

// What the program says of itself and the system at the head of each file.
struct RecordingSource {
    std::string program;      // "quorvel-update-cli 1.0.0"
    std::string release;      // the carried release's version, "V1.15"
    bool testImage = false;   // the carried image is the generated stand-in
    std::string imageSha256;  // of the carried image, lowercase hex
    std::string system;       // SystemDescription()
    // The command and its options as given, but for file names:
    // "update --allow-older --port 1-3 --record FILE".
    std::string command = {};
};

// The operating system, its release and the machine's architecture
// ("Linux 6.1.0-18-amd64 x86_64"). No host name.
std::string SystemDescription();

// The lines of a recording.
std::string RecordingHeaderLine(const RecordingSource& source, const HidInterfaceInfo& unit);
std::string RecordedWriteLine(std::int64_t us, const HidReport& report, bool written);
// `shortLength`: the payload bytes of an answer too short to take, which
// the read reported as failed; 0 for any other read.
std::string RecordedReadLine(std::int64_t us, ReadResult result, const HidReport& report,
                             std::size_t shortLength);
std::string RecordedDropLine(std::int64_t us, std::size_t count);
// The last line, once the command has ended: the unit's result (its
// message) and the exit code it makes.
std::string RecordedEndLine(std::int64_t us, const std::string& message, int exitCode);

// A file as the system knows it, under whatever name: its device and inode
// (on Windows, its volume and file index).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> IdentityOfPath(const std::string& path);
// Of an open descriptor (1: standard output). Empty for what is no file on
// a disk (a terminal, a pipe), or not open.
std::optional<FileIdentity> IdentityOfDescriptor(int fd);

// A file that a recording must never empty, and what it is ("standard
// output", "the recording being replayed").
struct KeptFile {
    FileIdentity identity;
    std::string what;
};
// The files the program is writing its output to: standard output and
// standard error, where they are files.
std::vector<KeptFile> OutputFiles();

// Writes lines to their files on a thread of its own: a thread that talks to
// a unit never waits on a disk. Each line is handed to the system as soon as
// the thread gets to it, so a program that is killed leaves its files
// complete up to the last exchange the thread took, and never half a line.
class RecordingWriter {
public:
    explicit RecordingWriter(std::chrono::milliseconds stallLimit = kOutputStallMs);
    // Close(), then waits for a write given up on to return before its file
    // goes.
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    // Files that no file of this writer may be (before the first AddFile).
    void Keep(std::vector<KeptFile> kept);
    // A file to write: one already open (and checked), or a path the thread
    // opens before its first line. Returns its index for Append.
    std::size_t AddFile(std::string path, std::FILE* open = nullptr);
    // `last`: the file is closed after this line, and takes no more.
    void Append(std::size_t file, std::string line, bool last = false);
    // Writes what is queued and closes every file. Later lines are dropped.
    // Waits on the disk as the program's output waits on its reader
    // (WaitWhileWriting): a file system that takes no line for the stall
    // limit (one that hangs) is given up on, so that a program holding its
    // signals until the recordings are closed can still end. What was not
    // written then is told in Problems(), and the files are closed once the
    // thread is done with them.
    void Close();
    // "FILE: why" for every file that could not be written in full.
    std::vector<std::string> Problems() const;

private:
    struct File {
        std::string path;
        std::FILE* stream = nullptr;
        bool failed = false;
        bool done = false;            // its last line is written, it is closed
        std::uint64_t committed = 0;  // bytes of the lines written whole
    };
    void Run();
    void WriteLocked(std::size_t file, const std::string& line, bool last,
                     std::unique_lock<std::mutex>& lock);
    void GiveUpLocked();
    void CloseFilesLocked();

    const std::chrono::milliseconds m_stallLimit;
    mutable std::mutex m_mutex;
    std::condition_variable m_queued;
    std::condition_variable m_moved;  // a line written, or the thread done
    struct Queued {
        std::size_t file;
        std::string line;
        bool last;
    };
    std::deque<Queued> m_queue;                               // guarded by m_mutex
    std::deque<File> m_files;                                 // guarded by m_mutex; never moved
    std::vector<std::string> m_problems;                      // guarded by m_mutex
    std::vector<KeptFile> m_kept;                             // guarded by m_mutex
    bool m_closing = false;                                   // guarded by m_mutex
    bool m_closed = false;                                    // guarded by m_mutex
    bool m_gaveUp = false;                                    // guarded by m_mutex
    bool m_runEnded = false;                                  // guarded by m_mutex
    std::uint64_t m_linesWritten = 0;                         // guarded by m_mutex
    std::optional<std::size_t> m_inFlight;                    // guarded by m_mutex
    std::thread m_thread;
};

// Opens a file to record into: created or emptied, and only ever a regular
// file, so that a mistyped name can never send a recording's text to a
// device node (a unit's among them) or hang on a pipe. Never one of `kept`:
// nothing is emptied before that is known. Null with `why` set when it
// cannot be.
std::FILE* OpenRecordingFile(const std::string& path, std::string& why,
                             const std::vector<KeptFile>& kept = {});

// The name of a unit's own file beside `file` when several units are
// recorded: "rec.jsonl" and port "1-2.3" give "rec-1-2.3.jsonl". The port
// where the bus tells it, else the node's last name ("hidraw3"); anything
// but letters, digits, dots and dashes becomes '_'.
std::string UnitRecordingFile(const std::string& file, const HidInterfaceInfo& unit);

// Which file a unit's exchanges go into.
enum class UnitFiles {
    kFirstInFile,   // the first unit into the file given, any further one beside it
    kEachUnit,      // each unit into a file of its own beside it (UnitRecordingFile)
    kEachPlugging,  // each plugging of a unit into its own (PluggingRecordingFile)
};

// The file of one plugging of a unit beside `file`: named after its port
// (as UnitRecordingFile) and the time it was found, in UTC:
// "rec-1-3.2-20261217-142501.jsonl".
std::string PluggingRecordingFile(const std::string& file, const HidInterfaceInfo& unit,
                                  std::chrono::system_clock::time_point found);

// A bus whose ports record every exchange, each unit as `files` says. One
// unit's exchanges never share a file with another's; each file's "us"
// counts from its header.
class RecordingBus final : public HidBus {
public:
    using Clock = std::chrono::steady_clock;

    // `open`, where given, is `file` opened already (OpenRecordingFile):
    // a file that cannot be written is then known before any unit is
    // touched. No file recorded into is one of `kept`.
    RecordingBus(std::shared_ptr<HidBus> inner, RecordingSource source, std::string file,
                 UnitFiles files, std::FILE* open = nullptr, std::vector<KeptFile> kept = {});
    ~RecordingBus() override;

    std::vector<HidInterfaceInfo> Enumerate() override;
    using HidBus::Open;
    std::unique_ptr<HidPort> Open(const std::string& path, OpenFailure* why) override;
    bool IsSimulated() const override { return m_inner->IsSimulated(); }

    // Writes out what was recorded and closes the files. Every port must
    // have ended.
    void Close() { m_writer.Close(); }
    std::vector<std::string> Problems() const { return m_writer.Problems(); }
    // The files recorded into so far, in the order their units were opened.
    std::vector<std::string> Files() const;

    // The unit at `node` has ended so: its file (the oldest of that node's
    // still open) ends with that line and is closed.
    void Ended(const std::string& node, const std::string& message, int exitCode);
    // Every file that has no end yet ends so.
    void EndAll(const std::string& message, int exitCode);

    // Microseconds from `start`. Safe from any thread.
    static std::int64_t Elapsed(Clock::time_point start);
    void Append(std::size_t file, std::string line) { m_writer.Append(file, std::move(line)); }

private:
    struct UnitFile {
        std::string node;
        std::size_t index;  // the writer's
        Clock::time_point start;
        bool ended = false;
    };
    const UnitFile& FileOf(const std::string& path);
    void EndLocked(UnitFile& file, const std::string& message, int exitCode);

    const std::shared_ptr<HidBus> m_inner;
    const RecordingSource m_source;
    const std::string m_file;
    const UnitFiles m_files;

    mutable std::mutex m_mutex;
    std::FILE* m_open;                               // guarded by m_mutex; until the first unit
    std::map<std::string, HidInterfaceInfo> m_seen;  // guarded by m_mutex: path -> as listed
    std::deque<UnitFile> m_units;                    // guarded by m_mutex; never moved
    std::map<std::string, std::size_t> m_fileOfKey;  // guarded: node (and plugging) -> m_units
    std::vector<std::string> m_names;                // guarded by m_mutex
    RecordingWriter m_writer;                        // last: its thread ends first
};

}  // namespace qv
