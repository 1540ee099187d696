// The pet configuration's window step: with no pet window in the program, storing a
// configuration says so at warning and claims no window change.
#include "app_lib/local_api/pet_config.h"

#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "base/log/testing/capture_sink.h"

namespace app_lib::pet_floating {
namespace {

class PetConfigTest : public app_lib::testing::AppTest {};

TEST_F(PetConfigTest, SetConfigWarnsThatNoPetWindowExistsAndAnswersTheStoredConfig) {
  base::log::testing::CaptureSink logs;
  PetFloatingConfig asked = default_config();
  asked.enabled = false;
  asked.position = "top_left";
  auto stored = set_config(handle(), asked);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->enabled);  // normalisation
  EXPECT_EQ(stored->position, "top_left");
  EXPECT_EQ(get_config(handle()), *stored);

  std::vector<base::log::testing::CapturedLine> window_lines;
  for (const auto& line : logs.lines()) {
    if (line.target == "app_lib::pet_floating") window_lines.push_back(line);
  }
  ASSERT_EQ(window_lines.size(), 1U);
  EXPECT_EQ(window_lines[0].level, base::log::Level::warn);
  EXPECT_TRUE(window_lines[0].message.starts_with("[PetFloating] No pet window exists")) << window_lines[0].message;
  EXPECT_FALSE(windows->exists("pet"));
  EXPECT_TRUE(windows->labels().empty());
}

}  // namespace
}  // namespace app_lib::pet_floating
