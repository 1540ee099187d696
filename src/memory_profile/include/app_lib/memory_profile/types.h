// The records of the memory profile: kinds of fact and where they came from, stored
// items, the three switches, change proposals and their validated form, and the two
// normalisations that give a fact its identity. Their JSON forms are in json.h.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace app_lib::memory_profile::types {

// The kind of one fact. The order is significant: listings and projections sort by it.
enum class MemoryProfileKind {
  personal_context,
  communication_preference,
  language_input_habit,
  workflow_scenario,
  terminology,
  boundary,
};

inline constexpr std::array<MemoryProfileKind, 6> kAllMemoryProfileKinds{
    MemoryProfileKind::personal_context,  MemoryProfileKind::communication_preference,
    MemoryProfileKind::language_input_habit, MemoryProfileKind::workflow_scenario,
    MemoryProfileKind::terminology,       MemoryProfileKind::boundary};

// The stored name ("language_input_habit"): the database column, the slot key and the
// projection lines use it.
[[nodiscard]] std::string_view as_str(MemoryProfileKind kind) noexcept;
// The JSON name ("languageInputHabit").
[[nodiscard]] std::string_view json_name(MemoryProfileKind kind) noexcept;
// Trims Unicode white space, then takes exactly the stored or the JSON name
// (case-sensitive). Error: "unknown memory profile kind: <trimmed text>".
[[nodiscard]] base::Result<MemoryProfileKind> parse_memory_profile_kind(std::string_view text);

// Where a fact came from.
enum class MemoryProfileSourceKind { voice_feedback, local_agent_turn, migration };

[[nodiscard]] std::string_view as_str(MemoryProfileSourceKind kind) noexcept;
[[nodiscard]] std::string_view json_name(MemoryProfileSourceKind kind) noexcept;
// As the kind parser. Error: "unknown memory profile source kind: <trimmed text>".
[[nodiscard]] base::Result<MemoryProfileSourceKind> parse_memory_profile_source_kind(std::string_view text);

// One stored fact. Times are RFC 3339 UTC texts with the offset "+00:00".
struct MemoryProfileItem {
  std::string id;
  MemoryProfileKind kind = MemoryProfileKind::personal_context;
  std::string subject;
  std::string value;
  std::vector<std::string> aliases;
  MemoryProfileSourceKind source_kind = MemoryProfileSourceKind::local_agent_turn;
  std::string source_id;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const MemoryProfileItem&, const MemoryProfileItem&) = default;
};

// The three switches (all on by default) and the time of their last change.
struct MemoryProfileSettings {
  bool enabled = true;
  bool learning_enabled = true;
  bool polish_enabled = true;
  std::string updated_at;
  friend bool operator==(const MemoryProfileSettings&, const MemoryProfileSettings&) = default;
};

// The settings and the items in listing order.
struct MemoryProfile {
  MemoryProfileSettings settings;
  std::vector<MemoryProfileItem> items;
  friend bool operator==(const MemoryProfile&, const MemoryProfile&) = default;
};

// A settings change: a switch left empty keeps its value.
struct MemoryProfileSettingsPatch {
  std::optional<bool> enabled;
  std::optional<bool> learning_enabled;
  std::optional<bool> polish_enabled;
  friend bool operator==(const MemoryProfileSettingsPatch&, const MemoryProfileSettingsPatch&) = default;
};

// A proposed creation or update of a fact ("operation": "upsert"); with an id, the item
// to update.
struct MemoryUpsert {
  std::optional<std::string> id;
  MemoryProfileKind kind = MemoryProfileKind::personal_context;
  std::string subject;
  std::string value;
  std::vector<std::string> aliases;
  friend bool operator==(const MemoryUpsert&, const MemoryUpsert&) = default;
};

// A proposed removal ("operation": "remove"); only honoured on an explicit request.
struct MemoryRemove {
  std::string id;
  bool explicit_user_request = false;
  std::string reason;
  friend bool operator==(const MemoryRemove&, const MemoryRemove&) = default;
};

// One change proposed by a language model.
using MemoryMutation = std::variant<MemoryUpsert, MemoryRemove>;

// The outcome of one extraction: no change (with a free text), or mutations in order.
struct MemoryNoChange {
  std::string reason;
};
struct MemoryMutations {
  std::vector<MemoryMutation> mutations;
};
using MemoryExtractionDecision = std::variant<MemoryNoChange, MemoryMutations>;

// A change that passed validation: subject, value and aliases normalised, the subject
// key derived.
struct ValidatedMemoryUpsert {
  std::optional<std::string> id;
  MemoryProfileKind kind = MemoryProfileKind::personal_context;
  std::string subject;
  std::string subject_key;
  std::string value;
  std::vector<std::string> aliases;
  friend bool operator==(const ValidatedMemoryUpsert&, const ValidatedMemoryUpsert&) = default;
};
struct ValidatedMemoryRemove {
  std::string id;
  friend bool operator==(const ValidatedMemoryRemove&, const ValidatedMemoryRemove&) = default;
};
using ValidatedMemoryMutation = std::variant<ValidatedMemoryUpsert, ValidatedMemoryRemove>;

// Alphanumeric characters (Alphabetic, or a Numeric general category) in their full
// lower-case form, every run of other characters between two of them as one "-",
// nothing before the first or after the last. Empty when there is no alphanumeric.
[[nodiscard]] std::string normalize_subject_key(std::string_view subject);

// Each alias white-space normalised; empty ones, ones over 80 characters and exact
// repeats dropped; at most 12 kept, in input order.
[[nodiscard]] std::vector<std::string> normalize_aliases(const std::vector<std::string>& aliases);

inline constexpr std::size_t kMaxAliasChars = 80;
inline constexpr std::size_t kMaxAliases = 12;

}  // namespace app_lib::memory_profile::types
