// The application object on Windows: builds the main dialog, runs it
// modally, and ends the program when the dialog ends.
#pragma once

#include <functional>
#include <memory>

#include "device/hid_seam.h"
#include "device/hotplug.h"

class CUpdateFirmwareDlg;

class CUpdateFirmwareApp {
public:
    using BusFactory = std::function<std::shared_ptr<qv::HidBus>()>;
    using HotplugFactory = std::function<std::shared_ptr<qv::HotplugSource>()>;

    // The program's: the Windows HID bus and the HID class's notifications.
    CUpdateFirmwareApp();
    CUpdateFirmwareApp(BusFactory makeBus, HotplugFactory makeHotplug);
    virtual ~CUpdateFirmwareApp();
    CUpdateFirmwareApp(const CUpdateFirmwareApp&) = delete;
    CUpdateFirmwareApp& operator=(const CUpdateFirmwareApp&) = delete;

    // Runs the main dialog modally and returns 0 once it has ended, however
    // it ended: the program's exit status.
    int InitInstance();

protected:
    // Called with the dialog just before it runs; the demo starts its
    // steering window here.
    virtual void PrepareDialog(CUpdateFirmwareDlg& dialog);

private:
    BusFactory m_makeBus;
    HotplugFactory m_makeHotplug;
};
