// What the update procedure needs of the window: every visible effect of an
// update goes through this interface, so the procedure runs without one.
#pragma once

#include <string>

namespace qv {

class UpdateView {
public:
    enum class ShiftKey { kLeft, kRight };

    virtual ~UpdateView() = default;

    virtual void BeginWaitCursor() = 0;
    virtual void EndWaitCursor() = 0;
    virtual void SetProgressRange(int low, int high) = 0;
    virtual void SetProgressStep(int step) = 0;
    virtual void SetProgressPos(int pos) = 0;
    virtual void StepProgress() = 0;
    virtual void SetDeviceVersionText(const std::string& text) = 0;
    // A modal message box owned by the window: the text, the caption, one OK
    // button and no icon. Returns once the user has dismissed it.
    virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
    // Whether that Shift key was down during the input that pressed Update.
    virtual bool IsShiftDown(ShiftKey key) = 0;

    // A request is out that keeps the unit busy a while (an erase: it
    // answers once the page is blank), and its answer is read next. Work
    // the view has put off, such as painting, costs the update nothing if it
    // is done now; it must not take long, since the answer waits for it.
    virtual void WaitingForUnit() {}

    // The update is done with the unit, whichever way it ended; its closing
    // message follows. Whatever kept the update from being cut short (a sleep
    // lock, held signals) can go now rather than once the user has read it.
    virtual void DeviceWorkEnded() {}
};

}  // namespace qv
