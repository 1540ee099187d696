// The JSON forms of the memory profile records, as the local API and the web pages see
// them: camel-case keys, kinds by their JSON names, mutations tagged by "operation".
#pragma once

#include "app_lib/memory_profile/types.h"
#include "base/json/codec.h"

namespace app_lib::memory_profile::types {

constexpr auto json_enum(base::json::Tag<MemoryProfileKind>) {
  using namespace base::json;
  using K = MemoryProfileKind;
  return enumeration<K>("MemoryProfileKind", enumerator(K::personal_context, "personalContext"),
                        enumerator(K::communication_preference, "communicationPreference"),
                        enumerator(K::language_input_habit, "languageInputHabit"),
                        enumerator(K::workflow_scenario, "workflowScenario"),
                        enumerator(K::terminology, "terminology"), enumerator(K::boundary, "boundary"));
}

constexpr auto json_enum(base::json::Tag<MemoryProfileSourceKind>) {
  using namespace base::json;
  using K = MemoryProfileSourceKind;
  return enumeration<K>("MemoryProfileSourceKind", enumerator(K::voice_feedback, "voiceFeedback"),
                        enumerator(K::local_agent_turn, "localAgentTurn"), enumerator(K::migration, "migration"));
}

constexpr auto json_record(base::json::Tag<MemoryProfileItem>) {
  using namespace base::json;
  using I = MemoryProfileItem;
  return record<I>("MemoryProfileItem", field("id", &I::id), field("kind", &I::kind), field("subject", &I::subject),
                   field("value", &I::value), field("aliases", &I::aliases), field("sourceKind", &I::source_kind),
                   field("sourceId", &I::source_id), field("createdAt", &I::created_at),
                   field("updatedAt", &I::updated_at));
}

constexpr auto json_record(base::json::Tag<MemoryProfileSettings>) {
  using namespace base::json;
  using S = MemoryProfileSettings;
  return record<S>("MemoryProfileSettings", field("enabled", &S::enabled),
                   field("learningEnabled", &S::learning_enabled), field("polishEnabled", &S::polish_enabled),
                   field("updatedAt", &S::updated_at));
}

constexpr auto json_record(base::json::Tag<MemoryProfile>) {
  using namespace base::json;
  return record<MemoryProfile>("MemoryProfile", field("settings", &MemoryProfile::settings),
                               field("items", &MemoryProfile::items));
}

// Missing or null keeps a switch; other keys are ignored; a key given twice is an error.
constexpr auto json_record(base::json::Tag<MemoryProfileSettingsPatch>) {
  using namespace base::json;
  using P = MemoryProfileSettingsPatch;
  return record<P>("MemoryProfileSettingsPatch", field("enabled", &P::enabled),
                   field("learningEnabled", &P::learning_enabled), field("polishEnabled", &P::polish_enabled));
}

constexpr auto json_record(base::json::Tag<MemoryUpsert>) {
  using namespace base::json;
  using U = MemoryUpsert;
  return record<U>("MemoryUpsert", field("id", &U::id), field("kind", &U::kind), field("subject", &U::subject),
                   field("value", &U::value), field("aliases", &U::aliases).defaulted());
}

// "explicit_user_request" is read by this snake-case key, as the models write it.
constexpr auto json_record(base::json::Tag<MemoryRemove>) {
  using namespace base::json;
  using R = MemoryRemove;
  return record<R>("MemoryRemove", field("id", &R::id),
                   field("explicit_user_request", &R::explicit_user_request).defaulted(),
                   field("reason", &R::reason).defaulted());
}

constexpr auto json_union(base::json::Tag<MemoryMutation>) {
  using namespace base::json;
  return internally_tagged<MemoryMutation>("MemoryMutation", "operation", alternative("upsert"),
                                           alternative("remove"));
}

}  // namespace app_lib::memory_profile::types
