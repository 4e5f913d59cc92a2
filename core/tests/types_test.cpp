#include "core/types.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) { EXPECT_EQ(zelk::ParityLetter(0), QString("N")); }
