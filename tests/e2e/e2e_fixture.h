// The fixture of every end-to-end test: a fresh set of hidraw interfaces in
// the sandbox, and a clean skip where the sandbox cannot exist.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "sim/simulated_unit.h"
#include "tests/e2e/hidraw_rig.h"
#include "tests/e2e/sandbox.h"

namespace qv::e2e {

// Far longer than any of these tests runs: a read that ends was ended by an
// answer, a failure or a stop request, not by the clock.
inline constexpr std::chrono::milliseconds kLongAnswerTimeout{30'000};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SandboxSkipReason().empty()) GTEST_SKIP() << SandboxSkipReason();
        rig = std::make_unique<HidrawRig>();
        ASSERT_TRUE(rig->Error().empty()) << rig->Error();
    }

    // The desk of a typical user: another device and a device of the unit's
    // maker come before the unit in enumeration order.
    void AddDecoys() {
        ASSERT_TRUE(rig->Add(0, 0x1234, 0x5678)) << rig->Error();
        ASSERT_TRUE(rig->Add(1, 0x0079, 0x0006)) << rig->Error();
    }
    void AddUnit(int number, std::shared_ptr<sim::SimulatedUnit> u) {
        ASSERT_TRUE(rig->Add(number, 0x0079, 0x1836, std::move(u))) << rig->Error();
    }

    std::unique_ptr<HidrawRig> rig;
};

}  // namespace qv::e2e
