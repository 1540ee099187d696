// Key tokens, target chords, macro steps and the whole remap configuration normalised,
// and the ownership check against global shortcut actions.
#include "app_lib/software_remap/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "murmex_desktop/system_input.h"

namespace app_lib::software_remap {
namespace {

constexpr base::log::Target kConfigLog{"app_lib::software_remap::config"};

namespace si = shortcut::system_input;

struct ModifierSpelling {
  std::string_view upper;
  std::string_view canonical;
};
constexpr ModifierSpelling kModifiers[] = {
    {"CMD", "Cmd"},         {"SUPER", "Cmd"},        {"COMMAND", "Cmd"},          {"CMDORCTRL", "Cmd"},
    {"CMDORCONTROL", "Cmd"}, {"COMMANDORCTRL", "Cmd"}, {"COMMANDORCONTROL", "Cmd"}, {"SHIFT", "Shift"},
    {"ALT", "Alt"},         {"OPTION", "Alt"},       {"CTRL", "Ctrl"},            {"CONTROL", "Ctrl"},
};

std::uint16_t modifier_code(std::string_view canonical) {
  if (canonical == "Cmd") return kCmdKeyCode;
  if (canonical == "Shift") return kShiftKeyCode;
  if (canonical == "Alt") return kAltKeyCode;
  return kCtrlKeyCode;
}

std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find('+', start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string alias(std::string upper) {
  if (upper == "UP") return "ARROWUP";
  if (upper == "DOWN") return "ARROWDOWN";
  if (upper == "LEFT") return "ARROWLEFT";
  if (upper == "RIGHT") return "ARROWRIGHT";
  if (upper == "ESC") return "ESCAPE";
  if (upper == "RETURN") return "ENTER";
  if (upper.size() == 4 && upper.starts_with("KEY") && upper[3] >= 'A' && upper[3] <= 'Z') return upper.substr(3);
  return upper;
}

// The source tokens the enabled rules own; a rule whose source does not normalise owns nothing.
std::set<std::string, std::less<>> owned_keys(std::span<const SoftwareRemapRule> rules) {
  std::set<std::string, std::less<>> owned;
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    if (auto token = normalize_key_token(rule.source_key)) owned.insert(std::move(*token));
  }
  return owned;
}

// Normalised steps and their chords; the step-level errors unprefixed.
base::Result<std::vector<ParsedMacroStep>> normalize_steps(std::vector<SoftwareMacroStep>& steps) {
  if (steps.empty() || steps.size() > kMaxMacroSteps) {
    return std::unexpected(fmt::format("must contain between 1 and {} steps", kMaxMacroSteps));
  }
  std::vector<ParsedMacroStep> parsed;
  parsed.reserve(steps.size());
  for (auto& step : steps) {
    auto normal = normalize_target_shortcut(step.shortcut);
    if (!normal) return std::unexpected(normal.error());
    step.shortcut = std::move(*normal);
    if (step.delay_after_ms > kMaxMacroDelayMs) {
      return std::unexpected(fmt::format("delay cannot exceed {} ms", kMaxMacroDelayMs));
    }
    auto chord = parse_target_chord(step.shortcut);
    if (!chord) return std::unexpected(chord.error());
    parsed.push_back({std::move(*chord), step.delay_after_ms});
  }
  return parsed;
}

}  // namespace

std::optional<std::string_view> normalize_modifier(std::string_view text) {
  const auto upper = si::upper_key_name(base::text::trim(text));
  for (const auto& m : kModifiers) {
    if (m.upper == upper) return m.canonical;
  }
  return std::nullopt;
}

base::Result<std::string> normalize_key_token(std::string_view text) {
  if (auto valid = si::normalize_system_key(text); !valid) return std::unexpected(valid.error());
  auto upper = si::upper_key_name(base::text::trim(text));
  if (normalize_modifier(upper)) {
    return std::unexpected(fmt::format("Modifier-only source keys are not supported: {}", text));
  }
  auto token = alias(std::move(upper));
  if (!si::parse_macos_physical_keycode(token)) {
    return std::unexpected(fmt::format("Unsupported software remap key: {}", text));
  }
  return token;
}

base::Result<std::string> normalize_target_shortcut(std::string_view text) {
  if (auto valid = si::normalize_system_hotkey(text); !valid) return std::unexpected(valid.error());
  std::vector<std::string_view> modifiers;
  std::optional<std::string> key;
  for (auto raw : split_plus(text)) {
    const auto part = base::text::trim(raw);
    if (auto m = normalize_modifier(part)) {
      if (std::find(modifiers.begin(), modifiers.end(), *m) == modifiers.end()) modifiers.push_back(*m);
      continue;
    }
    auto token = normalize_key_token(part);
    if (!token) return std::unexpected(token.error());
    key = std::move(*token);
  }
  if (!key) return std::unexpected(fmt::format("Software remap target is missing a key: {}", text));
  std::string out;
  for (auto m : modifiers) {
    out += m;
    out += '+';
  }
  out += *key;
  return out;
}

base::Result<RemapChord> parse_target_chord(std::string_view text) {
  RemapChord chord;
  std::optional<std::uint16_t> key;
  for (auto raw : split_plus(text)) {
    if (auto m = normalize_modifier(raw)) {
      const auto code = modifier_code(*m);
      if (std::find(chord.modifiers.begin(), chord.modifiers.end(), code) == chord.modifiers.end()) {
        chord.modifiers.push_back(code);
      }
      continue;
    }
    key = si::parse_macos_physical_keycode(si::upper_key_name(base::text::trim(raw)));
  }
  if (!key) return std::unexpected(fmt::format("Unsupported software remap target: {}", text));
  chord.key = *key;
  return chord;
}

base::Status normalize_software_macro_steps(std::vector<SoftwareMacroStep>& steps) {
  if (auto parsed = normalize_steps(steps); !parsed) return std::unexpected(parsed.error());
  return {};
}

base::Result<NormalizedConfig> normalize_config(SoftwareRemapConfig config) {
  NormalizedConfig out;
  std::set<std::string, std::less<>> ids;
  struct Owner {
    std::string token;
    std::string id;
  };
  std::vector<Owner> owners;
  for (auto& rule : config.rules) {
    rule.id = std::string(base::text::trim(rule.id));
    if (rule.id.empty()) return std::unexpected(std::string("Software remap rule id cannot be empty"));
    if (!ids.insert(rule.id).second) {
      return std::unexpected(fmt::format("Duplicate software remap rule id: {}", rule.id));
    }
    auto source = normalize_key_token(rule.source_key);
    if (!source) return std::unexpected(source.error());
    rule.source_key = std::move(*source);

    ParsedRemapTarget target;
    if (!rule.macro) {
      auto normal = normalize_target_shortcut(rule.target_shortcut);
      if (!normal) return std::unexpected(normal.error());
      rule.target_shortcut = std::move(*normal);
      auto chord = parse_target_chord(rule.target_shortcut);
      if (!chord) return std::unexpected(chord.error());
      target = std::move(*chord);
    } else {
      if (!base::text::trim(rule.target_shortcut).empty()) {
        return std::unexpected(fmt::format("Software macro rule {} cannot also define targetShortcut", rule.id));
      }
      auto steps = normalize_steps(rule.macro->steps);
      if (!steps) return std::unexpected(fmt::format("Software macro {} {}", rule.id, steps.error()));
      target = std::move(*steps);
    }
    // The token was accepted by the key table above, so it has a code.
    const auto code = si::parse_macos_physical_keycode(rule.source_key).value_or(0);

    if (!rule.enabled) continue;
    for (const auto& owner : owners) {
      if (owner.token == rule.source_key) {
        return std::unexpected(
            fmt::format("Software remap source {} is already owned by rule {}", rule.source_key, owner.id));
      }
    }
    if (auto* chord = std::get_if<RemapChord>(&target);
        chord && chord->modifiers.empty() && rule.target_shortcut == rule.source_key) {
      return std::unexpected(fmt::format("Software remap {} must change the source key", rule.source_key));
    }
    owners.push_back({rule.source_key, rule.id});
    out.parsed.push_back({rule.id, rule.source_key, std::move(target), code});
  }
  out.config = std::move(config);
  return out;
}

std::optional<std::string> shortcut_primary_key(std::string_view shortcut) {
  for (auto raw : split_plus(shortcut)) {
    const auto part = base::text::trim(raw);
    if (normalize_modifier(part)) continue;
    auto token = normalize_key_token(part);
    if (!token) return std::nullopt;
    return std::move(*token);
  }
  return std::nullopt;
}

std::optional<std::string> shortcut_action_conflict(std::span<const SoftwareRemapRule> rules,
                                                    std::span<const shortcut::ShortcutAction> actions) {
  if (actions.empty()) return std::nullopt;
  const auto owned = owned_keys(rules);
  if (owned.empty()) return std::nullopt;
  for (const auto& action : actions) {
    auto key = shortcut_primary_key(action.shortcut);
    if (key && owned.contains(*key)) {
      return fmt::format("Source key {} is already used by shortcut action {} ({})", *key, action.id,
                         action.shortcut);
    }
  }
  return std::nullopt;
}

std::vector<shortcut::ShortcutAction> filter_shortcut_conflicts(std::span<const SoftwareRemapRule> rules,
                                                                std::span<const shortcut::ShortcutAction> actions) {
  const auto owned = owned_keys(rules);
  std::vector<shortcut::ShortcutAction> kept;
  kept.reserve(actions.size());
  for (const auto& action : actions) {
    auto key = owned.empty() ? std::nullopt : shortcut_primary_key(action.shortcut);
    if (key && owned.contains(*key)) {
      kConfigLog.warn("[SoftwareRemap] skipping conflicting shortcut action id={} shortcut={}", action.id, action.shortcut);
      continue;
    }
    kept.push_back(action);
  }
  return kept;
}

}  // namespace app_lib::software_remap
