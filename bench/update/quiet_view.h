// An update view that shows nothing and keeps only the caption of the final
// box: what the update benches time is the procedure and its link.
#pragma once

#include <string>

#include "update/update_view.h"

namespace qv::bench {

class QuietView final : public UpdateView {
public:
    std::string caption;
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
    void SetProgressRange(int, int) override {}
    void SetProgressStep(int) override {}
    void SetProgressPos(int) override {}
    void StepProgress() override {}
    void SetDeviceVersionText(const std::string&) override {}
    void ShowMessage(const std::string&, const std::string& c) override { caption = c; }
    bool IsShiftDown(ShiftKey) override { return false; }
};

}  // namespace qv::bench
