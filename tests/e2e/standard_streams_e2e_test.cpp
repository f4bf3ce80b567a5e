// Started with stdin, stdout and stderr closed, as a service manager or a
// careless script may start it, a program that opens a unit must not get
// the unit's node as one of them: its output would then go to the unit as
// writes of its own, bytes in the middle of the protocol. Whether output
// comes while the node is open depends on the command, so the test looks
// at what the program holds as its streams while it writes to the unit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include "tests/e2e/cli_program.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/update_sequence.h"

namespace qv::e2e {
namespace {

using sim::SimulatedUnit;

class StandardStreamsEndToEnd : public EndToEnd {};

TEST_F(StandardStreamsEndToEnd,
       EveryCommandStartedWithoutItsStandardStreamsPutsOnlyReportsOnTheUnit) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
        bool updates;  // the unit gets the whole update
        bool runsUntilStopped;
    } cases[] = {
        {{"list"}, 0, false, false},
        {{"verify"}, 5, false, false},  // a unit not yet updated differs
        {{"update"}, 0, true, false},
        {{"station"}, 0, true, true},
    };
    int node = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto unit = std::make_shared<SimulatedUnit>(0x002C, 0x0110);
        unit->SetVersionAfterUpdate(0x0115);
        AddUnit(node, unit);
        Program program(c.args, Program::Output::kAllClosed);
        if (c.runsUntilStopped) {
            EXPECT_TRUE(AwaitWrites(*unit, CliUpdateWrites().size()));
            program.Signal(SIGTERM);
        }
        const int status = program.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        EXPECT_EQ(rig->WriterStreams(node), std::set<std::string>{"/dev/null"});
        EXPECT_EQ(rig->ForeignWriteCount(node), 0u);
        if (c.updates) {
            EXPECT_TRUE(ReceivedExactly(*unit, CliUpdateWrites()));
        }
        // The next command meets its own unit alone.
        ASSERT_TRUE(rig->Unplug(node));
        ++node;
    }
}

}  // namespace
}  // namespace qv::e2e
