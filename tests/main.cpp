// The tests' main: GoogleTest's own, with the process-wide setup that every program the tests
// start relies on (process::Setup) added as an environment, set up before the first test.
#include <gtest/gtest.h>

#include "process.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new process::Setup);
    return RUN_ALL_TESTS();
}
