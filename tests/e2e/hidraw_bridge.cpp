#include "tests/e2e/hidraw_bridge.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>

#include "tests/support/child_reaping.h"

namespace qv::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr fuse_ino_t kFirstNodeIno = FUSE_ROOT_ID + 1;
// hidraw keeps this many input reports per open file and drops newer ones
// while the reader is behind.
constexpr std::size_t kQueueLimit = 64;
// How long a caller waits for the server thread before giving up on it.
constexpr auto kServerAnswerTimeout = std::chrono::seconds(5);

// The largest write the kernel passes in one request (and read it asks
// for): reports are 65 bytes, and small requests keep each one a single
// message on the relay's socket. It also bounds the pages of an ioctl's
// data, which must hold a whole report descriptor (4 KiB and a bit).
constexpr unsigned kMaxTransfer = 16384;
// Room for any request the kernel may send, whatever it negotiates.
constexpr std::size_t kRelayBufferSize = (1u << 20) + (64u << 10);

// The relay: a child process that alone holds the FUSE device and passes
// requests and replies between it and the bridge's socket, one message
// each. Were the device held by the test process, a client thread of that
// process waiting on a request (a read the bridge holds until a report
// comes, say) would keep the process's files, /dev/fuse among them, open
// after a kill, and nothing would ever answer or abort that request: the
// process would never finish. The relay dies with the bridge's thread (the
// parent-death signal), when the bridge closes its socket, or when it is
// killed along with a test run; its death aborts the connection.
[[noreturn]] void RunRelay(int fuseFd, int socket, int ready, char* buffer) {
    // Only async-signal-safe calls from here: the parent has threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int keep[3] = {fuseFd, socket, ready};
    std::sort(keep, keep + 3);
    unsigned next = 0;
    for (int fd : keep) {
        if (static_cast<unsigned>(fd) > next) close_range(next, static_cast<unsigned>(fd) - 1, 0);
        next = static_cast<unsigned>(fd) + 1;
    }
    close_range(next, ~0u, 0);
    const char byte = 1;
    if (write(ready, &byte, 1) != 1) _exit(1);
    close(ready);

    for (;;) {
        pollfd fds[2] = {{fuseFd, POLLIN, 0}, {socket, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = read(fuseFd, buffer, kRelayBufferSize);
            if (n > 0) {
                if (send(socket, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) _exit(1);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != ENOENT)) {
                _exit(0);  // unmounted or aborted
            }
        } else if (fds[0].revents & (POLLERR | POLLHUP)) {
            _exit(0);
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t n = recv(socket, buffer, kRelayBufferSize, 0);
            if (n <= 0) _exit(0);  // the bridge is gone
            // A reply to a request the kernel has meanwhile dropped fails
            // with ENOENT; that is nobody's loss.
            [[maybe_unused]] ssize_t w = write(fuseFd, buffer, static_cast<std::size_t>(n));
        } else if (fds[1].revents & (POLLERR | POLLHUP)) {
            _exit(0);
        }
    }
}

pid_t StartRelay(int fuseFd, int socket, std::string& error) {
    // Allocated before the fork, where allocating is still safe.
    std::unique_ptr<char[]> buffer(new char[kRelayBufferSize]);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) RunRelay(fuseFd, socket, ready[1], buffer.get());
    close(ready[1]);
    if (pid < 0) {
        error = std::string("cannot start the FUSE relay: ") + std::strerror(errno);
        close(ready[0]);
        return -1;
    }
    // Waits until the relay has armed its death signal, which this thread's
    // end then triggers.
    char byte = 0;
    ssize_t n;
    while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    if (n != 1) {
        error = "the FUSE relay did not start";
        if (!qv::test::ReapWithin(pid, qv::test::kKilledChildBound)) qv::test::KillAndReap(pid);
        return -1;
    }
    return pid;
}

struct stat NodeStat(fuse_ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0600;
        st.st_nlink = 1;
    }
    return st;
}

}  // namespace

// The C side of the FUSE operations: each forwards to the bridge that owns
// the session.
struct BridgeOps {
    static void Init(void*, fuse_conn_info* conn) { conn->max_write = kMaxTransfer; }
    static HidrawBridge& Of(fuse_req_t req) {
        return *static_cast<HidrawBridge*>(fuse_req_userdata(req));
    }
    static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
        Of(req).Lookup(req, parent, name);
    }
    static void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
        Of(req).GetAttr(req, ino);
    }
    static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Of(req).Open(req, ino, fi);
    }
    static void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        Of(req).Release(req, fi);
    }
    static void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
    static void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info* fi) {
        Of(req).Read(req, size, fi);
    }
    static void Write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t,
                      fuse_file_info* fi) {
        Of(req).Write(req, buf, size, fi);
    }
    static void Poll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) {
        Of(req).Poll(req, fi, ph);
    }
    static void Ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, fuse_file_info*,
                      unsigned flags, const void*, size_t, size_t outSize) {
        Of(req).Ioctl(req, ino, cmd, flags, outSize);
    }
    static void Interrupted(fuse_req_t req, void* data) {
        static_cast<HidrawBridge*>(data)->OnInterrupt(req);
    }
    static ssize_t DeviceRead(int fd, void* buf, size_t len, void* data) {
        return static_cast<HidrawBridge*>(data)->ReadDevice(fd, buf, len);
    }
    static ssize_t DeviceWritev(int fd, struct iovec* iov, int count, void* data) {
        return static_cast<HidrawBridge*>(data)->WriteDevice(fd, iov, count);
    }
};

HidrawBridge::HidrawBridge(std::string mountDir, GoneHandler onGone)
    : m_mountDir(std::move(mountDir)), m_onGone(std::move(onGone)) {
    fuse_lowlevel_ops ops{};
    ops.init = BridgeOps::Init;
    ops.lookup = BridgeOps::Lookup;
    ops.getattr = BridgeOps::GetAttr;
    ops.open = BridgeOps::Open;
    ops.release = BridgeOps::Release;
    ops.flush = BridgeOps::Flush;
    ops.read = BridgeOps::Read;
    ops.write = BridgeOps::Write;
    ops.poll = BridgeOps::Poll;
    ops.ioctl = BridgeOps::Ioctl;

    // QV_E2E_FUSE_DEBUG=1 prints every request and reply.
    const char* debug = std::getenv("QV_E2E_FUSE_DEBUG");
    std::vector<char*> argv{const_cast<char*>("qv-hidraw-bridge")};
    if (debug != nullptr && *debug == '1') argv.push_back(const_cast<char*>("-d"));
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    m_session = fuse_session_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (m_session == nullptr) {
        m_error = "fuse_session_new failed";
        return;
    }

    m_fuseFd = open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (m_fuseFd < 0) {
        m_error = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
        return;
    }
    // Mounting by hand instead of through the library lets the session run
    // on our own I/O hooks: over the relay's socket, marking opened files as
    // streams.
    const std::string options = "fd=" + std::to_string(m_fuseFd) + ",rootmode=40000,user_id=0," +
                                "group_id=0,max_read=" + std::to_string(kMaxTransfer);
    if (mount("qv-hidraw", m_mountDir.c_str(), "fuse", MS_NOSUID | MS_NOEXEC, options.c_str()) !=
        0) {
        m_error = "cannot mount the bridge on " + m_mountDir + ": " + std::strerror(errno);
        return;
    }
    m_mounted = true;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        m_error = std::string("socketpair: ") + std::strerror(errno);
        return;
    }
    m_relaySocket = pair[1];
    static const fuse_custom_io io{BridgeOps::DeviceWritev, BridgeOps::DeviceRead, nullptr,
                                   nullptr};
    if (fuse_session_custom_io(m_session, &io, pair[0]) != 0) {
        close(pair[0]);
        m_error = "fuse_session_custom_io failed";
        return;
    }
    m_socket = pair[0];  // the session's now: fuse_session_destroy closes it
    fcntl(m_socket, F_SETFL, O_NONBLOCK);
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        m_error = std::string("eventfd: ") + std::strerror(errno);
        return;
    }
    std::promise<std::string> started;
    std::future<std::string> startResult = started.get_future();
    m_thread = std::thread([this, &started] { Serve(started); });
    m_error = startResult.get();
}

HidrawBridge::~HidrawBridge() {
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_taskMutex);
            m_stopping = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(m_wakeFd, &one, sizeof one);
        m_thread.join();  // the relay dies with the thread that started it
    }
    if (m_mounted) umount2(m_mountDir.c_str(), MNT_DETACH);
    if (m_session != nullptr) fuse_session_destroy(m_session);
    if (m_fuseFd >= 0) close(m_fuseFd);
    if (m_relaySocket >= 0) close(m_relaySocket);
    if (m_wakeFd >= 0) close(m_wakeFd);
    // The relay has been killed with the server thread.
    if (m_relay > 0 && !qv::test::ReapWithin(m_relay, qv::test::kKilledChildBound)) {
        qv::test::KillAndReap(m_relay);
    }
}

// ---- the server thread --------------------------------------------------

void HidrawBridge::Serve(std::promise<std::string>& started) {
    m_serverId.store(std::this_thread::get_id());
    // The relay is started from this thread so that it dies with it: the
    // kernel signals a child when the thread that forked it ends, and this
    // thread ends with the bridge or with the process.
    std::string error;
    m_relay = StartRelay(m_fuseFd, m_relaySocket, error);
    if (m_relay > 0) {
        // From here on only the relay holds the FUSE device.
        close(m_fuseFd);
        m_fuseFd = -1;
        close(m_relaySocket);
        m_relaySocket = -1;
    }
    started.set_value(error);
    if (m_relay <= 0) return;

    fuse_buf buf{};
    for (;;) {
        // Woken at the unit's next answer to the very microsecond, as a
        // device's report arrives: a wait rounded up to whole milliseconds
        // and started again at every request in between would hold an
        // answer back by up to a millisecond more whenever the client does
        // anything (polls, say) while it waits for it.
        std::optional<Clock::time_point> wake;
        for (const Node& n : m_nodes) {
            if (n.answerDue && (!wake || n.dueAt < *wake)) wake = n.dueAt;
        }
        timespec timeout{};
        if (wake) {
            const auto left = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           *wake - Clock::now()),
                                       std::chrono::nanoseconds{0});
            timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
        }
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int ready = ppoll(fds, 2, wake ? &timeout : nullptr, nullptr);
        if (ready < 0 && errno != EINTR) break;

        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = read(m_wakeFd, &count, sizeof count);
            {
                std::lock_guard lock(m_taskMutex);
                if (m_stopping) break;
            }
            RunTasks();
        }
        if (fds[0].revents & POLLIN) {
            const int res = fuse_session_receive_buf(m_session, &buf);
            if (res == -EINTR || res == -EAGAIN) continue;
            if (res <= 0) break;  // unmounted, or the connection was aborted
            fuse_session_process_buf(m_session, &buf);
            ReplyInterrupted();
        } else if (fds[0].revents & (POLLERR | POLLHUP)) {
            break;
        }
        for (std::size_t i = 0; i < m_nodes.size(); ++i) {
            if (m_nodes[i].answerDue && m_nodes[i].dueAt <= Clock::now()) {
                CollectAnswers(m_nodes[i], i);
            }
        }
        if (fuse_session_exited(m_session)) break;
    }
    std::free(buf.mem);

    // Nobody serves the files any more: fail what still waits.
    for (auto& [id, file] : m_files) {
        for (fuse_req* req : file.waitingReads) fuse_reply_err(req, EIO);
        file.waitingReads.clear();
        if (file.poll != nullptr) fuse_pollhandle_destroy(file.poll);
        file.poll = nullptr;
    }
    std::lock_guard lock(m_taskMutex);
    m_stopping = true;
    m_tasks.clear();
}

bool HidrawBridge::RunOnServer(std::function<void()> task) {
    if (std::this_thread::get_id() == m_serverId.load()) {
        task();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    {
        std::lock_guard lock(m_taskMutex);
        if (m_stopping || !m_thread.joinable()) return false;
        m_tasks.push_back([task = std::move(task), done] {
            task();
            done->set_value();
        });
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_wakeFd, &one, sizeof one);
    if (finished.wait_for(kServerAnswerTimeout) != std::future_status::ready) {
        // The task refers to the caller's frame, so returning would leave it
        // dangling; a server that stopped answering is fatal for the run.
        std::fputs("hidraw bridge: the server thread stopped answering\n", stderr);
        std::abort();
    }
    try {
        finished.get();
        return true;
    } catch (const std::future_error&) {
        return false;  // dropped by a server that was stopping
    }
}

void HidrawBridge::RunTasks() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_taskMutex);
            if (m_tasks.empty()) return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

bool HidrawBridge::AddNode(BridgeNode info, std::size_t& index) {
    return RunOnServer([&] {
        Node node;
        node.generation = info.unit ? info.unit->Generation() : 0;
        node.info = std::move(info);
        index = m_nodes.size();
        m_nodes.push_back(std::move(node));
    });
}

bool HidrawBridge::Unplug(std::size_t index) {
    return RunOnServer([&] {
        Node& node = m_nodes.at(index);
        if (node.info.unit) node.info.unit->Unplug();
        MarkGone(index);
    });
}

bool HidrawBridge::Plug(std::size_t index) {
    return RunOnServer([&] {
        Node& node = m_nodes.at(index);
        if (node.info.unit) {
            node.info.unit->Plug();
            node.generation = node.info.unit->Generation();
        }
        node.present = true;
    });
}

std::size_t HidrawBridge::OpenCount(std::size_t index) {
    std::size_t count = 0;
    if (!RunOnServer([&] { count = m_nodes.at(index).opens; })) return static_cast<std::size_t>(-1);
    return count;
}

std::size_t HidrawBridge::ForeignWriteCount(std::size_t index) {
    std::size_t count = 0;
    if (!RunOnServer([&] { count = m_nodes.at(index).foreignWrites; })) {
        return static_cast<std::size_t>(-1);
    }
    return count;
}

std::set<std::string> HidrawBridge::WriterStreams(std::size_t index) {
    std::set<std::string> streams;
    RunOnServer([&] { streams = m_nodes.at(index).writerStreams; });
    return streams;
}

HidrawBridge::Node* HidrawBridge::NodeOf(unsigned long ino) {
    if (ino < kFirstNodeIno || ino - kFirstNodeIno >= m_nodes.size()) return nullptr;
    return &m_nodes[ino - kFirstNodeIno];
}

HidrawBridge::OpenFile* HidrawBridge::FileOf(const fuse_file_info* fi) {
    const auto it = m_files.find(fi->fh);
    return it == m_files.end() ? nullptr : &it->second;
}

void HidrawBridge::Lookup(fuse_req_t req, unsigned long parent, const char* name) {
    if (parent != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        if (m_nodes[i].info.name != name || !m_nodes[i].present) continue;
        // No caching: an unplugged node must vanish at once.
        fuse_entry_param entry{};
        entry.ino = kFirstNodeIno + i;
        entry.attr = NodeStat(entry.ino);
        fuse_reply_entry(req, &entry);
        return;
    }
    fuse_reply_err(req, ENOENT);
}

void HidrawBridge::GetAttr(fuse_req_t req, unsigned long ino) {
    if (ino != FUSE_ROOT_ID && NodeOf(ino) == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const struct stat st = NodeStat(ino);
    fuse_reply_attr(req, &st, 0.0);
}

void HidrawBridge::Open(fuse_req_t req, unsigned long ino, fuse_file_info* fi) {
    Node* node = NodeOf(ino);
    if (node == nullptr || !node->present) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    ++node->opens;
    if (node->info.unit) node->info.unit->NoteOpen();
    const std::uint64_t id = m_nextFile++;
    OpenFile& file = m_files[id];
    file.node = ino - kFirstNodeIno;
    file.generation = node->generation;
    fi->fh = id;
    // Reports are not file data: no page cache, no file position.
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void HidrawBridge::Release(fuse_req_t req, fuse_file_info* fi) {
    if (OpenFile* file = FileOf(fi)) {
        for (fuse_req* waiting : file->waitingReads) fuse_reply_err(waiting, EIO);
        if (file->poll != nullptr) fuse_pollhandle_destroy(file->poll);
        m_files.erase(fi->fh);
    }
    fuse_reply_err(req, 0);
}

void HidrawBridge::Read(fuse_req_t req, std::size_t size, fuse_file_info* fi) {
    OpenFile* file = FileOf(fi);
    if (file == nullptr) {
        fuse_reply_err(req, EBADF);
        return;
    }
    if (!file->queue.empty() || file->gone) {
        file->waitingReads.push_back(req);
        file->readSize = size;
        ServeWaitingReads(*file);
        return;
    }
    if (fi->flags & O_NONBLOCK) {
        fuse_reply_err(req, EAGAIN);
        return;
    }
    // Blocks until a report arrives. A signal to the reader interrupts the
    // wait; the callback may run right here if it already came.
    file->waitingReads.push_back(req);
    file->readSize = size;
    fuse_req_interrupt_func(req, BridgeOps::Interrupted, this);
}

void HidrawBridge::ServeWaitingReads(OpenFile& file) {
    while (!file.waitingReads.empty()) {
        fuse_req* req = file.waitingReads.front();
        if (file.queue.empty()) {
            if (!file.gone) return;
            file.waitingReads.pop_front();
            fuse_reply_err(req, EIO);  // as hidraw answers a read after a disconnect
            continue;
        }
        const Item item = file.queue.front();
        file.queue.pop_front();
        file.waitingReads.pop_front();
        if (item.failed) {
            fuse_reply_err(req, EIO);
        } else {
            fuse_reply_buf(req, reinterpret_cast<const char*>(item.payload),
                           std::min(file.readSize, item.length));
        }
    }
}

void HidrawBridge::OnInterrupt(fuse_req_t req) {
    // Called from inside the library with its locks held: remember the
    // request and reply once the library has returned.
    for (auto& [id, file] : m_files) {
        auto it = std::find(file.waitingReads.begin(), file.waitingReads.end(), req);
        if (it == file.waitingReads.end()) continue;
        file.waitingReads.erase(it);
        m_interrupted.push_back(req);
        return;
    }
}

void HidrawBridge::ReplyInterrupted() {
    for (fuse_req* req : m_interrupted) fuse_reply_err(req, EINTR);
    m_interrupted.clear();
}

void HidrawBridge::Write(fuse_req_t req, const char* buf, std::size_t size, fuse_file_info* fi) {
    OpenFile* file = FileOf(fi);
    if (file == nullptr) {
        fuse_reply_err(req, EBADF);
        return;
    }
    if (file->gone) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    // The unit has one unnumbered 64-byte output report, so a write is that
    // report behind report id 0; anything else is the caller's mistake.
    const std::size_t index = file->node;
    Node& node = m_nodes[index];
    if (!file->writerNoted) {
        // The writer waits in write() for this answer, so it is there to
        // be looked at.
        file->writerNoted = true;
        const std::string fds = "/proc/" + std::to_string(fuse_req_ctx(req)->pid) + "/fd/";
        for (const char* fd : {"0", "1", "2"}) {
            char target[4096];
            const ssize_t n = readlink((fds + fd).c_str(), target, sizeof target);
            node.writerStreams.insert(n < 0 ? std::string()
                                            : std::string(target, static_cast<std::size_t>(n)));
        }
    }
    if (size != kReportSize || buf[0] != 0) {
        ++node.foreignWrites;
        fuse_reply_err(req, EINVAL);
        return;
    }
    if (!node.info.unit) {
        fuse_reply_write(req, size);
        return;
    }
    HidReport report;
    std::memcpy(report.data(), buf, kReportSize);
    if (node.info.unit->PortWrite(file->generation, report)) {
        fuse_reply_write(req, size);
        CollectAnswers(node, index);
        return;
    }
    if (!node.info.unit->IsPlugged() || node.info.unit->Generation() != file->generation) {
        MarkGone(index);  // it left the bus as this report arrived
        fuse_reply_err(req, ENODEV);
    } else {
        fuse_reply_err(req, EIO);  // the unit refused the transfer
    }
}

void HidrawBridge::CollectAnswers(Node& node, std::size_t index) {
    node.answerDue = false;
    if (!node.info.unit || !node.present) return;
    sim::SimulatedUnit& unit = *node.info.unit;
    bool gaveUp = false;
    for (;;) {
        const auto at = unit.NextAnswerAt(node.generation);
        if (!at) return;
        const auto now = Clock::now();
        if (*at > now) {
            node.answerDue = true;  // the unit's timing holds it back
            node.dueAt = *at;
            return;
        }
        HidReport answer;
        std::size_t length = 0;
        const ReadResult r = unit.PortRead(node.generation, answer, now, {}, &length);
        Item item{};
        if (r == ReadResult::kAnswered) {
            std::memcpy(item.payload, answer.data() + 1, sizeof item.payload);
            item.length = std::min(length, sizeof item.payload);
        } else if (r == ReadResult::kTimedOut && !gaveUp) {
            // A late answer waits for a read to give up on it. The file's
            // reader is in another process, out of the unit's sight; this
            // read stands in for it, and the next one takes the answer.
            gaveUp = true;
            continue;
        } else if (r == ReadResult::kFailed && unit.IsPlugged()) {
            item.failed = true;  // the fault plan fails this read
        } else if (r == ReadResult::kFailed) {
            MarkGone(index);
            return;
        } else {
            return;
        }
        Deliver(index, item);
        gaveUp = false;
    }
}

void HidrawBridge::Deliver(std::size_t index, const Item& item) {
    // Like hidraw, every open file of the device gets its own copy.
    for (auto& [id, file] : m_files) {
        if (file.node != index || file.gone || file.generation != m_nodes[index].generation) {
            continue;
        }
        if (file.queue.size() >= kQueueLimit) continue;
        file.queue.push_back(item);
        ServeWaitingReads(file);
        WakePoll(file);
    }
}

void HidrawBridge::MarkGone(std::size_t index) {
    Node& node = m_nodes[index];
    if (!node.present) return;
    node.present = false;
    node.answerDue = false;
    for (auto& [id, file] : m_files) {
        if (file.node != index || file.gone) continue;
        file.gone = true;
        ServeWaitingReads(file);
        WakePoll(file);
    }
    if (m_onGone) m_onGone(index);
}

unsigned HidrawBridge::PollMask(const OpenFile& file) const {
    unsigned mask = POLLOUT | POLLWRNORM;
    if (!file.queue.empty()) mask |= POLLIN | POLLRDNORM;
    if (file.gone) mask |= POLLERR | POLLHUP;
    return mask;
}

void HidrawBridge::WakePoll(OpenFile& file) {
    if (file.poll == nullptr) return;
    fuse_lowlevel_notify_poll(file.poll);
    fuse_pollhandle_destroy(file.poll);
    file.poll = nullptr;
}

void HidrawBridge::Poll(fuse_req_t req, fuse_file_info* fi, fuse_pollhandle* ph) {
    OpenFile* file = FileOf(fi);
    if (file == nullptr) {
        if (ph != nullptr) fuse_pollhandle_destroy(ph);
        fuse_reply_err(req, EBADF);
        return;
    }
    if (ph != nullptr) {
        // One handle per file is enough: a single notification wakes every
        // poller of it.
        if (file->poll != nullptr) fuse_pollhandle_destroy(file->poll);
        file->poll = ph;
    }
    fuse_reply_poll(req, PollMask(*file));
}

void HidrawBridge::Ioctl(fuse_req_t req, unsigned long ino, unsigned cmd, unsigned flags,
                         std::size_t outSize) {
    Node* node = NodeOf(ino);
    if (node == nullptr || (flags & FUSE_IOCTL_COMPAT)) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    const std::vector<std::uint8_t>& desc = node->info.reportDescriptor;
    if (cmd == HIDIOCGRDESCSIZE && outSize >= sizeof(int)) {
        const int size = static_cast<int>(desc.size());
        fuse_reply_ioctl(req, 0, &size, sizeof size);
    } else if (cmd == HIDIOCGRDESC && outSize >= sizeof(hidraw_report_descriptor)) {
        // The size-encoded request only copies out, so the caller's size
        // field is not seen; the whole descriptor is returned.
        auto out = std::make_unique<hidraw_report_descriptor>();
        out->size = static_cast<std::uint32_t>(desc.size());
        std::copy(desc.begin(), desc.end(), out->value);
        fuse_reply_ioctl(req, 0, out.get(), sizeof *out);
    } else if (cmd == HIDIOCGRAWINFO && outSize >= sizeof(hidraw_devinfo)) {
        hidraw_devinfo info{};
        info.bustype = 0x03;  // USB
        info.vendor = static_cast<__s16>(node->info.vendorId);
        info.product = static_cast<__s16>(node->info.productId);
        fuse_reply_ioctl(req, 0, &info, sizeof info);
    } else {
        fuse_reply_err(req, ENOTTY);
    }
}

// ---- the session's I/O hooks --------------------------------------------

ssize_t HidrawBridge::ReadDevice(int fd, void* buf, std::size_t len) {
    const ssize_t n = read(fd, buf, len);
    if (n >= static_cast<ssize_t>(sizeof(fuse_in_header))) {
        fuse_in_header in;
        std::memcpy(&in, buf, sizeof in);
        if (in.opcode == FUSE_OPEN) m_openUniques.insert(in.unique);
    }
    return n;
}

ssize_t HidrawBridge::WriteDevice(int fd, struct iovec* iov, int count) {
    // A FUSE file has a file position, and the kernel serialises reads and
    // writes on it: a read blocked waiting for a report would hold up the
    // write that asks for it. Marking the open as a stream removes the
    // position, as hidraw's character device has none.
    if (count >= 2 && iov[0].iov_len >= sizeof(fuse_out_header)) {
        fuse_out_header out;
        std::memcpy(&out, iov[0].iov_base, sizeof out);
        if (out.unique != 0 && m_openUniques.erase(out.unique) > 0 && out.error == 0 &&
            iov[1].iov_len >= sizeof(fuse_open_out)) {
            fuse_open_out open;
            std::memcpy(&open, iov[1].iov_base, sizeof open);
            open.open_flags |= FOPEN_STREAM;
            std::memcpy(iov[1].iov_base, &open, sizeof open);
        }
    } else if (count >= 1 && iov[0].iov_len >= sizeof(fuse_out_header)) {
        fuse_out_header out;
        std::memcpy(&out, iov[0].iov_base, sizeof out);
        if (out.unique != 0) m_openUniques.erase(out.unique);
    }
    // One message per reply; a relay that has died must fail the send, not
    // raise SIGPIPE in the test process.
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    return sendmsg(fd, &msg, MSG_NOSIGNAL);
}

}  // namespace qv::e2e
