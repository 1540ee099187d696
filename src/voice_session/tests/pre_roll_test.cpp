// The system microphone held from a voice key's key-down, over the fake device layer: the
// device layer kept ready while a voice action is bound but no stream open, a capture
// opened and started at a voice key's key-down, closed with what it held dropped when the
// press starts nothing or its start ends without it, taken by the start of the process the
// press began (nothing opened after it), and never opened for other keys or for a press
// while a voice process runs.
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
    hooks.warm = [this]() -> std::shared_ptr<void> {
      warms.fetch_add(1);
      return host;
    };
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
  // Waits (bounded) for the pre-roll's blocking work to bring it to `ready` and `holding`;
  // an input stream exists only while it holds.
  bool settles_at(bool ready, bool holding) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
      if (pre_roll->ready() == ready && pre_roll->holding() == holding && pre_roll->open() == holding &&
          device->playing() == holding && device->open_inputs() == (holding ? 1U : 0U)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::shared_ptr<platform::fake::FakeAudioHost> host = std::make_shared<platform::fake::FakeAudioHost>();
  std::shared_ptr<platform::fake::FakeAudioDevice> device;
  std::shared_ptr<ph::SystemMicrophonePreRoll> pre_roll;
  std::atomic<int> opens{0};
  std::atomic<int> warms{0};
  std::mutex mu;
  std::optional<std::string> running;
};

TEST_F(PreRollTest, HoldsFromAVoiceKeyDownUntilItsStartTakesItOrItsPressEnds) {
  const auto dictate = action_with("dictate", shortcut::VoiceInputTarget{});
  const auto keys = action_with("keys", shortcut::SendKeyTarget{"Ctrl+C"});
  pre_roll->actions_bound({keys, dictate});
  ASSERT_TRUE(settles_at(true, false)) << "a bound voice action readies the device layer and opens no stream";
  EXPECT_EQ(warms.load(), 1);
  EXPECT_EQ(opens.load(), 0);
  EXPECT_EQ(device->streams_built(), 0U);

  // Another action's key, and a voice key while a voice process runs, hold nothing.
  pre_roll->key_down(keys, std::chrono::steady_clock::now());
  set_running("dictate");
  pre_roll->key_down(dictate, std::chrono::steady_clock::now());
  set_running(std::nullopt);
  pre_roll->key_up("dictate");
  pre_roll->key_up("keys");
  EXPECT_TRUE(settles_at(true, false));
  EXPECT_EQ(device->streams_built(), 0U);

  // A press that starts nothing: opened and started at its key-down, closed at its release.
  pre_roll->key_down(dictate, std::chrono::steady_clock::now());
  ASSERT_TRUE(settles_at(true, true));
  pre_roll->key_up("dictate");
  ASSERT_TRUE(settles_at(true, false)) << "a press that started nothing closes what it held";
  EXPECT_FALSE(pre_roll->take(std::nullopt).has_value());

  // A press whose hold started the process: its start takes the capture, holding from the
  // key-down, and nothing is opened after it.
  const auto key_down = std::chrono::steady_clock::now();
  pre_roll->key_down(dictate, key_down);
  ASSERT_TRUE(settles_at(true, true));
  EXPECT_FALSE(pre_roll->take(std::nullopt).has_value()) << "no process of the press yet";
  set_running("dictate");
  EXPECT_FALSE(pre_roll->take(std::string("Other mic")).has_value()) << "opened for another input";
  const int opened_before = opens.load();
  auto held = pre_roll->take(std::nullopt);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->holding());
  EXPECT_EQ(held->from(), key_down);
  EXPECT_FALSE(pre_roll->open());
  pre_roll->key_up("dictate");
  pre_roll->start_ended("dictate");  // its start took it: nothing to drop
  EXPECT_TRUE(held->holding());
  held->drop();
  held.reset();
  EXPECT_TRUE(settles_at(true, false));
  EXPECT_EQ(opens.load(), opened_before) << "a capture opened after the take records ahead of any press";

  // No voice action bound any more: the device layer is let go.
  set_running(std::nullopt);
  pre_roll->actions_bound({keys});
  EXPECT_TRUE(settles_at(false, false));
}

// A press whose start began (the process is its action's) but ended without taking the
// capture (failed, cancelled, refused) closes it at the later of its release and the
// start's end, whichever order they come in, not at the claim window (here 600 s).
TEST_F(PreRollTest, AStartThatEndsWithoutTheCaptureClosesIt) {
  const auto dictate = action_with("dictate", shortcut::VoiceInputTarget{});
  pre_roll->actions_bound({dictate});
  ASSERT_TRUE(settles_at(true, false));
  for (const bool release_first : {true, false}) {
    SCOPED_TRACE(release_first ? "released, then the start ends" : "the start ends, then the release");
    pre_roll->key_down(dictate, std::chrono::steady_clock::now());
    ASSERT_TRUE(settles_at(true, true));
    set_running("dictate");  // the hold started the process (its message may stand on)
    if (release_first) {
      pre_roll->key_up("dictate");
      EXPECT_TRUE(settles_at(true, true)) << "the start may still take it";
      pre_roll->start_ended("dictate");
    } else {
      pre_roll->start_ended("dictate");
      EXPECT_TRUE(settles_at(true, true)) << "the key is still down";
      pre_roll->key_up("dictate");
    }
    EXPECT_TRUE(settles_at(true, false));
    EXPECT_FALSE(pre_roll->take(std::nullopt).has_value());
    set_running(std::nullopt);
  }
}

}  // namespace
}  // namespace app_lib::voice_input::test
