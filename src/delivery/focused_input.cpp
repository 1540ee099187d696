// Reactivation, paste through the clipboard, Enter behind the voice-result layer
// release, Apple Notes shortcuts and the system hotkey service.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/delivery/focused_input.h"

#include <array>
#include <functional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "app_lib/app_handle.h"
#include "app_lib/delivery/services.h"
#include "app_lib/shortcut_core/system_input.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "murmex_desktop/services.h"
#include "murmex_desktop/system_input.h"
#include "platform/clipboard.h"
#include "platform/input_synthesis.h"
#include "platform/key_events.h"

namespace app_lib::delivery {

namespace {
constexpr base::log::Target kFocusedInputLog{"app_lib::delivery"};
namespace si = shortcut::system_input;

std::string or_dash(const std::optional<std::string>& v) { return v ? *v : std::string("-"); }

// A pause inside a delivery job, on the runtime's clock.
void settle(const AppHandle& app, std::chrono::milliseconds pause) {
  murmex_desktop::block_for(app.runtime().clock(), pause);
}
}  // namespace

std::optional<platform::DesktopAppIdentity> desktop_target_from_focused_app(const FocusedAppProfileContext& context) {
  std::string identity = context.platform_identity ? std::string(base::text::trim(*context.platform_identity)) : "";
  std::string file_name;
  if (context.executable_path) {
    const auto& path = *context.executable_path;
    const auto cut = path.find_last_of("/\\");
    file_name = std::string(base::text::trim(cut == std::string::npos ? std::string_view(path)
                                                                      : std::string_view(path).substr(cut + 1)));
  }
  platform::DesktopAppIdentity target;
  if (!identity.empty()) target.macos_bundle_ids.push_back(identity);
  if (!identity.empty()) target.windows_exes.push_back(identity);
  if (!file_name.empty() && file_name != identity) target.windows_exes.push_back(file_name);
  if (target.macos_bundle_ids.empty() && target.windows_exes.empty()) return std::nullopt;
  if (context.display_name && !base::text::is_blank(*context.display_name)) {
    target.display_name = std::string(base::text::trim(*context.display_name));
  } else if (!identity.empty()) {
    target.display_name = identity;
  } else if (!file_name.empty()) {
    target.display_name = file_name;
  } else {
    target.display_name = "Focused app";
  }
  return target;
}

void reactivate_locked_focused_delivery_target(const AppHandle& app,
                                               const std::optional<FocusedAppProfileContext>& focused_app) {
  if (!focused_app) {
    kFocusedInputLog.debug("[VoiceDelivery] no captured focused app for locked delivery");
    return;
  }
  auto& focus = *delivery_services().focus;
  // The locked window still in front never lost the focus: no activation is needed, nor
  // the wait for it to settle.
  if (focused_app->window_id) {
    if (auto front = focus.current_app_excluding_current_process()) {
      const auto now = FocusedAppProfileContext::from(*front);
      const bool same_process = !now.process_id || !focused_app->process_id || now.process_id == focused_app->process_id;
      if (now.window_id == focused_app->window_id && same_process) {
        kFocusedInputLog.info("[VoiceDelivery] locked focused delivery target is still in front; no reactivation");
        return;
      }
    }
  }
  auto identity = desktop_target_from_focused_app(*focused_app);
  if (!identity) {
    kFocusedInputLog.warn("[VoiceDelivery] cannot reactivate focused delivery target identity={} executable={}",
              or_dash(focused_app->platform_identity), or_dash(focused_app->executable_path));
    return;
  }
  auto activated = focus.activate_app(*identity);
  if (!activated) {
    kFocusedInputLog.warn("[VoiceDelivery] focused delivery target activation failed: {}", activated.error().message);
    return;
  }
  kFocusedInputLog.info("[VoiceDelivery] activated focused delivery target identity={}", activated->identity);
  // The activated window in front is what the settle waited for; where the desktop names
  // no window for the target, the whole settle passes.
  if (!focused_app->window_id) {
    settle(app, kReactivationSettle);
    return;
  }
  auto& clock = app.runtime().clock();
  const auto deadline = clock.now() + kReactivationSettle;
  for (;;) {
    if (auto front = focus.current_app_excluding_current_process()) {
      if (FocusedAppProfileContext::from(*front).window_id == focused_app->window_id) return;
    }
    if (clock.now() >= deadline) return;
    settle(app, kReactivationPoll);
  }
}

namespace {
// "paste text: post the paste keys: {cause}", the poster's own cause where it has one.
base::Status post_paste_keys(std::span<const platform::KeyEvent> events) {
  auto& keys = *delivery_services().keys;
  const auto failed = keys.post_each(events);
  if (!failed) return {};
  std::string cause = keys.failure_cause();
  if (cause.empty()) cause = fmt::format("key event {} of {} could not be posted", *failed + 1, events.size());
  return base::fail("paste text: post the paste keys", cause);
}
}  // namespace

base::Status send_paste_hotkey(const std::optional<platform::PasteChord>& chord) {
  if (chord && !chord->keys.empty()) return post_paste_keys(chord->keys);
  // X11 applications paste with Control+V.
  const bool control = delivery_services().paste_with_control;
  const std::uint16_t modifier = control ? kControlKeyCode : kCommandKeyCode;
  const std::uint64_t flags = control ? kControlFlags : kCommandFlags;
  const std::array<platform::KeyEvent, 4> events{{
      {modifier, true, flags},
      {kVKeyCode, true, flags},
      {kVKeyCode, false, flags},
      {modifier, false, 0},
  }};
  return post_paste_keys(events);
}

base::Status send_paste_hotkey_on_main_thread(const AppHandle& app, std::optional<platform::PasteChord> chord) {
  return run_on_main_thread_bounded(app, kPasteLabel, [chord = std::move(chord)] { return send_paste_hotkey(chord); });
}

namespace {
// Enter behind the voice-result layer release check, as the main thread runs it.
std::function<base::Status()> enter_behind_layer_release(LayerRevision layer) {
  return [layer] {
    return delivery_services().layer->with_voice_result_keyboard_layer_release(layer, true,
                                                                               [] { return send_focused_enter(); });
  };
}

// What a paste replaced: the clipboard's whole content and, where the chord pastes the
// primary selection, that selection's.
struct SavedSelections {
  platform::ClipboardContent clipboard;
  std::optional<platform::ClipboardContent> primary;
};
}  // namespace

bool failure_left_clipboard_alone(std::string_view message) noexcept {
  return message.find(kClipboardNotSaved) != std::string_view::npos;
}

namespace {
// The text typed where the clipboard cannot be saved whole; the clipboard is not touched.
base::Status type_in_place_of_paste(std::string_view text, const std::string& why) {
  // Typed, a line break is Return and a tab is Tab: a terminal would run each line before
  // the rest is there, a form would be sent or the focus moved. Such a text is not typed
  // at all; the failure keeps it (and the clipboard is still the user's).
  if (const auto at = text.find_first_of("\r\n\t"); at != std::string_view::npos) {
    const std::string_view what = text[at] == '\t' ? "a tab" : "a line break";
    kFocusedInputLog.info("[VoiceDelivery] {} ({}) and the text holds {}, which typing would press as a key: not typed",
                          kClipboardNotSaved, why, what);
    return base::fail("paste text", fmt::format("{} ({}), and the text holds {}, which typing would press as a key",
                                                kClipboardNotSaved, why, what));
  }
  kFocusedInputLog.info("[VoiceDelivery] {} ({}): typing the text, the clipboard left as it is", kClipboardNotSaved, why);
  const auto& services = delivery_services();
  auto synthesis = services.synthesis ? services.synthesis : platform::system_input_synthesis();
  auto session = synthesis->open();
  base::Status typed = session ? (*session)->text(text) : base::Status(std::unexpected(session.error()));
  if (typed) return {};
  return base::fail("paste text", fmt::format("{} ({}), and typing the text failed: {}", kClipboardNotSaved, why,
                                              typed.error()));
}
}  // namespace

base::Status paste_text_via_clipboard(const AppHandle& app, std::string_view text,
                                      const std::optional<platform::PasteChord>& chord) {
  auto clipboard = delivery_services().clipboard;
  // Shift+Insert in an xterm pastes the primary selection: it holds the text as well.
  std::shared_ptr<platform::Clipboard> primary;
  if (chord && chord->takes_primary) {
    primary = clipboard->primary_selection();
    if (!primary) return base::fail("paste text: this desktop has no primary selection to paste from");
  }
  // The whole content is saved (an image too) and put back after the paste. One that
  // cannot be saved whole (too large, an owner too slow) is never taken: the text is typed
  // instead and the clipboard stays as it is.
  SavedSelections saved;
  {
    auto content = clipboard->read();
    if (!content) return type_in_place_of_paste(text, content.error());
    saved.clipboard = std::move(*content);
    if (primary) {
      auto selection = primary->read();
      if (!selection) return type_in_place_of_paste(text, selection.error());
      saved.primary = std::move(*selection);
    }
    if (auto set = clipboard->write_text(text); !set) return base::fail("set clipboard text", set.error());
    if (primary) {
      if (auto set = primary->write_text(text); !set) {
        (void)clipboard->restore(saved.clipboard);
        return base::fail("set clipboard text", set.error());
      }
    }
  }

  const base::Status hotkey =
      run_on_main_thread_bounded(app, kPasteLabel, [chord] { return send_paste_hotkey(chord); });

  // Whatever the hotkey did, the old contents go back. Where the desktop tells whether the
  // target asked for the text, its request is waited for, up to the bound; elsewhere the
  // fixed delay passes. A paste not served by then would take the restored content (or
  // nothing), so it is a failed paste and no Enter follows it.
  auto asked = [&clipboard, &primary]() -> std::optional<bool> {
    std::optional<bool> served = clipboard->content_requested();
    if (primary) {
      const auto taken = primary->content_requested();
      if (taken && (*taken || !served)) served = taken;
    }
    return served;
  };
  auto& clock = app.runtime().clock();
  std::optional<bool> served;
  if (hotkey) {
    const auto deadline = clock.now() + kPasteRequestBound;
    for (;;) {
      served = asked();
      if (served != false || clock.now() >= deadline) break;
      settle(app, kPasteRequestPoll);
    }
  }
  if (!served) settle(app, kClipboardRestoreDelay);
  base::Status restored = clipboard->restore(saved.clipboard);
  if (primary && saved.primary) {
    auto p = primary->restore(*saved.primary);
    if (restored && !p) restored = std::move(p);
  }
  if (!restored) {
    kFocusedInputLog.warn("[VoiceInput] Failed to restore clipboard after paste: {}",
                          base::fail("restore clipboard text", restored.error()).error());
  }

  if (hotkey && served == false) {
    return base::fail("paste text", fmt::format("the target did not ask for the text within {} ms",
                                                kPasteRequestBound.count()));
  }
  return hotkey;
}

FocusedDeliveryStepOutcome paste_text_to_focused_input_blocking(const AppHandle& app, std::string_view text,
                                                                bool press_enter, LayerRevision& layer,
                                                                const std::optional<platform::PasteChord>& chord) {
  auto pasted = paste_text_via_clipboard(app, text, chord);
  if (!pasted) return FocusedStepFailed{pasted.error(), false, false};
  if (press_enter) return tap_focused_delivery_key(app, "enter", layer);
  return FocusedStepSent{false, layer};
}

boost::asio::awaitable<FocusedDeliveryStepOutcome> paste_text_to_focused_input(
    const AppHandle& app, std::string text, bool press_enter, LayerRevision& layer,
    std::optional<platform::PasteChord> chord) {
  auto steps = [text = std::move(text), press_enter, chord = std::move(chord)](const AppHandle& handle,
                                                                               LayerRevision& working) {
    return paste_text_to_focused_input_blocking(handle, text, press_enter, working, chord);
  };
  auto ran = co_await run_focused_delivery_job(app, layer, std::move(steps));
  layer = ran.layer;
  co_return std::move(ran.outcome);
}

base::Result<std::string> normalize_focused_delivery_key(std::string_view key) {
  auto normal = base::text::to_ascii_lower(base::text::trim(key));
  if (normal == "enter" || normal == "return") return std::string("enter");
  return base::fail("Focused delivery key is unsupported: " + normal);
}

base::Status send_focused_enter() {
  const std::array<platform::KeyEvent, 2> events{{{kReturnKeyCode, true, std::nullopt},
                                                   {kReturnKeyCode, false, std::nullopt}}};
  auto& keys = *delivery_services().keys;
  if (auto failed = keys.post_all_or_none(events)) {
    std::string cause = keys.failure_cause();
    if (cause.empty()) cause = *failed == 0 ? "the key-down could not be posted" : "the key-up could not be posted";
    return base::fail("confirm with Enter: post the Enter key", cause);
  }
  return {};
}

base::Status with_focused_enter_sender_on_main_thread(const AppHandle& app, LayerRevision layer) {
  return run_on_main_thread_bounded(app, kEnterLabel, enter_behind_layer_release(layer));
}

FocusedDeliveryStepOutcome tap_focused_delivery_key(const AppHandle& app, std::string_view key, LayerRevision& layer) {
  auto normal = normalize_focused_delivery_key(key);
  if (!normal) return FocusedStepFailed{normal.error(), false, false};
  kFocusedInputLog.info("[VoiceDelivery] focused input confirmation requested key={}", *normal);
  auto layers = delivery_services().layer;
  // The dictation's own voice-process layer still holds Enter while its text is delivered:
  // it goes with the voice-result layer, or the Enter would come back to us.
  if (!layers->voice_result_keyboard_layer_is_released(layer) || layers->holds_enter()) {
    kFocusedInputLog.info("[VoiceDelivery] focused input confirmation conditionally releasing voice-result shortcut layer key={}",
              *normal);
    auto released = layers->unregister_voice_process_keyboard_fallbacks_inner(true, layer);
    switch (released.kind) {
      case LayerRelease::Kind::Failed:
        layer = released.revision;
        return FocusedStepFailed{released.message, true, false};
      case LayerRelease::Kind::OwnershipChanged:
        return FocusedStepFailed{"voice-result keyboard fallback ownership changed", false, true};
      case LayerRelease::Kind::Released:
        layer = released.revision;
        // Where the release has let go of the keys once it returns, Enter can follow at
        // once and still reaches the target, not us.
        if (!delivery_services().layer_release_done_on_return) settle(app, kLayerReleaseSettle);
        break;
    }
  }
  const base::Status outcome = run_on_main_thread_bounded(app, kEnterLabel, enter_behind_layer_release(layer));
  if (outcome) {
    kFocusedInputLog.info("[VoiceDelivery] focused input confirmation sent key={}", *normal);
    return FocusedStepSent{true, layer};
  }
  if (outcome.error().find("ownership changed") != std::string::npos) {
    return FocusedStepFailed{"voice-result keyboard fallback ownership changed", false, true};
  }
  return FocusedStepFailed{outcome.error(), true, false};
}

std::string_view apple_notes_shortcut(AppleNotesParagraphFormat format) noexcept {
  switch (format) {
    case AppleNotesParagraphFormat::Title: return "Cmd+Shift+T";
    case AppleNotesParagraphFormat::Heading: return "Cmd+Shift+H";
    case AppleNotesParagraphFormat::Subheading: return "Cmd+Shift+J";
    case AppleNotesParagraphFormat::Body: return "Cmd+Shift+B";
    case AppleNotesParagraphFormat::BulletedList: return "Cmd+Shift+7";
    case AppleNotesParagraphFormat::NumberedList: return "Cmd+Shift+9";
    case AppleNotesParagraphFormat::Checklist: return "Cmd+Shift+L";
  }
  return "Cmd+Shift+B";
}

FocusedDeliveryStepOutcome send_apple_notes_shortcut_blocking(const AppHandle& app, std::string_view shortcut) {
  const auto& services = delivery_services();
  const si::SystemInputServices input{
      services.synthesis ? services.synthesis : platform::system_input_synthesis(), services.keys};
  auto sent = si::send_system_hotkey_now(input, app.runtime().clock(), shortcut,
                                         shortcut::SystemHotkeyBehavior::SinglePress);
  if (!sent) return FocusedStepFailed{sent.error(), false, false};
  settle(app, kNotesShortcutSettle);
  return FocusedStepSent{false, {}};
}

boost::asio::awaitable<FocusedDeliveryStepOutcome> send_apple_notes_shortcut(const AppHandle& app,
                                                                            std::string shortcut) {
  auto steps = [shortcut = std::move(shortcut)](const AppHandle& handle, LayerRevision&) {
    return send_apple_notes_shortcut_blocking(handle, shortcut);
  };
  auto ran = co_await run_focused_delivery_job(app, {}, std::move(steps));
  co_return std::move(ran.outcome);
}

namespace {
// Whether the step's kind posts an Enter.
bool is_enter_step(const DeliveryPlanStep& step) {
  return step.kind == DeliveryPlanStep::Kind::InsertTextAndEnter || step.kind == DeliveryPlanStep::Kind::PressEnter;
}
}  // namespace

FocusedDeliveryStepOutcome execute_delivery_plan(const DeliveryPlanSelection& plan, const AppHandle& app,
                                                 bool press_enter, LayerRevision& layer) {
  if (plan.profile.plan_kind != DeliveryProfilePlanKind::Plain) {
    reactivate_locked_focused_delivery_target(app, plan.focused_app);
  }
  auto& session = *delivery_services().voice_session;
  bool enter_posted = false;
  bool plan_has_enter = false;
  for (const auto& step : plan.plan.steps) {
    plan_has_enter = plan_has_enter || is_enter_step(step);
    using K = DeliveryPlanStep::Kind;
    std::optional<FocusedDeliveryStepOutcome> outcome;
    switch (step.kind) {
      case K::InsertText:
      case K::InsertTextAndEnter: {
        auto typed = session.type_text_blocking(app, step.text);
        if (!typed) return FocusedStepFailed{typed.error(), false, false};
        if (step.kind == K::InsertTextAndEnter) outcome = tap_focused_delivery_key(app, "enter", layer);
        break;
      }
      case K::PressEnter: outcome = tap_focused_delivery_key(app, "enter", layer); break;
      case K::ApplyAppleNotesParagraphFormat:
        outcome = send_apple_notes_shortcut_blocking(app, apple_notes_shortcut(step.format));
        break;
      case K::MarkAppleNotesChecklistItem:
        outcome = send_apple_notes_shortcut_blocking(app, kAppleNotesChecklistDoneShortcut);
        break;
    }
    if (outcome) {
      if (std::holds_alternative<FocusedStepFailed>(*outcome)) return *outcome;
      if (is_enter_step(step)) enter_posted = enter_posted || std::get<FocusedStepSent>(*outcome).confirmation_sent;
    }
  }
  if (press_enter && !plan_has_enter) {
    auto outcome = tap_focused_delivery_key(app, "enter", layer);
    if (std::holds_alternative<FocusedStepFailed>(outcome)) return outcome;
    enter_posted = true;
  }
  return FocusedStepSent{enter_posted, layer};
}

boost::asio::awaitable<FocusedDeliveryRun> deliver_to_focused_input(const AppHandle& app, LayerRevision layer,
                                                                   FocusedDelivery delivery) {
  auto steps = [delivery = std::move(delivery)](const AppHandle& handle, LayerRevision& working) {
    if (delivery.plan) return execute_delivery_plan(*delivery.plan, handle, delivery.press_enter, working);
    if (delivery.reactivate) reactivate_locked_focused_delivery_target(handle, delivery.reactivate);
    return paste_text_to_focused_input_blocking(handle, delivery.text, delivery.press_enter, working, delivery.chord);
  };
  auto running = run_focused_delivery_job(app, layer, std::move(steps));
  co_return co_await std::move(running);
}

namespace {
// Until no shortcut key of ours holds the keyboard (X11: while Enter, whose press stopped
// the dictation or confirmed the result, is down, its grab takes every key we post, the
// paste keys too); false when one still does after the bound.
bool shortcut_keys_up(const AppHandle& app) {
  auto& layer = *delivery_services().layer;
  if (!layer.shortcut_key_holds_keyboard()) return true;
  auto& clock = app.runtime().clock();
  const auto from = clock.now();
  kFocusedInputLog.info("[VoiceDelivery] waiting for our shortcut key to be up before posting into the target");
  for (;;) {
    settle(app, kHeldKeyPoll);
    const bool held = layer.shortcut_key_holds_keyboard();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - from);
    if (!held) {
      kFocusedInputLog.info("[VoiceDelivery] our shortcut key is up after {} ms", waited.count());
      return true;
    }
    if (waited >= kHeldKeyBound) return false;
  }
}
}  // namespace

boost::asio::awaitable<FocusedDeliveryRun> run_focused_delivery_job(const AppHandle& app, LayerRevision layer,
                                                                   FocusedDeliverySteps steps) {
  const AppHandle handle = app;
  auto job = [handle, layer, steps = std::move(steps)]() mutable {
    FocusedDeliveryRun run{FocusedStepSent{false, layer}, layer};
    if (!shortcut_keys_up(handle)) {
      run.outcome = FocusedStepFailed{fmt::format("{} after {} ms", kShortcutKeyHeld, kHeldKeyBound.count()), false,
                                      false};
      return run;
    }
    run.outcome = steps(handle, run.layer);
    return run;
  };
  auto ran = co_await handle.runtime().spawn_blocking(std::move(job));
  if (!ran) co_return FocusedDeliveryRun{FocusedStepFailed{ran.error(), false, false}, layer};
  co_return std::move(*ran);
}

}  // namespace app_lib::delivery
