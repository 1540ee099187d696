// The remap engine: the platform-free state machine that decides, for each key down,
// repeat or up of a physical key, which synthetic key events replace it, counting the
// synthetic keys it holds so that shared modifiers and releases in any order leave no
// key stuck. Macros are turned into ready event lists and queued for a player.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "app_lib/software_remap/config.h"

namespace app_lib::software_remap {

struct OutputKeyEvent {
  std::uint16_t key_code = 0;
  bool down = true;
  bool autorepeat = false;
  friend bool operator==(const OutputKeyEvent&, const OutputKeyEvent&) = default;
};

struct MacroOutputStep {
  std::vector<OutputKeyEvent> events;
  std::uint64_t delay_after_ms = 0;
  friend bool operator==(const MacroOutputStep&, const MacroOutputStep&) = default;
};
using MacroRun = std::vector<MacroOutputStep>;

enum class KeyEventKind : std::uint8_t { Down, Repeat, Up };

// A set of modifier key codes (54 to 62, the sided command, shift, option and control
// keys); other codes are never members.
class ModifierSet {
 public:
  constexpr ModifierSet() = default;
  constexpr ModifierSet(std::initializer_list<std::uint16_t> codes) {
    for (auto c : codes) insert(c);
  }
  constexpr void insert(std::uint16_t code) noexcept {
    if (in_range(code)) bits_ = static_cast<std::uint16_t>(bits_ | (1u << (code - kFirst)));
  }
  [[nodiscard]] constexpr bool contains(std::uint16_t code) const noexcept {
    return in_range(code) && (bits_ >> (code - kFirst) & 1u) != 0;
  }
  [[nodiscard]] constexpr bool empty() const noexcept { return bits_ == 0; }
  friend constexpr bool operator==(ModifierSet, ModifierSet) = default;

 private:
  static constexpr std::uint16_t kFirst = 54, kLast = 62;
  static constexpr bool in_range(std::uint16_t code) noexcept { return code >= kFirst && code <= kLast; }
  std::uint16_t bits_ = 0;
};

// Not thread-safe: its owner calls it from one thread under its own lock.
class RemapEngine {
 public:
  // From the enabled rules; of two rules with one source key code the later wins.
  explicit RemapEngine(std::span<const ParsedRemapRule> rules);

  // None: the key is no source (let the physical event through). Otherwise the events
  // that replace it, in posting order (possibly none: drop the physical event).
  // `held`: the modifiers of this source's target the user physically holds.
  [[nodiscard]] std::optional<std::vector<OutputKeyEvent>> handle(std::uint16_t key_code, KeyEventKind kind,
                                                                  ModifierSet held);
  // The oldest queued macro run.
  [[nodiscard]] std::optional<MacroRun> take_pending_macro();
  // Key ups that release every synthetic key held; no mapping stays active. The macro
  // queue is left alone.
  [[nodiscard]] std::vector<OutputKeyEvent> force_release_all();

  // The modifier codes a source's target uses (a chord's, or every macro step's); empty
  // for a key that is no source.
  [[nodiscard]] std::span<const std::uint16_t> target_modifiers(std::uint16_t key_code) const;
  [[nodiscard]] bool is_source(std::uint16_t key_code) const {
    return key_code < kKeyCodes && rules_[key_code].has_value();
  }

  // One tap of the chord: downs of the modifiers not held, key down, key up, then the
  // modifier ups in reverse.
  [[nodiscard]] static std::vector<OutputKeyEvent> chord_tap_events(const RemapChord& chord, ModifierSet held);
  [[nodiscard]] static MacroRun macro_output_steps(std::span<const ParsedMacroStep> steps, ModifierSet held);

 private:
  // Every key code the key table names (sources, targets and modifiers) is below 128.
  static constexpr std::size_t kKeyCodes = 128;
  struct Rule {
    ParsedRemapTarget target;
    std::vector<std::uint16_t> modifiers;  // every modifier the target uses, no repeats
  };
  // What a source that is down maps to: a chord (the modifiers this mapping holds, in
  // chord order, and the target key) or a started macro.
  struct ActiveMapping {
    bool macro = false;
    std::uint8_t modifier_count = 0;
    std::array<std::uint16_t, 4> modifiers{};  // a chord has at most the four modifiers
    std::uint16_t key = 0;
  };

  void release_mapping(const ActiveMapping& mapping, std::vector<OutputKeyEvent>& out);
  void release_key(std::uint16_t code, std::vector<OutputKeyEvent>& out);

  // Indexed by key code, so that the callback's lookups neither search nor allocate.
  std::array<std::optional<Rule>, kKeyCodes> rules_{};
  std::deque<MacroRun> pending_macros_;
  std::array<std::optional<ActiveMapping>, kKeyCodes> active_{};
  std::array<std::uint32_t, kKeyCodes> holds_{};  // 0: not held
};

}  // namespace app_lib::software_remap
