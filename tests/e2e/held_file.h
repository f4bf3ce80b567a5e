// One regular file served by a small FUSE file system, whose writes and
// syncs wait until the test lets each through: what a program does before
// its write or its fsync has returned can be watched while it is held
// there. The file's content and the part of it that a sync has covered
// are known to the test without reading it through the mount.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

struct fuse_session;
struct fuse_req;

namespace qv::e2e {

class HeldFile {
public:
    enum class Held { kWrite, kSync };

    // Mounts a file system with the one empty file `name` on a folder of its
    // own; Error() tells whether that worked.
    explicit HeldFile(std::string name);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    const std::string& Error() const { return m_error; }
    std::string Path() const { return m_mountDir + "/" + m_name; }

    // Whether the oldest request held, if any, is of `kind`.
    bool Holds(Held kind);
    // Answers the oldest request held: a write is then part of the file, a
    // sync covers all that was written before it came.
    void LetThrough();

    std::string Content();
    // The content that a sync answered so far has covered.
    std::string SyncedContent();
    std::size_t SyncCount();

private:
    friend struct HeldFileOps;
    struct Request {
        Held kind;
        fuse_req* req;
        std::string data;         // a write's
        std::size_t coversBytes;  // a sync's: the content when it came
    };

    void Serve();
    void Hold(Request request);
    void Interrupted(fuse_req* req);

    const std::string m_name;
    std::string m_mountDir;
    std::string m_error;
    fuse_session* m_session = nullptr;
    bool m_mounted = false;
    int m_wakeFd = -1;
    std::thread m_thread;

    std::mutex m_mutex;
    std::deque<Request> m_held;
    // Taken from m_held by a signal to their caller; the server answers
    // them once the library has returned.
    std::deque<fuse_req*> m_interrupted;
    std::string m_content;
    std::size_t m_syncedBytes = 0;
    std::size_t m_syncs = 0;
};

}  // namespace qv::e2e
