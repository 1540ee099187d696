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
#include "murmex_desktop/system_input.h"
#include "platform/clipboard.h"
#include "platform/key_events.h"

namespace app_lib::delivery {

namespace {
constexpr base::log::Target kFocusedInputLog{"app_lib::delivery"};
namespace si = shortcut::system_input;

std::string or_dash(const std::optional<std::string>& v) { return v ? *v : std::string("-"); }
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

boost::asio::awaitable<void> reactivate_locked_focused_delivery_target(const AppHandle& app,
                                                                       std::optional<FocusedAppProfileContext> focused_app) {
  if (!focused_app) {
    kFocusedInputLog.debug("[VoiceDelivery] no captured focused app for locked delivery");
    co_return;
  }
  auto focus = delivery_services().focus;
  // The locked window still in front never lost the focus: no activation is needed, nor
  // the wait for it to settle.
  if (focused_app->window_id) {
    auto look = [focus] { return focus->current_app_excluding_current_process(); };
    auto front = co_await app.runtime().spawn_blocking(std::move(look));
    if (front && *front) {
      const auto now = FocusedAppProfileContext::from(**front);
      const bool same_process = !now.process_id || !focused_app->process_id || now.process_id == focused_app->process_id;
      if (now.window_id == focused_app->window_id && same_process) {
        kFocusedInputLog.info("[VoiceDelivery] locked focused delivery target is still in front; no reactivation");
        co_return;
      }
    }
  }
  auto identity = desktop_target_from_focused_app(*focused_app);
  if (!identity) {
    kFocusedInputLog.warn("[VoiceDelivery] cannot reactivate focused delivery target identity={} executable={}",
              or_dash(focused_app->platform_identity), or_dash(focused_app->executable_path));
    co_return;
  }
  auto activate = [focus, target = *identity] { return focus->activate_app(target); };
  auto activated = co_await app.runtime().spawn_blocking(std::move(activate));
  if (!activated) {
    kFocusedInputLog.warn("[VoiceDelivery] focused delivery target activation task failed: {}", activated.error());
    co_return;
  }
  if (!*activated) {
    kFocusedInputLog.warn("[VoiceDelivery] focused delivery target activation failed: {}", activated->error().message);
    co_return;
  }
  kFocusedInputLog.info("[VoiceDelivery] activated focused delivery target identity={}", (*activated)->identity);
  co_await base::rt::sleep(app.runtime().clock(), kReactivationSettle);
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

// A step's one hop to the main thread (the paste keys, Enter): taken from the blocking pool,
// so the bounded wait for the main thread holds no async worker. The error is the pool's,
// when it could not run the hop.
boost::asio::awaitable<base::Result<base::Status>> main_thread_step(const AppHandle& app, std::string_view label,
                                                                    std::function<base::Status()> work) {
  const AppHandle handle = app;
  const std::string_view name = label;
  auto job = std::move(work);
  auto hop = [handle, name, job = std::move(job)]() mutable {
    return run_on_main_thread_bounded(handle, name, std::move(job));
  };
  co_return co_await handle.runtime().spawn_blocking(std::move(hop));
}

// What a paste replaced: the clipboard's whole content and, where the chord pastes the
// primary selection, that selection's.
struct SavedSelections {
  platform::ClipboardContent clipboard;
  std::optional<platform::ClipboardContent> primary;
};
}  // namespace

boost::asio::awaitable<base::Status> paste_text_via_clipboard(const AppHandle& app, std::string text,
                                                              std::optional<platform::PasteChord> chord) {
  // Named copies for the lambdas (a lambda must not capture a coroutine parameter).
  const AppHandle handle = app;
  const std::string pasted = std::move(text);
  const std::optional<platform::PasteChord> keys = std::move(chord);
  auto clipboard = delivery_services().clipboard;
  // Shift+Insert in an xterm pastes the primary selection: it holds the text as well.
  std::shared_ptr<platform::Clipboard> primary;
  if (keys && keys->takes_primary) {
    primary = clipboard->primary_selection();
    if (!primary) co_return base::fail("paste text: this desktop has no primary selection to paste from");
  }
  auto& runtime = handle.runtime();
  // The whole content is saved (an image too) and put back after the paste.
  auto read_and_set = [clipboard, primary, pasted]() -> base::Result<SavedSelections> {
    SavedSelections saved;
    auto content = clipboard->read();
    if (!content) return base::fail("read clipboard text", content.error());
    saved.clipboard = std::move(*content);
    if (primary) {
      auto selection = primary->read();
      if (!selection) return base::fail("read clipboard text", selection.error());
      saved.primary = std::move(*selection);
    }
    if (auto set = clipboard->write_text(pasted); !set) return base::fail("set clipboard text", set.error());
    if (primary) {
      if (auto set = primary->write_text(pasted); !set) {
        (void)clipboard->restore(saved.clipboard);
        return base::fail("set clipboard text", set.error());
      }
    }
    return saved;
  };
  auto saved = co_await runtime.spawn_blocking(std::move(read_and_set));
  if (!saved) co_return std::unexpected(saved.error());
  if (!*saved) co_return std::unexpected(saved->error());

  auto sending = main_thread_step(handle, kPasteLabel, [keys] { return send_paste_hotkey(keys); });
  auto hotkey = co_await std::move(sending);

  // Whatever the hotkey did, the old contents go back. Where the desktop tells whether the
  // target asked for the text, its request is waited for, up to the bound; elsewhere the
  // fixed delay passes. A paste not served by then would take the restored content (or
  // nothing), so it is a failed paste and no Enter follows it.
  auto asked = [clipboard, primary]() -> std::optional<bool> {
    std::optional<bool> served = clipboard->content_requested();
    if (primary) {
      const auto taken = primary->content_requested();
      if (taken && (*taken || !served)) served = taken;
    }
    return served;
  };
  auto& clock = runtime.clock();
  std::optional<bool> served;
  if (hotkey && *hotkey) {
    const auto deadline = clock.now() + kPasteRequestBound;
    for (;;) {
      auto poll = asked;
      auto polled = co_await runtime.spawn_blocking(std::move(poll));
      served = polled ? *polled : std::nullopt;
      if (served != false || clock.now() >= deadline) break;
      co_await base::rt::sleep(clock, kPasteRequestPoll);
    }
  }
  if (!served) co_await base::rt::sleep(clock, kClipboardRestoreDelay);
  auto restore = [clipboard, primary, contents = std::move(**saved)]() -> base::Status {
    auto r = clipboard->restore(contents.clipboard);
    if (primary && contents.primary) {
      auto p = primary->restore(*contents.primary);
      if (r && !p) r = std::move(p);
    }
    if (!r) return base::fail("restore clipboard text", r.error());
    return {};
  };
  auto restored = co_await runtime.spawn_blocking(std::move(restore));
  if (!restored) co_return std::unexpected(restored.error());
  if (!*restored) {
    kFocusedInputLog.warn("[VoiceInput] Failed to restore clipboard after paste: {}", restored->error());
  }

  if (!hotkey) co_return std::unexpected(hotkey.error());
  if (*hotkey && served == false) {
    co_return base::fail("paste text", fmt::format("the target did not ask for the text within {} ms",
                                                   kPasteRequestBound.count()));
  }
  co_return *hotkey;
}

boost::asio::awaitable<FocusedDeliveryStepOutcome> paste_text_to_focused_input(const AppHandle& app, std::string text,
                                                                              bool press_enter, LayerRevision& layer,
                                                                              std::optional<platform::PasteChord> chord) {
  auto pasting = paste_text_via_clipboard(app, std::move(text), std::move(chord));
  auto pasted = co_await std::move(pasting);
  if (!pasted) co_return FocusedStepFailed{pasted.error(), false, false};
  if (press_enter) co_return co_await tap_focused_delivery_key(app, "enter", layer);
  co_return FocusedStepSent{false, layer};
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

boost::asio::awaitable<FocusedDeliveryStepOutcome> tap_focused_delivery_key(const AppHandle& app, std::string key,
                                                                           LayerRevision& layer) {
  auto normal = normalize_focused_delivery_key(key);
  if (!normal) co_return FocusedStepFailed{normal.error(), false, false};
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
        co_return FocusedStepFailed{released.message, true, false};
      case LayerRelease::Kind::OwnershipChanged:
        co_return FocusedStepFailed{"voice-result keyboard fallback ownership changed", false, true};
      case LayerRelease::Kind::Released:
        layer = released.revision;
        co_await base::rt::sleep(app.runtime().clock(), kLayerReleaseSettle);
        break;
    }
  }
  auto sending = main_thread_step(app, kEnterLabel, enter_behind_layer_release(layer));
  auto sent = co_await std::move(sending);
  base::Status outcome = sent ? *sent : base::Status(std::unexpected(sent.error()));
  if (outcome) {
    kFocusedInputLog.info("[VoiceDelivery] focused input confirmation sent key={}", *normal);
    co_return FocusedStepSent{true, layer};
  }
  if (outcome.error().find("ownership changed") != std::string::npos) {
    co_return FocusedStepFailed{"voice-result keyboard fallback ownership changed", false, true};
  }
  co_return FocusedStepFailed{outcome.error(), true, false};
}

boost::asio::awaitable<FocusedDeliveryStepOutcome> send_apple_notes_shortcut(const AppHandle& app,
                                                                            std::string shortcut) {
  const auto& services = delivery_services();
  si::SystemInputServices input{services.synthesis ? services.synthesis : platform::system_input_synthesis(),
                                services.keys};
  auto sent = co_await si::send_system_hotkey(app.runtime(), std::move(input), std::move(shortcut),
                                              shortcut::SystemHotkeyBehavior::SinglePress, false, 0, 0);
  if (!sent) co_return FocusedStepFailed{sent.error(), false, false};
  co_await base::rt::sleep(app.runtime().clock(), kNotesShortcutSettle);
  co_return FocusedStepSent{false, {}};
}

}  // namespace app_lib::delivery
