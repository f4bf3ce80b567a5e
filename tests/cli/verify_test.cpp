// verify's rule for "holds the carried release", and the words it says.
#include "cli/verify.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/async_report.h"
#include "cli/commands.h"
#include "cli/output_choice.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "tests/cli/captured_stream.h"

namespace qv::cli {
namespace {

// Each case gives the pages that differ and the version the unit reports. Only no differing pages
// together with V1.15 gives kExitUpdated, and HoldsCarriedRelease must agree with that in every
// case.
TEST(Verify, TheReleaseIsEveryMainPageAndTheCarriedVersion) {
    struct Case {
        std::vector<int> differing;
        std::optional<std::uint16_t> version;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {{}, 0x0115, kExitUpdated,
         "matches the carried release; the unit reports V1.15; the 8 trailer pages cannot be "
         "checked"},
        // Main pages written, the trailer phase cut short.
        {{}, 0x0110, kExitDiffers,
         "every main page matches the carried release, but the unit reports V1.10, not V1.15"},
        {{7}, 0x0115, kExitDiffers,
         "page 7 differs from the carried release; the unit reports V1.15"},
        {{3, 4}, 0x0110, kExitDiffers,
         "pages 3, 4 differ from the carried release; the unit reports V1.10, not V1.15"},
    };
    for (const Case& c : cases) {
        ReleaseCheck check;
        check.differingPages = c.differing;
        UnitOutcome out;
        out.version = c.version;
        // TellCheck's message names the version already in out, so out.version is set before the
        // call.
        TellCheck(check, out);
        EXPECT_EQ(out.exitCode, c.code) << out.message;
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(HoldsCarriedRelease(check, c.version), c.code == kExitUpdated);
    }
}

TEST(Verify, AUnitWhoseUpdateStoppedBeforeItsVersionDiffers) {
    // Every main page committed by an update that never got the unit to
    // report its new version.
    auto unit = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0110);
    // With no version after the update, the unit goes on reporting 0x0110, which verify's message
    // below shows as V1.10.
    unit->SetVersionAfterUpdate(std::nullopt);
    auto bus = sim::SimBus::WithUnit(unit);
    Captured results, progress;
    AsyncReport report(MakeReport({}, results.File(), progress.File()));
    Options update;
    update.command = Options::Command::kUpdate;
    RunUpdate({bus, report}, update);
    // The update must have committed page 82 before verify runs. The trace is then cleared so that
    // the loop at the end sees only verify's reports.
    ASSERT_TRUE(unit->PageCommitted(82));
    unit->ClearTrace();

    Options verify;
    verify.command = Options::Command::kVerify;
    // Verify alone gives kExitDiffers here. Its line in results is the last one, prefixed with the
    // unit's node.
    EXPECT_EQ(RunVerify({bus, report}, verify), kExitDiffers);
    report.Close();
    EXPECT_EQ(results.Lines().back(),
              "/dev/hidraw2: every main page matches the carried release, but the unit reports "
              "V1.10, not V1.15");
    // Every report verify writes must carry 0xE1 or 0xE5 at byte 2. Any other command byte fails
    // the test.
    for (const sim::TraceEntry& e : unit->Trace()) {
        if (e.kind == sim::TraceEntry::Kind::kWrite) {
            EXPECT_TRUE(e.report[2] == 0xE1 || e.report[2] == 0xE5) << int(e.report[2]);
        }
    }
}

}  // namespace
}  // namespace qv::cli
