// Keeps the machine from suspending, idling into sleep, shutting down or
// sleeping on a closed lid while it lives, by holding a logind inhibitor lock.
// A flash cut off in the middle leaves the unit half-written, so both front
// ends hold one of these while an update works on a unit.
#pragma once

#include <string>

namespace qv {

// logind keeps the lock for as long as the file descriptor it hands out stays
// open anywhere; this object owns the only copy and closes it on destruction,
// whichever way the update ended.
//
// Without a system bus, without logind, or when logind refuses, the object
// holds nothing (Held() is false) and the update goes on as it would anyway.
// The request is bounded by kInhibitTimeoutMs so a bus that never answers
// cannot stall the update.
class SleepInhibitor {
public:
    static constexpr int kInhibitTimeoutMs = 1000;

    // Asks logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS, where set).
    explicit SleepInhibitor(const std::string& why);
    // Asks whoever owns org.freedesktop.login1 on the bus at `busAddress` (a
    // private bus in tests).
    SleepInhibitor(const std::string& busAddress, const std::string& why,
                   int timeoutMs = kInhibitTimeoutMs);
    ~SleepInhibitor();

    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    bool Held() const { return m_lock >= 0; }

private:
    int m_lock = -1;  // the descriptor logind handed out, or -1
};

}  // namespace qv
