// quorvel-update: the window on the machine's HID interfaces.
#include <QApplication>
#include <memory>

#include "app/update_firmware_app.h"
#include "device/hidapi_bus.h"
#include "device/standard_streams.h"
#include "device/udev_hotplug.h"

namespace {
CUpdateFirmwareApp theApp([] { return std::make_shared<qv::HidapiBus>(); },
                          [] { return qv::MakeUdevHotplug(); });
}  // namespace

int main(int argc, char** argv) {
    qv::EnsureStandardStreams();
    CUpdateFirmwareApp::PrepareEnvironment();
    QApplication app(argc, argv);
    return theApp.InitInstance();
}
