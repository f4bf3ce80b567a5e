#include "app/update_firmware_app.h"

#include <QtGlobal>
#include <utility>

#include "device/device_link.h"
#include "ui/update_firmware_dlg.h"

CUpdateFirmwareApp::CUpdateFirmwareApp(BusFactory makeBus, HotplugFactory makeHotplug)
    : m_makeBus(std::move(makeBus)), m_makeHotplug(std::move(makeHotplug)) {}

CUpdateFirmwareApp::~CUpdateFirmwareApp() = default;

void CUpdateFirmwareApp::PrepareEnvironment() {
    // Every field is read-only: an input method (and with ibus, its bus)
    // would be set up for keys that never become text.
    qputenv("QT_IM_MODULE", "none");
    // Qt's accessibility bridge asks the session bus where the
    // accessibility bus is. Without an address libdbus would start a bus of
    // its own through dbus-launch for that one question; the bridge finds
    // the accessibility bus through the display's AT_SPI_BUS property
    // instead, and nothing else here uses the session bus.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    }
}

void CUpdateFirmwareApp::PrepareDialog(CUpdateFirmwareDlg& /*dialog*/) {}

int CUpdateFirmwareApp::InitInstance() {
    CUpdateFirmwareDlg dlg(std::make_shared<qv::DeviceLink>(m_makeBus()), qv::MakeRealClock(),
                           m_makeHotplug ? m_makeHotplug() : nullptr);
    m_pMainWnd = &dlg;
    PrepareDialog(dlg);
    dlg.exec();  // accepted or cancelled, the program ends alike
    m_pMainWnd = nullptr;
    return 0;
}
