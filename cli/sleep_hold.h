// A station's hold on the system's sleep: from before the first unit's
// first request until the last unit being written is done; not while the
// station only waits. Where the build has no sleep guard it holds nothing.
#pragma once

#include <memory>

#include "cli/report.h"

namespace qv::cli {

class SleepHoldWhileWriting {
public:
    SleepHoldWhileWriting();
    ~SleepHoldWhileWriting();
    SleepHoldWhileWriting(const SleepHoldWhileWriting&) = delete;
    SleepHoldWhileWriting& operator=(const SleepHoldWhileWriting&) = delete;

    // Held while `writing` (some unit's result is not told yet), let go of
    // once it is not. What the system says against the hold is told once.
    void Follow(bool writing, Report& report);

private:
    struct Held;
    std::unique_ptr<Held> m_held;
    bool m_warned = false;
};

}  // namespace qv::cli
