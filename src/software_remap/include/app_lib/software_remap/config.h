// Software remapping's stored configuration (settings key "software_remap"): rules that
// turn one physical key into a chord or a short macro, the grammar of key tokens and
// target chords, the macro limits, normalisation, and the rule that a key owned by an
// enabled rule is no main key of a global shortcut action. Pure functions over values,
// callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_lib/shortcut_actions/actions.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::software_remap {

inline constexpr std::string_view kSoftwareRemapKey = "software_remap";

// Macro limits: steps per macro and the longest wait after one step.
inline constexpr std::size_t kMaxMacroSteps = 20;
inline constexpr std::uint64_t kMaxMacroDelayMs = 5000;

// Key codes the four modifiers press in chords.
inline constexpr std::uint16_t kCmdKeyCode = 55;
inline constexpr std::uint16_t kShiftKeyCode = 56;
inline constexpr std::uint16_t kAltKeyCode = 58;
inline constexpr std::uint16_t kCtrlKeyCode = 59;

// One step of a macro: a chord text and the wait after it. Also the macro step of the
// keyboard edition profile.
struct SoftwareMacroStep {
  std::string shortcut;
  std::uint64_t delay_after_ms = 0;
  friend bool operator==(const SoftwareMacroStep&, const SoftwareMacroStep&) = default;
};
constexpr auto json_record(base::json::Tag<SoftwareMacroStep>) {
  using namespace base::json;
  return record<SoftwareMacroStep>("SoftwareMacroStep", field("shortcut", &SoftwareMacroStep::shortcut),
                                   field("delayAfterMs", &SoftwareMacroStep::delay_after_ms));
}

struct SoftwareMacro {
  std::vector<SoftwareMacroStep> steps;
  friend bool operator==(const SoftwareMacro&, const SoftwareMacro&) = default;
};
constexpr auto json_record(base::json::Tag<SoftwareMacro>) {
  using namespace base::json;
  return record<SoftwareMacro>("SoftwareMacro", field("steps", &SoftwareMacro::steps));
}

// A rule's target is a chord (`target_shortcut`, no macro) or a macro (target blank).
struct SoftwareRemapRule {
  std::string id;
  bool enabled = true;
  std::string source_key;
  std::string target_shortcut;
  std::optional<SoftwareMacro> macro;
  friend bool operator==(const SoftwareRemapRule&, const SoftwareRemapRule&) = default;
};
constexpr auto json_record(base::json::Tag<SoftwareRemapRule>) {
  using namespace base::json;
  using R = SoftwareRemapRule;
  return record<R>("SoftwareRemapRule", field("id", &R::id), field("enabled", &R::enabled).defaulted(),
                   field("sourceKey", &R::source_key), field("targetShortcut", &R::target_shortcut).defaulted(),
                   field("macro", &R::macro).skip_if_none());
}

struct SoftwareRemapConfig {
  std::vector<SoftwareRemapRule> rules;
  friend bool operator==(const SoftwareRemapConfig&, const SoftwareRemapConfig&) = default;
};
constexpr auto json_record(base::json::Tag<SoftwareRemapConfig>) {
  using namespace base::json;
  return record<SoftwareRemapConfig>("SoftwareRemapConfig",
                                     field("rules", &SoftwareRemapConfig::rules).defaulted());
}

// Parsed forms (memory only). Modifier codes have no repeats, in order of first appearance.
struct RemapChord {
  std::vector<std::uint16_t> modifiers;
  std::uint16_t key = 0;
  friend bool operator==(const RemapChord&, const RemapChord&) = default;
};
struct ParsedMacroStep {
  RemapChord chord;
  std::uint64_t delay_after_ms = 0;
  friend bool operator==(const ParsedMacroStep&, const ParsedMacroStep&) = default;
};
// A chord, or a macro of 1 to 20 steps.
using ParsedRemapTarget = std::variant<RemapChord, std::vector<ParsedMacroStep>>;
struct ParsedRemapRule {
  std::string id;
  std::string source_key;  // the normalised token
  ParsedRemapTarget target;
  std::uint16_t source_key_code = 0;
  friend bool operator==(const ParsedRemapRule&, const ParsedRemapRule&) = default;
};

struct NormalizedConfig {
  SoftwareRemapConfig config;
  std::vector<ParsedRemapRule> parsed;  // the enabled rules, in list order
};

// "Cmd", "Shift", "Alt" or "Ctrl" for the (trimmed, case-insensitive) spellings; none
// for anything else, side-specific names included.
[[nodiscard]] std::optional<std::string_view> normalize_modifier(std::string_view text);
// A key token: upper case with the aliases applied ("RETURN" -> "ENTER", "KEYA" -> "A").
// Errors: the system key validation's, "Modifier-only source keys are not supported: <text>",
// "Unsupported software remap key: <text>".
[[nodiscard]] base::Result<std::string> normalize_key_token(std::string_view text);
// "cmd + shift+k" -> "Cmd+Shift+K". Errors: the system hotkey validation's, the key
// token's, "Software remap target is missing a key: <text>".
[[nodiscard]] base::Result<std::string> normalize_target_shortcut(std::string_view text);
// Any chord text; the last non-modifier part decides the key. Error: "Unsupported
// software remap target: <text>".
[[nodiscard]] base::Result<RemapChord> parse_target_chord(std::string_view text);
// Normalises each step's shortcut in place. Errors: "must contain between 1 and 20
// steps", "delay cannot exceed 5000 ms", or the chord's error.
[[nodiscard]] base::Status normalize_software_macro_steps(std::vector<SoftwareMacroStep>& steps);
// The normalised configuration and the parsed enabled rules, or the first invalid
// rule's error.
[[nodiscard]] base::Result<NormalizedConfig> normalize_config(SoftwareRemapConfig config);

// The normalised main key of a shortcut text (after its leading modifiers), or none.
[[nodiscard]] std::optional<std::string> shortcut_primary_key(std::string_view shortcut);
// "Source key <key> is already used by shortcut action <id> (<shortcut>)" for the first
// action whose main key an enabled rule owns; none when there is no conflict.
[[nodiscard]] std::optional<std::string> shortcut_action_conflict(std::span<const SoftwareRemapRule> rules,
                                                                  std::span<const shortcut::ShortcutAction> actions);
// The actions whose main key no enabled rule owns, in order; each dropped one is logged.
[[nodiscard]] std::vector<shortcut::ShortcutAction> filter_shortcut_conflicts(
    std::span<const SoftwareRemapRule> rules, std::span<const shortcut::ShortcutAction> actions);

}  // namespace app_lib::software_remap
