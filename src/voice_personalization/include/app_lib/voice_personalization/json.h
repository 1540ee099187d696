// The JSON forms of the vocabulary records: camel-case keys, exact and case-sensitive;
// unknown keys ignored, a key given twice refused, the array form of the field values
// accepted; an absent boost or last-use time is left out when written.
#pragma once

#include "app_lib/voice_personalization/types.h"
#include "base/json/codec.h"

namespace app_lib::voice_personalization {

constexpr auto json_record(base::json::Tag<VoiceDictionaryEntry>) {
  using namespace base::json;
  using E = VoiceDictionaryEntry;
  return record<E>("VoiceDictionaryEntry", field("id", &E::id).defaulted(), field("phrase", &E::phrase),
                   field("enabled", &E::enabled).defaulted(), field("boost", &E::boost).skip_if_none(),
                   field("pinned", &E::pinned).defaulted(), field("usageCount", &E::usage_count).defaulted(),
                   field("lastUsedAt", &E::last_used_at).skip_if_none(),
                   field("rankScore", &E::rank_score).defaulted(), field("sortOrder", &E::sort_order).defaulted());
}

// A missing "entries" is an empty list; "entries": null is refused.
constexpr auto json_record(base::json::Tag<VoiceDictionaryConfig>) {
  using namespace base::json;
  return record<VoiceDictionaryConfig>("VoiceDictionaryConfig",
                                       field("entries", &VoiceDictionaryConfig::entries).defaulted());
}

constexpr auto json_record(base::json::Tag<LegacyVoiceDictionaryEntry>) {
  using namespace base::json;
  using E = LegacyVoiceDictionaryEntry;
  return record<E>("LegacyVoiceDictionaryEntry", field("id", &E::id).defaulted(), field("phrase", &E::phrase),
                   field("enabled", &E::enabled).defaulted(), field("boost", &E::boost).skip_if_none());
}

constexpr auto json_record(base::json::Tag<LegacyVoiceDictionaryConfig>) {
  using namespace base::json;
  return record<LegacyVoiceDictionaryConfig>("LegacyVoiceDictionaryConfig",
                                             field("entries", &LegacyVoiceDictionaryConfig::entries).defaulted());
}

// Written in the order of the table's columns; an absent session, provider, model,
// template or error is written as null, an absent correction summary or processing time
// is left out.
constexpr auto json_record(base::json::Tag<VoiceMemoryFeedbackEvent>) {
  using namespace base::json;
  using F = VoiceMemoryFeedbackEvent;
  return record<F>("VoiceMemoryFeedbackEvent", field("id", &F::id), field("sessionId", &F::session_id),
                   field("sourceWindow", &F::source_window), field("feedbackKind", &F::feedback_kind),
                   field("originalText", &F::original_text), field("finalText", &F::final_text),
                   field("provider", &F::provider), field("model", &F::model),
                   field("polishTemplateId", &F::polish_template_id),
                   field("polishTemplateName", &F::polish_template_name),
                   field("correctionSummary", &F::correction_summary).skip_if_none(), field("status", &F::status),
                   field("error", &F::error), field("createdAt", &F::created_at),
                   field("processedAt", &F::processed_at).skip_if_none());
}

}  // namespace app_lib::voice_personalization
