#include "update/sleep_inhibitor.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace qv {
namespace {

// Windows keeps the machine awake while a thread asks for it through its
// execution state. The state belongs to the thread: the front ends make and
// end the object on the one thread that runs the update, and each object puts
// back what that thread had before, so objects nested on a thread end in
// turn. It keeps an idle machine from sleeping; unlike logind's lock it does
// not stand in the way of a sleep, a shutdown or a closed lid that someone
// asks for.
int Hold() {
    const EXECUTION_STATE before = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    if (before == 0) return -1;
    // The flags the thread had (without ES_CONTINUOUS, which every answer
    // carries) take the descriptor's place; they are all small.
    return static_cast<int>(before & ~ES_CONTINUOUS);
}

}  // namespace

SleepInhibitor::SleepInhibitor(const std::string& /*why*/) : m_lock(Hold()) {}

// There is no bus on Windows; this asks the same as the other.
SleepInhibitor::SleepInhibitor(const std::string& /*busAddress*/, const std::string& /*why*/,
                               int /*timeoutMs*/)
    : m_lock(Hold()) {}

SleepInhibitor::~SleepInhibitor() {
    if (m_lock >= 0) SetThreadExecutionState(ES_CONTINUOUS | static_cast<EXECUTION_STATE>(m_lock));
}

}  // namespace qv

#else
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace qv {
namespace {

const char kLogindService[] = "org.freedesktop.login1";
const char kLogindPath[] = "/org/freedesktop/login1";
const char kLogindManager[] = "org.freedesktop.login1.Manager";

// Suspend, the idle action, a shutdown and closing the lid would each cut the
// unit off mid-write. The lid needs its own entry: by default logind's lid
// handling pays no heed to a plain sleep lock. "block" (not "delay") because
// no amount of delay makes an interrupted flash safe.
const char kWhat[] = "sleep:idle:shutdown:handle-lid-switch";
const char kWho[] = "Quorvel Update";
const char kMode[] = "block";

// A connection of our own for the one call: cheap, and it leaves nothing
// behind that another part of the program could have shared.
sd_bus* Connect(const std::string* address) {
    sd_bus* bus = nullptr;
    if (address == nullptr) {
        if (sd_bus_open_system(&bus) < 0) return nullptr;
        return bus;
    }
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address->c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_negotiate_fds(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// What the answer to the call brought: whether it came, and the lock.
struct Answer {
    bool came = false;
    int lock = -1;
};

int TakeAnswer(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    auto* answer = static_cast<Answer*>(userdata);
    answer->came = true;
    int fd = -1;
    if (!sd_bus_message_is_method_error(reply, nullptr) &&
        sd_bus_message_read(reply, "h", &fd) >= 0) {
        // The reply owns the descriptor it carries; the lock needs a copy
        // that outlives it.
        answer->lock = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    return 0;
}

// The bound covers the connection's handshake as well as the call: sd-bus's
// blocking call would first wait for the handshake on its own timeouts, which
// are tens of seconds, so the connection is driven here, on our deadline.
int TakeLock(const std::string* address, const std::string& why, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    sd_bus* bus = Connect(address);
    if (bus == nullptr) return -1;
    sd_bus_message* call = nullptr;
    sd_bus_slot* pending = nullptr;
    Answer answer;
    if (sd_bus_message_new_method_call(bus, &call, kLogindService, kLogindPath, kLogindManager,
                                       "Inhibit") >= 0 &&
        sd_bus_message_append(call, "ssss", kWhat, kWho, why.c_str(), kMode) >= 0 &&
        // Activating logind on demand could take longer than the bound; a
        // machine without it running simply goes without the lock.
        sd_bus_message_set_auto_start(call, 0) >= 0 &&
        // Queued until the handshake is done.
        sd_bus_call_async(bus, &pending, call, TakeAnswer, &answer,
                          static_cast<std::uint64_t>(timeoutMs) * 1000u) >= 0) {
        while (!answer.came) {
            const int processed = sd_bus_process(bus, nullptr);
            if (processed < 0) break;
            // Looked at after every message too: a stream of them must not
            // outlast the bound either.
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            if (processed > 0) continue;
            if (sd_bus_wait(bus, static_cast<std::uint64_t>(left.count())) < 0) break;
        }
    }
    sd_bus_slot_unref(pending);  // a call still unanswered is forgotten
    sd_bus_message_unref(call);
    // Nothing is left to send: closing needs no flush, which would wait on
    // the handshake again.
    sd_bus_close_unref(bus);
    return answer.lock;
}

}  // namespace

SleepInhibitor::SleepInhibitor(const std::string& why)
    : m_lock(TakeLock(nullptr, why, kInhibitTimeoutMs)) {}

SleepInhibitor::SleepInhibitor(const std::string& busAddress, const std::string& why, int timeoutMs)
    : m_lock(TakeLock(&busAddress, why, timeoutMs)) {}

// Closing the descriptor is what releases the lock.
SleepInhibitor::~SleepInhibitor() {
    if (m_lock >= 0) close(m_lock);
}

}  // namespace qv
#endif
