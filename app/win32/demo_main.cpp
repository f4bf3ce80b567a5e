// quorvel-update-demo.exe: the program's window on a simulated unit running
// V1.10, which is plugged in a second after start, and the "Simulated unit"
// window to steer that unit.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>

#include "app/update_firmware_app.h"
#include "app/win32/sim_control_window.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "ui/win32/update_firmware_dlg.h"
#include "update/firmware_release.h"

namespace {

class CDemoApp final : public CUpdateFirmwareApp {
public:
    // The simulated bus is also the source of the events of its units coming
    // and going.
    explicit CDemoApp(std::shared_ptr<qv::sim::SimulatedUnit> unit)
        : CDemoApp(qv::sim::SimBus::WithUnit(unit), unit) {}

protected:
    void PrepareDialog(CUpdateFirmwareDlg& dialog) override {
        m_control.Show([&dialog] { return dialog.Window(); });
    }

private:
    CDemoApp(std::shared_ptr<qv::sim::SimBus> bus, std::shared_ptr<qv::sim::SimulatedUnit> unit)
        : CUpdateFirmwareApp([bus] { return bus; }, [bus] { return bus; }),
          m_control(std::move(unit), SimSteering::kFirstPlugDelayMs) {}

    CSimControlWnd m_control;
};

}  // namespace

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*show*/) {
    CDemoApp demo(SimSteering::MakeDemoUnit());
    return demo.InitInstance();
}
