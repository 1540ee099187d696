#include "murmex_keyboard/qv71640/audio/subscription_registry.h"

#include <cmath>

#include "base/runtime/runtime.h"
#include "microphone_fixture.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using ::testing::ElementsAre;

class RegistryTest : public murmex_keyboard::testing::MicrophoneFixture {
 public:
  template <class F>
  auto run(F call, std::size_t threads) {
    return driver.run(std::move(call), threads);
  }
  void TearDown() override {
    // The registry's subscription closes on the driver before the fixture checks the keyboard.
    (void)run([&] { return rt.block_on(registry->sync_target(std::nullopt)); }, 2);
    MicrophoneFixture::TearDown();
  }
  [[nodiscard]] KeyboardAudioTarget target(std::string hid_path = std::string(
                                               murmex_keyboard::testing::Qv71640Emulator::kDefaultPath)) const {
    return {"qv71640-kb", std::move(hid_path), microphone->peripheral_id(), "fff0"};
  }
  [[nodiscard]] static KeyboardAudioIdentity source(std::string peripheral) {
    return {"qv71640-kb", std::move(peripheral), "FFF0"};
  }

  base::rt::Runtime rt{base::rt::RuntimeOptions{2, 4, nullptr, 2000ms}};
  std::unique_ptr<Qv71640SubscriptionRegistry> registry = std::make_unique<Qv71640SubscriptionRegistry>(rt, services());
};

TEST_F(RegistryTest, PreparesOnceStartsAndReplaces) {
  EXPECT_TRUE(rt.block_on(registry->sync_target(std::nullopt)).has_value()) << "nothing to tear down";
  ASSERT_TRUE(run([&] { return rt.block_on(registry->sync_target(target())); }, 2).has_value());
  ASSERT_TRUE(run([&] { return rt.block_on(registry->sync_target(target())); }, 2).has_value());
  EXPECT_EQ(count_logged("[MurmexKeyboard] QV71640 FFF1 subscription prepared on connection device_id=qv71640-kb"), 1U);
  EXPECT_EQ(rt.block_on(registry->prepared_target()), target());

  // The peripheral identifier in upper case, as a selected input may carry it.
  std::string upper(microphone->peripheral_id());
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(rt.block_on(registry->is_ready(source(upper))));
  EXPECT_FALSE(rt.block_on(registry->is_ready({"another-kb", upper, "FFF0"})));
  keyboard.clear_requests();
  auto input = run([&] {
    return rt.block_on(registry->start_prepared(source(upper), std::make_shared<std::atomic<bool>>(false)));
  }, 2);
  ASSERT_TRUE(input.has_value()) << input.error().display();
  EXPECT_TRUE(rt.block_on(registry->has_active_input()));
  auto frame = run([&] { return (*input)->next_frame(); }, 2);
  ASSERT_TRUE(frame.has_value());
  run([&] {
    input->reset();
    return 0;
  }, 1);
  EXPECT_THAT(microphone_commands(), ElementsAre(0x45, 0x46));

  // The same keyboard on another HID path is another target: the subscription is replaced.
  murmex_keyboard::testing::Qv71640Emulator second(clock);
  second.attach(host, "/dev/hidraw-qv71640-b");
  ASSERT_TRUE(run([&] { return rt.block_on(registry->sync_target(target("/dev/hidraw-qv71640-b"))); }, 2).has_value());
  EXPECT_EQ(count_logged("subscription prepared on connection"), 2U);
  EXPECT_EQ(rt.block_on(registry->prepared_target()), target("/dev/hidraw-qv71640-b"));

  ASSERT_TRUE(run([&] { return rt.block_on(registry->sync_target(std::nullopt)); }, 2).has_value());
  EXPECT_EQ(rt.block_on(registry->prepared_target()), std::nullopt);
  auto none = rt.block_on(registry->start_prepared(source(upper), nullptr));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "keyboard microphone is not ready");
}

// A keyboard that keeps recording through the bounded stops fails preparation with
// MicrophoneBusy; a capture attempt for it reports that, not "not ready".
TEST_F(RegistryTest, AStoredFailureBeatsNotReady) {
  keyboard.set_microphone_runtime(2);
  keyboard.keep_recording_after_stop(true);
  auto synced = run([&] { return rt.block_on(registry->sync_target(target())); }, 1);
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error(), "prepare keyboard microphone: keyboard microphone is still held by the previous recording");
  EXPECT_TRUE(logged(Level::warn, "[MurmexKeyboard] QV71640 FFF1 subscription preparation failed device_id=qv71640-kb"));
  auto started = rt.block_on(registry->start_prepared(source(microphone->peripheral_id()), nullptr));
  ASSERT_FALSE(started.has_value());
  ASSERT_TRUE(started.error().is_device());
  EXPECT_EQ(started.error().failure_kind(), Qv71640FailureKind::MicrophoneBusy);
  EXPECT_EQ(started.error().display(), "keyboard microphone is still held by the previous recording");
  EXPECT_EQ(started.error().device_error()->detail().empty(), false) << "the stored error whole";
  auto other = rt.block_on(registry->start_prepared({"other", "AA", "fff0"}, nullptr));
  EXPECT_EQ(other.error().display(), "keyboard microphone is not ready");
  keyboard.keep_recording_after_stop(false);
  keyboard.set_microphone_runtime(0);
}

}  // namespace
}  // namespace murmex_keyboard::qv71640::audio
