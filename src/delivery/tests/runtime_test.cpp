// The delivery runtime: lease revisions, receipts, the start guard, the pending take and
// the text affixes, against the real shortcut runtime and voice surface generations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../../tests/no_companion.h"
#include "app_lib/delivery/focused_input.h"
#include "app_lib/delivery/focused_target.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/staging.h"
#include "app_lib/delivery/target_delivery.h"
#include "app_lib/session_location/module.h"
#include "app_lib/shortcut_core/registry.h"
#include "base/log/testing/capture_sink.h"
#include "delivery_fixture.h"
#include "shortcut_action_fixture.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "platform/fake/shortcuts.h"

namespace app_lib::delivery::test {
namespace {

using shortcut::DecisionKind;
using shortcut::GestureKind;
using shortcut::VoiceShortcutActivationMode;

class DeliveryRuntime : public ShortcutActionTest {
 protected:
  PendingPolishConfirmation result_for(const DeliveryOperationReceipt& receipt, PendingDeliveryState state) {
    PendingPolishConfirmation result;
    result.source_text = result.text = "caf\xC3\xA9 au lait";
    result.source_window = "floater";
    result.surface_generation = *receipt.surface_generation;
    result.gate_token = receipt.gate_token;
    result.lease_revision = receipt.lease_revision;
    result.state = state;
    return result;
  }
};

TEST_F(DeliveryRuntime, EveryStoreTakeAndClearRaisesTheRevisionByOne) {
  base::log::testing::CaptureSink logs;
  const auto receipt = start_action();
  DeliveryTargetLease lease{{}, {}, SessionDeliveryLease{"route"}, {}, true};

  auto stored = set_active_delivery_target_lease(lease, receipt);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->lease_revision, 1u);
  EXPECT_TRUE(stored->owns_current_delivery_operation());

  auto [taken, after_take] = take_active_delivery_target_lease(*stored);
  EXPECT_EQ(taken, lease);
  EXPECT_EQ(after_take.lease_revision, 2u);
  auto [again, after_again] = take_active_delivery_target_lease(after_take);
  EXPECT_FALSE(again);  // the slot is empty, the receipt still owns it
  EXPECT_EQ(after_again.lease_revision, 3u);

  auto [stale, unchanged] = take_active_delivery_target_lease(*stored);
  EXPECT_FALSE(stale);
  EXPECT_EQ(unchanged, *stored);
  EXPECT_TRUE(logs.contains(
      "[VoiceDelivery] target lease take skipped: ownership changed expected_revision=1 current_revision=3"));
  EXPECT_FALSE(stored->owns_current_delivery_operation());

  EXPECT_FALSE(clear_active_delivery_target_lease_if_revision(1));
  EXPECT_FALSE(clear_active_delivery_target_lease_if_revision(std::nullopt));
  EXPECT_TRUE(finish_delivery_operation(after_again));  // gate finished, lease slot cleared (revision 4)
  EXPECT_FALSE(shortcut::current_shortcut_gate_token());
  EXPECT_FALSE(finish_delivery_operation(after_again));
  EXPECT_EQ(delivery_runtime().active_lease.revision, 4u);
}

TEST_F(DeliveryRuntime, StoresAreRefusedWithoutTheCurrentGateOrSurface) {
  const auto receipt = start_action();
  const DeliveryTargetLease lease{};
  EXPECT_FALSE(set_active_delivery_target_lease(lease, {std::nullopt, std::nullopt, receipt.surface_generation}));
  EXPECT_FALSE(set_active_delivery_target_lease(lease, {receipt.gate_token, std::nullopt, std::nullopt}));
  (void)voice_surface::begin_voice_surface();  // the floater was replaced
  EXPECT_FALSE(set_active_delivery_target_lease(lease, receipt));
  EXPECT_EQ(delivery_runtime().active_lease.revision, 0u);

  // A receipt without a gate token may act only while no process runs.
  const DeliveryOperationReceipt tokenless{};
  EXPECT_FALSE(tokenless.with_current_delivery_operation([] { return 1; }));
  EXPECT_FALSE(tokenless.owns_current_delivery_operation());
  EXPECT_EQ(receipt.with_current_delivery_operation([] { return 2; }), 2);
  shortcut::finish_shortcut_gate_if_token(*receipt.gate_token);
  EXPECT_EQ(tokenless.with_current_delivery_operation([] { return 3; }), 3);
  EXPECT_FALSE(receipt.with_current_shortcut_gate([] { return 4; }));
}

// What a store announces goes out with the lease, inside the same check of the surface:
// the surface is the current one while it is sent. A refused store announces nothing.
TEST_F(DeliveryRuntime, AStoreAnnouncesOnlyTheLeaseItStored) {
  std::vector<VoiceSurfaceRevision> announced;
  const auto announce = [&](VoiceSurfaceRevision surface) {
    EXPECT_EQ(voice_surface::detail::current_locked(), surface);  // the surface lock is held here
    announced.push_back(surface);
  };
  const auto receipt = start_action();
  const auto stored = set_active_delivery_target_lease(DeliveryTargetLease{}, receipt, announce);
  ASSERT_TRUE(stored);
  EXPECT_EQ(announced, std::vector<VoiceSurfaceRevision>{*receipt.surface_generation});

  (void)voice_surface::begin_voice_surface();  // the floater was replaced
  EXPECT_FALSE(set_active_delivery_target_lease(DeliveryTargetLease{}, receipt, announce));
  shortcut::finish_shortcut_gate_if_token(*receipt.gate_token);
  // The gate is gone: a store for the surface now current is refused too.
  const DeliveryOperationReceipt current_surface{receipt.gate_token, std::nullopt,
                                                 voice_surface::current_voice_surface()};
  EXPECT_FALSE(set_active_delivery_target_lease(DeliveryTargetLease{}, current_surface, announce));
  EXPECT_EQ(announced.size(), 1u);
  EXPECT_EQ(delivery_runtime().active_lease.revision, *stored->lease_revision);
}

TEST_F(DeliveryRuntime, CaptureFallsBackToTheFrontmostAppAndAllowsIt) {
  focus->set_focus(std::unexpected(platform::FocusError{false, "read focused accessibility element: AXError -25204"}));
  focus->set_frontmost_external(mac_app("com.googlecode.iterm2", 31, "iTerm2"));
  voice->profile = DeliveryProfileContext{"terminal", "Terminal", DeliveryProfilePlanKind::Plain, {}};
  base::log::testing::CaptureSink logs;
  auto lease = capture_active_delivery_target_lease(app, false);
  EXPECT_TRUE(lease.allow_frontmost);
  EXPECT_EQ(lease.focused_app->platform_identity, "com.googlecode.iterm2");
  EXPECT_EQ(lease.delivery_profile->id, "terminal");
  EXPECT_TRUE(logs.contains("[VoiceDelivery] target lease captured focused_app=name=iTerm2 identity="
                            "com.googlecode.iterm2 pid=31 executable=- focus_source=frontmost_excluding_murmex "
                            "role=- subrole=- profile=terminal"));

  focus->set_frontmost_external(std::unexpected(platform::FocusError{false, "Current frontmost app is unavailable"}));
  auto empty = capture_active_delivery_target_lease(app, false);
  EXPECT_FALSE(empty.focused_app);
  EXPECT_FALSE(empty.allow_frontmost);
}

TEST_F(DeliveryRuntime, StartGuardIgnoresGesturesWhileAResultWaitsWithoutAProcess) {
  const auto surface = voice_surface::begin_voice_surface();
  const DeliveryOperationReceipt orphan{std::nullopt, std::nullopt, surface};
  struct Case {
    PendingDeliveryState state;
    bool handled;
  };
  for (const auto& c : {Case{PendingDeliveryState::AwaitingConfirmation, false},
                        Case{PendingDeliveryState::Delivering, false}, Case{PendingDeliveryState::DeliveryFailed, true},
                        Case{PendingDeliveryState::ManualSendRequired, true}}) {
    EXPECT_EQ(store_pending_result(result_for(orphan, c.state)) > 0, true);
    auto guard = with_pending_delivery_start_guard(kActionTap);
    EXPECT_EQ(guard.decision.kind, c.handled ? DecisionKind::Start : DecisionKind::Ignore) << debug_name(c.state);
    EXPECT_EQ(guard.token.has_value(), c.handled) << debug_name(c.state);
    if (guard.token) shortcut::finish_shortcut_gate_if_token(*guard.token);
  }
}

// Another surface took the floater (a page's "llm.polish"): the result that waited there is
// retired at the next gesture, and announced as replaced, with its text, never dropped
// unseen.
TEST_F(DeliveryRuntime, StartGuardRetiresAResultWhoseSurfaceIsGoneAndAnnouncesItReplaced) {
  install_pending_delivery_start_guard(app);
  struct Uninstall {
    ~Uninstall() { shortcut::install_gesture_guard(nullptr); }
  } uninstall;
  auto receipt = start_action();
  receipt = *set_active_delivery_target_lease({}, receipt);
  const auto owned = layer->register_layer();
  auto result = result_for(receipt, PendingDeliveryState::AwaitingConfirmation);
  result.voice_result_layer = owned;
  const auto generation = store_pending_result(result);
  EXPECT_EQ(generation, 1u);
  (void)voice_surface::begin_voice_surface();  // the floater of that result is gone

  base::log::testing::CaptureSink logs;
  auto guard = with_pending_delivery_start_guard(kActionTap);
  EXPECT_FALSE(delivery_runtime().pending);
  EXPECT_FALSE(layer->registered());
  EXPECT_EQ(delivery_runtime().active_lease.revision, 2u);  // the result's lease was cleared
  EXPECT_TRUE(logs.contains("[VoiceDelivery] Retired stale pending result before accepting a new shortcut generation=1"));
  EXPECT_TRUE(logs.contains("[VoiceDelivery] pending result replaced before it was confirmed or cancelled: another "
                            "surface took the floater generation=1 state=AwaitingConfirmation text_chars=12"));
  std::vector<std::string> announced;
  for (const auto& e : fake_windows->emitted()) {
    if (e.event == "manual-delivery-ready") announced.push_back(e.payload);
  }
  EXPECT_EQ(announced, std::vector<std::string>{R"({"surfaceGeneration":")" + receipt.surface_generation->as_wire() +
                                                 R"(","text":")" "caf\xC3\xA9 au lait" R"(","sourceWindow":"floater",)"
                                                 R"("copiedToClipboard":false,"templateId":null,"confirmable":false,)"
                                                 R"("deliveryStatus":"replaced"})"});
  // Its gate was finished, so the tap starts a new process.
  EXPECT_EQ(guard.decision.kind, DecisionKind::Start);
  EXPECT_NE(guard.token, receipt.gate_token);
}

TEST_F(DeliveryRuntime, TakingForConfirmationClaimsOnce) {
  const auto surface = voice_surface::begin_voice_surface();
  EXPECT_TRUE(std::holds_alternative<PendingMissing>(take_pending_awaiting_confirmation(std::nullopt)));
  const auto generation =
      store_pending_result(result_for({std::nullopt, std::nullopt, surface}, PendingDeliveryState::AwaitingConfirmation));
  EXPECT_TRUE(std::holds_alternative<PendingMissing>(
      take_pending_awaiting_confirmation(VoiceSurfaceRevision{surface.value + 100})));

  auto first = take_pending_awaiting_confirmation(surface);
  ASSERT_TRUE(std::holds_alternative<PendingPolishConfirmation>(first));
  EXPECT_EQ(std::get<PendingPolishConfirmation>(first).state, PendingDeliveryState::Delivering);
  EXPECT_EQ(std::get<PendingPolishConfirmation>(first).generation, generation);
  auto second = take_pending_awaiting_confirmation(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<PendingNotAwaiting>(second));
  EXPECT_EQ(std::get<PendingNotAwaiting>(second).state, PendingDeliveryState::Delivering);
  EXPECT_EQ(std::get<PendingNotAwaiting>(second).text_chars, 12u);  // characters, not bytes

  (void)voice_surface::begin_voice_surface();
  EXPECT_TRUE(std::holds_alternative<PendingMissing>(take_pending_awaiting_confirmation(surface)));
}

// A receipt's gate check and what its body writes are one step under the voice-process
// lock: a gate finish that comes in between waits for the body, so nothing is stored for
// a process that ended after the check.
TEST_F(DeliveryRuntime, AGateFinishWaitsForTheGuardedWrite) {
  const auto receipt = start_action();
  std::atomic<bool> finished{false};
  std::thread finisher;
  bool finished_inside = true;
  const auto stored = receipt.with_current_shortcut_gate([&] {
    finisher = std::thread([&] {
      (void)shortcuts->finish_gate_if_token(*receipt.gate_token);
      finished = true;
    });
    // Bounded: with the lock held the finish cannot come, however long this waits.
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (!finished.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    finished_inside = finished.load();
    return 1;
  });
  finisher.join();
  EXPECT_EQ(stored, 1);
  EXPECT_FALSE(finished_inside) << "the gate ended between the check and the write";
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(shortcut::current_shortcut_gate_token());
}

TEST_F(DeliveryRuntime, AffixesAppendAndTakeOnce) {
  append_active_delivery_text_prefix("a");
  append_active_delivery_text_prefix("b");
  append_active_delivery_text_suffix("!");
  EXPECT_EQ(take_active_delivery_text_prefix(), "ab");
  EXPECT_EQ(take_active_delivery_text_prefix(), std::nullopt);
  clear_active_delivery_text_suffix();
  EXPECT_EQ(take_active_delivery_text_suffix(), std::nullopt);
}

// A keyflow's affixes belong to the turn that set them: a turn that ended without taking
// them (the floater hid first and released the gate, an Escape, a polish) leaves nothing
// for the next dictation, and the keyflow's next run does not double them.
TEST_F(DeliveryRuntime, AffixesBelongToTheTurnThatSetThem) {
  const auto first = start_action();
  append_active_delivery_text_prefix("Note:");
  append_active_delivery_text_suffix(" (keyflow)");
  shortcut::finish_shortcut_gate_if_token(*first.gate_token);  // the turn ends, nothing taken
  EXPECT_EQ(take_active_delivery_text_prefix(), std::nullopt) << "no process owns them now";

  const auto plain = start_action();
  EXPECT_EQ(take_active_delivery_text_prefix(), std::nullopt);
  EXPECT_EQ(take_active_delivery_text_suffix(), std::nullopt);
  shortcut::finish_shortcut_gate_if_token(*plain.gate_token);

  const auto stale = start_action();
  append_active_delivery_text_prefix("Note:");
  append_active_delivery_text_suffix(" (keyflow)");
  shortcut::finish_shortcut_gate_if_token(*stale.gate_token);
  const auto again = start_action();
  append_active_delivery_text_prefix("Note:");
  append_active_delivery_text_suffix(" (keyflow)");
  EXPECT_EQ(take_active_delivery_text_prefix(), "Note:");
  EXPECT_EQ(take_active_delivery_text_suffix(), " (keyflow)");
  shortcut::finish_shortcut_gate_if_token(*again.gate_token);
}

// The layer service the product uses, over the real shortcut registry.
TEST_F(DeliveryRuntime, RegistryLayerServiceTellsReleaseFromOwnershipChange) {
  auto service = std::make_shared<platform::fake::FakeGlobalShortcuts>();
  auto registry = std::make_shared<shortcut::ShortcutRegistry>(service, shortcuts);
  auto layers = shortcut_registry_layer_service(app);
  // Before the registry exists nothing is registered.
  EXPECT_EQ(layers->capture_voice_result_keyboard_layer_revision(std::nullopt), std::pair(true, LayerRevision{}));
  ASSERT_TRUE(app.manage<shortcut::ShortcutRegistry>(registry));

  const auto first = registry->register_voice_result_layer(false);
  EXPECT_EQ(layers->capture_voice_result_keyboard_layer_revision(first), std::pair(true, LayerRevision(first)));
  EXPECT_FALSE(layers->capture_voice_result_keyboard_layer_revision(std::nullopt).first);
  EXPECT_FALSE(layers->voice_result_keyboard_layer_is_released(first));
  int ran = 0;
  EXPECT_EQ(layers->with_voice_result_keyboard_layer_release(first, true, [&] { ++ran; return base::Status{}; }).error(),
            "voice-result keyboard fallback ownership changed before Enter");

  auto released = layers->unregister_voice_process_keyboard_fallbacks_inner(true, first);
  ASSERT_EQ(released.kind, LayerRelease::Kind::Released);
  EXPECT_EQ(released.revision, first + 1);
  EXPECT_TRUE(layers->voice_result_keyboard_layer_is_released(released.revision));
  EXPECT_TRUE(layers->with_voice_result_keyboard_layer_release(released.revision, true, [&] {
    ++ran;
    return base::Status{};
  }));
  EXPECT_EQ(ran, 1);

  // Enter held by another temporary layer (a dictation's voice-process layer): the key
  // would come back to us, so the sender refuses when asked to; without the flag it runs.
  ASSERT_TRUE(registry->register_voice_process_layer());
  EXPECT_EQ(layers->with_voice_result_keyboard_layer_release(released.revision, true, [&] {
    ++ran;
    return base::Status{};
  }).error(), "Murmex common-key shortcut remains registered before Enter: Enter, Escape");
  EXPECT_TRUE(layers->with_voice_result_keyboard_layer_release(released.revision, false, [&] {
    ++ran;
    return base::Status{};
  }));
  EXPECT_EQ(ran, 2);
  ASSERT_EQ(layers->unregister_voice_process_keyboard_fallbacks_inner(true, released.revision).kind,
            LayerRelease::Kind::Released);

  // A newer action's layer is not ours to release.
  (void)registry->register_voice_result_layer(false);
  EXPECT_EQ(layers->unregister_voice_process_keyboard_fallbacks_inner(true, first).kind,
            LayerRelease::Kind::OwnershipChanged);
  EXPECT_EQ(layers->unregister_voice_process_keyboard_fallbacks_inner(true, std::nullopt).kind,
            LayerRelease::Kind::OwnershipChanged);
  EXPECT_FALSE(service->registered().empty());
}

// A new result's layer registered while the Enter is on its way to the shortcut locks:
// the ownership check runs under those locks, so it sees the layer and no Return is posted
// while the program holds Enter as a global shortcut.
TEST_F(DeliveryRuntime, EnterChecksOwnershipUnderTheShortcutLocks) {
  auto service = std::make_shared<platform::fake::FakeGlobalShortcuts>();
  auto registry = std::make_shared<shortcut::ShortcutRegistry>(service, shortcuts);
  ASSERT_TRUE(app.manage<shortcut::ShortcutRegistry>(registry));
  services->layer = shortcut_registry_layer_service(app);
  auto released = services->layer->unregister_voice_process_keyboard_fallbacks_inner(
      true, registry->register_voice_result_layer(false));
  ASSERT_EQ(released.kind, LayerRelease::Kind::Released);
  ASSERT_TRUE(services->layer->voice_result_keyboard_layer_is_released(released.revision));

  bool raced = false;
  registry->set_before_reconcile_lock([&] {
    if (std::exchange(raced, true)) return;
    (void)registry->register_voice_result_layer(false);
  });
  const auto entered = with_focused_enter_sender_on_main_thread(app, released.revision);
  ASSERT_TRUE(raced);
  ASSERT_FALSE(entered);
  EXPECT_EQ(entered.error(), "voice-result keyboard fallback ownership changed before Enter");
  EXPECT_TRUE(service->is_registered("Enter"));
  EXPECT_TRUE(keys->posted().empty()) << "no Return while Enter is our shortcut";

  // Released again, the Enter goes out.
  const LayerRevision raced_layer = registry->capture_voice_result_keyboard_layer_revision(std::nullopt).second;
  auto again = services->layer->unregister_voice_process_keyboard_fallbacks_inner(true, raced_layer);
  ASSERT_EQ(again.kind, LayerRelease::Kind::Released);
  ASSERT_TRUE(with_focused_enter_sender_on_main_thread(app, again.revision));
  const auto posted = keys->posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].event.code, kReturnKeyCode);
  registry->set_before_reconcile_lock(nullptr);
}

// A late result of a dictation the user already left (Escape, then a new dictation) is
// refused; its layer registration is taken back without touching the Enter and Escape
// the running dictation holds.
TEST_F(DeliveryRuntime, ARefusedStagingLeavesTheRunningDictationsKeys) {
  auto service = std::make_shared<platform::fake::FakeGlobalShortcuts>();
  auto registry = std::make_shared<shortcut::ShortcutRegistry>(service, shortcuts);
  ASSERT_TRUE(app.manage<shortcut::ShortcutRegistry>(registry));
  services->layer = shortcut_registry_layer_service(app);
  install_delivery_services(services);
  using shortcut::RegistrationKind;
  const std::vector<std::pair<std::string, RegistrationKind>> process_layer{
      {"Enter", RegistrationKind::VoiceProcessLayer}, {"Escape", RegistrationKind::VoiceProcessLayer}};

  const auto first = start_action();
  shortcut::finish_shortcut_gate_if_token(*first.gate_token);  // Escape ended it
  const auto second = start_action();
  ASSERT_TRUE(registry->register_voice_process_layer());
  ASSERT_EQ(registry->registrations(), process_layer);
  const auto before = registry->capture_voice_result_keyboard_layer_revision(std::nullopt);

  // The first dictation's polish answers late.
  StagingRequest late{.source_text = "raw", .text = "late words", .template_id = {}, .source_window = "floater"};
  EXPECT_EQ(stage_pending_delivery(app, late, first).kind(), TextDeliveryOutcome::Kind::Discarded);
  EXPECT_EQ(registry->registrations(), process_layer);
  EXPECT_TRUE(service->is_registered("Enter"));
  EXPECT_TRUE(service->is_registered("Escape"));
  EXPECT_EQ(registry->capture_voice_result_keyboard_layer_revision(std::nullopt), before);
  EXPECT_EQ(shortcut::current_shortcut_gate_token(), second.gate_token);

  // Its own result is staged and takes the keys over as the voice-result layer.
  StagingRequest own{.source_text = "raw", .text = "own words", .template_id = {}, .source_window = "floater"};
  EXPECT_EQ(stage_pending_delivery(app, own, second).kind(), TextDeliveryOutcome::Kind::StagedOnFloater);
  EXPECT_EQ(registry->registrations(),
            (std::vector<std::pair<std::string, RegistrationKind>>{{"Enter", RegistrationKind::VoiceResultLayer},
                                                                   {"Escape", RegistrationKind::VoiceResultLayer}}));
}

// Withdrawal undoes only the registration it names, and only while it is the last change.
TEST_F(DeliveryRuntime, AWithdrawnRegistrationAddsAndRemovesOnlyItsOwnKeys) {
  auto service = std::make_shared<platform::fake::FakeGlobalShortcuts>();
  shortcut::ShortcutRegistry registry(service, shortcuts);
  const auto added = registry.register_voice_result_layer(true);
  EXPECT_EQ(service->registered().size(), 4u);
  EXPECT_TRUE(registry.withdraw_voice_result_layer(added));
  EXPECT_TRUE(service->registered().empty());
  EXPECT_TRUE(registry.registrations().empty());
  EXPECT_TRUE(registry.capture_voice_result_keyboard_layer_revision(std::nullopt).first);
  EXPECT_FALSE(registry.withdraw_voice_result_layer(added));  // once only

  const auto kept = registry.register_voice_result_layer(false);
  const auto later = registry.register_voice_result_layer(false);
  EXPECT_FALSE(registry.withdraw_voice_result_layer(kept));  // not the last change
  EXPECT_TRUE(registry.withdraw_voice_result_layer(later));
  EXPECT_EQ(registry.capture_voice_result_keyboard_layer_revision(kept), std::pair(true, std::optional(kept)));
  EXPECT_EQ(service->registered().size(), 2u);  // the earlier layer's keys stay
}

// Every decision the shortcut runtime hands on, one line each ("start", "confirm_ready_result 4").
class DecisionRecorder final : public shortcut::ProcessDecisionHandler {
 public:
  void handle_process_decision(const shortcut::ShortcutProcessDecision& decision,
                               std::optional<ShortcutGateToken>, std::optional<VoiceSurfaceRevision> surface) override {
    std::lock_guard lock(mu);
    lines.push_back(std::string(shortcut::decision_name(decision.kind)) + (surface ? " " + surface->as_wire() : ""));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Presses and layer keys go through the pending result's start guard: with a result
// awaiting confirmation and no process, a press starts nothing (its delivery would
// find the old result's layer and throw the text away), and Enter and Escape confirm
// and cancel that result.
TEST_F(DeliveryRuntime, GesturesPassThePendingResultGuard) {
  auto recorder = std::make_shared<DecisionRecorder>();
  auto runtime = std::make_shared<shortcut::ShortcutRuntime>(
      gesture_clock, std::make_shared<platform::fake::FakeKeyState>(), recorder, [] { return base::Status{}; });
  shortcut::install_shortcut_runtime(runtime);
  install_pending_delivery_start_guard();
  struct Uninstall {
    ~Uninstall() { shortcut::install_gesture_guard(nullptr); }
  } uninstall;
  const shortcut::ShortcutAction toggle{.id = "toggle", .shortcut = "Ctrl+Shift+Space",
                              .activation_mode = VoiceShortcutActivationMode::ShortPress, .steps = {}, .target = {}};
  auto tap = [&] {
    runtime->press(toggle);
    runtime->release("toggle");
  };

  // A result waits with no process (its process ended without keeping the gate).
  const auto surface = voice_surface::begin_voice_surface();
  PendingPolishConfirmation waiting;
  waiting.text = "keep these words";
  waiting.source_window = "floater";
  waiting.surface_generation = surface;
  waiting.state = PendingDeliveryState::AwaitingConfirmation;
  (void)store_pending_result(waiting);
  ASSERT_FALSE(runtime->current_gate_token());

  tap();
  EXPECT_TRUE(recorder->taken().empty()) << "no start while the result waits";
  EXPECT_FALSE(runtime->current_gate_token());
  runtime->layer_key(shortcut::GestureKind::Enter);
  runtime->layer_key(shortcut::GestureKind::Escape);
  EXPECT_EQ(recorder->taken(), (std::vector<std::string>{"confirm_ready_result " + surface.as_wire(),
                                                         "cancel_ready_result " + surface.as_wire()}));

  // Being delivered: nothing at all.
  {
    auto& state = delivery_runtime();
    std::lock_guard lock(state.pending_mu);
    state.pending->state = PendingDeliveryState::Delivering;
  }
  tap();
  runtime->layer_key(shortcut::GestureKind::Enter);
  EXPECT_TRUE(recorder->taken().empty());

  // Gone: a press starts, and without a result the layer keys do nothing.
  {
    auto& state = delivery_runtime();
    std::lock_guard lock(state.pending_mu);
    state.pending.reset();
  }
  runtime->layer_key(shortcut::GestureKind::Escape);
  EXPECT_TRUE(recorder->taken().empty());
  tap();
  const auto started = recorder->taken();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].starts_with("start")) << started[0];
  EXPECT_TRUE(runtime->current_gate_token());
  shortcut::install_shortcut_runtime(shortcuts);
}

TEST(DeliveryRecords, NamesAndWireForms) {
  EXPECT_EQ(wire_status(PendingDeliveryState::Delivering), std::nullopt);
  EXPECT_EQ(wire_status(PendingDeliveryState::ManualSendRequired), "manual_send_required");
  EXPECT_EQ(wire_name(DeliveryProfilePlanKind::AppleNotesNative), "apple_notes_native");
  EXPECT_EQ(debug_name(AppleNotesParagraphFormat::BulletedList), "BulletedList");
}

// The module as the product wires it on this machine: no accessibility focus, and the
// neighbours not built yet answer their failure forms.
class DeliveryModule : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppOptions options;
    DeliveryServices parts;
    parts.urls = urls;  // nothing is opened on the machine
    parts.companion = std::make_shared<app_lib::testing::NoCompanionWindowServices>();
    parts.sessions = session_location::session_delivery_services();
    register_delivery_module(options, parts);
    start(std::move(options));
    testing::reset_delivery_runtime();
    testing::reset_agent_delivery_registry();
  }
  void TearDown() override { install_delivery_services(nullptr); }
  base::Result<TargetDeliveryResult> deliver(TargetDeliveryRequest request) {
    return app->runtime().block_on(type_text_to_target(handle(), std::move(request)));
  }
  std::shared_ptr<platform::fake::FakeUrlOpener> urls = std::make_shared<platform::fake::FakeUrlOpener>();
};

TEST_F(DeliveryModule, OnLinuxEveryRouteEndsInItsFailureForm) {
  auto lease = capture_active_delivery_target_lease(handle(), false);
  EXPECT_FALSE(lease.focused_app);
  TargetDeliveryRequest request{.text = "hello", .source_window = "floater", .expected_voice_result_layer = {},
                                .delivery_profile = lease.delivery_profile, .agent_conversation = {},
                                .session_lease = {}, .focused_app = lease.focused_app,
                                .allow_frontmost = lease.allow_frontmost, .press_enter = true};
  auto focused = deliver(request);
  ASSERT_FALSE(focused);
  EXPECT_EQ(focused.error(), "No locked focused text input");
  EXPECT_TRUE(should_stage_failed_delivery_result(focused.error()));

  request.session_lease = SessionDeliveryLease{"route"};
  auto session = deliver(request);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Session delivery route is no longer available");

  request.agent_conversation = AgentConversationDelivery{"claude-code"};
  auto agent = deliver(request);
  ASSERT_TRUE(agent) << agent.error();
  const auto& outcome = std::get<TargetAgentOutcome>(*agent);
  EXPECT_EQ(outcome.kind, TargetAgentOutcome::Kind::ManualSendRequired);
  EXPECT_EQ(outcome.message, "platform cannot prove provider composer editable focus");
  ASSERT_EQ(urls->opened().size(), 1u);
  EXPECT_EQ(urls->opened()[0], "claude://claude.ai/new?q=hello");
}

TEST_F(DeliveryModule, RegistersTheFloaterCommandsOverTheStandIns) {
  for (auto name : {"confirm_pending_floater_result", "copy_pending_floater_result", "cancel_pending_floater_result",
                    "dismiss_voice_floater_lifecycle"}) {
    EXPECT_TRUE(app->commands().contains(name)) << name;
  }
  base::log::testing::CaptureSink logs;
  const auto surface = voice_surface::begin_voice_surface();
  auto dismissed = invoke("dismiss_voice_floater_lifecycle",
                          R"({"expectedSurfaceGeneration":")" + surface.as_wire() + R"(","reason":"timeout"})");
  ASSERT_TRUE(dismissed) << dismissed.error();
  EXPECT_EQ(*dismissed, base::json::Value(true));
  EXPECT_TRUE(logs.contains("[VoiceDelivery] Voice floater not hidden: no companion window surface_generation=" +
                            surface.as_wire()));
  EXPECT_TRUE(logs.contains("[Shortcut] Voice floater lifecycle dismissed cancelled_pending_result=false "
                            "dismissed_terminal=false released_residual_ownership=false"));
  auto confirmed = invoke("confirm_pending_floater_result");
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(*confirmed, base::json::Value(false));
}

}  // namespace
}  // namespace app_lib::delivery::test
