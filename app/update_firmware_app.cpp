#include "app/update_firmware_app.h"

#include <utility>

#include "device/device_link.h"
#include "ui/update_firmware_dlg.h"

CUpdateFirmwareApp::CUpdateFirmwareApp(BusFactory makeBus) : m_makeBus(std::move(makeBus)) {}

CUpdateFirmwareApp::~CUpdateFirmwareApp() = default;

void CUpdateFirmwareApp::PrepareDialog(CUpdateFirmwareDlg& /*dialog*/) {}

int CUpdateFirmwareApp::InitInstance() {
    CUpdateFirmwareDlg dlg(std::make_shared<qv::DeviceLink>(m_makeBus()));
    m_pMainWnd = &dlg;
    PrepareDialog(dlg);
    dlg.exec();  // accepted or cancelled, the program ends alike
    m_pMainWnd = nullptr;
    return 0;
}
