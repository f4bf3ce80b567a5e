// How soon the Windows HID port returns: a read at its deadline, a read told
// to stop, a write the device refuses, an answer arriving, a unit that has
// gone. Under wine: wine's keyboard stands in for an interface that sends
// nothing, and a named pipe for the unit. The tests bound these only
// against a hang or a missed stop; the figures are here.
//
//   hid_timing_bench.exe [--rounds N]
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_report.h"
#include "device/stop.h"
#include "device/windows_hid_bus.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

// Wine's own HID devices; its keyboard sends nothing unasked.
constexpr std::uint16_t kWineVendorId = 0x845E;
constexpr std::uint16_t kWineKeyboard = 0x0002;
// A read that only a stop or an answer is to end.
constexpr auto kFarDeadline = 30s;
// Long enough for a read to be waiting before the stop or the answer comes.
constexpr auto kLeadTime = 20ms;

void PrintHeader() {
    std::printf("%-44s %6s %9s %9s %9s %9s\n", "what (ms)", "rounds", "min", "median", "p90",
                "max");
}

// One row: `measure` gives the time of interest of one round.
void Row(const char* what, int rounds, const std::function<Micros()>& measure) {
    std::vector<Micros> times;
    for (int i = 0; i < rounds; ++i) times.push_back(measure());
    std::sort(times.begin(), times.end());
    const auto ms = [](Micros t) { return static_cast<double>(t.count()) / 1000.0; };
    const auto at = [&](double q) {
        return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
    };
    std::printf("%-44s %6d %9.2f %9.2f %9.2f %9.2f\n", what, rounds, ms(times.front()), ms(at(0.5)),
                ms(at(0.9)), ms(times.back()));
    std::fflush(stdout);
}

Micros Since(Clock::time_point start) {
    return std::chrono::duration_cast<Micros>(Clock::now() - start);
}

void IdleInterfaceRows(int rounds) {
    qv::WindowsHidBus bus;
    std::unique_ptr<qv::HidPort> port;
    for (const qv::HidInterfaceInfo& i : bus.Enumerate()) {
        if (i.vendorId == kWineVendorId && i.productId == kWineKeyboard) port = bus.Open(i.path);
    }
    if (!port) {
        std::printf("(no idle interface: wine's keyboard was not found or did not open)\n");
        return;
    }
    qv::HidReport report{};
    for (const auto wait : {0ms, 200ms}) {
        const std::string what =
            "read past its deadline of " + std::to_string(wait.count()) + " ms";
        Row(what.c_str(), wait == 0ms ? rounds : std::max(1, rounds / 5), [&] {
            const auto deadline = Clock::now() + wait;
            port->Read(report, deadline, {});
            return std::chrono::duration_cast<Micros>(Clock::now() - deadline);
        });
    }
    Row("read with a stop already made", rounds, [&] {
        qv::StopSource stop;
        stop.request_stop();
        const auto start = Clock::now();
        port->Read(report, start + kFarDeadline, stop.get_token());
        return Since(start);
    });
    Row("read after a stop made while it waits", rounds, [&] {
        qv::StopSource stop;
        std::atomic<Clock::time_point> stoppedAt{};
        std::jthread stopper([&] {
            std::this_thread::sleep_for(kLeadTime);
            stoppedAt = Clock::now();
            stop.request_stop();
        });
        port->Read(report, Clock::now() + kFarDeadline, stop.get_token());
        const auto ended = Clock::now();
        stopper.join();
        return std::chrono::duration_cast<Micros>(ended - stoppedAt.load());
    });
    qv::HidReport out{};
    qv::EncodeCommand(out, qv::CMD_READ_INFO);
    Row("write the device has no report for", std::max(1, rounds / 5), [&] {
        const auto start = Clock::now();
        port->Write(out);
        return Since(start);
    });
}

// A named pipe in the unit's place, opened the way the bus opens a unit.
class PipeUnit {
public:
    explicit PipeUnit(int n)
        : m_name(R"(\\.\pipe\quorvel-bench-)" + std::to_string(GetCurrentProcessId()) + "-" +
                 std::to_string(n)) {
        m_unit = CreateNamedPipeA(m_name.c_str(), PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                  qv::kReportSize * 4, qv::kReportSize * 4, 0, nullptr);
        if (m_unit != INVALID_HANDLE_VALUE) port = qv::WindowsHidBus().Open(m_name);
    }
    ~PipeUnit() {
        port.reset();
        Go();
    }
    PipeUnit(const PipeUnit&) = delete;
    PipeUnit& operator=(const PipeUnit&) = delete;

    bool Send(const qv::HidReport& r) {
        DWORD written = 0;
        return WriteFile(m_unit, r.data(), qv::kReportSize, &written, nullptr) != FALSE;
    }
    void Go() {
        if (m_unit != INVALID_HANDLE_VALUE) CloseHandle(m_unit);
        m_unit = INVALID_HANDLE_VALUE;
    }

    std::unique_ptr<qv::HidPort> port;

private:
    std::string m_name;
    HANDLE m_unit = INVALID_HANDLE_VALUE;
};

void PipeUnitRows(int rounds) {
    int made = 0;
    qv::HidReport answer{};
    qv::HidReport report{};
    {
        PipeUnit unit(made++);
        if (!unit.port) {
            std::printf("(no pipe unit: the bus did not open a named pipe)\n");
            return;
        }
        Row("read after an answer sent while it waits", rounds, [&] {
            std::atomic<Clock::time_point> sentAt{};
            std::jthread sender([&] {
                std::this_thread::sleep_for(kLeadTime);
                sentAt = Clock::now();
                unit.Send(answer);
            });
            unit.port->Read(report, Clock::now() + kFarDeadline, {});
            const auto ended = Clock::now();
            sender.join();
            return std::chrono::duration_cast<Micros>(ended - sentAt.load());
        });
    }
    Row("read on a unit that has gone", rounds, [&] {
        PipeUnit unit(made++);
        unit.Go();
        const auto start = Clock::now();
        if (unit.port) unit.port->Read(report, start + kFarDeadline, {});
        return Since(start);
    });
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 50;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    PrintHeader();
    IdleInterfaceRows(rounds);
    PipeUnitRows(rounds);
    return 0;
}
