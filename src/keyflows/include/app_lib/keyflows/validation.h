// Keyflow checks, in the order they are applied and with their messages, and the macro
// text templates of step texts ({{date}}, {{time}}, {{datetime}}, {{clipboard}}).
// Every check is a pure function of the record; only rendering {{clipboard}} touches the
// desktop. Lengths count Unicode scalar values; blank means empty after trimming.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/keyflows/types.h"
#include "base/error.h"

namespace app_lib::keyflows::validation {

inline constexpr std::uint64_t kMaxExpandedSteps = 200;
inline constexpr std::string_view kTooManySteps = "Keyflow expanded steps must be 200 or less";

// Id, name, logo id, steps, balance, expanded count; the first message.
[[nodiscard]] base::Status validate_keyflow_record(const Keyflow& keyflow);
// Each step in order; `nested` inside repeat and if_frontmost (control steps nest once).
[[nodiscard]] base::Status validate_keyflow_steps(std::span<const KeyflowStep> steps, bool nested);
// Every key_event down released in the same list, no up without its down.
[[nodiscard]] base::Status validate_key_event_balance(std::span<const KeyflowStep> steps);
// The number of steps that will run; "Keyflow expanded steps overflowed".
[[nodiscard]] base::Result<std::uint64_t> expanded_keyflow_step_count(std::span<const KeyflowStep> steps);
// The trimmed text, or "<label> is required".
[[nodiscard]] base::Result<std::string> require_text(std::string_view text, std::string_view label);
// Every "{{" closed and one of the four tokens.
[[nodiscard]] base::Status validate_macro_variable_tokens(std::string_view text, std::string_view label);
// At least one identity field present and not blank.
[[nodiscard]] base::Status validate_app_identity(const ShortcutAppTarget& app);

// Checks of rendered texts.
[[nodiscard]] base::Status validate_type_text_rendered(std::string_view text);
[[nodiscard]] base::Status validate_clipboard_text_rendered(std::string_view text);
[[nodiscard]] base::Status validate_delivery_text_prefix_rendered(std::string_view text);
[[nodiscard]] base::Status validate_delivery_text_suffix_rendered(std::string_view text);
// An absolute http, https, mailto or tel URL after trimming.
[[nodiscard]] base::Status validate_open_url_rendered(std::string_view url);

// What rendering reads: one instant, the local zone's offset at it, and the clipboard.
struct MacroTextSource {
  std::chrono::system_clock::time_point now;
  std::chrono::minutes utc_offset{0};
  std::function<base::Result<std::string>()> read_clipboard;  // asked only for {{clipboard}}
};

// The text with its tokens replaced: date "%Y-%m-%d", time "%H:%M", datetime "%Y-%m-%d
// %H:%M" at one local instant, then the clipboard text (not scanned again).
[[nodiscard]] base::Result<std::string> render_macro_text_template(std::string_view text,
                                                                   const MacroTextSource& source);
// The same with the application's clock and zone, reading the clipboard on the main
// thread ("Read clipboard text"). Blocks then: run it on a blocking worker.
[[nodiscard]] base::Result<std::string> render_macro_text_template(const AppHandle& app, std::string_view text);

}  // namespace app_lib::keyflows::validation
