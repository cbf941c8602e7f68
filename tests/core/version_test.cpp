/*
 * Checks that the core library reports ABI version 0.5.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "version.hpp"

TEST(Version, CoreAbiVersionIsReported) { EXPECT_EQ(std::string_view(corvane::core_abi_version()), "0.5"); }
