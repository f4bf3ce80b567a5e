// quorvel-update: the window on the machine's HID interfaces.
#include <QApplication>
#include <memory>

#include "app/update_firmware_app.h"
#include "app/window_environment.h"
#include "device/hidapi_bus.h"
#include "device/standard_streams.h"
#include "device/udev_hotplug.h"

namespace {
// Built before main() runs, it only keeps how to make the bus: nothing is
// opened and no thread starts before main() has made the process safe.
CUpdateFirmwareApp theApp([] { return std::make_shared<qv::HidapiBus>(); },
                          [] { return qv::MakeUdevHotplug(); });
}  // namespace

int main(int argc, char** argv) {
    qv::EnsureStandardStreams();
    qv::PrepareWindowEnvironment();
    QApplication app(argc, argv);
    return theApp.InitInstance();
}
