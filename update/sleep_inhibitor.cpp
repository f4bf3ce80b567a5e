#include "update/sleep_inhibitor.h"

#include <cstddef>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace qv {

// Windows keeps the machine awake while a thread asks for it through its
// execution state. The state belongs to the thread: the front ends make and
// end the object on the one thread that runs the update, and each object puts
// back what that thread had before, so objects nested on a thread end in
// turn. It keeps an idle machine from sleeping; unlike logind's lock it does
// not stand in the way of a sleep, a shutdown or a closed lid that someone
// asks for, so there is nothing more to be had and nothing to warn about
// unless the call itself fails.
void SleepInhibitor::Take(const std::string* /*busAddress*/, const std::string& /*why*/,
                          int /*timeoutMs*/) {
    m_answer = Answer::kAnswered;
    const EXECUTION_STATE before = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    if (before == 0) return;
    // The flags the thread had (without ES_CONTINUOUS, which every answer
    // carries) take a descriptor's place; they are all small.
    m_locks.push_back(static_cast<int>(before & ~ES_CONTINUOUS));
    m_holds.fill(Hold::kBlocked);
}

SleepInhibitor::~SleepInhibitor() {
    if (!m_locks.empty()) {
        SetThreadExecutionState(ES_CONTINUOUS | static_cast<EXECUTION_STATE>(m_locks.front()));
    }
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

using Clock = std::chrono::steady_clock;

const char kLogindService[] = "org.freedesktop.login1";
const char kLogindPath[] = "/org/freedesktop/login1";
const char kLogindManager[] = "org.freedesktop.login1.Manager";

// Suspend, the idle action, a shutdown and closing the lid would each cut the
// unit off mid-write. The lid needs its own entry: by default logind's lid
// handling pays no heed to a plain sleep lock. "block" first because no
// amount of delay makes an interrupted flash safe.
const char kEveryKind[] = "sleep:idle:shutdown:handle-lid-switch";
const char kWho[] = "Quorvel Update";
const char kBlock[] = "block";
const char kDelay[] = "delay";

// logind refuses a delay lock on anything else.
bool CanBeDelayed(const std::string& kind) {
    return kind == "sleep" || kind == "shutdown";
}

// One Inhibit call and what became of it.
struct Request {
    std::string what;
    const char* mode = kBlock;
    sd_bus_slot* pending = nullptr;
    bool ended = false;        // answered, or given up by sd-bus
    bool answered = false;     // by the bus or by logind
    bool nobodyThere = false;  // the bus says nobody owns logind's name
    int lock = -1;             // a descriptor of our own, or -1
};

int TakeAnswer(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    auto* request = static_cast<Request*>(userdata);
    request->ended = true;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        // sd-bus makes this one up when a call's time is up or the connection
        // went, and the bus sends it when logind went before answering: there
        // was no answer.
        if (sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY)) return 0;
        request->answered = true;
        request->nobodyThere = sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                               sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
        return 0;
    }
    request->answered = true;
    int fd = -1;
    if (sd_bus_message_read(reply, "h", &fd) >= 0) {
        // The reply owns the descriptor it carries; the lock needs a copy
        // that outlives it.
        request->lock = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    return 0;
}

// A connection of our own for the few calls, with one deadline for all of
// them: cheap, and it leaves nothing behind that another part of the program
// could have shared.
class Logind {
public:
    Logind(const std::string* address, int timeoutMs)
        : m_deadline(Clock::now() + std::chrono::milliseconds(timeoutMs)),
          m_bus(Connect(address)) {}
    ~Logind() {
        // Nothing is left to send: closing needs no flush, which would wait
        // on the handshake again. An answer that comes too late goes with
        // the connection, its descriptor too.
        if (m_bus != nullptr) sd_bus_close_unref(m_bus);
    }
    Logind(const Logind&) = delete;
    Logind& operator=(const Logind&) = delete;

    bool Connected() const { return m_bus != nullptr; }

    // Sends every request at once, then drives the connection until each has
    // ended or the deadline passes; those still unanswered are forgotten.
    // sd-bus's blocking call would first wait for the handshake on its own
    // timeouts, which are tens of seconds, so the connection is driven here.
    void Ask(std::vector<Request>& requests, const std::string& why) {
        for (Request& r : requests) Send(r, why);
        while (Waiting(requests)) {
            const int processed = sd_bus_process(m_bus, nullptr);
            if (processed < 0) break;
            // Looked at after every message too: a stream of them must not
            // outlast the bound either.
            const std::int64_t left = MicrosecondsLeft();
            if (left <= 0) break;
            if (processed > 0) continue;
            if (sd_bus_wait(m_bus, static_cast<std::uint64_t>(left)) < 0) break;
        }
        for (Request& r : requests) r.pending = sd_bus_slot_unref(r.pending);
    }

private:
    static sd_bus* Connect(const std::string* address) {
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

    std::int64_t MicrosecondsLeft() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(m_deadline - Clock::now())
            .count();
    }

    static bool Waiting(const std::vector<Request>& requests) {
        for (const Request& r : requests) {
            if (r.pending != nullptr && !r.ended) return true;
        }
        return false;
    }

    void Send(Request& request, const std::string& why) {
        const std::int64_t left = MicrosecondsLeft();
        if (left <= 0) return;
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(m_bus, &call, kLogindService, kLogindPath,
                                           kLogindManager, "Inhibit") >= 0 &&
            sd_bus_message_append(call, "ssss", request.what.c_str(), kWho, why.c_str(),
                                  request.mode) >= 0 &&
            // Activating logind on demand could take longer than the bound;
            // a machine without it running simply goes without the lock.
            sd_bus_message_set_auto_start(call, 0) >= 0) {
            // Queued until the handshake is done. Its own timeout is what is
            // left of the bound, so it never outlives the others.
            sd_bus_call_async(m_bus, &request.pending, call, TakeAnswer, &request,
                              static_cast<std::uint64_t>(left));
        }
        sd_bus_message_unref(call);
    }

    const Clock::time_point m_deadline;
    sd_bus* const m_bus;
};

}  // namespace

void SleepInhibitor::Take(const std::string* busAddress, const std::string& why, int timeoutMs) {
    Logind logind(busAddress, timeoutMs);
    if (!logind.Connected()) return;

    std::vector<Request> whole(1);
    whole[0].what = kEveryKind;
    logind.Ask(whole, why);
    const Request& all = whole[0];
    if (!all.answered) {
        m_answer = Answer::kIncomplete;
        return;
    }
    if (all.nobodyThere) return;
    m_answer = Answer::kAnswered;
    if (all.lock >= 0) {
        m_locks.push_back(all.lock);
        m_holds.fill(Hold::kBlocked);
        return;
    }

    // Refused as a whole: logind gives that only to a caller allowed every
    // kind in it. Each kind on its own, then.
    std::vector<Request> single(kKinds.size());
    for (std::size_t k = 0; k < kKinds.size(); ++k) single[k].what = kKinds[k];
    logind.Ask(single, why);
    std::vector<Request> delayed;
    std::vector<std::size_t> delayedKind;
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
        if (single[k].lock >= 0) {
            m_locks.push_back(single[k].lock);
            m_holds[k] = Hold::kBlocked;
        } else if (!single[k].answered) {
            m_answer = Answer::kIncomplete;
        } else if (CanBeDelayed(single[k].what)) {
            delayed.push_back({.what = single[k].what, .mode = kDelay});
            delayedKind.push_back(k);
        }
    }
    if (delayed.empty()) return;

    // A delay at least makes logind wait a few seconds before it goes ahead.
    logind.Ask(delayed, why);
    for (std::size_t i = 0; i < delayed.size(); ++i) {
        if (delayed[i].lock >= 0) {
            m_locks.push_back(delayed[i].lock);
            m_holds[delayedKind[i]] = Hold::kDelayed;
        } else if (!delayed[i].answered) {
            m_answer = Answer::kIncomplete;
        }
    }
}

// Closing the descriptors is what releases the locks.
SleepInhibitor::~SleepInhibitor() {
    for (const int lock : m_locks) close(lock);
}

}  // namespace qv
#endif

namespace qv {
namespace {

// The kinds as the user would call them, by SleepInhibitor::kKinds.
constexpr std::array<const char*, SleepInhibitor::kKinds.size()> kKindWords = {
    "sleep", "idle sleep", "shutdown", "closing the lid"};

std::string Word(const std::string& kind) {
    for (std::size_t k = 0; k < SleepInhibitor::kKinds.size(); ++k) {
        if (kind == SleepInhibitor::kKinds[k]) return kKindWords[k];
    }
    return kind;
}

// Adds one part of the sentence's bracket.
void AddPart(std::string& details, const std::string& part) {
    details += details.empty() ? " (" : "; ";
    details += part;
}

void AddKinds(std::string& details, const char* label, const std::vector<std::string>& kinds) {
    if (kinds.empty()) return;
    std::string part = label;
    for (std::size_t i = 0; i < kinds.size(); ++i) part += (i == 0 ? " " : ", ") + Word(kinds[i]);
    AddPart(details, part);
}

}  // namespace

SleepInhibitor::SleepInhibitor(const std::string& why) {
    Take(nullptr, why, kInhibitTimeoutMs);
}

SleepInhibitor::SleepInhibitor(const std::string& busAddress, const std::string& why,
                               int timeoutMs) {
    Take(&busAddress, why, timeoutMs);
}

std::vector<std::string> SleepInhibitor::NotHeld() const {
    std::vector<std::string> kinds;
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
        if (m_holds[k] == Hold::kNone) kinds.emplace_back(kKinds[k]);
    }
    return kinds;
}

std::vector<std::string> SleepInhibitor::OnlyDelayed() const {
    std::vector<std::string> kinds;
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
        if (m_holds[k] == Hold::kDelayed) kinds.emplace_back(kKinds[k]);
    }
    return kinds;
}

std::string SleepInhibitor::Warning() const {
    if (m_answer == Answer::kNobodyToAsk) return {};
    std::string details;
    AddKinds(details, "not held:", NotHeld());
    AddKinds(details, "only delayed:", OnlyDelayed());
    if (m_answer == Answer::kIncomplete) AddPart(details, "logind did not answer");
    if (details.empty()) return {};
    return "the computer may suspend during the update" + details + ")";
}

}  // namespace qv
