// quorvel-update.exe: the window on the Windows HID bus.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "app/win32/update_firmware_app.h"

namespace {

// Built during the program's static initialisation, before WinMain runs.
CUpdateFirmwareApp theApp;

}  // namespace

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*show*/) {
    return theApp.InitInstance();
}
