// Focused-application lookups, verification of the locked target, plan choice, log
// summaries and the keep-for-copy rule.
#include "app_lib/delivery/focused_target.h"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_lib/delivery/services.h"
#include "base/debug_quoted.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/desktop_focus.h"
#include "platform/x11/terminals.h"

namespace app_lib::delivery {

namespace {
constexpr base::log::Target kFocusedTargetLog{"app_lib::delivery"};

std::string value_or_dash(const std::optional<std::string>& v) { return v ? *v : std::string("-"); }

// The step without its text: dictated text stays out of info lines.
std::string step_summary_without_text(const DeliveryPlanStep& step) {
  using K = DeliveryPlanStep::Kind;
  switch (step.kind) {
    case K::InsertText: return fmt::format("InsertText(chars={})", base::text::scalar_count(step.text));
    case K::InsertTextAndEnter: return fmt::format("InsertTextAndEnter(chars={})", base::text::scalar_count(step.text));
    default: return delivery_step_summary(step);
  }
}

}  // namespace

std::string_view source_name(FocusSource source) noexcept {
  return source == FocusSource::TextInput ? "text_input" : "frontmost_excluding_murmex";
}

std::string focused_app_summary(const std::optional<FocusedAppProfileContext>& app) {
  if (!app) return "-";
  auto summary = fmt::format("name={} identity={} pid={} executable={}", value_or_dash(app->display_name),
                             value_or_dash(app->platform_identity),
                             app->process_id ? std::to_string(*app->process_id) : "-", value_or_dash(app->executable_path));
  if (app->window_id) summary += fmt::format(" window={:#x}", *app->window_id);
  return summary;
}

std::string text_preview(std::string_view text) {
  std::string joined;
  for (auto piece : base::text::split_white_space(text)) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  const auto kept = base::text::truncate_scalars(joined, 32);
  std::string out(kept);
  if (base::text::scalar_count(joined) > 32) out += "...";
  return out;
}

std::string delivery_step_summary(const DeliveryPlanStep& step) {
  using K = DeliveryPlanStep::Kind;
  switch (step.kind) {
    case K::InsertText:
      return fmt::format("InsertText(chars={}, preview={})", base::text::scalar_count(step.text),
                         base::text::debug_quoted(text_preview(step.text)));
    case K::InsertTextAndEnter:
      return fmt::format("InsertTextAndEnter(chars={}, preview={})", base::text::scalar_count(step.text),
                         base::text::debug_quoted(text_preview(step.text)));
    case K::PressEnter: return "PressEnter";
    case K::ApplyAppleNotesParagraphFormat:
      return fmt::format("ApplyAppleNotesParagraphFormat({})", debug_name(step.format));
    case K::MarkAppleNotesChecklistItem: return "MarkAppleNotesChecklistItem";
  }
  return "PressEnter";
}

bool should_stage_failed_delivery_result(std::string_view message) {
  if (message.empty()) return false;
  static constexpr std::array<std::string_view, 11> kPhrases{
      "no focused text input", "no locked focused text input", "focused text input changed",
      "input simulation unavailable", "paste text", "clipboard", "session delivery", "session app navigation",
      "session provider app", "session focused text input", "agent desktop conversation delivery failed before prefill"};
  const auto lower = base::text::to_ascii_lower(message);
  for (auto phrase : kPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::optional<FocusedAppLookup> current_text_input_app_lookup_for_delivery_with_proof(bool accept_window_proof) {
  auto& focus = *delivery_services().focus;
  auto snapshot = focus.current_text_input_focus();
  if (!snapshot) {
    kFocusedTargetLog.debug("[VoiceDelivery] Text input focus probe unavailable: {}", snapshot.error().message);
    return std::nullopt;
  }
  const auto app = FocusedAppProfileContext::from(snapshot->app);
  if (snapshot->process_id && *snapshot->process_id == focus.current_process_id()) {
    kFocusedTargetLog.info("[VoiceDelivery] ignoring Murmex-owned text focus focused={} app={} role={} subrole={}",
              snapshot->focused, focused_app_summary(app), value_or_dash(snapshot->role), value_or_dash(snapshot->subrole));
    return std::nullopt;
  }
  const bool window_proof =
      accept_window_proof && snapshot->role == "AXWindow" && snapshot->subrole == "AXStandardWindow";
  if (!snapshot->focused && !window_proof) {
    kFocusedTargetLog.info("[VoiceDelivery] text focus probe did not satisfy the required input proof app={} role={} subrole={}",
              focused_app_summary(app), value_or_dash(snapshot->role), value_or_dash(snapshot->subrole));
    return std::nullopt;
  }
  return FocusedAppLookup{app, snapshot->role, snapshot->subrole, FocusSource::TextInput, snapshot->app.paste_chord};
}

std::optional<FocusedAppLookup> current_external_app_lookup_for_delivery() {
  auto app = delivery_services().focus->current_app_excluding_current_process();
  if (!app) {
    kFocusedTargetLog.debug("[VoiceDelivery] External focused app unavailable: {}", app.error().message);
    return std::nullopt;
  }
  return FocusedAppLookup{FocusedAppProfileContext::from(*app), std::nullopt, std::nullopt,
                          FocusSource::FrontmostExcludingMurmex, app->paste_chord};
}

std::optional<FocusedAppLookup> current_focused_app_lookup_for_delivery() {
  if (auto lookup = current_text_input_app_lookup_for_delivery_with_proof(false)) return lookup;
  return current_external_app_lookup_for_delivery();
}

base::Status verify_locked_focused_delivery_target(const FocusedAppProfileContext& locked,
                                                   const std::optional<FocusedAppLookup>& current) {
  if (!current) {
    kFocusedTargetLog.warn("[VoiceDelivery] delivery blocked: locked focused target unavailable locked_app={}",
              focused_app_summary(locked));
    return base::fail("No focused text input");
  }
  const auto& now = current->app;
  auto same_text = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return false;
    const auto left = base::text::trim(*a);
    return !left.empty() && left == base::text::trim(*b);
  };
  // Where both sides know the window, the window decides: terminals, browsers and editors
  // run all their windows in one process, and another window of it is another target. A
  // window id the server gave out again to another client is told apart by the processes.
  const bool both_windows = locked.window_id && now.window_id;
  const bool other_process = locked.process_id && now.process_id && *locked.process_id != *now.process_id;
  const bool same =
      both_windows
          ? *locked.window_id == *now.window_id && !other_process
          : (locked.process_id && now.process_id && *locked.process_id == *now.process_id) ||
                same_text(locked.platform_identity, now.platform_identity) ||
                same_text(locked.executable_path, now.executable_path);
  if (same) {
    kFocusedTargetLog.info("[VoiceDelivery] locked focused target verified locked_app={} current_app={} source={}",
              focused_app_summary(locked), focused_app_summary(now), source_name(current->source));
    return {};
  }
  kFocusedTargetLog.warn("[VoiceDelivery] delivery blocked: focused target changed locked_app={} current_app={} source={}",
            focused_app_summary(locked), focused_app_summary(now), source_name(current->source));
  return base::fail("Focused text input changed since voice shortcut started");
}

bool enter_reaches_an_input(const std::optional<FocusedAppLookup>& lookup) {
  if (!lookup) return false;
  if (lookup->source == FocusSource::TextInput) return true;
  // A terminal by its window class or program (X11), or its app id (Wayland).
  const auto& app = lookup->app;
  std::string program;
  if (app.executable_path) {
    const auto cut = app.executable_path->find_last_of('/');
    program = cut == std::string::npos ? *app.executable_path : app.executable_path->substr(cut + 1);
  }
  if (app.display_name && platform::x11::chords_for_window_class(*app.display_name, program).terminal) return true;
  if (!program.empty() && platform::x11::chords_for_window_class(program, "").terminal) return true;
  return app.platform_identity && platform::x11::chords_for_app_id(*app.platform_identity).terminal;
}

std::optional<DeliveryPlanSelection> delivery_plan_for_current_target(
    const AppHandle& app, const std::optional<DeliveryProfileContext>& profile,
    const std::optional<FocusedAppProfileContext>& focused_app, std::string_view text) {
  std::optional<FocusedAppProfileContext> target = focused_app;
  if (!target) {
    if (auto lookup = current_focused_app_lookup_for_delivery()) target = lookup->app;
  }
  auto& session = *delivery_services().voice_session;
  std::optional<DeliveryProfileContext> chosen = profile;
  if (!chosen) chosen = session.select_delivery_profile_for_app(app, target);
  if (!chosen) return std::nullopt;
  auto plan = session.plan_for_text(chosen, text);
  switch (chosen->plan_kind) {
    case DeliveryProfilePlanKind::Plain: return std::nullopt;
    case DeliveryProfilePlanKind::SystemSmartKey: break;
    case DeliveryProfilePlanKind::AppleNotesNative: {
      bool notes = false;
      for (const auto& step : plan.steps) {
        notes = notes || step.kind == DeliveryPlanStep::Kind::ApplyAppleNotesParagraphFormat ||
                step.kind == DeliveryPlanStep::Kind::MarkAppleNotesChecklistItem;
      }
      if (!notes) return std::nullopt;
      break;
    }
  }
  std::vector<std::string> info_steps;
  std::vector<std::string> debug_steps;
  for (const auto& step : plan.steps) {
    info_steps.push_back(step_summary_without_text(step));
    debug_steps.push_back(delivery_step_summary(step));
  }
  const std::string smart_key = chosen->system_smart_key_id ? *chosen->system_smart_key_id : "-";
  kFocusedTargetLog.info("[VoiceDelivery] plan selected profile={} kind={} smart_key={} steps=[{}]", chosen->id,
            debug_name(chosen->plan_kind), smart_key, fmt::join(info_steps, ", "));
  kFocusedTargetLog.debug("[VoiceDelivery] plan selected profile={} kind={} smart_key={} steps=[{}]", chosen->id,
             debug_name(chosen->plan_kind), smart_key, fmt::join(debug_steps, ", "));
  return DeliveryPlanSelection{std::move(plan), *chosen, target};
}

}  // namespace app_lib::delivery
