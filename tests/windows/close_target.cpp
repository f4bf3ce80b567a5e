// The window program as the close tests and the close bench meet it: the
// application object and its dialog on a simulated unit, in the state its
// one argument names.
//
//   close_target.exe searching   no unit on the bus
//   close_target.exe attached    a unit, found and shown
//   close_target.exe hung        a unit whose keep-alive write never
//                                returns; the event named by HungEventName
//                                is set once a probe is stuck in it
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "app/update_firmware_app.h"
#include "device/hid_report.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "tests/support/write_hook_port.h"
#include "tests/windows/close_timing.h"

namespace {

// The simulated bus, whose ports never return from a keep-alive's write: a
// unit the system keeps a write pending on.
class HungProbeBus final : public qv::HidBus {
public:
    explicit HungProbeBus(std::shared_ptr<qv::sim::SimBus> bus) : m_bus(std::move(bus)) {}

    std::vector<qv::HidInterfaceInfo> Enumerate() override { return m_bus->Enumerate(); }
    using HidBus::Open;
    std::unique_ptr<qv::HidPort> Open(const std::string& path, qv::OpenFailure* why) override {
        std::unique_ptr<qv::HidPort> port = m_bus->Open(path, why);
        if (!port) return nullptr;
        return std::make_unique<qv::test::WriteHookPort>(
            std::move(port), [](const qv::HidReport& r) {
                if (qv::CommandCodeOf(r) != qv::CMD_KEEP_ALIVE) return;
                const std::wstring name = qv::test::HungEventName(GetCurrentProcessId());
                if (const HANDLE hung = CreateEventW(nullptr, TRUE, FALSE, name.c_str())) {
                    SetEvent(hung);  // kept open: the event lives as long as the hang
                }
                Sleep(INFINITE);
            });
    }
    bool IsSimulated() const override { return true; }

private:
    std::shared_ptr<qv::sim::SimBus> m_bus;
};

}  // namespace

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR commandLine,
                   int /*show*/) {
    const std::string state = commandLine != nullptr ? commandLine : "";
    auto unit = std::make_shared<qv::sim::SimulatedUnit>(0x002C, 0x0110);
    unit->SetVersionAfterUpdate(0x0115);
    if (state == "searching") unit->Unplug();
    const auto simBus = qv::sim::SimBus::WithUnit(unit);
    std::shared_ptr<qv::HidBus> bus = simBus;
    if (state == "hung") bus = std::make_shared<HungProbeBus>(simBus);
    CUpdateFirmwareApp app([bus] { return bus; }, [simBus] { return simBus; });
    return app.InitInstance();
}
