// The records of the voice vocabulary (its entries and the live list), the older
// settings-file form it is imported from, the polish-feedback event, and the phrase
// normalisation every vocabulary step shares. Their JSON forms are in json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::voice_personalization {

// One vocabulary phrase with its ranking statistics. Nothing here raises usage_count or
// sets last_used_at, rank_score or pinned: they keep what the table holds.
struct VoiceDictionaryEntry {
  std::string id;  // a UUID v4 text for generated terms
  std::string phrase;
  bool enabled = true;
  std::optional<float> boost;  // the recognition weight passed with the hotword
  bool pinned = false;
  std::int32_t usage_count = 0;
  std::optional<std::string> last_used_at;  // RFC 3339
  double rank_score = 0;
  std::int32_t sort_order = 0;  // position in the user's list
  friend bool operator==(const VoiceDictionaryEntry&, const VoiceDictionaryEntry&) = default;
};

// The whole vocabulary, in the order held.
struct VoiceDictionaryConfig {
  std::vector<VoiceDictionaryEntry> entries;
  friend bool operator==(const VoiceDictionaryConfig&, const VoiceDictionaryConfig&) = default;
};

// The older vocabulary under the settings key "voice_dictionary"; only ever read.
struct LegacyVoiceDictionaryEntry {
  std::string id;
  std::string phrase;
  bool enabled = true;
  std::optional<float> boost;
  friend bool operator==(const LegacyVoiceDictionaryEntry&, const LegacyVoiceDictionaryEntry&) = default;
};

struct LegacyVoiceDictionaryConfig {
  std::vector<LegacyVoiceDictionaryEntry> entries;
  friend bool operator==(const LegacyVoiceDictionaryConfig&, const LegacyVoiceDictionaryConfig&) = default;
};

inline constexpr std::string_view kLegacyDictionaryKey = "voice_dictionary";

// One row of voice_memory_feedback_events, as the listing hands it out.
struct VoiceMemoryFeedbackEvent {
  std::string id;
  std::optional<std::string> session_id;
  std::string source_window;
  std::string feedback_kind;
  std::string original_text;
  std::string final_text;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> polish_template_id;
  std::optional<std::string> polish_template_name;
  std::optional<std::string> correction_summary;
  std::string status;
  std::optional<std::string> error;
  std::string created_at;
  std::optional<std::string> processed_at;
  friend bool operator==(const VoiceMemoryFeedbackEvent&, const VoiceMemoryFeedbackEvent&) = default;
};

// The pieces of `text` between runs of Unicode White_Space, joined by one ASCII space:
// nothing else changes (case, punctuation, normal form). Two phrases are the same phrase
// exactly when their normalised texts are equal; an empty result is no phrase at all.
[[nodiscard]] std::string normalize_text(std::string_view text);

}  // namespace app_lib::voice_personalization
