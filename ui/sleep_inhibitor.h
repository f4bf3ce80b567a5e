#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QString>

namespace qv {

// Keeps the machine from suspending, idling into sleep, shutting down or
// sleeping on a closed lid while it lives, by holding a logind inhibitor lock. A suspend in the
// middle of a flash leaves the unit half-written, so the window holds one of these around an
// update.
//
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

    // Asks logind on the system bus.
    explicit SleepInhibitor(const QString& why);
    // Asks whoever owns org.freedesktop.login1 on `bus` (a private bus in tests).
    SleepInhibitor(const QDBusConnection& bus, const QString& why,
                   int timeoutMs = kInhibitTimeoutMs);
    ~SleepInhibitor();

    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    bool Held() const { return m_lock.isValid(); }

private:
    QDBusUnixFileDescriptor m_lock;
};

}  // namespace qv
