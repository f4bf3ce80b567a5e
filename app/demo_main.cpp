// quorvel-update-demo: the program's window on a simulated unit, which is
// plugged in a second after start, and a second window to steer that unit.
#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <memory>

#include "app/sim_control_window.h"
#include "app/update_firmware_app.h"
#include "device/standard_streams.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "ui/update_firmware_dlg.h"
#include "update/firmware_release.h"

namespace {

class CDemoApp final : public CUpdateFirmwareApp {
public:
    // The simulated bus is also the source of the events of its units coming
    // and going.
    CDemoApp(std::shared_ptr<qv::sim::SimBus> bus, SimControlWindow& control)
        : CUpdateFirmwareApp([bus] { return bus; }, [bus] { return bus; }), m_control(control) {}

protected:
    void PrepareDialog(CUpdateFirmwareDlg& dialog) override {
        // Modal to nothing: the control window must stay usable while the
        // main window runs.
        dialog.setWindowModality(Qt::WindowModal);
        QTimer::singleShot(0, &dialog, [this, &dialog] {
            m_control.show();
            const QRect main = dialog.frameGeometry();
            const QRect area = dialog.screen()->availableGeometry();
            const QSize size = m_control.frameGeometry().size();
            const SimSteering::Point at = SimSteering::PlaceBeside(
                {main.left(), main.top(), main.width(), main.height()}, size.width(), size.height(),
                {area.left(), area.top(), area.width(), area.height()});
            m_control.move(at.x, at.y);
        });
    }

private:
    SimControlWindow& m_control;
};

}  // namespace

int main(int argc, char** argv) {
    qv::EnsureStandardStreams();
    QApplication app(argc, argv);

    const auto unit = SimSteering::MakeDemoUnit();
    SimControlWindow control(unit);
    QTimer::singleShot(SimSteering::kFirstPlugDelayMs, &control, &SimControlWindow::Plug);

    CDemoApp demo(qv::sim::SimBus::WithUnit(unit), control);
    return demo.InitInstance();
}
