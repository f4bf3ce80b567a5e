/*
 * Takes the system's sleep guard when writing starts and lets it go when writing stops; repeated
 * calls to Follow with an unchanged state change nothing.
 */
#include "cli/sleep_hold.h"

#include <string>

#ifdef QV_HAVE_SLEEP_GUARD
#include "update/sleep_inhibitor.h"
#endif

namespace qv::cli {
namespace {

[[maybe_unused]] constexpr const char* kNoSleepReason = "Writing firmware to Quorvel units";

}  // namespace

struct SleepHoldWhileWriting::Held {
#ifdef QV_HAVE_SLEEP_GUARD
    SleepInhibitor inhibitor{kNoSleepReason};
#endif
};

SleepHoldWhileWriting::SleepHoldWhileWriting() = default;
SleepHoldWhileWriting::~SleepHoldWhileWriting() = default;

void SleepHoldWhileWriting::Follow([[maybe_unused]] bool writing, [[maybe_unused]] Report& report) {
#ifdef QV_HAVE_SLEEP_GUARD
    if (writing && !m_held) {
        m_held = std::make_unique<Held>();
        if (const std::string warning = m_held->inhibitor.Warning();
            !warning.empty() && !m_warned) {
            report.Warning(warning);
            m_warned = true;
        }
    } else if (!writing && m_held) {
        m_held.reset();
    }
#endif
}

}  // namespace qv::cli
