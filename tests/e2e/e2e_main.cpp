// SPDX-License-Identifier: ISC
// Each test binary run gets its own network and mount namespaces, entered
// before any thread starts.
#include <gtest/gtest.h>

#include "harness.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!::testing::GTEST_FLAG(list_tests)) e2e::enter_private_namespaces();
    return RUN_ALL_TESTS();
}
