// Every exchange of a full update made to go wrong, one at a time, in each
// way it can: each of the 259 answers lost to a failed read, never sent (its
// read waits out the production timeout), late, noise, or cut short; each of
// the 987 writes refused, or the unit gone as it arrives. The unit keeps a
// real unit's pace on its virtual clock, so a timeout costs no real time.
//
// The unit's flash decides how a case may end: "Update and Verify OK!" only
// where it holds the release; anywhere else the message of a step or of a
// refusal, with the result that fits it, and in no case a request against
// the unit's protocol or a hang.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/update/update_rig.h"
#include "update/release_guard.h"

namespace qv::test {
namespace {

enum class Fault { kReadFails, kSilent, kLate, kGarbage, kShort, kWriteFails, kVanishes };
constexpr Fault kReadFaults[] = {Fault::kReadFails, Fault::kSilent, Fault::kLate, Fault::kGarbage,
                                 Fault::kShort};
constexpr Fault kWriteFaults[] = {Fault::kWriteFails, Fault::kVanishes};

const char* NameOf(Fault f) {
    switch (f) {
        case Fault::kReadFails:
            return "read fails";
        case Fault::kSilent:
            return "answer never sent";
        case Fault::kLate:
            return "answer late";
        case Fault::kGarbage:
            return "answer is noise";
        case Fault::kShort:
            return "answer cut short";
        case Fault::kWriteFails:
            return "write fails";
        case Fault::kVanishes:
            return "unit vanishes";
    }
    return "?";
}

bool IsWriteFault(Fault f) {
    return f == Fault::kWriteFails || f == Fault::kVanishes;
}

// A whole answer timeout after it was due: past the read that waited for
// it, and in time for the read after that one.
constexpr auto kLateBy = kAnswerTimeout;

struct Case {
    Fault fault;
    int at;  // the read or the write, by its index in a full update
};

FaultPlan PlanOf(const Case& c) {
    FaultPlan plan;
    switch (c.fault) {
        case Fault::kReadFails:
            plan.failReadAt = c.at;
            break;
        case Fault::kSilent:
            plan.silentAnswerAt = c.at;
            break;
        case Fault::kLate:
            plan.lateAnswerAt = c.at;
            plan.lateAnswerDelay = kLateBy;
            break;
        case Fault::kGarbage:
            plan.garbageAnswerAt = c.at;
            plan.garbageSeed = static_cast<std::uint32_t>(c.at) + 1;
            break;
        case Fault::kShort:
            plan.shortAnswerAt = c.at;
            break;
        case Fault::kWriteFails:
            plan.failWriteAt = c.at;
            break;
        case Fault::kVanishes:
            plan.vanishAtWrite = c.at;
            break;
    }
    return plan;
}

std::string ReadName(int i) {
    if (i == kFirstInfoAnswer) return "the first version answer";
    if (i == kFinalInfoAnswer) return "the final version answer";
    if (i >= TrailerEraseAnswer(0)) {
        return "the erase answer of trailer page " + std::to_string(i - TrailerEraseAnswer(0));
    }
    static const char* const kinds[] = {"erase", "write-page", "checksum"};
    return std::string("the ") + kinds[(i - 1) % 3] + " answer of page " +
           std::to_string((i - 1) / 3);
}

// The step a write belongs to in a full update, from its index.
struct WriteStep {
    const char* message;  // what a failure of that write stops the update with
    int pagesDone;        // the progress by then; -1: never set
    std::string what;
};

WriteStep StepOfWrite(int i) {
    if (i == 0) return {"Device version Read Error!", -1, "the first read-info"};
    if (i == kFinalInfoWrite) return {"Firmware version error!", 91, "the final read-info"};
    if (i < kFirstTrailerWrite) {
        const int within = (i - 1) % kWritesPerMainPage;
        const int page = (i - 1) / kWritesPerMainPage;
        const std::string of = " of page " + std::to_string(page);
        if (within == 0) return {"Device Rom Erase error!", page, "the erase" + of};
        if (within <= 8) {
            return {"Device Rom Update error!", page, "chunk " + std::to_string(within - 1) + of};
        }
        if (within == 9) return {"Device Rom Write error!", page, "the write-page" + of};
        return {"Device Checksum Read error!", page, "the checksum request" + of};
    }
    const int within = (i - kFirstTrailerWrite) % kWritesPerTrailerPage;
    const int t = (i - kFirstTrailerWrite) / kWritesPerTrailerPage;
    const std::string of = " of trailer page " + std::to_string(t);
    if (within == 0) return {"Device Rom Erase error!", 83 + t, "the erase" + of};
    return {"Device Rom Update error!", 83 + t, "chunk " + std::to_string(within - 1) + of};
}

std::string NameOf(const Case& c) {
    const std::string which =
        IsWriteFault(c.fault)
            ? "write " + std::to_string(c.at) + " (" + StepOfWrite(c.at).what + ")"
            : "read " + std::to_string(c.at) + " (" + ReadName(c.at) + ")";
    return std::string(NameOf(c.fault)) + ", " + which;
}

// How an update may stop, and what it returns then. Before the first erase
// has reached the unit nothing on it has changed.
struct Stop {
    std::string message;
    bool afterAnErase;
    UpdateResult result;
};

const std::vector<Stop>& Stops() {
    static const std::vector<Stop> stops = {
        {"Device version Read Error!", false, UpdateResult::kNotReached},
        {"Device Rom Erase error!", false, UpdateResult::kNotReached},
        {kVersionRefused, false, UpdateResult::kRefused},
        {kTestImageRefusedText, false, UpdateResult::kRefused},
        {kUnknownDeviceMessage, false, UpdateResult::kWrongUnit},
        {kDeviceChangedText, false, UpdateResult::kWrongUnit},
        {"Device Rom Erase error!", true, UpdateResult::kFailed},
        {"Device Rom Update error!", true, UpdateResult::kFailed},
        {"Device Rom Write error!", true, UpdateResult::kFailed},
        {"Device Checksum Read error!", true, UpdateResult::kFailed},
        {"Checksum error!", true, UpdateResult::kFailed},
        {"Firmware version error!", true, UpdateResult::kFailed},
    };
    return stops;
}

const char* NameOf(UpdateResult r) {
    switch (r) {
        case UpdateResult::kUpdated:
            return "updated";
        case UpdateResult::kNotReached:
            return "not reached";
        case UpdateResult::kRefused:
            return "refused";
        case UpdateResult::kWrongUnit:
            return "wrong unit";
        case UpdateResult::kFailed:
            return "failed";
        case UpdateResult::kInterrupted:
            return "interrupted";
    }
    return "?";
}

std::string OkText(std::uint32_t version) {
    char text[96];
    std::snprintf(text, sizeof text, "Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x%04X",
                  static_cast<unsigned>(version));
    return text;
}

struct Verdict {
    std::string outcome;  // how the case ended, for the counts; empty: not run
    std::chrono::steady_clock::duration unitTime{};
    std::vector<std::string> failures;  // what the case's checks found
};

// One whole update at a real unit's pace with the production timeout, and
// what the unit's flash allows of its end.
Verdict RunAndJudge(const Case* c) {
    Rig rig(0x0110, Rig::Bus::kSimulated, kAnswerTimeout);
    rig.unit->SetVersionAfterUpdate(0x0115);
    rig.unit->SetAnswerTiming(sim::kRealisticTiming);
    rig.unit->SetVirtualTime(true);
    rig.judgeProtocol = false;
    const auto start = rig.unit->Now();
    rig.Run(c != nullptr ? PlanOf(*c) : FaultPlan{});
    Verdict verdict;
    verdict.unitTime = rig.unit->Now() - start;

    EXPECT_TRUE(KeptTheProtocol(*rig.unit));

    const RecordingView::Message& m = rig.OnlyMessage();
    const bool held = HoldsTheRelease(*rig.unit);
    const UpdateResult result = rig.result.value_or(UpdateResult::kFailed);
    verdict.outcome = m.text.substr(0, m.text.find('\n')) + " (" + NameOf(result) +
                      (result != UpdateResult::kUpdated && held ? ", release held)" : ")");
    if (result == UpdateResult::kUpdated) {
        EXPECT_TRUE(HoldsTheRelease(*rig.unit)) << "a success the unit's flash does not bear out";
        EXPECT_EQ(m.caption, "OK");
        // The version read at the end, or, where that answer was lost, the
        // one read before the update.
        const std::uint32_t version = rig.link.DeviceVersion();
        EXPECT_TRUE(version == 0x0115 || version == 0x0110) << version;
        EXPECT_EQ(m.text, OkText(version));
    } else {
        EXPECT_EQ(m.caption, "Error");
        // The update's second write is the first erase; the unit counts
        // only the writes it took.
        const bool erased = rig.unit->WriteCount() >= 2;
        const Stop* stop = nullptr;
        for (const Stop& s : Stops()) {
            if (s.message == m.text && s.afterAnErase == erased) stop = &s;
        }
        EXPECT_NE(stop, nullptr) << "no step ends with \"" << m.text << "\" "
                                 << (erased ? "after" : "before") << " the first erase";
        if (stop != nullptr) {
            EXPECT_EQ(result, stop->result) << m.text;
        }
    }

    if (c == nullptr || !IsWriteFault(c->fault)) return verdict;
    // A failed write stops the update at once, with the message of its step.
    const WriteStep step = StepOfWrite(c->at);
    EXPECT_EQ(m.text, step.message);
    EXPECT_EQ(rig.unit->WriteCount(), static_cast<std::size_t>(c->at)) << "written after it";
    EXPECT_EQ(result, c->at <= 1 ? UpdateResult::kNotReached : UpdateResult::kFailed);
    if (step.pagesDone < 0) {
        EXPECT_FALSE(rig.view.position.has_value());
    } else {
        EXPECT_EQ(rig.view.position, step.pagesDone);
    }
    EXPECT_EQ(rig.unit->IsPlugged(), c->fault != Fault::kVanishes);
    return verdict;
}

// Runs the cases on two workers while this thread watches the clock: a case
// still running after kCaseBound has hung, and ends the program with its
// name, since nothing else would end it. Each case's failed checks are kept
// with its verdict; once kEnoughFailures cases failed the rest are not run.
constexpr auto kCaseBound = std::chrono::seconds(60);
constexpr int kEnoughFailures = 10;

std::vector<Verdict> RunAll(const std::vector<Case>& cases) {
    using Clock = std::chrono::steady_clock;
    const unsigned workers = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
    std::vector<Verdict> verdicts(cases.size());
    std::atomic<std::size_t> next{0};
    std::atomic<int> failed{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::optional<std::pair<std::size_t, Clock::time_point>>> running(workers);
    unsigned done = 0;

    const auto runOne = [&](std::size_t i) {
        ::testing::TestPartResultArray results;
        {
            const ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &results);
            SCOPED_TRACE(NameOf(cases[i]));
            verdicts[i] = RunAndJudge(&cases[i]);
        }
        for (int k = 0; k < results.size(); ++k) {
            const ::testing::TestPartResult& r = results.GetTestPartResult(k);
            verdicts[i].failures.push_back(std::string(r.file_name() ? r.file_name() : "?") + ":" +
                                           std::to_string(r.line_number()) + ": " + r.message());
        }
        if (!verdicts[i].failures.empty()) ++failed;
    };
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            for (std::size_t i; failed < kEnoughFailures && (i = next++) < cases.size();) {
                {
                    std::lock_guard lock(mutex);
                    running[w] = {{i, Clock::now()}};
                }
                runOne(i);
                std::lock_guard lock(mutex);
                running[w].reset();
            }
            std::lock_guard lock(mutex);
            ++done;
            finished.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        while (!finished.wait_for(lock, std::chrono::seconds(1), [&] { return done == workers; })) {
            for (const auto& r : running) {
                if (r && Clock::now() - r->second > kCaseBound) {
                    std::fprintf(stderr, "hung: %s\n", NameOf(cases[r->first]).c_str());
                    std::abort();
                }
            }
        }
    }
    for (std::thread& t : threads) t.join();
    return verdicts;
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

TEST(FaultSweep, EveryExchangeGoneWrongEndsAsTheUnitsFlashAllows) {
    std::vector<Case> cases;
    for (const Fault f : kReadFaults) {
        for (int i = 0; i < kTotalReads; ++i) cases.push_back({f, i});
    }
    for (const Fault f : kWriteFaults) {
        for (int i = 0; i < kTotalWrites; ++i) cases.push_back({f, i});
    }

    const Verdict clean = RunAndJudge(nullptr);
    ASSERT_EQ(clean.outcome, "Update and Verify OK! (updated)");
    const auto realStart = std::chrono::steady_clock::now();
    const std::vector<Verdict> verdicts = RunAll(cases);
    const auto realTime = std::chrono::steady_clock::now() - realStart;

    // One fault keeps the user waiting for at most two answers that did not
    // come in time, beyond what a clean update takes.
    const auto bound = clean.unitTime + 2 * kAnswerTimeout + std::chrono::milliseconds(100);
    std::map<std::string, std::map<std::string, int>> counts;  // fault, outcome
    std::size_t longest = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (verdicts[i].outcome.empty()) continue;  // not run: enough had failed
        for (const std::string& f : verdicts[i].failures) {
            ADD_FAILURE() << NameOf(cases[i]) << ", ended with " << verdicts[i].outcome << ":\n"
                          << f;
        }
        ++counts[NameOf(cases[i].fault)][verdicts[i].outcome];
        EXPECT_LE(verdicts[i].unitTime, bound) << NameOf(cases[i]);
        if (verdicts[i].unitTime > verdicts[longest].unitTime) longest = i;
    }

    std::printf(
        "fault sweep: %zu cases in %.1f s of real time; a clean update takes %.2f s on "
        "the unit's clock, the longest case %.2f s (%s)\n",
        cases.size(), Seconds(realTime), Seconds(clean.unitTime),
        Seconds(verdicts[longest].unitTime), NameOf(cases[longest]).c_str());
    for (const auto& [fault, outcomes] : counts) {
        std::printf("  %s:\n", fault.c_str());
        for (const auto& [outcome, n] : outcomes) std::printf("    %4d  %s\n", n, outcome.c_str());
    }
}

}  // namespace
}  // namespace qv::test
