// Keeps the machine from suspending, idling into sleep, shutting down or
// sleeping on a closed lid while it lives, by holding logind inhibitor locks.
// A flash cut off in the middle leaves the unit half-written, so both front
// ends hold one of these while an update works on a unit.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace qv {

// logind keeps a lock for as long as the file descriptor it hands out stays
// open anywhere; this object owns the only copies and closes them on
// destruction, whichever way the update ended.
//
// It asks for one lock that blocks all four kinds. logind gives that only to
// a caller allowed every one of them, which under common polkit rules a
// session over ssh is not; then it takes each kind that is allowed, blocked
// where it can be and else delayed (logind delays only sleep and shutdown,
// and only by a few seconds, which does not make an interrupted flash safe).
//
// Everything it asks, the connection's handshake included, shares one bound
// of kInhibitTimeoutMs, so a bus that never answers, or answers slowly,
// cannot stall the update by more. Whatever could not be had, the update goes
// on as it would anyway; Warning() is what to tell the user about it.
class SleepInhibitor {
public:
    static constexpr int kInhibitTimeoutMs = 1000;

    // The kinds of lock, by logind's names, in the order NotHeld() lists
    // them.
    static constexpr std::array<const char*, 4> kKinds = {"sleep", "idle", "shutdown",
                                                          "handle-lid-switch"};

    enum class Answer {
        // No system bus, or nobody on it owns logind's name: a container or
        // a machine without logind, where nothing could ever be held and
        // nothing is worth saying.
        kNobodyToAsk,
        // Something was there, but at least one request went without an
        // answer within the bound.
        kIncomplete,
        // Every request was answered, granted or refused (on Windows: the
        // execution state was asked for).
        kAnswered,
    };

    // Asks logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS, where set).
    explicit SleepInhibitor(const std::string& why);
    // Asks whoever owns org.freedesktop.login1 on the bus at `busAddress` (a
    // private bus in tests).
    SleepInhibitor(const std::string& busAddress, const std::string& why,
                   int timeoutMs = kInhibitTimeoutMs);
    ~SleepInhibitor();

    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    // Whether any lock at all is held.
    bool Held() const { return !m_locks.empty(); }
    Answer LogindAnswer() const { return m_answer; }
    // The kinds neither blocked nor delayed, whatever the reason (all of them
    // where there is nobody to ask).
    std::vector<std::string> NotHeld() const;
    // The kinds only delayed: logind lets those happen after a few seconds.
    std::vector<std::string> OnlyDelayed() const;
    // One line for the user, beginning "the computer may suspend during the
    // update" and naming what is not held; empty when everything is blocked
    // or when there is nobody to ask.
    std::string Warning() const;

private:
    enum class Hold : unsigned char { kNone, kDelayed, kBlocked };

    // Asks for every lock, on the bus at `busAddress` or (null) the system
    // bus.
    void Take(const std::string* busAddress, const std::string& why, int timeoutMs);

    std::array<Hold, kKinds.size()> m_holds{};  // by kKinds
    Answer m_answer = Answer::kNobodyToAsk;
    // The descriptors logind handed out. On Windows the one entry is the
    // thread's execution flags from before, to be put back.
    std::vector<int> m_locks;
};

}  // namespace qv
