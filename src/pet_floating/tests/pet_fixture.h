// A started application with the pet module and the in-memory window registry, with
// helpers to script displays and read the pet window back.
#pragma once

#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "app_lib/pet_floating/pet_config.h"
#include "app_lib/pet_setup/module.h"
#include "app_lib/run.h"
#include "platform/fake/windows.h"

namespace app_lib::pet_floating::testing {

inline platform::Monitor display(std::optional<std::string> name, std::int32_t x, std::int32_t y, std::uint32_t w,
                                 std::uint32_t h, double scale) {
  platform::Monitor m;
  m.name = std::move(name);
  m.position = {x, y};
  m.size = {w, h};
  m.work_area_position = {x, y};
  m.work_area_size = {w, h};
  m.scale_factor = scale;
  return m;
}

// A display whose work area is (x, y) w x h inside a frame that starts at the top of it.
inline platform::Monitor work_area(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale) {
  platform::Monitor m = display(std::nullopt, x, 0, w, h + static_cast<std::uint32_t>(y), scale);
  m.work_area_position = {x, y};
  m.work_area_size = {w, h};
  return m;
}

class PetTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override { start_pet(); }
  void start_pet(AppOptions options = {}) {
    register_pet_module(options, {.start_display_watcher = false});
    start(std::move(options));
  }
  [[nodiscard]] platform::fake::WindowState pet() const {
    auto state = windows->state("companion");
    EXPECT_TRUE(state.has_value());
    return state.value_or(platform::fake::WindowState{});
  }
  // Stores `config` as the managed value without touching the window.
  void use(const PetFloatingConfig& config) {
    auto slot = handle().state_ptr<PetConfigState>();
    std::lock_guard lock(slot->mu);
    slot->value = config;
  }
};

}  // namespace app_lib::pet_floating::testing
