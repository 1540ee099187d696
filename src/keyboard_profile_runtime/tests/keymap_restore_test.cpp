// The start-up keymap restore over the emulated QV71640: the request it builds, the three
// bindings it writes, and its retries when the keyboard is absent (waits on a manual clock).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "../../murmex_devices/tests/devices_fixture.h"
#include "app_lib/keyboard_profile_runtime/profile.h"
#include "app_lib/settings_store.h"
#include "base/log/sink.h"
#include "base/runtime/runtime.h"

#include <mutex>

namespace app_lib::keyboard_profile_runtime::test {
namespace {

using base::json::Value;
using murmex_devices::test::DevicesTest;
using murmex_devices::test::EmulatedKeyboards;
namespace model = murmex_devices::model;

model::MurmexDeviceConfig device_config(std::vector<std::uint8_t> indexes) {
  model::MurmexDeviceConfig config;
  config.enabled = true;
  config.selected_device_id = " 28e9:3297:usb:singleton ";
  config.model_id = std::string(model::kQv71640ModelId);
  config.key_bindings.clear();
  const char* keys[] = {"F20", "F19", "F18", "A", "B", "C"};
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    config.key_bindings.push_back({indexes[i], model::MurmexKeyAction::key(keys[i])});
  }
  return config;
}

TEST(KeymapRestoreRequest, OnlyAnEnabledKeymapSelectionWithExactlyThreeKeys) {
  auto request = keyboard_profile_device_keymap_restore_request(device_config({2, 0, 5, 1}));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->device_id, "28e9:3297:usb:singleton");
  EXPECT_EQ(request->layer, 0);
  ASSERT_EQ(request->key_bindings.size(), 3u);
  EXPECT_EQ(request->key_bindings[0].key_index, 2);
  EXPECT_EQ(request->key_bindings[2].key_index, 1);

  struct Case {
    const char* name;
    model::MurmexDeviceConfig config;
  };
  auto control_pad = device_config({0, 1, 2});
  control_pad.key_mode = model::MurmexKeyMode::ControlPad;
  auto disabled = device_config({0, 1, 2});
  disabled.enabled = false;
  auto blank = device_config({0, 1, 2});
  blank.selected_device_id = "  ";
  for (const auto& c : std::vector<Case>{{"control pad", control_pad},
                                         {"disabled", disabled},
                                         {"blank device", blank},
                                         {"four below three", device_config({0, 1, 1, 2})},
                                         {"two below three", device_config({0, 1})}}) {
    EXPECT_FALSE(keyboard_profile_device_keymap_restore_request(c.config)) << c.name;
  }
}

class KeymapRestoreTest : public DevicesTest {
 protected:
  explicit KeymapRestoreTest(std::shared_ptr<base::rt::ManualClock> c = std::make_shared<base::rt::ManualClock>())
      : DevicesTest(c), clock(std::move(c)) {}
  void save(std::string_view key, const Value& value) { ASSERT_TRUE(settings_store::save_config_json(app, key, value)); }
  std::shared_ptr<base::rt::ManualClock> clock;
};

// Reading the work modes may save them back normalised (here a removed "single" form):
// that file I/O runs on the blocking pool, never on a runtime worker.
TEST_F(KeymapRestoreTest, SettingsAreReadOffTheRuntimeWorkers) {
  struct Where final : base::log::Sink {
    std::mutex mu;
    std::vector<bool> on_worker;
    void write(const base::log::Record& record) override {
      if (record.message.find("migrating removed single/multi profile config") == std::string_view::npos) return;
      std::lock_guard lock(mu);
      on_worker.push_back(base::rt::Runtime::on_worker_thread());
    }
  };
  auto where = std::make_shared<Where>();
  auto disabled = device_config({0, 1, 2});
  disabled.enabled = false;  // read, then nothing to restore
  save(model::kDeviceConfigKey, base::json::encode_value(disabled));
  save("work_modes_config", Value::parse(R"({"mode":"single"})"));
  base::log::add_sink(where);
  rt.block_on(restore_saved_keyboard_profile_device_keymap(app));
  base::log::remove_sink(where);
  EXPECT_EQ(where->on_worker, std::vector<bool>{false});
}

TEST_F(KeymapRestoreTest, WritesTheThreeBindingsOrRetriesTwiceThenGivesUp) {
  save(model::kDeviceConfigKey, base::json::encode_value(device_config({0, 1, 2, 5})));
  // Without a work modes configuration nothing is attempted.
  rt.block_on(restore_saved_keyboard_profile_device_keymap(app));
  EXPECT_EQ(logged("[KeyboardProfileRuntime]"), 0u);
  EXPECT_EQ(logged("Keyboard Profile keymap write requested"), 0u);

  save("work_modes_config", Value::object());
  auto absent = rt.spawn(restore_saved_keyboard_profile_device_keymap(app));
  for (auto wait : {std::chrono::milliseconds(500), std::chrono::milliseconds(1500)}) {
    // The retry wait is the only waiter on the runtime's clock. The attempt before it runs in
    // real time (a look-up on the blocking pool, handed to the main thread), for as long as a
    // loaded machine takes: the wait ends when the restore sleeps or has ended, and the
    // test's time-out is what catches a restore that hangs.
    while (clock->pending() == 0 && !absent.is_finished()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // pacing a real-time wait, not a time rule
    }
    ASSERT_GT(clock->pending(), 0u) << "the restore ended without its retry wait";
    clock->advance(wait);
  }
  ASSERT_TRUE(absent.blocking_join());
  EXPECT_EQ(logged("[KeyboardProfileRuntime] device keymap restore retry attempt=1 error=Murmex keyboard device not "
                   "found: 28e9:3297:usb:singleton"),
            1u);
  EXPECT_EQ(logged("[KeyboardProfileRuntime] device keymap restore retry attempt=2 error="), 1u);
  EXPECT_EQ(logged("[KeyboardProfileRuntime] device keymap restore failed attempts=3 error=Murmex keyboard device not "
                   "found: 28e9:3297:usb:singleton"),
            1u);

  keyboards.plug_usb_qv71640();
  rt.block_on(restore_saved_keyboard_profile_device_keymap(app));
  EXPECT_EQ(logged("[KeyboardProfileRuntime] restored device keymap device_id=28e9:3297:usb:singleton layer=0"), 1u);
  EXPECT_EQ(logged("attempt=1"), 2u);
  EXPECT_NE(keyboards.usb.key_binding(0), keyboards.usb.key_binding(1));
  settle();
}

}  // namespace
}  // namespace app_lib::keyboard_profile_runtime::test
