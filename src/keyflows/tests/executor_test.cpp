// The keyflow executor over the desktop fakes on the manual clock: built-ins run by id,
// branches, contexts, failures with the release of held keys newest first, the 200-step
// limit, a dropped run, mouse input, and open_url through a fake xdg-open; and a keyflow
// of desktop steps on a real X11 session.
#include "app_lib/keyflows/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "app_lib/delivery/runtime.h"
#include "app_lib/keyflows/operations.h"
#include "app_lib/screenshot_quick_ask/clipboard_capture.h"
#include "app_lib/shortcut/start_flow.h"
#include "app_lib/shortcut_core/runtime.h"
#include "builders.h"
#include "keyflow_fixture.h"
#include "murmex_desktop/capture.h"
#include "murmex_desktop/system_input.h"
#include "platform/fake/shortcuts.h"
#include "platform/url_opener.h"
#include "platform/x11/desktop.h"
#include "xvfb_fixture.h"

namespace app_lib::keyflows {
namespace {

using test::KeyflowTest;
using test::SynthEvent;
namespace si = shortcut::system_input;
using si::SystemModifier;
using namespace std::chrono_literals;

const ShortcutAppTarget kCodex{.macos_bundle_id = "com.openai.codex", .macos_app_name = "Codex",
                               .windows_exe = "Codex.exe", .windows_app_user_model_id = std::nullopt,
                               .display_name = "Codex Desktop"};

using test::key;

// The desktop focus fake with a frontmost application that becomes the activated one.
class FrontAfterActivation final : public ::platform::DesktopFocus {
 public:
  FrontAfterActivation(bool front, base::rt::Clock* clock) : front_(front), clock_(clock) {}
  // When the frontmost application was last checked.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> front_checked_at() const {
    std::lock_guard lock(mu_);
    return front_checked_at_;
  }
  ::platform::FocusResult<::platform::FocusedApp> current_app() override { return inner_.current_app(); }
  ::platform::FocusResult<::platform::FocusedApp> current_app_excluding_current_process() override {
    return inner_.current_app_excluding_current_process();
  }
  ::platform::FocusResult<::platform::TextInputFocusSnapshot> current_text_input_focus() override {
    return inner_.current_text_input_focus();
  }
  ::platform::FocusResult<::platform::TextInputFocusSnapshot> current_text_input_focus_with_value() override {
    return inner_.current_text_input_focus_with_value();
  }
  ::platform::FocusResult<::platform::TextSelectionSnapshot> current_text_selection() override {
    return inner_.current_text_selection();
  }
  ::platform::FocusResult<::platform::FocusOutcome> activate_app(const ::platform::DesktopAppIdentity& identity) override {
    std::lock_guard lock(mu_);
    calls_.push_back("activate " + identity.label());
    front_ = true;
    return ::platform::FocusOutcome{"activated"};
  }
  ::platform::FocusResult<::platform::FocusOutcome> frontmost_matches(const ::platform::DesktopAppIdentity& identity) override {
    std::lock_guard lock(mu_);
    calls_.push_back("front? " + identity.label());
    front_checked_at_ = clock_ ? std::optional(clock_->now()) : std::nullopt;
    if (!front_) return std::unexpected(::platform::FocusError{false, identity.label() + " is not running"});
    return ::platform::FocusOutcome{"matched"};
  }
  std::uint32_t current_process_id() const override { return 1; }
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  ::platform::fake::FakeDesktopFocus inner_;
  mutable std::mutex mu_;
  bool front_;
  base::rt::Clock* clock_;
  std::optional<std::chrono::steady_clock::time_point> front_checked_at_;
  std::vector<std::string> calls_;
};

class KeyflowExecutor : public KeyflowTest {
 protected:
  std::shared_ptr<FrontAfterActivation> use_desktop(bool front) {
    auto desktop = std::make_shared<FrontAfterActivation>(front, clock.get());
    app.state<shortcut::PreparationServices>().desktop = shortcut::make_injection_preparation_desktop(
        murmex_text_injection::with_desktop_focus(murmex_text_injection::default_host(), desktop));
    return desktop;
  }
  // Stores one user keyflow "k" with `steps` (unchecked) and runs it.
  base::Status run_steps(std::vector<KeyflowStep> steps, KeyflowRunContext context = KeyflowRunContext::Direct) {
    Keyflow k{.id = "k", .name = "K", .description = {}, .logo_id = std::nullopt, .library_categories = {},
              .built_in = false, .steps = std::move(steps), .created_at_ms = 1, .updated_at_ms = 1};
    store(base::json::encode(std::vector<Keyflow>{k}));
    return run("k", context);
  }
  static std::uint64_t flags(SystemModifier m) { return si::modifier_flags(m); }
};

TEST_F(KeyflowExecutor, FigmaMultiEditRunsById) {
  auto desktop = use_desktop(false);
  ASSERT_TRUE(run("builtin-figma-multi-edit"));
  EXPECT_EQ(desktop->calls(), (std::vector<std::string>{"activate Figma", "front? Figma"}));
  // Woken, 150 ms of waitMs, the 120 ms debounce, Ctrl+Alt+A, 120 ms, an Enter tap.
  const auto events = synthesis->events();
  ASSERT_EQ(events.size(), 8u);
  const auto hotkey_at = events[0].at;
  const auto woken_at = desktop->front_checked_at();
  ASSERT_TRUE(woken_at);
  EXPECT_GE(hotkey_at - *woken_at, 270ms);
  std::vector<std::string> shape;
  for (const auto& e : events) {
    shape.push_back(std::to_string(e.code) + (e.down ? " down +" : " up +") + std::to_string(ms(e.at).count() - ms(hotkey_at).count()));
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"59 down +0", "58 down +0", "0 down +0", "0 up +0", "58 up +0", "59 up +0",
                                             "36 down +120", "36 up +120"}));
  EXPECT_EQ(events[2].flags, flags(SystemModifier::Ctrl) | flags(SystemModifier::Alt)) << "A carries both modifiers";
  const std::string id = "id=builtin-figma-multi-edit";
  EXPECT_EQ(keyflow_logs(), (std::vector<std::string>{
                                "[Keyflow] run requested " + id + " name=Figma 多重编辑 steps=4",
                                "[Keyflow] step start " + id + " index=0 type=wake_app",
                                "[Keyflow] step done " + id + " index=0 type=wake_app",
                                "[Keyflow] step start " + id + " index=1 type=send_system_hotkey",
                                "[Keyflow] send_system_hotkey requested behavior=SinglePress shortcut=Ctrl+Alt+A "
                                "wait_for_trigger_release=true debounce_ms=120 timeout_ms=1000",
                                "[Keyflow] step done " + id + " index=1 type=send_system_hotkey",
                                "[Keyflow] step start " + id + " index=2 type=wait",
                                "[Keyflow] step done " + id + " index=2 type=wait",
                                "[Keyflow] step start " + id + " index=3 type=key_event",
                                "[Keyflow] step done " + id + " index=3 type=key_event",
                                "[Keyflow] run completed " + id,
                            }));
}

TEST_F(KeyflowExecutor, ToggleTerminalTakesTheBranchOfTheFrontmostApp) {
  for (const bool front : {true, false}) {
    SCOPED_TRACE(front ? "Codex frontmost" : "Codex behind");
    synthesis = std::make_shared<::platform::fake::FakeInputSynthesis>(permissions, now);
    app.state<KeyflowServices>().input.synthesis = synthesis;
    app.state<shortcut::PreparationServices>().hotkeys = si::make_system_hotkey_service({synthesis, keys});
    auto desktop = use_desktop(front);
    ASSERT_TRUE(run(" builtin-codex-toggle-terminal "));
    const std::vector<std::string> expected =
        front ? std::vector<std::string>{"front? Codex Desktop"}
              : std::vector<std::string>{"front? Codex Desktop", "activate Codex Desktop", "front? Codex Desktop"};
    EXPECT_EQ(desktop->calls(), expected);
    std::size_t j_presses = 0;
    for (const auto& e : synthesis->events()) j_presses += e.kind == SynthEvent::Kind::Key && e.code == 38 && e.down;
    EXPECT_EQ(j_presses, 1u) << "Cmd+J once in either branch";
  }
}

// On Linux macOS's area screenshot chord is the desktop's interactive screenshot: Codex is
// woken and pasted into only once the chosen area is on the clipboard.
TEST_F(KeyflowExecutor, TheCodexScreenshotKeyPastesOnlyAfterTheAreaIsCaptured) {
  for (const bool captured : {false, true}) {
    SCOPED_TRACE(captured ? "captured" : "cancelled");
    synthesis = std::make_shared<::platform::fake::FakeInputSynthesis>(permissions, now);
    app.state<KeyflowServices>().input.synthesis = synthesis;
    app.state<shortcut::PreparationServices>().hotkeys = si::make_system_hotkey_service({synthesis, keys});
    auto desktop = use_desktop(true);
    auto asked = std::make_shared<std::atomic<int>>(0);
    const std::string cancelled =
        "Desktop capture unavailable for screen:current: no display image: the user cancelled the screenshot";
    app.state<KeyflowServices>().capture_area_to_clipboard = [asked, captured, cancelled]() -> base::Status {
      ++*asked;
      if (!captured) return base::fail(cancelled);
      return {};
    };
    const auto ran = run("builtin-codex-screenshot-area");
    EXPECT_EQ(asked->load(), 1);
    bool four = false, pasted = false;
    for (const auto& e : synthesis->events()) {
      four = four || (e.kind == SynthEvent::Kind::Key && e.code == 21);
      pasted = pasted || (e.kind == SynthEvent::Kind::Key && e.code == 9 && e.down &&
                          (e.flags & flags(SystemModifier::Ctrl)) != 0);
    }
    EXPECT_FALSE(four) << "the chord itself reached the desktop";
    if (captured) {
      EXPECT_TRUE(ran) << ran.error();
      EXPECT_TRUE(pasted);
      EXPECT_FALSE(desktop->calls().empty());
    } else {
      EXPECT_EQ(ran, base::fail(cancelled));
      EXPECT_TRUE(synthesis->events().empty());
      EXPECT_TRUE(desktop->calls().empty()) << "Codex woken after a cancelled capture";
    }
  }
}

TEST_F(KeyflowExecutor, UnknownAndBrokenKeyflowsDoNotRun) {
  EXPECT_EQ(run("  nope "), base::fail("Keyflow not found:   nope "));
  EXPECT_EQ(keyflow_logs(), std::vector<std::string>{"[Keyflow] run requested missing id=nope"});
  logs.clear();
  EXPECT_EQ(run_steps({Wait{40000}}), base::fail("wait must be 30000ms or less"));
  EXPECT_EQ(keyflow_logs(), std::vector<std::string>{"[Keyflow] run requested id=k name=K steps=1"});
}

TEST_F(KeyflowExecutor, AFailingStepReleasesHeldKeysNewestFirst) {
  urls->fail_with("no handler for https");
  const auto ran = run_steps({key("Shift", KeyflowKeyEvent::Down), key(" a ", KeyflowKeyEvent::Down),
                              OpenUrl{"https://example.com"}, key("A", KeyflowKeyEvent::Up),
                              key("SHIFT", KeyflowKeyEvent::Up)});
  EXPECT_EQ(ran, base::fail("Failed to open URL: no handler for https"));
  EXPECT_EQ(key_events(), (std::vector<std::string>{"56 down @0", "0 down @0", "0 up @0", "56 up @0"}));
  EXPECT_TRUE(si::held_system_keys().empty());
  EXPECT_TRUE(logs.contains("[Keyflow] step failed id=k index=2 type=open_url error=Failed to open URL: no handler for https"));
  EXPECT_TRUE(logs.contains("[Keyflow] releasing 2 tracked key_event keys after interrupted macro"));
}

// A key-up that fails does not keep the other keys down: every key is released and the
// first failure is the answer; a tap whose up failed is released with them.
TEST_F(KeyflowExecutor, AFailedKeyUpLeavesNoOtherKeyDown) {
  urls->fail_with("no handler for https");
  synthesis->fail_call_at(3, "up refused");  // the first release: A's
  const auto ended = run_steps({key("Shift", KeyflowKeyEvent::Down), key("Ctrl", KeyflowKeyEvent::Down),
                                key("A", KeyflowKeyEvent::Down), OpenUrl{"https://example.com"},
                                key("A", KeyflowKeyEvent::Up), key("Ctrl", KeyflowKeyEvent::Up),
                                key("Shift", KeyflowKeyEvent::Up)});
  EXPECT_EQ(ended, base::fail("Failed to open URL: no handler for https"));
  EXPECT_EQ(key_events(), (std::vector<std::string>{"56 down @0", "59 down @0", "0 down @0", "59 up @0", "56 up @0"}));
  EXPECT_TRUE(si::held_system_keys().empty());
  EXPECT_TRUE(logs.contains("[Keyflow] key_event cleanup failed after step error: send key event: up refused"));
  urls->fail_with(std::nullopt);

  synthesis->fail_call_at(6, "up refused");  // B's up inside its tap
  const auto tapped = run_steps({key("B", KeyflowKeyEvent::Tap), key("C", KeyflowKeyEvent::Tap)});
  EXPECT_EQ(tapped, base::fail("send key event: up refused"));
  const auto events = key_events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + 5, events.end()),
            (std::vector<std::string>{"11 down @0", "11 up @0"}))
      << "the tap's key is released by the run, and the run stops there";
  EXPECT_TRUE(si::held_system_keys().empty());
}

// A modifier posted alone whose up fails gets a second up.
TEST_F(KeyflowExecutor, AModifierHotkeyWhoseUpFailsIsReleasedOnceMore) {
  class FirstUpFails final : public ::platform::KeyEventPoster {
   public:
    std::optional<std::size_t> post_each(std::span<const ::platform::KeyEvent> events) override {
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (!events[i].down && !failed_) {
          failed_ = true;
          return i;
        }
        posted.push_back(events[i]);
      }
      return std::nullopt;
    }
    std::optional<std::size_t> post_all_or_none(std::span<const ::platform::KeyEvent> events) override {
      return post_each(events);
    }
    std::vector<::platform::KeyEvent> posted;

   private:
    bool failed_ = false;
  };
  auto poster = std::make_shared<FirstUpFails>();
  const auto sent = drive_paced(si::send_system_hotkey(rt, {synthesis, poster}, "Shift",
                                                       shortcut::SystemHotkeyBehavior::SinglePress, false, 0, 1000));
  EXPECT_FALSE(sent) << "the failure is reported";
  ASSERT_EQ(poster->posted.size(), 2u);
  EXPECT_TRUE(poster->posted[0].down);
  EXPECT_FALSE(poster->posted[1].down) << "the modifier is not left down";
}

TEST_F(KeyflowExecutor, RepeatsExpandInPlaceAndTwoHundredStepsIsTheLimit) {
  ASSERT_TRUE(run_steps({Repeat{3, {key("Enter", KeyflowKeyEvent::Tap)}}}));
  std::vector<std::string> taps;
  for (const auto& line : keyflow_logs()) {
    if (line.starts_with("[Keyflow] step done")) taps.push_back(line);
  }
  EXPECT_EQ(taps, (std::vector<std::string>{"[Keyflow] step done id=k index=0 type=key_event",
                                            "[Keyflow] step done id=k index=1 type=key_event",
                                            "[Keyflow] step done id=k index=2 type=key_event"}));

  const std::vector<KeyflowStep> ten(10, Comment{"c"});
  ASSERT_TRUE(run_steps({Repeat{20, ten}}));
  // Past the checks (which refuse it), the loop itself stops the 201st step after 200 ran,
  // releasing what is held.
  Keyflow over{.id = "over", .name = "O", .description = {}, .logo_id = {}, .library_categories = {},
               .built_in = false, .steps = {key("Shift", KeyflowKeyEvent::Down), Repeat{20, ten}},
               .created_at_ms = 0, .updated_at_ms = 0};
  logs.clear();
  synthesis = std::make_shared<::platform::fake::FakeInputSynthesis>(permissions, now);
  app.state<KeyflowServices>().input.synthesis = synthesis;
  EXPECT_EQ(drive_paced(run_keyflow(app, over, KeyflowRunContext::Direct)),
            base::fail("Keyflow expanded steps must be 200 or less"));
  std::size_t done = 0;
  for (const auto& line : keyflow_logs()) done += line.starts_with("[Keyflow] step done");
  EXPECT_EQ(done, 200u);
  EXPECT_EQ(key_events(), (std::vector<std::string>{"56 down @0", "56 up @0"}));
}

TEST_F(KeyflowExecutor, ContextsDecideTypingAffixesAndTheReleaseWait) {
  // The trigger of a long-press gesture stays held.
  auto key_state = std::make_shared<::platform::fake::FakeKeyState>();
  auto gestures = std::make_shared<shortcut::ShortcutRuntime>(*clock, key_state, nullptr);
  shortcut::install_shortcut_runtime(gestures);
  gestures->press(shortcut::ShortcutAction{"voice", "Cmd+Shift+Space", shortcut::VoiceShortcutActivationMode::LongPress,
                                           {}, {}});
  const auto press = gestures->tracked_press();
  ASSERT_TRUE(press);
  for (const auto& part : press->keys) key_state->set_down(part.front(), true);
  ASSERT_TRUE(shortcut::shortcut_gesture_is_held());

  clipboard->set_content(::platform::ClipboardContent::of_text("CLIP"));
  const std::vector<KeyflowStep> steps = {
      TypeText{"skip {{clipboard}}", KeyflowTypeTextVoicePreflight::Skip}, TypeText{"typed", {}},
      DeliveryTextPrefix{"/plan "}, DeliveryTextSuffix{" ({{clipboard}})"},
      test::hotkey("Cmd+K", 0, 1000, true)};
  ASSERT_TRUE(run_steps(steps, KeyflowRunContext::VoicePreflightHeld));
  EXPECT_EQ(delivery::take_active_delivery_text_prefix(), "/plan ");
  EXPECT_EQ(delivery::take_active_delivery_text_suffix(), " (CLIP)");
  std::vector<std::string> typed;
  for (const auto& e : synthesis->events()) {
    if (e.kind == SynthEvent::Kind::Text) typed.push_back(e.text);
  }
  EXPECT_EQ(typed, std::vector<std::string>{"typed"});
  EXPECT_TRUE(logs.contains("[Keyflow] type_text skipped during voice preflight"));
  EXPECT_TRUE(logs.contains("wait_for_trigger_release=true debounce_ms=0"));
  EXPECT_TRUE(logs.contains("[SystemHotkey] send requested behavior=SinglePress shortcut=Cmd+K wait_for_trigger_release=false"));

  // Released preflight and direct runs wait for the trigger: it stays held, so they time out.
  for (const auto context : {KeyflowRunContext::VoicePreflightReleased, KeyflowRunContext::Direct}) {
    EXPECT_EQ(run_steps({steps[4]}, context), base::fail("Timed out waiting for shortcut trigger release"));
  }
  key_state->release_all();
  shortcut::install_shortcut_runtime(nullptr);

  // Direct: skip is typed, affixes are skipped, but a failing render still fails.
  typed.clear();
  ASSERT_TRUE(run_steps({steps[0], steps[2]}, KeyflowRunContext::Direct));
  for (const auto& e : synthesis->events()) {
    if (e.kind == SynthEvent::Kind::Text) typed.push_back(e.text);
  }
  EXPECT_EQ(typed.back(), "skip CLIP");
  EXPECT_EQ(delivery::take_active_delivery_text_prefix(), std::nullopt);
  EXPECT_TRUE(logs.contains("[Keyflow] delivery_text_prefix skipped outside voice preflight context"));
  clipboard->fail_read("pasteboard gone");
  EXPECT_EQ(run_steps({DeliveryTextPrefix{"{{clipboard}}"}}), base::fail("Failed to access system clipboard"));
}

TEST_F(KeyflowExecutor, ClipboardWritesAreSeenByLaterTemplatesAndTypingChecksTheRenderedLength) {
  ASSERT_TRUE(run_steps({ClipboardText{"from {{date}}"}, TypeText{"[{{clipboard}}]", {}}}));
  const auto events = synthesis->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().text, "[from " + std::string("2019-12-20") + "]");
  clipboard->set_content(::platform::ClipboardContent::of_text(std::string(3990, 'x')));
  EXPECT_EQ(run_steps({TypeText{"{{clipboard}}{{clipboard}}", {}}}),
            base::fail("type_text rendered text must be 4000 characters or less"));
  capture = [] { return base::fail(std::string(kCaptureUnsupported)); };
  EXPECT_EQ(run_steps({Screenshot{}}), base::fail("Desktop capture is unsupported on Linux"));
}

TEST_F(KeyflowExecutor, InputMethodsAreEnsuredOnTheMainThread) {
  input_sources->set_sources({{"com.apple.keylayout.ABC", "ABC", true}, {"im.rime", "Rime", true}});
  input_sources->set_current("com.apple.keylayout.ABC");
  input_sources->set_polls_until_current(3);
  ASSERT_TRUE(run_steps({test::input_method("im.rime", 2000, 30)}));
  EXPECT_EQ(input_sources->selections(), std::vector<std::string>{"im.rime"});
  EXPECT_TRUE(logs.contains("[Keyflow] input_method activated target=im.rime"));
  EXPECT_TRUE(logs.contains("[Keyflow] ensure_input_method waiting wait_ms=30"));
  EXPECT_EQ(run_steps({test::input_method("im.none")}), base::fail("Input method not found: im.none"));
}

TEST_F(KeyflowExecutor, MouseClicksCarryTheirCountAndScrollsTheirSign) {
  const si::SystemInputServices input{synthesis, keys};
  EXPECT_EQ(execute_mouse_click(input, KeyflowMouseButton::Left, 0), base::fail("mouse_click clicks must be between 1 and 10"));
  EXPECT_EQ(execute_mouse_click(input, KeyflowMouseButton::Left, 11), base::fail("mouse_click clicks must be between 1 and 10"));
  EXPECT_EQ(execute_mouse_scroll(input, KeyflowMouseAxis::Vertical, 0),
            base::fail("mouse_scroll amount must be between -100 and 100, excluding 0"));
  EXPECT_TRUE(synthesis->events().empty()) << "refused before anything is posted";
  ASSERT_TRUE(execute_mouse_click(input, KeyflowMouseButton::Right, 2));
  ASSERT_TRUE(execute_mouse_scroll(input, KeyflowMouseAxis::Vertical, -100));
  ASSERT_TRUE(execute_mouse_scroll(input, KeyflowMouseAxis::Horizontal, 7));
  const auto events = synthesis->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, SynthEvent::Kind::Click);
  EXPECT_EQ(events[0].button, ::platform::MouseButton::Right);
  EXPECT_EQ(events[0].count, 2u) << "one double click";
  EXPECT_EQ(std::pair(events[1].vertical, events[1].horizontal), std::pair(-100, 0)) << "up by 100 lines";
  EXPECT_EQ(std::pair(events[2].vertical, events[2].horizontal), std::pair(0, 7)) << "right by 7";
  permissions->set_status(::platform::Permission::Accessibility, ::platform::PermissionStatus::Denied);
  const auto refused = execute_mouse_click(input, KeyflowMouseButton::Left, 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to initialize mouse input: ")) << refused.error();
}

TEST_F(KeyflowExecutor, ADroppedRunReleasesItsKeysNewestFirst) {
  Keyflow held{.id = "held", .name = "H", .description = {}, .logo_id = {}, .library_categories = {},
               .built_in = false,
               .steps = {key("Shift", KeyflowKeyEvent::Down), key("A", KeyflowKeyEvent::Down), Wait{5000},
                         key("A", KeyflowKeyEvent::Up), key("Shift", KeyflowKeyEvent::Up)},
               .created_at_ms = 0, .updated_at_ms = 0};
  auto running = rt.spawn(run_keyflow(app, held, KeyflowRunContext::VoicePreflightHeld));
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (clock->pending() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_EQ(key_events(), (std::vector<std::string>{"56 down @0", "0 down @0"})) << "parked in the wait";
  running.abort();
  (void)running.blocking_join();
  while (synthesis->events().size() < 4 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(key_events(), (std::vector<std::string>{"56 down @0", "0 down @0", "0 up @0", "56 up @0"}));
  EXPECT_TRUE(si::held_system_keys().empty());
}

// The start flow's executor: a plain run is Direct, a voice preflight held or released.
TEST_F(KeyflowExecutor, TheStartFlowExecutorMapsItsContexts) {
  using shortcut::start_flow::KeyflowExecutionContext;
  auto executor = make_keyflow_executor();
  const std::vector<KeyflowStep> steps = {DeliveryTextPrefix{"/plan "}, test::hotkey("Cmd+K", 0, 1, true)};
  store(base::json::encode(std::vector<Keyflow>{test::keyflow("k", "K", steps)}));
  // A held trigger: only the held preflight posts without waiting for its release.
  auto key_state = std::make_shared<::platform::fake::FakeKeyState>();
  auto gestures = std::make_shared<shortcut::ShortcutRuntime>(*clock, key_state, nullptr);
  shortcut::install_shortcut_runtime(gestures);
  gestures->press(shortcut::ShortcutAction{"voice", "F18", shortcut::VoiceShortcutActivationMode::LongPress, {}, {}});
  const auto press = gestures->tracked_press();
  ASSERT_TRUE(press);
  for (const auto& part : press->keys) key_state->set_down(part.front(), true);

  EXPECT_EQ(drive_paced(executor->run_keyflow_by_id_with_context(app, "k", KeyflowExecutionContext::plain())),
            base::fail("Timed out waiting for shortcut trigger release"));
  EXPECT_EQ(delivery::take_active_delivery_text_prefix(), std::nullopt) << "skipped outside a voice preflight";
  EXPECT_EQ(drive_paced(executor->run_keyflow_by_id_with_context(app, "k", KeyflowExecutionContext::voice_preflight(false))),
            base::fail("Timed out waiting for shortcut trigger release"));
  EXPECT_EQ(delivery::take_active_delivery_text_prefix(), "/plan ");
  EXPECT_TRUE(drive_paced(executor->run_keyflow_by_id_with_context(app, "k", KeyflowExecutionContext::voice_preflight(true))));
  EXPECT_EQ(delivery::take_active_delivery_text_prefix(), "/plan ");
  shortcut::install_shortcut_runtime(nullptr);
}

// The product's opener: xdg-open gets the URL as one argument, never through a shell.
TEST_F(KeyflowExecutor, OpenUrlReachesXdgOpenAsOneArgument) {
  const auto bin = home.dir / "bin";
  std::filesystem::create_directories(bin);
  const auto record = home.dir / "xdg-open.args";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\n{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" << record.string()
           << ".tmp\" && mv \"" << record.string() << ".tmp\" \"" << record.string() << "\"\n";
  }
  ::chmod((bin / "xdg-open").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  app.state<KeyflowServices>().urls = ::platform::system_url_opener();

  const std::string url = "https://x/?q=$(touch p);`id`";
  const auto ran = run_steps({OpenUrl{url}});
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(ran) << ran.error();
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);  // pacing a child process, not a time rule
  }
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists("p"));
  EXPECT_FALSE(std::filesystem::exists(home.dir / "p"));
}


// A keyflow on a real X11 session (Xvfb, openbox): a click reaches a client recording its
// buttons, the application step wakes the xterm of a desktop entry's identity, the text
// is typed into it (characters off the keyboard map too), and the screenshot puts the
// screen's PNG on the clipboard.
// The library's paste step ("Cmd+V") goes out as Control+V on X11, which a Linux
// application pastes with; a chord naming Cmd and Ctrl holds one Control.
TEST_F(KeyflowTest, CmdVPastesWithControlOnX11) {
  namespace xt = ::platform::x11::testing;
  auto server = xt::Xvfb::start();
  if (!server) {
    if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
    FAIL() << server.error();
  }
  auto x11 = ::platform::x11::open_desktop({.display = (*server)->display()});
  ASSERT_TRUE(x11) << x11.error();
  auto wm = xt::start_window_manager((*server)->display());
  ASSERT_TRUE(wm) << wm.error();
  auto editor = xt::start_client((*server)->display(), "PastePeer");
  ASSERT_TRUE(editor) << editor.error();
  auto window = (*editor)->expect_value("window ");
  ASSERT_TRUE(window);
  (*wm)->send("activate " + *window);
  ASSERT_TRUE((*wm)->expect("ok"));
  ASSERT_TRUE(x11->clipboard->write_text("from the clipboard"));

  auto& services = app.state<KeyflowServices>();
  services.input = {x11->synthesis, x11->keys};
  app.state<shortcut::PreparationServices>().hotkeys =
      shortcut::system_input::make_system_hotkey_service({x11->synthesis, x11->keys});
  for (const char* chord : {"Cmd+V", "Cmd+Ctrl+V"}) {
    SCOPED_TRACE(chord);
    Keyflow k = test::keyflow("paste", "Paste", {test::hotkey(chord, 0, 1000, false)});
    store(base::json::encode(std::vector<Keyflow>{k}));
    const auto ran = run("paste");
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ((*editor)->expect_value("pasted "), xt::hex("from the clipboard"));
  }
}

TEST_F(KeyflowTest, AKeyflowOfDesktopStepsRunsToItsEndOnX11) {
  namespace xt = ::platform::x11::testing;
  auto server = xt::Xvfb::start("1024x768x24");
  if (!server) {
    if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
    FAIL() << server.error();
  }
  auto x11 = ::platform::x11::open_desktop({.display = (*server)->display()});
  ASSERT_TRUE(x11) << x11.error();
  auto keyboard = xt::Keyboard::open((*server)->display());
  ASSERT_TRUE(keyboard) << keyboard.error();
  auto wm = xt::start_openbox((*server)->display());
  ASSERT_TRUE(wm) << wm.error();
  auto terminal = xt::TypedLine::start((*server)->display(), **keyboard);
  ASSERT_TRUE(terminal) << "xterm did not come up";
  auto recorder = xt::start_client((*server)->display(), "ClickPeer");
  ASSERT_TRUE(recorder && (*recorder)->expect("window "));
  std::optional<::platform::WindowBounds> peer;
  for (auto end = std::chrono::steady_clock::now() + 20s; !peer && std::chrono::steady_clock::now() < end;) {
    if (auto listed = x11->windows->on_screen_windows(); listed && !listed->empty() &&
                                                          listed->front().owner_name == "ClickPeer") {
      peer = listed->front().bounds;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(peer) << "the window manager did not take the client";
  (*keyboard)->pointer_to(static_cast<std::int16_t>(peer->x + 100), static_cast<std::int16_t>(peer->y + 50));

  auto& services = app.state<KeyflowServices>();
  services.input = {x11->synthesis, x11->keys};
  app.state<voice_input::KeyboardInputSimulation>() =
      voice_input::KeyboardInputSimulation{voice_input::input_synthesis_keyboard_simulator(x11->synthesis)};
  app.state<shortcut::PreparationServices>().desktop = shortcut::make_injection_preparation_desktop(
      murmex_text_injection::with_desktop_focus(murmex_text_injection::default_host(), x11->focus));
  const murmex_desktop::capture::CaptureServices screen{x11->windows, x11->workspace, x11->capture, x11->clipboard};
  capture = [screen]() -> base::Status {
    auto captured = screenshot_quick_ask::capture_current_screen_to_clipboard(screen);
    if (!captured) return std::unexpected(captured.error());
    return {};
  };
  // The identity the application picker gives the xterm desktop entry.
  const ShortcutAppTarget xterm{.macos_bundle_id = "debian-xterm", .macos_app_name = "xterm", .windows_exe = {},
                                .windows_app_user_model_id = {}, .display_name = "XTerm"};
  const std::string text = "h\xc3\xa9llo \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x8e\xa4 done";
  Keyflow k = test::keyflow("x11", "X11", {MouseClick{KeyflowMouseButton::Left, 1}, test::wake(xterm, 20000),
                                            TypeText{text + "\n"}, Screenshot{}});
  store(base::json::encode(std::vector<Keyflow>{k}));
  const auto ran = run("x11");
  ASSERT_TRUE(ran) << ran.error();

  EXPECT_TRUE((*recorder)->expect("button 1 100 50 ")) << "a left click at the pointer";
  EXPECT_EQ(terminal->line(), text);
  auto content = x11->clipboard->read();
  ASSERT_TRUE(content) << content.error();
  ASSERT_EQ(content->items.size(), 1u);
  EXPECT_EQ(content->items[0].type, "image/png");
  EXPECT_EQ(content->items[0].data.substr(16, 8), std::string("\0\0\x04\0\0\0\x03\0", 8)) << "1024 x 768";
}

}  // namespace
}  // namespace app_lib::keyflows
