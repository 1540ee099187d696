#include <gtest/gtest.h>
#include <gmock/gmock.h>
TEST(A, B) { EXPECT_EQ(1, 1); EXPECT_THAT(std::string("x"), ::testing::HasSubstr("x")); }
