/*
 * Builds the main dialog from the two factories and records it as the main window while it runs
 * modally. It returns 0 whatever the outcome.
 */
#include "app/update_firmware_app.h"

#include <utility>

#include "device/device_link.h"
#ifdef _WIN32
#include "ui/win32/update_firmware_dlg.h"
#else
#include "ui/update_firmware_dlg.h"
#endif

CUpdateFirmwareApp::CUpdateFirmwareApp(BusFactory makeBus, HotplugFactory makeHotplug)
    : m_makeBus(std::move(makeBus)), m_makeHotplug(std::move(makeHotplug)) {}

CUpdateFirmwareApp::~CUpdateFirmwareApp() = default;

void CUpdateFirmwareApp::PrepareDialog(CUpdateFirmwareDlg& /*dialog*/) {}

int CUpdateFirmwareApp::InitInstance() {
    // The hotplug factory is optional; when it is empty the dialog gets null.
    CUpdateFirmwareDlg dlg(std::make_shared<qv::DeviceLink>(m_makeBus()), qv::MakeRealClock(),
                           m_makeHotplug ? m_makeHotplug() : nullptr);
    m_pMainWnd = &dlg;
    PrepareDialog(dlg);
    dlg.DoModal();  // accepted or cancelled, the program ends alike
    m_pMainWnd = nullptr;
    return 0;
}
