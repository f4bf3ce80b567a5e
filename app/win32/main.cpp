// quorvel-update.exe: the window on the Windows HID bus.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>

#include "app/update_firmware_app.h"
#include "device/windows_hid_bus.h"
#include "device/windows_hotplug.h"

namespace {

// Built during the program's static initialisation, before WinMain runs.
CUpdateFirmwareApp theApp([] { return std::make_shared<qv::WindowsHidBus>(); },
                          [] { return qv::MakeWindowsHotplug(); });

}  // namespace

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*show*/) {
    return theApp.InitInstance();
}
