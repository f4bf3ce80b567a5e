// The Windows HID backend on what wine has: its own virtual mouse and
// keyboard as HID interfaces (no unit among them), and named pipes standing
// in for the unit behind a handle opened the way the bus opens one.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/device_link.h"
#include "device/hid_report.h"
#include "device/stop.h"
#include "device/windows_hid_bus.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The vendor id wine gives the HID devices it makes up itself.
constexpr std::uint16_t kWineVendorId = 0x845E;

// How late a call may return on a loaded machine: wine's server and
// services, the test and other builds sharing two cores. The bounds below
// guard against a hang or a missed stop, not against slowness: a missed
// stop runs into kFarDeadline, far beyond them. How fast these calls are is
// measured by bench/windows (hid_timing_bench).
constexpr auto kLoadedMachineSlack = 2s;
// The deadline of a read that only an answer, a failure or a stop is to end.
constexpr auto kFarDeadline = 30s;
// The port gives a write the device does not take this long.
constexpr auto kWriteTimeout = 1s;

bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<HidInterfaceInfo> WineDevices(WindowsHidBus& bus) {
    std::vector<HidInterfaceInfo> found = bus.Enumerate();
    std::erase_if(found, [](const HidInterfaceInfo& i) { return i.vendorId != kWineVendorId; });
    return found;
}

// A report no answer would ever hold: whatever a failed read touches shows.
HidReport Marked() {
    HidReport r;
    r.fill(0xEE);
    return r;
}

class WindowsHidBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!UnderWine()) GTEST_SKIP() << "these cases rely on wine's own HID devices";
    }
    WindowsHidBus bus;
};

TEST_F(WindowsHidBusTest, ListsEachInterfaceOnceWithItsIdsInAStableOrder) {
    const std::vector<HidInterfaceInfo> first = bus.Enumerate();
    std::set<std::pair<std::uint16_t, std::uint16_t>> ids;
    std::set<std::string> paths, instances;
    for (const HidInterfaceInfo& i : first) {
        ids.insert({i.vendorId, i.productId});
        paths.insert(i.path);
        instances.insert(i.instance);
        EXPECT_FALSE(i.instance.empty()) << i.path;
    }
    // Wine's mouse and keyboard, with the ids the HID class driver gives.
    EXPECT_TRUE(ids.count({kWineVendorId, 0x0001})) << "no mouse";
    EXPECT_TRUE(ids.count({kWineVendorId, 0x0002})) << "no keyboard";
    EXPECT_FALSE(ids.count({kTargetVendorId, kTargetProductId})) << "a unit under wine?";
    EXPECT_EQ(paths.size(), first.size());
    EXPECT_EQ(instances.size(), first.size()) << "two devices with one instance";

    const std::vector<HidInterfaceInfo> again = bus.Enumerate();
    ASSERT_EQ(again.size(), first.size());
    for (std::size_t n = 0; n < first.size(); ++n) {
        EXPECT_TRUE(SameInterface(first[n], again[n])) << first[n].path;
    }
}

TEST_F(WindowsHidBusTest, NoUnitIsFoundAmongOtherDevicesAndNoneIsKeptOpen) {
    const std::vector<HidInterfaceInfo> others = WineDevices(bus);
    ASSERT_FALSE(others.empty());
    DeviceLink link(std::make_shared<WindowsHidBus>());
    const DeviceLink::Lock lock = link.Acquire();
    EXPECT_EQ(link.FindDevice(), 0);
    EXPECT_FALSE(link.HasDevice());
    // Named, a device with other ids is not taken for the unit either.
    EXPECT_EQ(link.FindDeviceAt(others.front().path), 0);
    EXPECT_FALSE(link.HasDevice());
}

TEST_F(WindowsHidBusTest, APathThatCannotBeOpenedGivesNoPort) {
    const char* const paths[] = {
        "",
        // The unit's interface as Windows would name it, with nothing there.
        R"(\\?\hid#vid_0079&pid_1836#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
        R"(\\.\pipe\quorvel-nobody-listens)",
        R"(C:\windows)",  // a folder
    };
    for (const char* path : paths) {
        EXPECT_EQ(bus.Open(path), nullptr) << path;
        DeviceLink link(std::make_shared<WindowsHidBus>());
        const DeviceLink::Lock lock = link.Acquire();
        EXPECT_EQ(link.FindDeviceAt(path), 0) << path;
    }
}

// A read on a real HID interface that sends nothing: wine's keyboard,
// opened for reading and writing as the unit would be.
class IdleInterfaceTest : public WindowsHidBusTest {
protected:
    void SetUp() override {
        WindowsHidBusTest::SetUp();
        if (IsSkipped()) return;
        for (const HidInterfaceInfo& i : WineDevices(bus)) {
            if (i.productId == 0x0002) port = bus.Open(i.path);
        }
        ASSERT_NE(port, nullptr) << "wine's keyboard did not open";
    }
    std::unique_ptr<HidPort> port;
};

TEST_F(IdleInterfaceTest, AReadEndsAtItsDeadlineAndLeavesTheReportAlone) {
    for (const auto wait : {0ms, 200ms}) {
        HidReport report = Marked();
        const auto start = Clock::now();
        EXPECT_EQ(port->Read(report, start + wait, {}), ReadResult::kTimedOut);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, wait);
        EXPECT_LT(took, wait + kLoadedMachineSlack);
        EXPECT_EQ(report, Marked());
    }
}

TEST_F(IdleInterfaceTest, AReadEndsSoonAfterAStopAndAtOnceOnOneAlreadyMade) {
    qv::StopSource early;
    early.request_stop();
    HidReport report = Marked();
    auto start = Clock::now();
    EXPECT_EQ(port->Read(report, start + kFarDeadline, early.get_token()), ReadResult::kStopped);
    EXPECT_LT(Clock::now() - start, kLoadedMachineSlack);

    qv::StopSource later;
    std::atomic<Clock::time_point> stoppedAt{Clock::time_point::max()};
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stoppedAt = Clock::now();
        later.request_stop();
    });
    EXPECT_EQ(port->Read(report, Clock::now() + kFarDeadline, later.get_token()),
              ReadResult::kStopped);
    const auto ended = Clock::now();
    ASSERT_NE(stoppedAt.load(), Clock::time_point::max()) << "ended before the stop";
    EXPECT_LT(ended - stoppedAt.load(), kLoadedMachineSlack) << "the stop was not seen";
    EXPECT_EQ(report, Marked());

    // The cancelled reads left nothing pending behind them.
    EXPECT_EQ(port->Read(report, Clock::now() + 50ms, {}), ReadResult::kTimedOut);
}

TEST_F(IdleInterfaceTest, AReportTheDeviceHasNoPlaceForFailsToWrite) {
    HidReport out{};
    EncodeCommand(out, CMD_READ_INFO);
    const auto start = Clock::now();
    EXPECT_FALSE(port->Write(out));
    EXPECT_LT(Clock::now() - start, kWriteTimeout + kLoadedMachineSlack);
}

// Writing is this program's alone while a port lives: a second open for
// writing, by this process or another, is refused as busy; a reader that
// shares is let in. Shown on a file, where wine's server judges the sharing
// as Windows does (wine's own HID devices let every open through).
TEST(WindowsHidBusOpen, ASecondOpenOfAnOpenPathIsRefusedAsBusy) {
    char folder[MAX_PATH] = {};
    ASSERT_GT(GetTempPathA(MAX_PATH, folder), 0u);
    const std::string path =
        std::string(folder) + "quorvel-open-twice-" + std::to_string(GetCurrentProcessId());
    const HANDLE made = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_TEMPORARY, nullptr);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    CloseHandle(made);

    OpenFailure why = OpenFailure::kBusy;
    std::unique_ptr<HidPort> first = WindowsHidBus().Open(path, &why);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(why, OpenFailure::kNone);
    EXPECT_EQ(WindowsHidBus().Open(path, &why), nullptr) << "opened twice";
    EXPECT_EQ(why, OpenFailure::kBusy);
    const HANDLE reader =
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "a sharing reader was shut out";
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    first.reset();
    EXPECT_NE(WindowsHidBus().Open(path, &why), nullptr) << "still busy once closed";
    DeleteFileA(path.c_str());
}

// The other end of a handle that the bus opened: a named pipe in the place of
// the unit, so a test can answer, answer short, or go away.
class PipeUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name =
            R"(\\.\pipe\quorvel-unit-)" + std::to_string(GetCurrentProcessId());
        m_unit = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                  kReportSize * 4, kReportSize * 4, 0, nullptr);
        ASSERT_NE(m_unit, INVALID_HANDLE_VALUE);
        port = WindowsHidBus().Open(name);
        ASSERT_NE(port, nullptr);
    }
    void TearDown() override {
        port.reset();
        if (m_unit != INVALID_HANDLE_VALUE) CloseHandle(m_unit);
    }

    void UnitSends(const std::uint8_t* bytes, DWORD size) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(m_unit, bytes, size, &written, nullptr));
        ASSERT_EQ(written, size);
    }
    std::vector<std::uint8_t> UnitReceives() {
        std::vector<std::uint8_t> got(kReportSize * 2);
        DWORD read = 0;
        if (!ReadFile(m_unit, got.data(), static_cast<DWORD>(got.size()), &read, nullptr))
            return {};
        got.resize(read);
        return got;
    }
    void UnitGoes() {
        CloseHandle(m_unit);
        m_unit = INVALID_HANDLE_VALUE;
    }

    std::unique_ptr<HidPort> port;

private:
    HANDLE m_unit = INVALID_HANDLE_VALUE;
};

// A read-info answer as Windows delivers it: report id 0, then the payload.
HidReport ReadInfoAnswer() {
    HidReport in{};
    in[0] = 0;
    in[Payload(4)] = 0x00;
    in[Payload(5)] = 0x2C;
    in[Payload(6)] = 0x01;
    in[Payload(7)] = 0x15;
    in[Payload(63)] = 0x77;  // which a shift by one would lose
    return in;
}

TEST_F(PipeUnitTest, AnAnswerKeepsItsReportIdInFront) {
    const HidReport sent = ReadInfoAnswer();
    struct Case {
        const char* what;
        std::chrono::milliseconds answerAfter;
    };
    for (const Case c : {Case{"waiting already", 0ms}, Case{"while the read waits", 100ms}}) {
        SCOPED_TRACE(c.what);
        std::jthread unit([&] {
            std::this_thread::sleep_for(c.answerAfter);
            UnitSends(sent.data(), kReportSize);
        });
        if (c.answerAfter == 0ms) unit.join();
        HidReport report = Marked();
        const auto start = Clock::now();
        ASSERT_EQ(port->Read(report, start + kFarDeadline, {}), ReadResult::kAnswered);
        EXPECT_LT(Clock::now() - start, c.answerAfter + kLoadedMachineSlack)
            << "the answer did not end the wait";
        EXPECT_EQ(report, sent);
        const DeviceInfo info = DecodeReadInfo(report);
        EXPECT_EQ(info.type, 0x002C);
        EXPECT_EQ(info.version, 0x0115);
    }
}

TEST_F(PipeUnitTest, AShortAnswerFailsTheReadAndLeavesTheReportAlone) {
    const HidReport sent = ReadInfoAnswer();
    UnitSends(sent.data(), 10);
    HidReport report = Marked();
    EXPECT_EQ(port->Read(report, Clock::now() + kFarDeadline, {}), ReadResult::kFailed);
    EXPECT_EQ(report, Marked());
}

TEST_F(PipeUnitTest, AReportGoesOutWholeWithItsIdFirst) {
    HidReport out{};
    EncodeErasePage(out, 0x0600, 3);
    ASSERT_TRUE(port->Write(out));
    const std::vector<std::uint8_t> got = UnitReceives();
    ASSERT_EQ(got.size(), kReportSize);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), out.begin()));
}

TEST_F(PipeUnitTest, AGoneUnitFailsReadsAndWrites) {
    UnitGoes();
    HidReport report = Marked();
    const auto start = Clock::now();
    EXPECT_EQ(port->Read(report, start + kFarDeadline, {}), ReadResult::kFailed);
    EXPECT_LT(Clock::now() - start, kLoadedMachineSlack) << "a gone unit was waited for";
    EXPECT_EQ(report, Marked());
    HidReport out{};
    EncodeCommand(out, CMD_KEEP_ALIVE);
    EXPECT_FALSE(port->Write(out));
}

}  // namespace
}  // namespace qv
