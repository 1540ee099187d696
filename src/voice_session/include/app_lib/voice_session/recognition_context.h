// The recognition context of a voice session: the user's hotwords and labelled text hints
// (surface, language, personal profile, frontmost application) sent with each
// recognition request, the text helpers it uses, and the neighbours a session start asks
// (managed voice shortcut source); the vocabulary comes from its runtime and the memory
// profile from its store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/voice_session/audio_route.h"
#include "base/error.h"
#include "kivo_voice_pipeline/types.h"

namespace platform {
class DesktopFocus;
}  // namespace platform

namespace app_lib::voice_context {

using kivo_voice_pipeline::types::AsrContext;
using kivo_voice_pipeline::types::AsrContextTextHint;
using kivo_voice_pipeline::types::AsrHotword;
using kivo_voice_pipeline::types::AsrHotwords;

// Every hint text is cut to this many characters (Unicode scalar values).
inline constexpr std::size_t kHintTextLimit = 700;
// The personal profile hint: at most this many items and characters.
inline constexpr std::size_t kProfileItemLimit = 12;
inline constexpr std::size_t kProfileCharLimit = 1200;

inline constexpr std::string_view kChinesePrimaryHint =
    "Chinese primary; English product names and technical terms may appear";
inline constexpr std::string_view kEnglishPrimaryHint =
    "English primary; Chinese product names and mixed-language terms may appear";

// The frontmost application as seen when the session starts.
struct FocusedAppTarget {
  std::string name;  // possibly empty
  std::optional<std::string> bundle_id;
  std::optional<std::int32_t> pid;
  friend bool operator==(const FocusedAppTarget&, const FocusedAppTarget&) = default;
};

// ---- neighbours ----

// Managed state: where the frontmost application is read; absent means this machine's
// focus layer.
struct FrontmostAppState {
  std::shared_ptr<platform::DesktopFocus> focus;
};

// ---- the context ----

// Builds the context for a session started from `source_window` in `mode`: the
// vocabulary's hydration (when its runtime is registered; a failure is logged and the
// live list used as it is), its current hotwords, then the hints "surface", "language_hint",
// "personalization_profile", "recognition_target" and "active_app" as far as their
// sources answer. Never fails; every missing source only drops its hint. Runs on the
// caller's task; waits for hydration and the memory profile read only.
[[nodiscard]] boost::asio::awaitable<AsrContext> current_asr_context(AppHandle app, std::string source_window,
                                                                     std::string mode);

// The projection of the memory profile in drevan.db of the kinds language_input_habit
// and terminology (12 items, 1200 characters), read on the runtime's blocking pool; none
// when the store or profile is unavailable (logged as a warning), the profile is switched
// off, or nothing qualifies.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> current_profile_hint(AppHandle app);

// Appends {normalised kind, normalised text cut to 700 characters} unless the text is
// empty after normalising.
void push_hint(std::vector<AsrContextTextHint>& hints, std::string_view kind, std::string_view text);

// A copy of the application locale; none when no locale state is managed.
[[nodiscard]] std::optional<std::string> current_locale(const AppHandle& app);

// The frontmost application, looked at only for the source window "floater"; none when
// there is none or both its name and bundle identifier are empty.
[[nodiscard]] std::optional<FocusedAppTarget> focused_app_context_for_source(const AppHandle& app,
                                                                             std::string_view source_window);

// "focused_app name=<name>[; bundle_id=<id>][; pid=<pid>]".
[[nodiscard]] std::string focused_app_hint(const FocusedAppTarget& target);

// White space runs (Unicode White_Space) collapsed to one space, leading and trailing
// white space removed.
[[nodiscard]] std::string normalize_text(std::string_view text);

// `text` unchanged when it has at most `max_chars` Unicode scalar values; else its first
// (max_chars - 3) scalars (none when max_chars < 3) followed by "...".
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t max_chars);

// A platform string as text: none when absent; otherwise the UTF-8 text with invalid
// sequences replaced by U+FFFD, trimmed (a blank text gives an empty text).
[[nodiscard]] std::optional<std::string> ns_string_to_string(const std::optional<std::string>& value);

}  // namespace app_lib::voice_context

namespace app_lib::voice_input {

using pipeline_host::ManagedShortcutSource;

// The keyboard management side of a session start: which managed shortcut started it.
// Thread-safe.
class ManagedVoiceShortcutSources {
 public:
  virtual ~ManagedVoiceShortcutSources() = default;
  [[nodiscard]] virtual ManagedShortcutSource managed_voice_shortcut_source(const AppHandle& app,
                                                                            std::string_view action_id) = 0;
};

// Managed state: the source classifier (the keyboard profile runtime's,
// app_lib/keyboard_profile_runtime/profile.h).
struct ManagedVoiceShortcutSourceState {
  std::shared_ptr<ManagedVoiceShortcutSources> sources;
};

// The managed source of `action_id` through the managed state; Unmanaged when no keyboard
// management is managed.
[[nodiscard]] ManagedShortcutSource managed_voice_shortcut_source(const AppHandle& app, std::string_view action_id);

// "unmanaged", "system_keyboard" or "keyboard_profile".
[[nodiscard]] std::string_view managed_source_log_name(const ManagedShortcutSource& source) noexcept;

}  // namespace app_lib::voice_input
