// The system microphone held from a voice key's key-down, over the fake device layer: the
// device layer kept ready while a voice action is bound but no stream open, a capture
// opened and started at a voice key's key-down, closed with what it held dropped when the
// press starts nothing or its start ends without it, taken by the start of the process the
// press began (nothing opened after it), and never opened for other keys or for a press
// while a voice process runs.
#include "app_lib/voice_session/pre_roll.h"

#include <atomic>
#include <mutex>

#include "base/runtime/clock.h"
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
    pre_roll->decided({shortcut::DecisionKind::Start, "dictate", 1});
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

// Over the real shortcut runtime, its presses, watchdog look and decisions: a voice
// key's key-down over the action's own standing message, or (long-press) its result
// awaiting confirmation, is held from the key-down like one with nothing standing, since
// its hold starts a recording (the message replaced, the result's editing instruction);
// a tap that only dismisses or confirms drops it at the release. A press whose hold would
// only confirm (a short-press action's editable result) or stop (a running recording)
// holds nothing.
TEST_F(PreRollTest, AHoldOverAStandingMessageOrResultIsHeldFromItsKeyDown) {
  using shortcut::DecisionKind;
  using shortcut::GestureKind;
  using Mode = shortcut::VoiceShortcutActivationMode;
  base::rt::ManualClock gestures;
  auto shortcuts = std::make_shared<shortcut::ShortcutRuntime>(gestures, nullptr, nullptr);
  ph::SystemMicrophonePreRoll::Hooks hooks;
  hooks.open = [this](std::optional<std::string> input_device) {
    kivo_voice_pipeline::local_audio::LocalAudioPipelineHostConfig config;
    config.enable_playback = false;
    config.input_device = std::move(input_device);
    config.platform = kivo_audio::engine::AudioPlatform{host, nullptr};
    return kivo_voice_pipeline::local_audio::HeldCapture::open(config);
  };
  hooks.route = [](std::optional<std::string>) { return ph::SystemMicrophonePreRoll::Route{}; };
  hooks.warm = [this]() -> std::shared_ptr<void> { return host; };
  hooks.running_action = [shortcuts]() -> std::optional<std::string> {
    auto process = shortcuts->process();
    if (!process) return std::nullopt;
    return process->action_id;
  };
  hooks.press_would_record = [shortcuts](const ShortcutAction& a) {
    return shortcuts->press_would_record(a.id, a.activation_mode);
  };
  pre_roll = std::make_shared<ph::SystemMicrophonePreRoll>(handle(), std::move(hooks), std::chrono::seconds(600));
  ph::install_press_observer_for(pre_roll);
  struct ObserverReset {
    ~ObserverReset() { shortcut::install_press_observer(nullptr); }
  } observer_reset;

  enum class Standing { Message, EditableResult, Recording };
  struct Case {
    const char* name;
    Mode mode;
    Standing standing;
    bool held;
    DecisionKind hold_decision;  // what the press's hold decides (held cases)
  };
  const Case cases[] = {
      {"a message, long-press", Mode::LongPress, Standing::Message, true, DecisionKind::ReplaceReadyMessage},
      {"a message, short-press", Mode::ShortPress, Standing::Message, true, DecisionKind::ReplaceReadyMessage},
      {"an editable result, long-press", Mode::LongPress, Standing::EditableResult, true,
       DecisionKind::BeginReadyResultEdit},
      {"an editable result, short-press", Mode::ShortPress, Standing::EditableResult, false, DecisionKind::Ignore},
      {"a recording, long-press", Mode::LongPress, Standing::Recording, false, DecisionKind::Ignore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dictate = action_with("dictate", shortcut::VoiceInputTarget{});
    dictate.activation_mode = c.mode;
    pre_roll->actions_bound({dictate});
    ASSERT_TRUE(settles_at(true, false));
    // The action's earlier press left its process standing.
    const auto first = shortcuts->handle_gesture(
        {c.mode == Mode::LongPress ? GestureKind::Hold : GestureKind::Tap, dictate.id, c.mode});
    ASSERT_EQ(first.kind, DecisionKind::Start);
    if (c.standing == Standing::Recording) {
      ASSERT_TRUE(shortcuts->mark_runtime_started_if_token(dictate.id, *first.token));
    } else {
      ASSERT_TRUE(shortcuts->mark_result_ready_if_token(*first.token, c.standing == Standing::EditableResult));
    }

    // A tap: held from its key-down when a hold would have recorded, dropped at its release.
    shortcuts->press(dictate);
    EXPECT_TRUE(settles_at(true, c.held)) << "the key-down of a tap";
    shortcuts->release(dictate.id);
    EXPECT_TRUE(settles_at(true, false)) << "a tap that only dismissed or confirmed keeps nothing";
    EXPECT_EQ(shortcuts->process()->token, *first.token) << "the tap started nothing";

    // A hold.
    shortcuts->press(dictate);
    EXPECT_TRUE(settles_at(true, c.held)) << "the key-down of a hold";
    gestures.advance(shortcut::kHoldThreshold);
    if (c.mode == Mode::LongPress) {
      shortcuts->tick();  // the hold
    } else {
      shortcuts->release(dictate.id);  // the held release
    }
    if (c.held) {
      const auto process = shortcuts->process();
      ASSERT_TRUE(process);
      EXPECT_EQ(process->token == *first.token, c.hold_decision == DecisionKind::BeginReadyResultEdit);
      EXPECT_TRUE(settles_at(true, true)) << "the press's recording starts: its capture stays for its start";
      auto held = pre_roll->take(std::nullopt);
      ASSERT_TRUE(held.has_value()) << "the start takes the capture held from the key-down";
      EXPECT_TRUE(held->holding());
      held->drop();
    }
    if (c.mode == Mode::LongPress) shortcuts->release(dictate.id);
    EXPECT_TRUE(settles_at(true, false));
    shortcuts->clear_gate();
  }
}

}  // namespace
}  // namespace app_lib::voice_input::test
