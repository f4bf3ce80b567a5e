// The main of the test programs that need nothing before their cases run.
#include <gtest/gtest.h>

#include "tests/support/skipped_cases.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return qv::test::RunAllTestsCountingSkips();
}
