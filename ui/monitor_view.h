// The four controls of the window the device monitor changes. The monitor
// calls these on its own thread; the window carries them out on the UI
// thread (queued, never blocking) and drops them once it is gone.
#pragma once

#include <string>

namespace qv {

class MonitorView {
public:
    virtual ~MonitorView() = default;

    virtual void SetDeviceText(const std::string& text) = 0;
    virtual void SetDeviceVersionText(const std::string& text) = 0;
    virtual void EnableUpdate(bool enabled) = 0;
    virtual void SetProgressPos(int pos) = 0;
};

}  // namespace qv
