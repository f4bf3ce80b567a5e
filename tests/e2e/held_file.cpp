/*
 * Serves one regular file through a low-level FUSE session on a thread of its own, and parks every
 * write and fsync in a queue instead of answering it. The test answers the oldest parked request
 * with LetThrough; only then does a write's data join the content, or a sync record how much
 * content it covers. The server thread, the library's interrupt callback and the test thread all
 * share the queue, content and counters, so one mutex guards them. An interrupted request moves to
 * a second list, and the server loop answers it with EINTR once the library has returned.
 * Destruction wakes and joins the loop, fails whatever is still parked, then unmounts.
 */
#include "tests/e2e/held_file.h"

#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace qv::e2e {
namespace {

// The only inode besides the root; Lookup and GetAttr answer for these two and nothing else.
constexpr fuse_ino_t kFileIno = FUSE_ROOT_ID + 1;

}  // namespace

// The C side of the FUSE operations: each forwards to the file that owns
// the session.
struct HeldFileOps {
    static HeldFile& Of(fuse_req_t req) { return *static_cast<HeldFile*>(fuse_req_userdata(req)); }

    static struct stat Stat(HeldFile& file, fuse_ino_t ino) {
        struct stat st {};
        st.st_ino = ino;
        if (ino == FUSE_ROOT_ID) {
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
        } else {
            // Content grows in LetThrough on the test thread, so the size is read under the lock.
            std::lock_guard lock(file.m_mutex);
            st.st_mode = S_IFREG | 0644;
            st.st_nlink = 1;
            st.st_size = static_cast<off_t>(file.m_content.size());
        }
        return st;
    }
    static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
        HeldFile& file = Of(req);
        // Only the one name directly under the root exists; any other lookup gets ENOENT.
        if (parent != FUSE_ROOT_ID || file.m_name != name) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        fuse_entry_param entry{};
        entry.ino = kFileIno;
        entry.attr = Stat(file, kFileIno);
        fuse_reply_entry(req, &entry);
    }
    static void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
        if (ino != FUSE_ROOT_ID && ino != kFileIno) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        const struct stat st = Stat(Of(req), ino);
        // An attribute timeout of zero makes the kernel ask again each time, so a size grown by
        // LetThrough shows at once.
        fuse_reply_attr(req, &st, 0.0);
    }
    static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        if (ino != kFileIno) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        // Every write reaches the server, and its caller waits for the
        // answer: no page cache in between.
        fi->direct_io = 1;
        fuse_reply_open(req, fi);
    }
    static void Write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t,
                      fuse_file_info*) {
        // No reply here: the caller stays blocked until LetThrough, an interrupt or destruction
        // answers. The offset is ignored, and data is appended in the order requests are let
        // through.
        Of(req).Hold({HeldFile::Held::kWrite, req, std::string(buf, size), 0});
    }
    static void Fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
        HeldFile& file = Of(req);
        // The size is taken when the sync arrives, so a write let through after it is not covered:
        // with 10 bytes written, a sync covers exactly 10.
        std::size_t written;
        {
            std::lock_guard lock(file.m_mutex);
            written = file.m_content.size();
        }
        file.Hold({HeldFile::Held::kSync, req, {}, written});
    }
    // Flush and release succeed at once, so a close never waits on the test.
    static void Done(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
    static void Interrupted(fuse_req_t req, void* data) {
        static_cast<HeldFile*>(data)->Interrupted(req);
    }
};

HeldFile::HeldFile(std::string name) : m_name(std::move(name)) {
    // mkdtemp fills in the X's of this buffer in place.
    char dir[] = "/tmp/qv-held-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        m_error = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    m_mountDir = dir;
    fuse_lowlevel_ops ops{};
    ops.lookup = HeldFileOps::Lookup;
    ops.getattr = HeldFileOps::GetAttr;
    ops.open = HeldFileOps::Open;
    ops.write = HeldFileOps::Write;
    ops.fsync = HeldFileOps::Fsync;
    ops.flush = HeldFileOps::Done;
    ops.release = HeldFileOps::Done;
    std::vector<char*> argv{const_cast<char*>("qv-held-file")};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    m_session = fuse_session_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (m_session == nullptr) {
        m_error = "fuse_session_new failed";
        return;
    }
    if (fuse_session_mount(m_session, m_mountDir.c_str()) != 0) {
        m_error = "cannot mount a FUSE file system on " + m_mountDir;
        return;
    }
    m_mounted = true;
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        m_error = std::string("eventfd: ") + std::strerror(errno);
        return;
    }
    // The thread starts only after every step succeeded, and the destructor relies on joinable()
    // to know whether the loop ran.
    m_thread = std::thread([this] { Serve(); });
}

HeldFile::~HeldFile() {
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        // Wakes Serve's poll through the eventfd, which makes the loop return.
        [[maybe_unused]] ssize_t n = write(m_wakeFd, &one, sizeof one);
        m_thread.join();
    }
    {
        std::lock_guard lock(m_mutex);
        // With the loop joined, this thread alone replies now; parked callers get EIO so their
        // write or fsync returns.
        for (const Request& r : m_held) fuse_reply_err(r.req, EIO);
        for (fuse_req* req : m_interrupted) fuse_reply_err(req, EINTR);
        m_held.clear();
        m_interrupted.clear();
    }
    if (m_mounted) fuse_session_unmount(m_session);
    // Closes the FUSE device: whatever still waits on the file fails.
    if (m_session != nullptr) fuse_session_destroy(m_session);
    if (m_wakeFd >= 0) close(m_wakeFd);
    if (!m_mountDir.empty()) rmdir(m_mountDir.c_str());
}

void HeldFile::Serve() {
    fuse_buf buf{};
    for (;;) {
        pollfd fds[2] = {{fuse_session_fd(m_session), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The wake is checked first, so a stop wins over pending FUSE requests.
        if (fds[1].revents & POLLIN) break;
        if (fds[0].revents & (POLLERR | POLLHUP)) break;
        if (!(fds[0].revents & POLLIN)) continue;
        const int res = fuse_session_receive_buf(m_session, &buf);
        if (res == -EINTR || res == -EAGAIN) continue;
        if (res <= 0) break;
        fuse_session_process_buf(m_session, &buf);
        std::deque<fuse_req*> interrupted;
        {
            std::lock_guard lock(m_mutex);
            interrupted.swap(m_interrupted);
        }
        // Requests that Interrupted moved aside during process_buf are answered here, outside the
        // library's locks.
        for (fuse_req* req : interrupted) fuse_reply_err(req, EINTR);
    }
    std::free(buf.mem);
}

void HeldFile::Hold(Request request) {
    fuse_req* req = request.req;
    {
        std::lock_guard lock(m_mutex);
        // The request is queued before the interrupt callback is registered, because the library
        // may call Interrupted immediately if the signal already came, and the callback must find
        // it.
        m_held.push_back(std::move(request));
    }
    // A caller killed while held must be let go, as a disk would let it go:
    // the kernel waits for the answer to a request the server has taken.
    fuse_req_interrupt_func(req, HeldFileOps::Interrupted, this);
}

void HeldFile::Interrupted(fuse_req* req) {
    // Called from inside the library, with its locks held.
    std::lock_guard lock(m_mutex);
    for (auto it = m_held.begin(); it != m_held.end(); ++it) {
        // A request already let through is no longer in m_held, so a late interrupt does nothing.
        if (it->req != req) continue;
        m_held.erase(it);
        m_interrupted.push_back(req);
        return;
    }
}

bool HeldFile::Holds(Held kind) {
    std::lock_guard lock(m_mutex);
    // Only the oldest request is inspected; a held sync behind a held write reports false for
    // kSync.
    return !m_held.empty() && m_held.front().kind == kind;
}

void HeldFile::LetThrough() {
    Request request;
    {
        std::lock_guard lock(m_mutex);
        if (m_held.empty()) return;
        request = std::move(m_held.front());
        m_held.pop_front();
        // State changes under the lock before the reply, so once the caller's write or fsync
        // returns, Content and SyncedContent already show it.
        if (request.kind == Held::kWrite) {
            m_content += request.data;
        } else {
            m_syncedBytes = request.coversBytes;
            ++m_syncs;
        }
    }
    if (request.kind == Held::kWrite) {
        fuse_reply_write(request.req, request.data.size());
    } else {
        fuse_reply_err(request.req, 0);
    }
}

std::string HeldFile::Content() {
    std::lock_guard lock(m_mutex);
    return m_content;
}

std::string HeldFile::SyncedContent() {
    std::lock_guard lock(m_mutex);
    // A sync that saw the whole content leaves m_syncedBytes equal to its size, so the substring
    // is the entire file.
    return m_content.substr(0, m_syncedBytes);
}

std::size_t HeldFile::SyncCount() {
    std::lock_guard lock(m_mutex);
    return m_syncs;
}

}  // namespace qv::e2e
