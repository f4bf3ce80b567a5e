// Closing the window program the way its user sees it, from another process:
// WM_CLOSE posted to its window, then how long until the window is hidden,
// until it is destroyed, and until the process has ended. Shared by the close
// test (which bounds a hang) and the close bench (which reports the figures).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

namespace qv::test {

// What close_target.exe's window is doing when it is told to close.
enum class CloseState {
    kSearching,            // no unit: the monitor looks for one once a second
    kAttached,             // a unit shown: the monitor probes it
    kAfterUpdateAndAbout,  // an update done and its box, then the About box, dismissed
    kHung,                 // a probe's write that never returns
};
const char* NameOf(CloseState state);

// Set by close_target.exe once its probe is stuck in a write.
std::wstring HungEventName(DWORD processId);

struct CloseTimes {
    std::chrono::microseconds hidden{0};
    std::chrono::microseconds destroyed{0};
    std::chrono::microseconds ended{0};
};

// Starts `program` (close_target.exe), brings its window into `state`, closes
// it and measures. Empty when the program did not reach the state or did not
// end within `patience` of the close; `failure` then says what went wrong.
std::optional<CloseTimes> MeasureClose(const std::string& program, CloseState state,
                                       std::chrono::milliseconds patience, std::string& failure);

}  // namespace qv::test
