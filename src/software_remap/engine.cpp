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
    Rule entry{rule.target, {}};
    if (const auto* chord = std::get_if<RemapChord>(&rule.target)) {
      entry.modifiers = chord->modifiers;
    } else {
      for (const auto& step : std::get<std::vector<ParsedMacroStep>>(rule.target)) {
        for (auto m : step.chord.modifiers) add_unique(entry.modifiers, m);
      }
    }
    rules_.insert_or_assign(rule.source_key_code, std::move(entry));
  }
}

std::span<const std::uint16_t> RemapEngine::target_modifiers(std::uint16_t key_code) const {
  auto it = rules_.find(key_code);
  if (it == rules_.end()) return {};
  return it->second.modifiers;
}

std::optional<std::vector<OutputKeyEvent>> RemapEngine::handle(std::uint16_t key_code, KeyEventKind kind,
                                                               ModifierSet held) {
  auto rule = rules_.find(key_code);
  if (rule == rules_.end()) return std::nullopt;
  std::vector<OutputKeyEvent> out;
  auto active = active_.find(key_code);

  if (kind == KeyEventKind::Up) {
    if (active == active_.end()) return out;
    const auto mapping = std::move(active->second);
    active_.erase(active);
    if (!mapping.macro) release_mapping(mapping, out);
    return out;
  }
  if (kind == KeyEventKind::Repeat || active != active_.end()) {
    if (active != active_.end() && !active->second.macro) out.push_back({active->second.key, true, true});
    return out;
  }

  if (const auto* steps = std::get_if<std::vector<ParsedMacroStep>>(&rule->second.target)) {
    pending_macros_.push_back(macro_output_steps(*steps, held));
    active_.emplace(key_code, ActiveMapping{true, {}, 0});
    return out;
  }
  const auto& chord = std::get<RemapChord>(rule->second.target);
  ActiveMapping mapping;
  mapping.key = chord.key;
  out.reserve(chord.modifiers.size() + 1);
  for (auto m : chord.modifiers) {
    if (auto hold = holds_.find(m); hold != holds_.end()) {
      ++hold->second;
      mapping.modifiers.push_back(m);
    } else if (!held.contains(m)) {
      holds_.emplace(m, 1);
      out.push_back({m, true, false});
      mapping.modifiers.push_back(m);
    }
  }
  if (auto& count = holds_[chord.key]; count++ == 0) out.push_back({chord.key, true, false});
  active_.emplace(key_code, std::move(mapping));
  return out;
}

void RemapEngine::release_key(std::uint16_t code, std::vector<OutputKeyEvent>& out) {
  auto hold = holds_.find(code);
  if (hold == holds_.end()) return;
  if (--hold->second == 0) {
    holds_.erase(hold);
    out.push_back({code, false, false});
  }
}

void RemapEngine::release_mapping(const ActiveMapping& mapping, std::vector<OutputKeyEvent>& out) {
  release_key(mapping.key, out);
  for (auto m = mapping.modifiers.rbegin(); m != mapping.modifiers.rend(); ++m) release_key(*m, out);
}

std::optional<MacroRun> RemapEngine::take_pending_macro() {
  if (pending_macros_.empty()) return std::nullopt;
  auto run = std::move(pending_macros_.front());
  pending_macros_.pop_front();
  return run;
}

std::vector<OutputKeyEvent> RemapEngine::force_release_all() {
  auto active = std::move(active_);
  active_.clear();
  std::vector<OutputKeyEvent> out;
  for (const auto& [source, mapping] : active) {
    if (!mapping.macro) release_mapping(mapping, out);
  }
  for (const auto& [code, count] : holds_) out.push_back({code, false, false});
  holds_.clear();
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
