// Serves simulated units as hidraw nodes: a small FUSE file system whose
// files behave as the kernel's /dev/hidrawN do for hidapi. One write is one
// output report (report id first, 65 bytes); one read returns one 64-byte
// input report without the id (fewer bytes where the unit's fault plan cuts
// an answer short) and blocks until there is one; poll reports
// readable while reports are queued and error plus hang-up once the device
// is gone; the report-descriptor ioctls are answered.
//
// The server runs on one thread of its own and never waits on anything but
// its FUSE requests and its task queue: a stalled server would hang every
// process that touches the mount, even in open(). The FUSE device itself is
// held by a small relay process, so that whatever happens to the test
// process, no client of the mount is left waiting on a server that is gone.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulated_unit.h"

struct fuse_session;
struct fuse_pollhandle;
struct fuse_req;
struct fuse_file_info;

namespace qv::e2e {

struct BridgeNode {
    std::string name;  // file name in the mount, e.g. "hidraw2"
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // Null for a decoy: an interface of some other device, which takes
    // writes and never sends a report.
    std::shared_ptr<sim::SimulatedUnit> unit;
    std::vector<std::uint8_t> reportDescriptor;
};

class HidrawBridge {
public:
    // Called on the server thread when a node's unit has left the bus, be it
    // through Unplug() or during a write; the owner removes what announces
    // the node (its sysfs entry, its /dev link).
    using GoneHandler = std::function<void(std::size_t node)>;

    // Mounts on `mountDir` (an existing, empty directory) and starts
    // serving. Error() tells whether that worked.
    HidrawBridge(std::string mountDir, GoneHandler onGone);
    ~HidrawBridge();
    HidrawBridge(const HidrawBridge&) = delete;
    HidrawBridge& operator=(const HidrawBridge&) = delete;

    const std::string& Error() const { return m_error; }

    // The calls below run on the server thread and wait for it (a server
    // that does not answer within seconds aborts the run); false once the
    // server has stopped.
    bool AddNode(BridgeNode node, std::size_t& index);
    // The unit leaves the bus: open files fail from now on, the name
    // disappears from the mount, and the GoneHandler runs.
    bool Unplug(std::size_t node);
    // The unit is back; only files opened after this reach it.
    bool Plug(std::size_t node);
    // How often the node was opened since it was added.
    std::size_t OpenCount(std::size_t node);
    // How many writes to the node were no report of the unit (another size
    // than 65 bytes, or a report id other than 0): bytes the program never
    // meant for it, such as its own output on a descriptor that is the node.
    // hidraw would pass most of them on to the device; the bridge refuses
    // them and counts them.
    std::size_t ForeignWriteCount(std::size_t node);
    // What the processes that wrote to the node held as their stdin, stdout
    // and stderr at their first write to it, as /proc names them ("" for a
    // descriptor that was closed): a program that has the node as one of
    // them may put its output on the unit.
    std::set<std::string> WriterStreams(std::size_t node);

private:
    friend struct BridgeOps;

    struct Node {
        BridgeNode info;
        bool present = true;
        std::uint64_t generation = 0;  // the unit's, as of the last plug
        std::size_t opens = 0;
        std::size_t foreignWrites = 0;
        std::set<std::string> writerStreams;
        bool answerDue = false;  // an answer is queued but not ready yet
        std::chrono::steady_clock::time_point dueAt{};
    };
    struct Item {
        bool failed = false;  // the read of this report fails
        std::uint8_t payload[64];
        std::size_t length = sizeof payload;  // fewer for a short report
    };
    struct OpenFile {
        std::size_t node = 0;
        std::uint64_t generation = 0;
        bool gone = false;
        bool writerNoted = false;  // its writer's streams are in writerStreams
        std::deque<Item> queue;
        std::deque<fuse_req*> waitingReads;
        std::size_t readSize = 0;  // of the reads waiting, all the same
        fuse_pollhandle* poll = nullptr;
    };

    void Serve(std::promise<std::string>& started);
    Node* NodeOf(unsigned long ino);
    OpenFile* FileOf(const fuse_file_info* fi);
    void Lookup(fuse_req* req, unsigned long parent, const char* name);
    void GetAttr(fuse_req* req, unsigned long ino);
    void Open(fuse_req* req, unsigned long ino, fuse_file_info* fi);
    void Release(fuse_req* req, fuse_file_info* fi);
    void Read(fuse_req* req, std::size_t size, fuse_file_info* fi);
    void Write(fuse_req* req, const char* buf, std::size_t size, fuse_file_info* fi);
    void Poll(fuse_req* req, fuse_file_info* fi, fuse_pollhandle* ph);
    void Ioctl(fuse_req* req, unsigned long ino, unsigned cmd, unsigned flags, std::size_t outSize);
    void OnInterrupt(fuse_req* req);
    ssize_t ReadDevice(int fd, void* buf, std::size_t len);
    ssize_t WriteDevice(int fd, struct iovec* iov, int count);

    bool RunOnServer(std::function<void()> task);
    void RunTasks();

    void CollectAnswers(Node& node, std::size_t index);
    void Deliver(std::size_t index, const Item& item);
    void MarkGone(std::size_t index);
    void ServeWaitingReads(OpenFile& file);
    void WakePoll(OpenFile& file);
    unsigned PollMask(const OpenFile& file) const;
    void ReplyInterrupted();

    const std::string m_mountDir;
    const GoneHandler m_onGone;
    std::string m_error;
    fuse_session* m_session = nullptr;
    int m_fuseFd = -1;       // until the relay has it
    int m_relaySocket = -1;  // the relay's end, until it has it
    int m_socket = -1;       // the bridge's end, owned by the session
    pid_t m_relay = -1;
    int m_wakeFd = -1;
    bool m_mounted = false;
    std::thread m_thread;
    std::atomic<std::thread::id> m_serverId{};

    // The task queue is the one thing other threads touch.
    std::mutex m_taskMutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;

    // Server-thread state.
    std::deque<Node> m_nodes;
    std::map<std::uint64_t, OpenFile> m_files;
    std::uint64_t m_nextFile = 1;
    std::vector<fuse_req*> m_interrupted;
    // FUSE_OPEN requests whose reply still has to be marked as a stream;
    // the library has no field for that flag.
    std::set<std::uint64_t> m_openUniques;
};

}  // namespace qv::e2e
