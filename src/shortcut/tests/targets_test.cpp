// Voice shortcut targets: selection by priority then registration order, validation,
// log lines, the running dictation's slots, the two commands through the shell's command
// table, and voice events sent only under the voice surface lock for the current surface.
#include "app_lib/shortcut/targets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "../../tests/app_fixture.h"
#include "companion_recorder.h"
#include "app_lib/delivery/neighbours.h"
#include "app_lib/delivery/services.h"
#include "app_lib/platform_window_host.h"
#include "app_lib/shortcut/floater_terminal.h"
#include "base/log/testing/capture_sink.h"

namespace app_lib::shortcut::targets {
namespace {

using namespace std::chrono_literals;

// Records every idle-backlight restore, once per surface as the keyboard layer does.
class BacklightRecorder final : public delivery::KeyboardManagementServices {
 public:
  void apply_idle_backlight_after_voice_flow_exit(const AppHandle&, VoiceSurfaceRevision surface) override {
    std::lock_guard lock(mu_);
    if (once_.first(surface)) restored_.push_back(surface.value);
  }
  [[nodiscard]] std::vector<std::uint64_t> restored() const {
    std::lock_guard lock(mu_);
    return restored_;
  }

 private:
  mutable std::mutex mu_;
  delivery::SurfaceOnce once_;
  std::vector<std::uint64_t> restored_;
};

struct Op {
  enum Kind { Set, Remove } kind = Set;
  std::string id;
  std::int32_t priority = 0;
  bool active = true;
};
Op set(std::string id, std::int32_t priority, bool active = true) { return {Op::Set, std::move(id), priority, active}; }
Op remove(std::string id) { return {Op::Remove, std::move(id)}; }

TEST(VoiceShortcutTargetSelection, PicksHighestPriorityThenLatestRegistration) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"nothing registered gives the floater", {}, "floater"},
      {"only inactive targets give the floater", {set("a", 5, false)}, "floater"},
      {"equal priority: the later registration", {set("a", 1), set("b", 1)}, "b"},
      {"re-registering the older one makes it win", {set("a", 1), set("b", 1), set("a", 1)}, "a"},
      {"higher priority inactive target is ignored", {set("a", 1), set("b", 9, false)}, "a"},
      {"higher priority beats later registration", {set("a", 3), set("b", 2)}, "a"},
      {"priority is compared signed", {set("a", -1), set("b", -7)}, "a"},
      {"a negative priority still beats the floater", {set("a", -100)}, "a"},
      {"re-registering as inactive withdraws it", {set("a", 1), set("b", 0), set("a", 1, false)}, "b"},
      {"removal falls back to the next", {set("a", 1), set("b", 2), remove("b")}, "a"},
      {"removing an unknown id changes nothing", {set("a", 1), remove("zzz")}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceShortcutTargets targets;
    for (const auto& op : c.ops) {
      if (op.kind == Op::Remove) {
        targets.remove(op.id);
        continue;
      }
      auto target = targets.new_target(op.id, "win-" + op.id, "src-" + op.id, op.priority, op.active);
      ASSERT_TRUE(target) << target.error();
      targets.set(std::move(*target));
    }
    const auto chosen = targets.select();
    EXPECT_EQ(chosen.id, c.expected);
    if (chosen.id == "floater") {
      EXPECT_EQ(chosen, floater_voice_shortcut_target());
    }
  }
}

TEST(VoiceShortcutTargetSelection, NewTargetsAreCheckedTrimmedInOrderAndNeverTypeOrShowTheFloater) {
  struct Case {
    const char* id;
    const char* window;
    const char* source;
    const char* error;
  };
  const std::vector<Case> cases{
      {"", "", "", "Voice shortcut target id cannot be empty"},
      {"  ", "w", "s", "Voice shortcut target id cannot be empty"},
      {"a", "\t\n", "s", "Voice shortcut target window cannot be empty"},
      {"a", "w", "\u3000", "Voice shortcut target source_window cannot be empty"},
  };
  VoiceShortcutTargets targets;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto refused = targets.new_target(c.id, c.window, c.source, 0, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
  auto first = targets.new_target(" a ", " main ", " composer ", 7, true);
  auto second = targets.new_target("b", "main", "composer", 7, true);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (VoiceShortcutTarget{" a ", " main ", " composer ", 1, 7, true, false, false}));
  EXPECT_EQ(second->sequence, 2u);  // refusals take no number; the floater's 0 is never given
  EXPECT_TRUE(targets.snapshot().empty());
}

TEST(VoiceShortcutTargetSelection, LogsRegistrationRemovalAndSelectionAsQuoted) {
  base::log::testing::CaptureSink sink;
  VoiceShortcutTargets targets;
  targets.set(*targets.new_target("chat", "main", "chat-input", -2, true));
  targets.remove("nope");
  (void)targets.select();
  targets.remove("chat");
  (void)targets.select();
  std::vector<std::string> lines;
  for (const auto& line : sink.lines()) {
    if (line.target == "app_lib::shortcut::targets") lines.push_back(line.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Drevan] Voice shortcut target registered: id=chat window=main source_window=chat-input "
                       "priority=-2 active=true show_floater=false should_type=false",
                       "[Drevan] Voice shortcut target selected: id=chat window=main source_window=chat-input "
                       "priority=-2 active=true show_floater=false should_type=false",
                       "[Drevan] Voice shortcut target removed: id=chat",
                       "[Drevan] Voice shortcut target selected: id=floater window=floater source_window=floater "
                       "priority=0 active=true show_floater=true should_type=true",
                   }));
}

TEST(VoiceShortcutTargetSelection, TheRunningDictationKeepsItsStoredTargetAndMode) {
  VoiceShortcutTargets targets;
  targets.set(*targets.new_target("a", "main", "a-input", 1, true));
  targets.store_active(targets.select());
  targets.store_active_mode(VoiceShortcutActivationMode::ShortPress);
  targets.set(*targets.new_target("b", "main", "b-input", 9, true));  // a change during the dictation
  EXPECT_EQ(targets.active_mode(), VoiceShortcutActivationMode::ShortPress);
  EXPECT_EQ(targets.take_active()->id, "a");
  EXPECT_FALSE(targets.take_active());
  targets.clear_active_mode();
  EXPECT_FALSE(targets.active_mode());
}

// The shell with the targets module, its commands in the real command table, and the
// delivery bundle's idle-backlight neighbour recorded.
class TargetsModule : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppOptions options;
    register_shortcut_targets_module(options, std::make_shared<test_support::CompanionRecorder>());
    start(std::move(options));
    auto services = std::make_shared<delivery::DeliveryServices>();
    services->keyboard = backlight;
    delivery::install_delivery_services(services);
    (void)windows->take_emitted();  // the shell's own start-up events
  }
  void TearDown() override { delivery::install_delivery_services(nullptr); }

  std::shared_ptr<BacklightRecorder> backlight = std::make_shared<BacklightRecorder>();
};

TEST_F(TargetsModule, CommandsRegisterTheCallingWindowAndRemoveByTargetId) {
  auto set = invoke("set_voice_shortcut_target",
                    R"({"targetId":"notes","sourceWindow":"notes-input","priority":3,"active":true})", "notes-page");
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(set->is_null());
  const auto chosen = select_voice_shortcut_target(handle());
  EXPECT_EQ(chosen.id, "notes");
  EXPECT_EQ(chosen.window, "notes-page");
  EXPECT_EQ(chosen.source_window, "notes-input");
  EXPECT_EQ(chosen.priority, 3);
  EXPECT_FALSE(chosen.show_floater || chosen.should_type);

  struct Refusal {
    const char* args;
    const char* error;
  };
  for (const auto& r : std::vector<Refusal>{
           {R"({"targetId":"  ","sourceWindow":"x","priority":0,"active":true})",
            "Voice shortcut target id cannot be empty"},
           {R"({"targetId":"a","sourceWindow":" ","priority":0,"active":true})",
            "Voice shortcut target source_window cannot be empty"},
           {R"({"targetId":"a","sourceWindow":"x","active":true})", "missing field `priority`"},
       }) {
    SCOPED_TRACE(r.args);
    auto refused = invoke("set_voice_shortcut_target", r.args, "notes-page");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), r.error);
  }
  auto blank_window = invoke("set_voice_shortcut_target",
                             R"({"targetId":"a","sourceWindow":"x","priority":0,"active":true})", " ");
  ASSERT_FALSE(blank_window);
  EXPECT_EQ(blank_window.error(), "Voice shortcut target window cannot be empty");
  EXPECT_FALSE(invoke("set_voice_shortcut_target",
                      R"({"targetId":"a","sourceWindow":"x","priority":2147483648,"active":true})"));
  EXPECT_EQ(handle().state<VoiceShortcutTargets>().snapshot().size(), 1u);

  ASSERT_TRUE(invoke("remove_voice_shortcut_target", R"({"targetId":"missing"})"));
  auto removed = invoke("remove_voice_shortcut_target", R"({"targetId":"notes"})");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->is_null());
  EXPECT_EQ(select_voice_shortcut_target(handle()).id, "floater");
}

TEST_F(TargetsModule, SurfaceEventsGoOutOnlyForTheCurrentSurface) {
  const auto old_surface = voice_surface::begin_voice_surface();
  const auto surface = voice_surface::begin_voice_surface();
  const ipc::DrevanEvent done = ipc::event::VoiceInputDone{surface.as_wire(), "hi", "floater", true};
  EXPECT_TRUE(emit_current_surface_event(handle(), surface, done));
  EXPECT_FALSE(emit_current_surface_event(handle(), old_surface,
                                          ipc::event::VoiceInputError{old_surface.as_wire(), "late", "floater"}));
  windows->fail_emits("window gone");
  EXPECT_FALSE(emit_current_surface_event(handle(), surface,
                                          ipc::event::VoiceInputProcessing{surface.as_wire(), "floater"}));
  windows->fail_emits(std::nullopt);

  const auto sent = windows->emitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "voice-input-done");
  EXPECT_FALSE(sent[0].target.has_value());  // to every window
  EXPECT_EQ(backlight->restored(), std::vector<std::uint64_t>{surface.value});  // only "voice-input-done" restores
}

TEST_F(TargetsModule, VoiceDoneAndErrorsAreAddressedToTheSelectedTarget) {
  const auto surface = voice_surface::begin_voice_surface();
  emit_voice_done_to_active_target(handle(), "nothing registered", surface);
  EXPECT_TRUE(windows->emitted().empty());
  EXPECT_TRUE(backlight->restored().empty());

  ASSERT_TRUE(invoke("set_voice_shortcut_target",
                     R"({"targetId":"c","sourceWindow":"composer","priority":0,"active":true})", "chat"));
  const auto target = select_voice_shortcut_target(handle());
  emit_voice_target_error(handle(), target, surface, "No microphone");
  emit_voice_done_to_active_target(handle(), "hello", surface);
  emit_voice_done_to_active_target(handle(), "stale", VoiceSurfaceRevision{surface.value - 1});

  const auto sent = windows->emitted();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event, "voice-input-error");
  EXPECT_EQ(*base::json::parse(sent[0].payload),
            *base::json::parse(R"({"surfaceGeneration":")" + surface.as_wire() +
                               R"(","message":"No microphone","sourceWindow":"composer"})"));
  EXPECT_EQ(sent[1].event, "voice-input-done");
  EXPECT_EQ(*base::json::parse(sent[1].payload),
            *base::json::parse(R"({"surfaceGeneration":")" + surface.as_wire() +
                               R"(","text":"hello","sourceWindow":"composer","committedToTarget":true})"));
  EXPECT_EQ(backlight->restored(), (std::vector<std::uint64_t>{surface.value, surface.value - 1}));
}

TEST_F(TargetsModule, TheStoredTargetIsTakenBeforeSelectingAfresh) {
  auto& targets = handle().state<VoiceShortcutTargets>();
  targets.store_active(floater_voice_shortcut_target());
  ASSERT_TRUE(invoke("set_voice_shortcut_target",
                     R"({"targetId":"c","sourceWindow":"composer","priority":0,"active":true})", "chat"));
  EXPECT_EQ(take_active_voice_shortcut_target_or_select(handle()).id, "floater");
  EXPECT_EQ(take_active_voice_shortcut_target_or_select(handle()).id, "c");
}

// Forwards to the recording windows, running `during_emit` inside each emit.
class HookedWindows final : public WindowHost {
 public:
  explicit HookedWindows(std::shared_ptr<WindowHost> inner) : inner_(std::move(inner)) {}
  std::function<void()> during_emit;
  base::Status emit_all(std::string_view event, std::string_view payload) override {
    if (during_emit) during_emit();
    return inner_->emit_all(event, payload);
  }
  base::Status emit_to(std::string_view label, std::string_view event, std::string_view payload) override {
    return inner_->emit_to(label, event, payload);
  }
  base::Status show(std::string_view label) override { return inner_->show(label); }
  base::Status hide(std::string_view label) override { return inner_->hide(label); }
  base::Status focus(std::string_view label) override { return inner_->focus(label); }
  base::Status relabel_tray(std::string_view open, std::string_view quit) override {
    return inner_->relabel_tray(open, quit);
  }

 private:
  std::shared_ptr<WindowHost> inner_;
};

TEST_F(TargetsModule, NoSurfaceCanBeginBetweenTheCurrencyTestAndTheSend) {
  auto hooked = std::make_shared<HookedWindows>(std::make_shared<PlatformWindowHost>(windows));
  AppHandle app_with_hook{AppParts{.paths = home.paths(), .paths_error = {}, .windows = hooked, .runtime = nullptr,
                                   .main_thread = {}}};
  const auto surface = voice_surface::begin_voice_surface();
  std::future<voice_surface::VoiceSurfaceRevision> rival;
  bool lock_free_during_send = true;
  hooked->during_emit = [&] {
    // A rival can only begin a surface under the surface lock: another thread that tries
    // the lock while the send runs must find it taken.
    lock_free_during_send = std::async(std::launch::async, [] {
                              std::unique_lock lock(voice_surface::detail::surface_mutex(), std::try_to_lock);
                              return lock.owns_lock();
                            }).get();
    rival = std::async(std::launch::async, [] { return voice_surface::begin_voice_surface(); });
  };
  EXPECT_TRUE(emit_current_surface_event(app_with_hook, surface,
                                         ipc::event::VoiceInputProcessing{surface.as_wire(), "floater"}));
  const auto rival_surface = rival.get();
  EXPECT_FALSE(lock_free_during_send);
  EXPECT_GT(rival_surface.value, surface.value);
  EXPECT_EQ(voice_surface::current_voice_surface(), rival_surface);
  EXPECT_EQ(windows->emitted().size(), 1u);
}

}  // namespace
}  // namespace app_lib::shortcut::targets
