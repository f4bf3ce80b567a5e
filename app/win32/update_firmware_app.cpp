/*
 * Builds the Windows application object, whose default constructor delegates with the Windows HID
 * bus and hotplug factories. It runs the main dialog modally and returns 0 however it ends.
 */
#include "app/win32/update_firmware_app.h"

#include <utility>

#include "device/device_link.h"
#include "device/windows_hid_bus.h"
#include "device/windows_hotplug.h"
#include "ui/win32/update_firmware_dlg.h"

CUpdateFirmwareApp::CUpdateFirmwareApp()
    : CUpdateFirmwareApp([] { return std::make_shared<qv::WindowsHidBus>(); },
                         [] { return qv::MakeWindowsHotplug(); }) {}

CUpdateFirmwareApp::CUpdateFirmwareApp(BusFactory makeBus, HotplugFactory makeHotplug)
    : m_makeBus(std::move(makeBus)), m_makeHotplug(std::move(makeHotplug)) {}

CUpdateFirmwareApp::~CUpdateFirmwareApp() = default;

void CUpdateFirmwareApp::PrepareDialog(CUpdateFirmwareDlg& /*dialog*/) {}

int CUpdateFirmwareApp::InitInstance() {
    // The bus is made here, inside InitInstance, not at construction; an empty hotplug factory
    // gives the dialog null.
    CUpdateFirmwareDlg dlg(std::make_shared<qv::DeviceLink>(m_makeBus()), qv::MakeRealClock(),
                           m_makeHotplug ? m_makeHotplug() : nullptr);
    PrepareDialog(dlg);
    dlg.DoModal();  // accepted or cancelled, the program ends alike
    return 0;
}
