#include "../../tests/app_fixture.h"
#include <gmock/gmock.h>
namespace app_lib::testing { namespace {
class X : public AppTest {};
TEST_F(X, B) { EXPECT_EQ(1, 1); }
}}
