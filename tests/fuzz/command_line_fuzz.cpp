// The command line's parser on any arguments: it runs a command it could
// check, or ends with a code and says why, as text only.
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "tests/fuzz/fuzz_target.h"

namespace qv::fuzz {
namespace {

// More would only make each run slower.
constexpr std::size_t kMostArguments = 24;

// No control character and no DEL.
bool OnlyText(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n') || byte == 0x7F) return false;
    }
    return true;
}

}  // namespace

QV_FUZZ_TARGET(CommandLine) {
    // The arguments, each ended by a NUL.
    std::vector<std::string> arguments{"quorvel-update-cli"};
    std::string argument;
    for (std::size_t i = 0; i < size && arguments.size() <= kMostArguments; ++i) {
        if (data[i] != 0) {
            argument += static_cast<char>(data[i]);
            continue;
        }
        arguments.push_back(argument);
        argument.clear();
    }
    if (!argument.empty() && arguments.size() <= kMostArguments) arguments.push_back(argument);
    std::vector<const char*> argv;
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    cli::Options options;
    std::ostringstream out, err;
    const std::optional<int> done =
        cli::ParseCommandLine(static_cast<int>(arguments.size()), argv.data(), options, out, err);
    QV_FUZZ_CHECK(OnlyText(err.str()));
    if (done) {
        QV_FUZZ_CHECK(*done == cli::kExitUpdated || *done == cli::kExitUsage);
        QV_FUZZ_CHECK((*done == cli::kExitUsage) == !err.str().empty());
        return 0;
    }
    // A command to run, and one that names what it needs.
    QV_FUZZ_CHECK(options.command != cli::Options::Command::kNone);
    QV_FUZZ_CHECK(err.str().empty());
    QV_FUZZ_CHECK(!(options.all && !options.device.empty()));
    QV_FUZZ_CHECK(options.simulatedUnits >= 0 &&
                  options.simulatedUnits <= cli::kMostSimulatedUnits);
    if (options.wait) QV_FUZZ_CHECK(options.wait->count() >= 1);
    return 0;
}

}  // namespace qv::fuzz
