// A station's work on one plugging's unit: its update, on a thread of its
// own, once the unit arrived and again for each try at a unit that could
// not be opened yet.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "cli/environment.h"
#include "cli/unit_run.h"
#include "cli/unit_selection.h"
#include "device/hid_seam.h"

namespace qv::cli {

class UnitWork {
public:
    using Clock = std::chrono::steady_clock;

    // Updates the unit at `info` by `choices`, on a thread of its own that
    // calls `ended` as its last act: env, selection and what `ended` calls
    // must outlive this work. Without a thread for it, the unit is left
    // alone and its ending says so.
    void Begin(const Environment& env, const HidInterfaceInfo& info, const UnitSelection& selection,
               Clock::time_point arrived, std::function<void()> ended);
    // Returns once its thread has, at once when none started.
    void Join() {
        if (m_worker.joinable()) m_worker.join();
    }

    UnitChoices choices;
    std::atomic<bool> finished{false};
    Ending ending;           // written by its thread before `finished`, read after
    Clock::duration took{};  // from the unit's arrival to its ending
    // Its unit could not be opened yet (MayOpenLater): it is tried again
    // then, while it stays plugged in. Its ending is the last try's.
    std::optional<Clock::time_point> retryAt;
    bool retryTold = false;  // the user was told that it is waited for

private:
    std::jthread m_worker;
};

}  // namespace qv::cli
