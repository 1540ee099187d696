// The recognition context of a voice session and its text helpers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/recognition_context.h"

#include <array>
#include <limits>
#include <mutex>
#include <utility>

#include "app_lib/app_settings.h"
#include "app_lib/memory_profile/projection.h"
#include "app_lib/memory_profile/store.h"
#include "app_lib/voice_dictionary/dictionary.h"
#include "app_lib/voice_personalization/runtime.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "murmex_desktop/desktop_focus.h"
#include "platform/desktop_focus.h"

namespace app_lib::voice_context {
namespace {

constexpr base::log::Target kRecognitionContextLog{"app_lib::voice_context"};

// The kinds the recognition context projects, in their order.
constexpr std::array kProfileKinds{memory_profile::types::MemoryProfileKind::language_input_habit,
                                   memory_profile::types::MemoryProfileKind::terminology};

// Opens the store, loads the profile and projects it; blocks on SQLite.
[[nodiscard]] std::optional<std::string> read_profile_hint(const AppHandle& app) {
  auto store = memory_profile::store::MemoryProfileStore::from_app(app);
  if (!store) {
    kRecognitionContextLog.warn("[VoiceContext] Personalization store unavailable: {}", store.error());
    return std::nullopt;
  }
  auto profile = store->load_profile();
  if (!profile) {
    kRecognitionContextLog.warn("[VoiceContext] Personalization profile unavailable: {}", profile.error());
    return std::nullopt;
  }
  if (!profile->settings.enabled) return std::nullopt;
  auto projection =
      memory_profile::projection::project(profile->items, kProfileKinds, kProfileItemLimit, kProfileCharLimit, false);
  if (projection.items.empty()) return std::nullopt;
  return std::move(projection.text);
}

[[nodiscard]] std::shared_ptr<platform::DesktopFocus> desktop_focus(const AppHandle& app) {
  if (auto state = app.try_state<FrontmostAppState>(); state && state->focus) return state->focus;
  return murmex_desktop::system_desktop_focus();
}

}  // namespace

std::string normalize_text(std::string_view text) {
  std::string out;
  for (const std::string_view piece : base::text::split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  if (base::text::scalar_count(text) <= max_chars) return std::string(text);
  const std::size_t keep = max_chars < 3 ? 0 : max_chars - 3;
  std::string out(base::text::truncate_scalars(text, keep));
  out.append("...");
  return out;
}

void push_hint(std::vector<AsrContextTextHint>& hints, std::string_view kind, std::string_view text) {
  std::string cut = truncate_chars(normalize_text(text), kHintTextLimit);
  if (cut.empty()) return;
  hints.push_back(AsrContextTextHint{normalize_text(kind), std::move(cut)});
}

std::optional<std::string> current_locale(const AppHandle& app) {
  auto locale = app.try_state<app_settings::Locale>();
  if (!locale) return std::nullopt;
  std::lock_guard lock(locale->mu);
  return locale->value;
}

std::optional<std::string> ns_string_to_string(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string text = base::text::from_utf8_lossy(*value);
  return std::string(base::text::trim(text));
}

std::optional<FocusedAppTarget> focused_app_context_for_source(const AppHandle& app, std::string_view source_window) {
  if (source_window != "floater") return std::nullopt;
  auto frontmost = desktop_focus(app)->current_app();
  if (!frontmost) return std::nullopt;
  const std::optional<std::string> name = ns_string_to_string(frontmost->display_name);
  std::optional<std::string> bundle_id = ns_string_to_string(frontmost->bundle_id);
  const bool no_name = !name || name->empty();
  const bool no_bundle = !bundle_id || bundle_id->empty();
  if (no_name && no_bundle) return std::nullopt;
  FocusedAppTarget target{name.value_or(""), std::move(bundle_id), std::nullopt};
  // A process id beyond the signed range is no process id the platform hands out.
  if (frontmost->process_id && *frontmost->process_id <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    target.pid = static_cast<std::int32_t>(*frontmost->process_id);
  }
  return target;
}

std::string focused_app_hint(const FocusedAppTarget& target) {
  std::string out = "focused_app name=" + target.name;
  if (target.bundle_id && !target.bundle_id->empty()) out += "; bundle_id=" + *target.bundle_id;
  if (target.pid) out += "; pid=" + std::to_string(*target.pid);
  return out;
}

boost::asio::awaitable<std::optional<std::string>> current_profile_hint(AppHandle app) {
  const AppHandle handle = app;
  // A named lambda: g++ 12 destroys a temporary argument of a coroutine call twice.
  auto read = [handle] { return read_profile_hint(handle); };
  auto hint = co_await handle.runtime().spawn_blocking(std::move(read));
  if (!hint) {
    kRecognitionContextLog.warn("[VoiceContext] Personalization profile unavailable: {}", hint.error());
    co_return std::nullopt;
  }
  co_return std::move(*hint);
}

boost::asio::awaitable<AsrContext> current_asr_context(AppHandle app, std::string source_window, std::string mode) {
  const AppHandle handle = app;
  if (auto runtime = handle.try_state<voice_personalization::VoicePersonalizationRuntime>()) {
    const base::Status hydrated = co_await runtime->hydrate(handle);
    if (!hydrated) kRecognitionContextLog.warn("[VoiceContext] Voice data hydration failed before ASR context: {}", hydrated.error());
  }

  AsrContext context;
  context.hotwords = voice_dictionary::current_hotwords(handle);

  push_hint(context.text_hints, "surface", "source_window=" + source_window + "; mode=" + mode);

  if (const auto locale = current_locale(handle)) {
    const bool chinese = locale->size() >= 2 && locale->compare(0, 2, "zh") == 0;
    push_hint(context.text_hints, "language_hint", chinese ? kChinesePrimaryHint : kEnglishPrimaryHint);
  }

  const std::optional<std::string> profile = co_await current_profile_hint(handle);
  if (profile) push_hint(context.text_hints, "personalization_profile", *profile);

  if (const auto target = focused_app_context_for_source(handle, source_window)) {
    const std::string text = focused_app_hint(*target);
    push_hint(context.text_hints, "recognition_target", text);
    push_hint(context.text_hints, "active_app", text);
  }

  const std::size_t hotword_count = context.hotwords ? context.hotwords->items.size() : 0;
  kRecognitionContextLog.info("[VoiceContext] Built ASR context source_window={} mode={} hotwords={} hints={}", source_window, mode,
            hotword_count, context.text_hints.size());
  co_return context;
}

}  // namespace app_lib::voice_context
