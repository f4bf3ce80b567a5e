#include "cli/unit_work.h"

#include <string>
#include <utility>

namespace qv::cli {

void UnitWork::Begin(const Environment& env, const HidInterfaceInfo& info,
                     const UnitSelection& selection, Clock::time_point arrived,
                     std::function<void()> ended) {
    const Target target{info.path, info.instance};
    try {
        m_worker =
            std::jthread([this, &env, &selection, target, arrived, ended = std::move(ended)] {
                ending = UpdateOneSafely(env, target, selection, choices);
                took = env.now() - arrived;
                finished.store(true);
                ended();
            });
    } catch (...) {
        // No thread for it: the unit is left alone and said so; it is
        // not tried again while it stays plugged.
        ending = {};
        ending.outcome.device = info.path;
        ending.outcome.port = info.port;
        ending.outcome.serial = info.serial;
        ending.outcome.exitCode = kExitNoUnit;
        ending.outcome.message = "no thread could be started for it; nothing was written";
        finished.store(true);
    }
}

}  // namespace qv::cli
