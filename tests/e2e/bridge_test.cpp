// The bridge itself, through plain file calls on /dev/hidrawN: what hidapi
// relies on of a hidraw node must hold, or the tests above it prove nothing.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "device/hid_report.h"
#include "tests/e2e/e2e_fixture.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

HidReport ReadInfoRequest() {
    HidReport r{};
    EncodeCommand(r, CMD_READ_INFO);
    return r;
}

void NoteSignal(int) {}

// Interrupts `thread` until `done` is ready: a signal sent before the
// thread has entered its system call is simply lost, so it is repeated.
template <typename T>
bool InterruptUntil(pthread_t thread, std::future<T>& done) {
    struct sigaction sa {};
    sa.sa_handler = NoteSignal;  // no SA_RESTART: the call returns EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    for (int i = 0; i < 250; ++i) {
        pthread_kill(thread, SIGUSR1);
        if (done.wait_for(20ms) == std::future_status::ready) return true;
    }
    return false;
}

TEST_F(EndToEnd, TheNodeSpeaksHidrawReportsAndIoctls) {
    auto unit = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0A03);
    AddUnit(2, unit);
    Fd fd(open(HidrawRig::DevPath(2).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);

    int size = 0;
    ASSERT_EQ(ioctl(fd.get(), HIDIOCGRDESCSIZE, &size), 0) << std::strerror(errno);
    EXPECT_EQ(static_cast<std::size_t>(size), UnitReportDescriptor().size());
    hidraw_report_descriptor desc{};
    desc.size = static_cast<std::uint32_t>(size);
    ASSERT_EQ(ioctl(fd.get(), HIDIOCGRDESC, &desc), 0) << std::strerror(errno);
    EXPECT_TRUE(
        std::equal(UnitReportDescriptor().begin(), UnitReportDescriptor().end(), desc.value));
    hidraw_devinfo info{};
    ASSERT_EQ(ioctl(fd.get(), HIDIOCGRAWINFO, &info), 0) << std::strerror(errno);
    EXPECT_EQ(static_cast<std::uint16_t>(info.vendor), 0x0079);
    EXPECT_EQ(static_cast<std::uint16_t>(info.product), 0x1836);

    // A write is exactly one report behind report id 0; a report that lost
    // its id byte, or carries a report id the unit does not have, is refused
    // and counted as foreign.
    const HidReport request = ReadInfoRequest();
    EXPECT_EQ(write(fd.get(), request.data() + 1, kPayloadSize), -1);
    EXPECT_EQ(errno, EINVAL);
    HidReport numbered = request;
    numbered[0] = 1;
    EXPECT_EQ(write(fd.get(), numbered.data(), kReportSize), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(unit->WriteCount(), 0u);
    ASSERT_EQ(write(fd.get(), request.data(), kReportSize), static_cast<ssize_t>(kReportSize));
    EXPECT_EQ(rig->ForeignWriteCount(2), 2u);

    // The answer comes back as the 64 payload bytes, without an id byte,
    // even when the reader offers room for 65.
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    std::uint8_t answer[kReportSize] = {};
    ASSERT_EQ(read(fd.get(), answer, sizeof answer), static_cast<ssize_t>(kPayloadSize));
    EXPECT_EQ(std::memcmp(answer, request.data() + 1, 4), 0);  // the command word, echoed
    const std::uint8_t typeAndVersion[] = {0x00, 0x2C, 0x0A, 0x03};
    EXPECT_EQ(std::memcmp(answer + 4, typeAndVersion, 4), 0);

    // Nothing more is queued: a non-blocking read says so instead of waiting.
    Fd nonBlocking(open(HidrawRig::DevPath(2).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(nonBlocking.get(), 0);
    EXPECT_EQ(read(nonBlocking.get(), answer, kPayloadSize), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(EndToEnd, AShortAnswerIsReadAsTheBytesTheUnitSent) {
    auto unit = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0A03);
    unit->SetFaultPlan({.shortAnswerAt = 0, .shortAnswerLength = 6});
    AddUnit(2, unit);
    Fd fd(open(HidrawRig::DevPath(2).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    // The command word, the type, the version: the short one stops after
    // the type; the next answer is whole again.
    const std::uint8_t sent[] = {0xA5, CMD_READ_INFO, 0x5A, 0x1E, 0x00, 0x2C, 0x0A, 0x03};
    const HidReport request = ReadInfoRequest();
    for (const ssize_t expected : {ssize_t{6}, static_cast<ssize_t>(kPayloadSize)}) {
        ASSERT_EQ(write(fd.get(), request.data(), kReportSize), static_cast<ssize_t>(kReportSize));
        std::uint8_t answer[kReportSize] = {};
        ASSERT_EQ(read(fd.get(), answer, sizeof answer), expected);
        const auto compared = std::min(sizeof sent, static_cast<std::size_t>(expected));
        EXPECT_EQ(std::memcmp(answer, sent, compared), 0);
    }
}

TEST_F(EndToEnd, EveryOpenFileGetsItsOwnCopyOfAReport) {
    auto unit = std::make_shared<sim::SimulatedUnit>();
    AddUnit(2, unit);
    Fd a(open(HidrawRig::DevPath(2).c_str(), O_RDWR | O_CLOEXEC));
    Fd b(open(HidrawRig::DevPath(2).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(a.get(), 0);
    ASSERT_GE(b.get(), 0);
    EXPECT_EQ(rig->OpenCount(2), 2u);
    EXPECT_EQ(unit->OpenCount(), 2u);
    const HidReport request = ReadInfoRequest();
    ASSERT_EQ(write(a.get(), request.data(), kReportSize), static_cast<ssize_t>(kReportSize));
    for (int fd : {a.get(), b.get()}) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        std::uint8_t answer[kPayloadSize];
        EXPECT_EQ(read(fd, answer, sizeof answer), static_cast<ssize_t>(kPayloadSize));
    }
}

TEST_F(EndToEnd, ABlockedReadHoldsUpNeitherAWriteNorASignal) {
    auto unit = std::make_shared<sim::SimulatedUnit>();
    AddUnit(2, unit);
    Fd fd(open(HidrawRig::DevPath(2).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);

    // One thread waits in read() for the answer another thread's write on
    // the same file asks for: the file must not serialise the two.
    std::promise<pthread_t> readerThread;
    auto reader = std::async(std::launch::async, [&] {
        readerThread.set_value(pthread_self());
        std::uint8_t answer[kPayloadSize];
        const ssize_t n = read(fd.get(), answer, sizeof answer);
        return n == static_cast<ssize_t>(kPayloadSize) ? answer[1] : -errno;
    });
    const pthread_t readerId = readerThread.get_future().get();
    std::this_thread::sleep_for(50ms);  // lets the reader block (the test holds without it)
    const HidReport request = ReadInfoRequest();
    auto writer = std::async(std::launch::async,
                             [&] { return write(fd.get(), request.data(), kReportSize); });
    const bool written = writer.wait_for(5s) == std::future_status::ready;
    if (!written) {
        // Frees both threads, so that the failure below ends the test.
        InterruptUntil(readerId, reader);
        rig->Unplug(2);
    }
    ASSERT_TRUE(written) << "a write waited behind a blocked read";
    EXPECT_EQ(writer.get(), static_cast<ssize_t>(kReportSize));
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), CMD_READ_INFO);

    // A unit that never answers leaves the read blocked until a signal
    // interrupts it.
    unit->SetFaultPlan({.neverAnswer = true});
    std::promise<pthread_t> silentThread;
    auto silent = std::async(std::launch::async, [&] {
        silentThread.set_value(pthread_self());
        std::uint8_t answer[kPayloadSize];
        return read(fd.get(), answer, sizeof answer) < 0 ? errno : 0;
    });
    const pthread_t silentId = silentThread.get_future().get();
    ASSERT_EQ(write(fd.get(), request.data(), kReportSize), static_cast<ssize_t>(kReportSize));
    EXPECT_EQ(silent.wait_for(100ms), std::future_status::timeout);
    const bool interrupted = InterruptUntil(silentId, silent);
    if (!interrupted) rig->Unplug(2);  // fails the read, so the test can end
    ASSERT_TRUE(interrupted) << "a signal did not end a blocked read";
    EXPECT_EQ(silent.get(), EINTR);
}

TEST_F(EndToEnd, AnUnplugFailsTheOpenFileAndRemovesTheNode) {
    auto unit = std::make_shared<sim::SimulatedUnit>();
    AddUnit(2, unit);
    Fd fd(open(HidrawRig::DevPath(2).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    struct stat st;
    ASSERT_EQ(stat("/sys/class/hidraw/hidraw2/device/uevent", &st), 0);

    ASSERT_TRUE(rig->Unplug(2));
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(p.revents & (POLLERR | POLLHUP), POLLERR | POLLHUP);
    const HidReport request = ReadInfoRequest();
    EXPECT_EQ(write(fd.get(), request.data(), kReportSize), -1);
    EXPECT_EQ(errno, ENODEV);
    std::uint8_t answer[kPayloadSize];
    EXPECT_EQ(read(fd.get(), answer, sizeof answer), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(stat("/sys/class/hidraw/hidraw2", &st), 0);
    EXPECT_NE(stat(HidrawRig::DevPath(2).c_str(), &st), 0);
    EXPECT_LT(open((BridgeMountDir() + "/hidraw2").c_str(), O_RDWR | O_CLOEXEC), 0);

    // Back on the bus, it is a new device: the old file stays dead.
    ASSERT_TRUE(rig->Plug(2));
    EXPECT_EQ(write(fd.get(), request.data(), kReportSize), -1);
    Fd again(open(HidrawRig::DevPath(2).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(again.get(), 0);
    EXPECT_EQ(write(again.get(), request.data(), kReportSize), static_cast<ssize_t>(kReportSize));
}

}  // namespace
}  // namespace qv::e2e
