// The system microphone held from a voice key's key-down, over the fake device layer: kept
// open and stopped while a voice action is bound, started at a voice key's key-down,
// stopped with what it held dropped when the press starts nothing, taken by the start of
// the process the press began (and another readied), and never started for other keys or
// for a press while a voice process runs.
#include "app_lib/voice_session/pre_roll.h"

#include <atomic>
#include <mutex>

#include "keyboard_fakes.h"
#include "platform/fake/audio_devices.h"

namespace app_lib::voice_input::test {
namespace {

namespace ph = pipeline_host;
using shortcut::ShortcutAction;

ShortcutAction action_with(std::string id, shortcut::ShortcutActionTarget target) {
  ShortcutAction a;
  a.id = std::move(id);
  a.shortcut = "Ctrl+Alt+K";
  a.steps = {shortcut::from_target(target)};
  return a;
}

class PreRollTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    platform::fake::FakeDeviceSpec m;
    m.name = "Mic";
    m.capture = std::vector<float>(16000, 0.25F);
    device = host->add_device(m);
    host->set_default_input("Mic");
    ph::SystemMicrophonePreRoll::Hooks hooks;
    hooks.open = [this](std::optional<std::string> input_device) {
      opens.fetch_add(1);
      kivo_voice_pipeline::local_audio::LocalAudioPipelineHostConfig config;
      config.enable_playback = false;
      config.input_device = std::move(input_device);
      config.platform = kivo_audio::engine::AudioPlatform{host, nullptr};
      return kivo_voice_pipeline::local_audio::HeldCapture::open(config);
    };
    hooks.route = [](std::optional<std::string>) { return ph::SystemMicrophonePreRoll::Route{}; };
    hooks.running_action = [this] {
      std::lock_guard lock(mu);
      return running;
    };
    pre_roll = std::make_shared<ph::SystemMicrophonePreRoll>(handle(), std::move(hooks), std::chrono::seconds(600));
  }
  void set_running(std::optional<std::string> id) {
    std::lock_guard lock(mu);
    running = std::move(id);
  }
  // Waits (bounded) for the pre-roll's blocking work to bring it to `ready` and `holding`.
  bool settles_at(bool ready, bool holding) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
      if (pre_roll->ready() == ready && pre_roll->holding() == holding && device->playing() == holding) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::shared_ptr<platform::fake::FakeAudioHost> host = std::make_shared<platform::fake::FakeAudioHost>();
  std::shared_ptr<platform::fake::FakeAudioDevice> device;
  std::shared_ptr<ph::SystemMicrophonePreRoll> pre_roll;
  std::atomic<int> opens{0};
  std::mutex mu;
  std::optional<std::string> running;
};

TEST_F(PreRollTest, HoldsFromAVoiceKeyDownUntilItsStartTakesItOrItsPressEnds) {
  const auto dictate = action_with("dictate", shortcut::VoiceInputTarget{});
  const auto keys = action_with("keys", shortcut::SendKeyTarget{"Ctrl+C"});
  pre_roll->actions_bound({keys, dictate});
  ASSERT_TRUE(settles_at(true, false)) << "a bound voice action keeps a capture open and stopped";
  EXPECT_EQ(device->plays(), 0U);

  // Another action's key, and a voice key while a voice process runs, hold nothing.
  pre_roll->key_down(keys, std::chrono::steady_clock::now());
  set_running("dictate");
  pre_roll->key_down(dictate, std::chrono::steady_clock::now());
  set_running(std::nullopt);
  pre_roll->key_up("dictate");
  pre_roll->key_up("keys");
  EXPECT_TRUE(settles_at(true, false));
  EXPECT_EQ(device->plays(), 0U);

  // A press that starts nothing: held from its key-down, stopped and dropped at its release.
  pre_roll->key_down(dictate, std::chrono::steady_clock::now());
  ASSERT_TRUE(settles_at(true, true));
  pre_roll->key_up("dictate");
  ASSERT_TRUE(settles_at(true, false)) << "a press that started nothing drops what it held";
  EXPECT_FALSE(pre_roll->take(std::nullopt).has_value());

  // A press whose hold started the process: its start takes the capture, holding from the
  // key-down, and a new one is readied.
  const auto key_down = std::chrono::steady_clock::now();
  pre_roll->key_down(dictate, key_down);
  ASSERT_TRUE(settles_at(true, true));
  EXPECT_FALSE(pre_roll->take(std::nullopt).has_value()) << "no process of the press yet";
  set_running("dictate");
  EXPECT_FALSE(pre_roll->take(std::string("Other mic")).has_value()) << "opened for another input";
  auto held = pre_roll->take(std::nullopt);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->holding());
  EXPECT_EQ(held->from(), key_down);
  const int before = opens.load();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(pre_roll->ready() && opens.load() > before) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(pre_roll->ready()) << "the next capture is kept ready";
  EXPECT_FALSE(pre_roll->holding());
  pre_roll->key_up("dictate");
  held->drop();

  // No voice action bound any more: the capture is closed.
  set_running(std::nullopt);
  pre_roll->actions_bound({keys});
  EXPECT_TRUE(settles_at(false, false));
}

}  // namespace
}  // namespace app_lib::voice_input::test
