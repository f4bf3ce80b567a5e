// The application object, on either platform: builds the main window, runs
// it modally, and ends the program when the window ends.
#pragma once

#include <functional>
#include <memory>

#include "device/hid_seam.h"
#include "device/hotplug.h"

class CUpdateFirmwareDlg;

class CUpdateFirmwareApp {
public:
    // Makes the bus the window talks to, once the application is running
    // (a bus may need the platform set up).
    using BusFactory = std::function<std::shared_ptr<qv::HidBus>()>;
    // Makes the hotplug events of that bus, at the same time; without one
    // the window's monitor runs on its rhythm alone.
    using HotplugFactory = std::function<std::shared_ptr<qv::HotplugSource>()>;

    explicit CUpdateFirmwareApp(BusFactory makeBus, HotplugFactory makeHotplug = nullptr);
    virtual ~CUpdateFirmwareApp();
    CUpdateFirmwareApp(const CUpdateFirmwareApp&) = delete;
    CUpdateFirmwareApp& operator=(const CUpdateFirmwareApp&) = delete;

    // Runs the main dialog modally and returns 0 once it has ended, however
    // it ended: the program's exit status. On Linux it needs a QApplication.
    int InitInstance();

    // The running main window, or null.
    CUpdateFirmwareDlg* MainWindow() const { return m_pMainWnd; }

protected:
    // Called with the dialog just before it runs; the demo places its
    // steering window beside it here.
    virtual void PrepareDialog(CUpdateFirmwareDlg& dialog);

private:
    BusFactory m_makeBus;
    HotplugFactory m_makeHotplug;
    CUpdateFirmwareDlg* m_pMainWnd = nullptr;
};
