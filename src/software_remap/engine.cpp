// The remap engine's key handling, hold counts and forced release.
#include "app_lib/software_remap/engine.h"

#include <algorithm>

namespace app_lib::software_remap {
namespace {

void add_unique(std::vector<std::uint16_t>& codes, std::uint16_t code) {
  if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
}

}  // namespace

RemapEngine::RemapEngine(std::span<const ParsedRemapRule> rules) {
  for (const auto& rule : rules) {
    if (rule.source_key_code >= kKeyCodes) continue;  // no key of the table
    Rule entry{rule.target, {}};
    if (const auto* chord = std::get_if<RemapChord>(&rule.target)) {
      entry.modifiers = chord->modifiers;
    } else {
      for (const auto& step : std::get<std::vector<ParsedMacroStep>>(rule.target)) {
        for (auto m : step.chord.modifiers) add_unique(entry.modifiers, m);
      }
    }
    rules_[rule.source_key_code] = std::move(entry);
  }
}

std::span<const std::uint16_t> RemapEngine::target_modifiers(std::uint16_t key_code) const {
  if (!is_source(key_code)) return {};
  return rules_[key_code]->modifiers;
}

std::optional<std::vector<OutputKeyEvent>> RemapEngine::handle(std::uint16_t key_code, KeyEventKind kind,
                                                               ModifierSet held) {
  if (!is_source(key_code)) return std::nullopt;
  const auto& rule = *rules_[key_code];
  auto& active = active_[key_code];
  std::vector<OutputKeyEvent> out;

  if (kind == KeyEventKind::Up) {
    if (!active) return out;
    const auto mapping = *active;
    active.reset();
    if (!mapping.macro) release_mapping(mapping, out);
    return out;
  }
  if (kind == KeyEventKind::Repeat || active) {
    if (active && !active->macro) out.push_back({active->key, true, true});
    return out;
  }

  if (const auto* steps = std::get_if<std::vector<ParsedMacroStep>>(&rule.target)) {
    pending_macros_.push_back(macro_output_steps(*steps, held));
    active = ActiveMapping{true, 0, {}, 0};
    return out;
  }
  const auto& chord = std::get<RemapChord>(rule.target);
  ActiveMapping mapping;
  mapping.key = chord.key;
  out.reserve(chord.modifiers.size() + 1);
  for (auto m : chord.modifiers) {
    if (m >= kKeyCodes || mapping.modifier_count == mapping.modifiers.size()) continue;  // not a chord modifier
    if (holds_[m] > 0) {
      ++holds_[m];
      mapping.modifiers[mapping.modifier_count++] = m;
    } else if (!held.contains(m)) {
      holds_[m] = 1;
      out.push_back({m, true, false});
      mapping.modifiers[mapping.modifier_count++] = m;
    }
  }
  if (chord.key < kKeyCodes && holds_[chord.key]++ == 0) out.push_back({chord.key, true, false});
  active = mapping;
  return out;
}

void RemapEngine::release_key(std::uint16_t code, std::vector<OutputKeyEvent>& out) {
  if (code >= kKeyCodes || holds_[code] == 0) return;
  if (--holds_[code] == 0) out.push_back({code, false, false});
}

void RemapEngine::release_mapping(const ActiveMapping& mapping, std::vector<OutputKeyEvent>& out) {
  release_key(mapping.key, out);
  for (auto i = mapping.modifier_count; i > 0; --i) release_key(mapping.modifiers[i - 1], out);
}

std::optional<MacroRun> RemapEngine::take_pending_macro() {
  if (pending_macros_.empty()) return std::nullopt;
  auto run = std::move(pending_macros_.front());
  pending_macros_.pop_front();
  return run;
}

std::vector<OutputKeyEvent> RemapEngine::force_release_all() {
  std::vector<OutputKeyEvent> out;
  for (auto& active : active_) {
    if (active && !active->macro) release_mapping(*active, out);
    active.reset();
  }
  for (std::uint16_t code = 0; code < kKeyCodes; ++code) {
    if (holds_[code] > 0) out.push_back({code, false, false});
    holds_[code] = 0;
  }
  return out;
}

std::vector<OutputKeyEvent> RemapEngine::chord_tap_events(const RemapChord& chord, ModifierSet held) {
  std::vector<std::uint16_t> pressed;
  for (auto m : chord.modifiers) {
    if (!held.contains(m)) pressed.push_back(m);
  }
  std::vector<OutputKeyEvent> out;
  out.reserve(pressed.size() * 2 + 2);
  for (auto m : pressed) out.push_back({m, true, false});
  out.push_back({chord.key, true, false});
  out.push_back({chord.key, false, false});
  for (auto m = pressed.rbegin(); m != pressed.rend(); ++m) out.push_back({*m, false, false});
  return out;
}

MacroRun RemapEngine::macro_output_steps(std::span<const ParsedMacroStep> steps, ModifierSet held) {
  MacroRun run;
  run.reserve(steps.size());
  for (const auto& step : steps) run.push_back({chord_tap_events(step.chord, held), step.delay_after_ms});
  return run;
}

}  // namespace app_lib::software_remap
