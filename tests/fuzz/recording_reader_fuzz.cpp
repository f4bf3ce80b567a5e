// The recording reader on any bytes: a recording, or a reason why the bytes
// are none.
#include <optional>
#include <sstream>
#include <string>

#include "sim/replay_bus.h"
#include "tests/fuzz/fuzz_target.h"

namespace qv::fuzz {

QV_FUZZ_TARGET(RecordingReader) {
    std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
    std::string why;
    const std::optional<sim::Recording> recording = sim::ParseRecording(text, why);
    if (!recording) {
        QV_FUZZ_CHECK(!why.empty());
        return 0;
    }
    // Every exchange comes from a line of the file after its header, in order.
    std::size_t line = 1;
    for (const sim::RecordedExchange& e : recording->exchanges) {
        QV_FUZZ_CHECK(e.line > line && e.line <= recording->lines);
        line = e.line;
    }
    return 0;
}

}  // namespace qv::fuzz
