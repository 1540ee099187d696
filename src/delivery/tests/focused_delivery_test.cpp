// Delivery into the focused input: lease capture, verification, paste with the clipboard
// kept, Enter behind the voice-result layer, Apple Notes plans, the bounded main-thread
// dispatch and the log summaries and keep-for-copy rule.
#include <gtest/gtest.h>

#include "app_lib/delivery/focused_input.h"
#include "app_lib/delivery/focused_target.h"
#include "app_lib/delivery/target_delivery.h"
#include "app_lib/settings_store.h"
#include "base/log/testing/capture_sink.h"
#include "delivery_fixture.h"

namespace app_lib::delivery::test {
namespace {

using platform::KeyEvent;

const platform::ClipboardContent kImage{{{"image/png", std::string("\x89PNG\r\n", 6)}}};

class FocusedDelivery : public DeliveryTest {
 protected:
  FocusedDelivery() {
    focus->set_own_process_id(7);
    focus->set_focus(focused_input(mac_app("com.apple.TextEdit", 42, "TextEdit", "/Applications/TextEdit.app/TextEdit")));
    clipboard->set_content(kImage);
  }
  base::Result<TargetDeliveryResult> deliver(TargetDeliveryRequest request) {
    return drive(type_text_to_target(app, std::move(request)));
  }
  std::vector<KeyEvent> events() const {
    std::vector<KeyEvent> out;
    for (const auto& p : keys->posted()) out.push_back(p.event);
    return out;
  }
};

TEST_F(FocusedDelivery, PastesWithTheClipboardKeptThenReleasesTheLayerAndPressesReturn) {
  auto lease = capture_active_delivery_target_lease(app, false);
  ASSERT_TRUE(lease.focused_app);
  EXPECT_EQ(lease.focused_app->platform_identity, "com.apple.TextEdit");
  EXPECT_FALSE(lease.allow_frontmost);

  const auto owned = layer->register_layer();  // the result awaits confirmation
  auto result = deliver({.text = "hello world", .source_window = "floater", .expected_voice_result_layer = owned,
                         .delivery_profile = {}, .agent_conversation = {}, .session_lease = {},
                         .focused_app = lease.focused_app, .allow_frontmost = false, .press_enter = true});
  ASSERT_TRUE(result) << result.error();
  const auto* delivered = std::get_if<TargetDelivered>(&*result);
  ASSERT_NE(delivered, nullptr);
  EXPECT_TRUE(delivered->confirmation_sent);
  EXPECT_EQ(delivered->layer_revision, owned + 1);
  EXPECT_FALSE(layer->registered());

  // The locked app was activated, then 220 ms later the paste went out.
  ASSERT_EQ(focus->activations().size(), 1u);
  EXPECT_EQ(focus->activations()[0].macos_bundle_ids, std::vector<std::string>{"com.apple.TextEdit"});
  const auto posted = keys->posted();
  ASSERT_EQ(posted.size(), 6u);
  const std::vector<KeyEvent> expected{{55, true, 0x100008}, {9, true, 0x100008}, {9, false, 0x100008},
                                       {55, false, 0},       {36, true, std::nullopt}, {36, false, std::nullopt}};
  EXPECT_EQ(events(), expected);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ms(posted[i].at), 220ms);
  for (const auto& p : posted) EXPECT_EQ(p.thread, main_loop.id());  // keys only on the main thread
  // The old content (an image) is back 160 ms after the paste keys, then the layer release
  // settles 120 ms before Return.
  const auto changes = clipboard->changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].content.text(), "hello world");
  EXPECT_LE(ms(changes[0].at), 220ms);
  EXPECT_EQ(changes[1].content, kImage);
  EXPECT_EQ(ms(changes[1].at), 380ms);
  EXPECT_EQ(ms(posted[4].at), 500ms);
  EXPECT_EQ(clipboard->content(), kImage);
}

// Where the desktop has let go of our layer's keys once the release returns (X11's
// ungrab answered by a round trip), Return follows the release at once, still after the
// clipboard is back and only once the layer is released.
TEST_F(FocusedDelivery, AReleaseDoneOnReturnNeedsNoSettleBeforeReturn) {
  services->layer_release_done_on_return = true;
  auto lease = capture_active_delivery_target_lease(app, false);
  ASSERT_TRUE(lease.focused_app);
  const auto owned = layer->register_layer();
  auto result = deliver({.text = "hello world", .source_window = "floater", .expected_voice_result_layer = owned,
                         .delivery_profile = {}, .agent_conversation = {}, .session_lease = {},
                         .focused_app = lease.focused_app, .allow_frontmost = false, .press_enter = true});
  ASSERT_TRUE(result) << result.error();
  const auto* delivered = std::get_if<TargetDelivered>(&*result);
  ASSERT_NE(delivered, nullptr);
  EXPECT_TRUE(delivered->confirmation_sent);
  EXPECT_FALSE(layer->registered());
  const auto posted = keys->posted();
  ASSERT_EQ(posted.size(), 6u);
  const auto changes = clipboard->changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(ms(changes[1].at), 380ms);
  EXPECT_EQ(ms(posted[4].at), 380ms) << "Return right after the release, with the clipboard back";
  EXPECT_EQ(posted[4].event.code, 36);
}

// The locked window still in front (its window, its process) never lost the focus: it is
// not activated again and the paste goes out without the reactivation settle. Another
// window of the same process in front is activated and waited for.
TEST_F(FocusedDelivery, TheLockedWindowStillInFrontIsNotActivatedAgain) {
  auto locked = mac_app("com.apple.TextEdit", 42, "TextEdit", "/Applications/TextEdit.app/TextEdit");
  locked.window_id = 77;
  for (const std::uint32_t in_front : {77u, 78u}) {
    SCOPED_TRACE(in_front);
    focus->set_focus(focused_input(locked));
    auto lease = capture_active_delivery_target_lease(app, false);
    ASSERT_TRUE(lease.focused_app);
    ASSERT_EQ(lease.focused_app->window_id, 77u);
    auto front = locked;
    front.window_id = in_front;
    focus->set_frontmost_external(front);
    const auto activations = focus->activations().size();
    const auto started = clock->now();
    const auto posted = keys->posted().size();
    auto result = deliver({.text = "x", .source_window = "floater", .expected_voice_result_layer = {},
                           .delivery_profile = {}, .agent_conversation = {}, .session_lease = {},
                           .focused_app = lease.focused_app, .allow_frontmost = false, .press_enter = false});
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(std::holds_alternative<TargetDelivered>(*result));
    ASSERT_GT(keys->posted().size(), posted);
    const bool same = in_front == 77u;
    EXPECT_EQ(focus->activations().size(), activations + (same ? 0u : 1u));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(keys->posted()[posted].at - started),
              same ? 0ms : 220ms);
  }
}

TEST_F(FocusedDelivery, AReleasedLayerSkipsTheSettleAndNoEnterWithoutPressEnter) {
  focus->set_activation_result(std::unexpected(platform::FocusError{false, "TextEdit is not running (x)"}));
  const auto lease = capture_active_delivery_target_lease(app, false);
  auto result = deliver({.text = "a", .source_window = "floater", .expected_voice_result_layer = {},
                         .delivery_profile = {}, .agent_conversation = {}, .session_lease = {},
                         .focused_app = lease.focused_app, .allow_frontmost = false, .press_enter = true});
  ASSERT_TRUE(result) << result.error();
  const auto posted = keys->posted();
  ASSERT_EQ(posted.size(), 6u);
  EXPECT_EQ(ms(posted[0].at), 0ms);  // activation failed: no settle, delivery goes on
  EXPECT_EQ(ms(posted[4].at), 160ms);  // no layer registered: Return follows the restore

  auto plain = deliver({.text = "b", .source_window = "floater", .expected_voice_result_layer = {},
                        .delivery_profile = {}, .agent_conversation = {}, .session_lease = {},
                        .focused_app = lease.focused_app, .allow_frontmost = false, .press_enter = false});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(std::get<TargetDelivered>(*plain).confirmation_sent);
  EXPECT_EQ(keys->posted().size(), 10u);
}

TEST_F(FocusedDelivery, RefusalsTouchNothing) {
  const auto lease = capture_active_delivery_target_lease(app, false);
  base::log::testing::CaptureSink logs;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    TargetDeliveryRequest request;
    std::string error;  // empty: stale
  };
  TargetDeliveryRequest base{.text = "secret words", .source_window = "floater", .expected_voice_result_layer = {},
                             .delivery_profile = {}, .agent_conversation = {}, .session_lease = {},
                             .focused_app = lease.focused_app, .allow_frontmost = false, .press_enter = true};
  auto without_app = base;
  without_app.focused_app.reset();
  std::vector<Case> cases{
      {"focus moved to another app",
       [&] { focus->set_focus(focused_input(mac_app("com.google.Chrome", 99, "Chrome"))); }, base,
       "Focused text input changed since voice shortcut started"},
      {"no text input focused", [&] { focus->set_focus(focused_input(mac_app("com.apple.TextEdit", 42), false)); },
       base, "No focused text input"},
      {"no locked app", [] {}, without_app, "No locked focused text input"},
      {"a layer registered though none is expected", [&] { (void)layer->register_layer(); }, base, ""},
  };
  for (auto& c : cases) {
    c.arrange();
    auto result = deliver(c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_TRUE(std::holds_alternative<TargetStale>(*result)) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(keys->posted().empty());
  EXPECT_TRUE(clipboard->changes().empty());
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
}

TEST_F(FocusedDelivery, AppleNotesPlanPostsItsShortcutsTypesAndEndsWithEnter) {
  voice->profile = DeliveryProfileContext{"apple-notes", "Apple Notes", DeliveryProfilePlanKind::AppleNotesNative, {}};
  voice->plan = [](const auto& profile, std::string_view) {
    using K = DeliveryPlanStep::Kind;
    return DeliveryPlan{{{K::ApplyAppleNotesParagraphFormat, "", AppleNotesParagraphFormat::Title},
                         {K::InsertText, "Groceries", {}},
                         {K::MarkAppleNotesChecklistItem, "", {}}},
                        profile->id};
  };
  focus->set_focus(focused_input(mac_app("com.apple.Notes", 50, "Notes")));
  const auto lease = capture_active_delivery_target_lease(app, false);
  base::log::testing::CaptureSink logs;
  auto result = deliver({.text = "Groceries", .source_window = "floater", .expected_voice_result_layer = {},
                         .delivery_profile = lease.delivery_profile, .agent_conversation = {}, .session_lease = {},
                         .focused_app = lease.focused_app, .allow_frontmost = false, .press_enter = true});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(std::get<TargetDelivered>(*result).confirmation_sent);
  EXPECT_EQ(voice->typed, std::vector<std::string>{"Groceries"});
  // Cmd+Shift+T, Cmd+Shift+U through input synthesis (each modifiers down, key down and
  // up, modifiers up in reverse), then Return through the key poster. Cmd is Control on
  // Linux.
  const auto hotkeys = synthesis->events();
  std::vector<std::uint16_t> codes;
  for (const auto& e : hotkeys) codes.push_back(e.code);
  const std::vector<std::uint16_t> expected{59, 56, 17, 17, 56, 59, 59, 56, 32, 32, 56, 59};
  EXPECT_EQ(codes, expected);
  ASSERT_EQ(hotkeys.size(), expected.size());
  EXPECT_EQ(hotkeys[2].flags, 0x40001u | 0x20002u);
  EXPECT_EQ(hotkeys[4].flags, 0x40001u);  // Shift released first, Control still held
  EXPECT_EQ(hotkeys[5].flags, 0u);
  for (const auto& e : hotkeys) {  // posted from a blocking worker
    EXPECT_NE(e.thread, main_loop.id());
    EXPECT_NE(e.thread, std::this_thread::get_id());
  }
  codes.clear();
  for (const auto& e : events()) codes.push_back(e.code);
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{36, 36}));
  ASSERT_FALSE(keys->posted().empty());
  EXPECT_GT(keys->posted().front().at, hotkeys.back().at);
  EXPECT_TRUE(clipboard->changes().empty());  // typed, never pasted
  EXPECT_TRUE(logs.contains("plan selected profile=apple-notes kind=AppleNotesNative smart_key=- steps=["
                            "ApplyAppleNotesParagraphFormat(Title), InsertText(chars=9), MarkAppleNotesChecklistItem]"));
}

TEST_F(FocusedDelivery, PlanChoiceByProfileKind) {
  using K = DeliveryPlanStep::Kind;
  struct Case {
    DeliveryProfilePlanKind kind;
    std::vector<DeliveryPlanStep> steps;
    bool selected;
  };
  const std::vector<Case> cases{
      {DeliveryProfilePlanKind::Plain, {{K::InsertText, "x", {}}}, false},
      {DeliveryProfilePlanKind::SystemSmartKey, {{K::InsertText, "x", {}}}, true},
      {DeliveryProfilePlanKind::AppleNotesNative, {{K::InsertText, "x", {}}}, false},
      {DeliveryProfilePlanKind::AppleNotesNative, {{K::InsertText, "x", {}}, {K::MarkAppleNotesChecklistItem, "", {}}}, true},
  };
  for (const auto& c : cases) {
    voice->plan = [&c](const auto&, std::string_view) { return DeliveryPlan{c.steps, "p"}; };
    DeliveryProfileContext profile{"p", "P", c.kind, {}};
    EXPECT_EQ(delivery_plan_for_current_target(app, profile, FocusedAppProfileContext{}, "x").has_value(), c.selected)
        << debug_name(c.kind) << " " << c.steps.size();
  }
  voice->profile.reset();
  EXPECT_FALSE(delivery_plan_for_current_target(app, std::nullopt, FocusedAppProfileContext{}, "x"));
}

TEST_F(FocusedDelivery, PlanFailuresAndALayerTakenBetweenStepsAndEnter) {
  using K = DeliveryPlanStep::Kind;
  voice->profile = DeliveryProfileContext{"smart", "Smart", DeliveryProfilePlanKind::SystemSmartKey, "k1"};
  voice->plan = [](const auto&, std::string_view) {
    return DeliveryPlan{{{K::InsertText, "one", {}}, {K::InsertTextAndEnter, "two", {}}}, "smart"};
  };
  const auto lease = capture_active_delivery_target_lease(app, false);
  TargetDeliveryRequest request{.text = "one two", .source_window = "floater", .expected_voice_result_layer = {},
                                .delivery_profile = lease.delivery_profile, .agent_conversation = {},
                                .session_lease = {}, .focused_app = lease.focused_app, .allow_frontmost = false,
                                .press_enter = true};

  // A new action registers its layer while the text is typed: the Enter is stale.
  voice->on_type = [this] {
    if (voice->typed.size() == 1) (void)layer->register_layer();
  };
  auto stale = deliver(request);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(std::holds_alternative<TargetStale>(*stale));
  EXPECT_TRUE(keys->posted().empty());
  EXPECT_EQ(voice->typed.size(), 2u);

  // Typing fails at the first step: the step's message, never during confirmation.
  voice->on_type = nullptr;
  ASSERT_EQ(layer->unregister_voice_process_keyboard_fallbacks_inner(true, std::nullopt).kind,
            LayerRelease::Kind::OwnershipChanged);
  ASSERT_EQ(layer->unregister_voice_process_keyboard_fallbacks_inner(true, layer->revision()).kind,
            LayerRelease::Kind::Released);
  voice->type_error = "type text via input simulation: device gone";
  auto failed = deliver(request);
  ASSERT_TRUE(failed);
  const auto& step = std::get<TargetStepFailed>(*failed);
  EXPECT_EQ(step.message, "type text via input simulation: device gone");
  EXPECT_FALSE(step.during_confirmation);
}

TEST_F(FocusedDelivery, APasteWithoutMainLoopStillRestoresTheClipboard) {
  AppHandle headless{AppParts{.paths = home.paths(), .paths_error = {}, .windows = windows, .runtime = &rt,
                              .main_thread = nullptr}};
  LayerRevision working;
  auto outcome = drive(paste_text_to_focused_input(headless, "x", true, working));
  const auto& failed = std::get<FocusedStepFailed>(outcome);
  EXPECT_EQ(failed.message, "Paste text main-thread dispatch failed: no main loop");
  EXPECT_FALSE(failed.during_confirmation);
  EXPECT_TRUE(should_stage_failed_delivery_result(failed.message));
  ASSERT_EQ(clipboard->changes().size(), 2u);
  EXPECT_EQ(ms(clipboard->changes()[1].at), 160ms);
  EXPECT_EQ(clipboard->content(), kImage);

}

// A clipboard that cannot be saved whole (too large, an owner too slow) is never taken:
// the text is typed instead, and where typing fails too the failure says the clipboard
// was left alone, so keeping the text for copy does not write over it.
TEST_F(FocusedDelivery, AClipboardThatCannotBeSavedIsLeftAloneAndTheTextTyped) {
  clipboard->fail_read("read clipboard: the content is larger than 67108864 bytes");
  LayerRevision working;
  auto typed = drive(paste_text_to_focused_input(app, "typed instead", false, working));
  ASSERT_TRUE(std::holds_alternative<FocusedStepSent>(typed)) << std::get<FocusedStepFailed>(typed).message;
  ASSERT_EQ(synthesis->events().size(), 1u);
  EXPECT_EQ(synthesis->events()[0].text, "typed instead");
  EXPECT_TRUE(keys->posted().empty()) << "no paste keys";
  EXPECT_TRUE(clipboard->changes().empty());

  synthesis->fail_call_at(1, "no key types it");
  auto refused = drive(paste_text_to_focused_input(app, "x", true, working));
  const auto& failed = std::get<FocusedStepFailed>(refused);
  EXPECT_EQ(failed.message, "paste text: the clipboard could not be saved whole (read clipboard: the content is "
                            "larger than 67108864 bytes), and typing the text failed: no key types it");
  EXPECT_TRUE(should_stage_failed_delivery_result(failed.message));
  EXPECT_TRUE(failure_left_clipboard_alone(failed.message));
  EXPECT_FALSE(failure_left_clipboard_alone("paste text: post the paste keys: key event 3 of 4 could not be posted"));
  EXPECT_TRUE(keys->posted().empty()) << "no Enter after text that did not land";
  EXPECT_TRUE(clipboard->changes().empty());
  EXPECT_EQ(clipboard->content(), kImage);
}

TEST_F(FocusedDelivery, AChordThatPastesPrimaryNeedsAPrimarySelection) {
  LayerRevision working;
  const platform::PasteChord shift_insert{{{56, true, 0x20000}, {114, true, 0x20000}, {114, false, 0x20000}, {56, false, 0}},
                                          true};
  auto outcome = drive(paste_text_to_focused_input(app, "x", true, working, shift_insert));
  const auto& failed = std::get<FocusedStepFailed>(outcome);
  EXPECT_EQ(failed.message, "paste text: this desktop has no primary selection to paste from");
  EXPECT_TRUE(should_stage_failed_delivery_result(failed.message));
  EXPECT_TRUE(clipboard->changes().empty());
  EXPECT_TRUE(keys->posted().empty());
}

TEST_F(FocusedDelivery, PasteKeyCreationFailureStopsTheSequence) {
  keys->fail_next_call_at(2);
  LayerRevision working;
  auto outcome = drive(paste_text_to_focused_input(app, "x", true, working));
  EXPECT_EQ(std::get<FocusedStepFailed>(outcome).message,
            "paste text: post the paste keys: key event 3 of 4 could not be posted");
  EXPECT_TRUE(should_stage_failed_delivery_result(std::get<FocusedStepFailed>(outcome).message));
  EXPECT_EQ(keys->posted().size(), 2u);  // no Enter after a failed paste
  keys->fail_next_call_at(1);
  EXPECT_EQ(run_on_main_thread_bounded(app, kEnterLabel, [] { return send_focused_enter(); }).error(),
            "confirm with Enter: post the Enter key: the key-up could not be posted");
  EXPECT_EQ(keys->posted().size(), 2u);  // the key-down was dropped unposted
}

// The loop's main thread, counting the work posted to it.
class CountingMainThread final : public platform::MainThread {
 public:
  explicit CountingMainThread(std::shared_ptr<platform::MainThread> inner) : inner_(std::move(inner)) {}
  base::Status run_main_loop() override { return inner_->run_main_loop(); }
  void quit() override { inner_->quit(); }
  base::Status run_on_main_thread(platform::MainTask task) override {
    auto posted = inner_->run_on_main_thread(std::move(task));
    posts_.fetch_add(1);
    return posted;
  }
  [[nodiscard]] bool is_main_thread() const override { return inner_->is_main_thread(); }
  // Waits (bounded, real time: the poster is a thread of its own) until `count` posts.
  [[nodiscard]] bool wait_for_posts(std::size_t count) const {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (posts_.load() < count) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  std::shared_ptr<platform::MainThread> inner_;
  std::atomic<std::size_t> posts_{0};
};

// The bound on main-thread waits: work not begun in time is withdrawn and never runs;
// running work is awaited past the bound. The bound counts from before the post, so the
// clock is moved once the work is posted.
TEST_F(FocusedDelivery, MainThreadWaitsAreBoundedWithoutLatePosts) {
  auto counted = std::make_shared<CountingMainThread>(main_loop.loop());
  AppHandle posting{AppParts{.paths = home.paths(), .paths_error = {}, .windows = windows, .runtime = &rt,
                             .main_thread = counted}};
  std::promise<void> release_loop;
  auto busy = release_loop.get_future().share();
  ASSERT_TRUE(main_loop.loop()->run_on_main_thread([busy] { busy.wait(); }));
  std::atomic<bool> ran{false};
  auto waiting = std::async(std::launch::async, [&] {
    return run_on_main_thread_bounded(posting, kPasteLabel, [&]() -> base::Status {
      ran = true;
      return {};
    });
  });
  ASSERT_TRUE(counted->wait_for_posts(1));
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  clock->advance(5s);
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "the bound counts from before the post";
  EXPECT_EQ(waiting.get().error(), "Paste text main-thread result failed: timed out");
  release_loop.set_value();
  ASSERT_TRUE(platform::run_on_main_thread_sync(*main_loop.loop(), "flush", [] {}));
  EXPECT_FALSE(ran);

  std::promise<void> finish_work;
  auto finish = finish_work.get_future().share();
  std::atomic<bool> started{false};
  auto running = std::async(std::launch::async, [&] {
    return run_on_main_thread_bounded(posting, kEnterLabel, [&]() -> base::Status {
      started = true;
      finish.wait();
      return base::fail("done late");
    });
  });
  while (!started) std::this_thread::yield();
  clock->advance(10s);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  finish_work.set_value();
  EXPECT_EQ(running.get().error(), "done late");
}

TEST_F(FocusedDelivery, TheWaitBoundIsASettingWithAFiveSecondDefault) {
  services->main_thread_wait_limit.reset();
  EXPECT_EQ(main_thread_wait_limit(app), 5s);
  std::filesystem::create_directories(home.config_dir());
  ASSERT_TRUE(settings_store::save_config_value(app, kMainThreadWaitLimitKey, std::uint64_t{750}));
  EXPECT_EQ(main_thread_wait_limit(app), 750ms);
}

TEST(FocusedLookup, OwnWindowFocusFallsBackToTheFrontmostApp) {
  auto focus = std::make_shared<platform::fake::FakeDesktopFocus>();
  auto services = std::make_shared<DeliveryServices>();
  services->focus = focus;
  install_delivery_services(services);
  focus->set_own_process_id(7);
  focus->set_focus(focused_input(mac_app("com.murmex.app", 7, "Murmex")));
  focus->set_frontmost_external(mac_app("com.apple.Terminal", 12, "Terminal"));
  EXPECT_FALSE(current_text_input_app_lookup_for_delivery_with_proof(false));
  auto lookup = current_focused_app_lookup_for_delivery();
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->source, FocusSource::FrontmostExcludingMurmex);
  EXPECT_EQ(lookup->app.platform_identity, "com.apple.Terminal");

  // A standard window counts as proof only when asked for.
  platform::TextInputFocusSnapshot window{mac_app("com.x", 30), 30u, false, "AXWindow", "AXStandardWindow", {}};
  focus->set_focus(window);
  EXPECT_FALSE(current_text_input_app_lookup_for_delivery_with_proof(false));
  EXPECT_TRUE(current_text_input_app_lookup_for_delivery_with_proof(true));
  install_delivery_services(nullptr);
}

TEST(FocusedVerification, SameWindowWhereBothKnowOneElseSamePidIdentityOrExecutable) {
  using Ctx = FocusedAppProfileContext;
  struct Case {
    std::string name;
    Ctx locked, current;
    bool same;
  };
  const std::vector<Case> cases{
      {"same pid", {"a", {}, 1u, {}}, {"b", {}, 1u, {}}, true},
      {"restarted: same identity", {"com.a", {}, 1u, {}}, {" com.a ", {}, 2u, {}}, true},
      {"identity differs in case", {"com.a", {}, 1u, {}}, {"COM.A", {}, 2u, {}}, false},
      {"blank identity, same executable", {"  ", {}, {}, "/x/a"}, {"  ", {}, {}, "/x/a"}, true},
      {"blank identity, other executable", {"  ", {}, {}, "/x/a"}, {"  ", {}, {}, "/x/b"}, false},
      {"nothing to compare", {{}, "A", {}, {}}, {{}, "A", {}, {}}, false},
      {"no process, same window", {{}, "A", {}, {}, 0x400010u}, {{}, "A", {}, {}, 0x400010u}, true},
      {"no process, other window", {{}, "A", {}, {}, 0x400010u}, {{}, "A", {}, {}, 0x600010u}, false},
      // A window id the server gave out again to another client: the processes decide.
      {"same window, other process", {{}, "A", 1u, {}, 0x400010u}, {{}, "A", 2u, {}, 0x400010u}, false},
      // One process with many windows (a terminal, a browser): the window decides.
      {"same process, other window", {"com.a", "A", 1u, "/x/a", 0x400010u}, {"com.a", "A", 1u, "/x/a", 0x600010u},
       false},
      {"same process, same window", {"com.a", "A", 1u, "/x/a", 0x400010u}, {"com.a", "A", 1u, "/x/a", 0x400010u},
       true},
      {"window known on one side only: the process decides", {{}, "A", 1u, {}, 0x400010u}, {{}, "A", 1u, {}}, true},
  };
  for (const auto& c : cases) {
    auto result = verify_locked_focused_delivery_target(c.locked, FocusedAppLookup{c.current, {}, {}, {}});
    EXPECT_EQ(result.has_value(), c.same) << c.name;
    if (!c.same) {
      EXPECT_EQ(result.error(), "Focused text input changed since voice shortcut started") << c.name;
    }
  }
  EXPECT_EQ(verify_locked_focused_delivery_target(Ctx{}, std::nullopt).error(), "No focused text input");
}

TEST(FocusedText, KeyNamesPreviewsSummariesAndKeepForCopy) {
  EXPECT_EQ(normalize_focused_delivery_key("  RETURN "), "enter");
  EXPECT_EQ(normalize_focused_delivery_key("Enter"), "enter");
  EXPECT_EQ(normalize_focused_delivery_key(" Tab ").error(), "Focused delivery key is unsupported: tab");

  EXPECT_EQ(text_preview(std::string(40, 'x')), std::string(32, 'x') + "...");
  EXPECT_EQ(text_preview("  one\n\ntwo\tthree "), "one two three");
  EXPECT_EQ(text_preview(std::string(32, 'y')), std::string(32, 'y'));
  EXPECT_EQ(delivery_step_summary({DeliveryPlanStep::Kind::InsertTextAndEnter, "say \"hi\"\n", {}}),
            "InsertTextAndEnter(chars=9, preview=\"say \\\"hi\\\"\")");
  // A NUL reads `\0` in the debug form.
  EXPECT_EQ(delivery_step_summary({DeliveryPlanStep::Kind::InsertText, std::string("a\0b", 3), {}}),
            "InsertText(chars=3, preview=\"a\\0b\")");

  EXPECT_EQ(focused_app_summary(std::nullopt), "-");
  EXPECT_EQ(focused_app_summary(FocusedAppProfileContext{"com.a", {}, 5u, {}}),
            "name=- identity=com.a pid=5 executable=-");
  EXPECT_EQ(focused_app_summary(FocusedAppProfileContext{{}, "XTerm", {}, {}, 0x400010u}),
            "name=XTerm identity=- pid=- executable=- window=0x400010");

  for (std::string_view kept : {"No focused text input", "Paste text main-thread dispatch failed: x",
                                "Session delivery injection failed: y", "read clipboard text: z",
                                "Input simulation unavailable: none",
                                "Agent Desktop conversation delivery failed before prefill: q"}) {
    EXPECT_TRUE(should_stage_failed_delivery_result(kept)) << kept;
  }
  for (std::string_view dropped : {"", "Focused delivery key is unsupported: tab",
                                   "voice-result keyboard fallback ownership changed"}) {
    EXPECT_FALSE(should_stage_failed_delivery_result(dropped)) << dropped;
  }
}

// Enter follows the text where something shows an input takes it: the accessibility
// service's text input, or a terminal by its X11 class, its program or its Wayland app id.
TEST(FocusedEnter, OnlyATextInputOrATerminalIsEvidenceThatEnterReachesAnInput) {
  using Ctx = FocusedAppProfileContext;
  struct Case {
    const char* name;
    std::optional<FocusedAppLookup> lookup;
    bool enter;
  };
  const auto front = [](Ctx app) {
    return FocusedAppLookup{std::move(app), std::nullopt, std::nullopt, FocusSource::FrontmostExcludingMurmex};
  };
  const Case cases[] = {
      {"no target", std::nullopt, false},
      {"a text input the bus names", FocusedAppLookup{Ctx{{}, "MurmexEditor", 7u, {}}, "AXTextField"}, true},
      {"an X11 terminal by class", front(Ctx{{}, "XTerm", 7u, "/usr/bin/xterm"}), true},
      {"a terminal by its program", front(Ctx{{}, "Main", 7u, "/usr/bin/alacritty"}), true},
      {"a Wayland terminal by app id", front(Ctx{"org.gnome.Ptyxis", "org.gnome.Ptyxis", {}, {}}), true},
      {"an application off the bus", front(Ctx{{}, "MurmexEditor", 7u, "/opt/editor/bin/editor"}), false},
      {"a Tk window", front(Ctx{{}, "Notes.tcl", 7u, "/usr/bin/wish8.6"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(enter_reaches_an_input(c.lookup), c.enter) << c.name;
}

TEST(FocusedReactivation, IdentityFromTheFocusedApp) {
  using Ctx = FocusedAppProfileContext;
  auto both = desktop_target_from_focused_app(Ctx{" com.a ", {}, {}, "/Apps/A.app/Contents/MacOS/A"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->macos_bundle_ids, std::vector<std::string>{"com.a"});
  EXPECT_EQ(both->windows_exes, (std::vector<std::string>{"com.a", "A"}));
  EXPECT_EQ(both->display_name, "com.a");
  auto same = desktop_target_from_focused_app(Ctx{"a.exe", "A", {}, "C:\\x\\a.exe"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->windows_exes, std::vector<std::string>{"a.exe"});
  EXPECT_EQ(same->display_name, "A");
  EXPECT_FALSE(desktop_target_from_focused_app(Ctx{{}, "Only a name", {}, {}}));
}

}  // namespace
}  // namespace app_lib::delivery::test
