#include "../../tests/app_fixture.h"
TEST(A, B) { EXPECT_EQ(1, 1); }
