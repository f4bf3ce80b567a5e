// The program's window on a plugged-in simulated unit, reporting on stdout
// the moment its first picture is complete and its resident memory once it
// shows the unit; then it closes itself.
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "app/update_firmware_app.h"
#include "app/window_environment.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "ui/update_firmware_dlg.h"

namespace {

long long MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

class ProbeApp final : public CUpdateFirmwareApp {
public:
    explicit ProbeApp(std::shared_ptr<qv::HidBus> bus)
        : CUpdateFirmwareApp([bus] { return bus; }) {}

protected:
    void PrepareDialog(CUpdateFirmwareDlg& dialog) override {
        std::printf("dialog %lld\n", MonotonicNs());
        dialog.installEventFilter(&m_firstPaint);
        m_firstPaint.dialog = &dialog;
    }

private:
    struct FirstPaint final : QObject {
        CUpdateFirmwareDlg* dialog = nullptr;
        bool seen = false;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() != QEvent::Paint || seen) return false;
            seen = true;
            // Runs once this paint pass, children included, has been flushed.
            QTimer::singleShot(0, this, [this] {
                std::printf("painted %lld\n", MonotonicNs());
                std::fflush(stdout);
                WaitForAttached();
            });
            return false;
        }
        void WaitForAttached() {
            auto* update = dialog->findChild<QPushButton*>(QStringLiteral("IDC_UPDATE_BUTTON"));
            if (!update->isEnabled()) {
                QTimer::singleShot(10, this, [this] { WaitForAttached(); });
                return;
            }
            std::printf("attached_rss_kb %ld\n", ResidentKb());
            std::fflush(stdout);
            dialog->reject();
        }
    } m_firstPaint;
};

}  // namespace

int main(int argc, char** argv) {
    // Phases: everything before main (loading the libraries), the
    // application object, the window's construction, then its showing up to
    // its first picture.
    std::printf("main %lld\n", MonotonicNs());
    qv::PrepareWindowEnvironment();
    QApplication app(argc, argv);
    std::printf("application %lld\n", MonotonicNs());
    auto unit = std::make_shared<qv::sim::SimulatedUnit>(0x002C, 0x0110);
    unit->SetFrameTiming(true);
    ProbeApp probe(qv::sim::SimBus::WithUnit(unit));
    return probe.InitInstance();
}
