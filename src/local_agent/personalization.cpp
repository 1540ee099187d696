// The personalization tool: its schema, the count check and staging under the lock.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/local_agent/personalization.h"

#include "app_lib/memory_profile/extractor.h"
#include "app_lib/memory_profile/store.h"
#include "base/debug_quoted.h"

namespace app_lib::local_agent::personalization {
namespace {

using Json = base::json::Value;

constexpr std::string_view kPersonalizationDescription =
    "Stage typed changes to Murmex's durable personalization profile when the user's own message establishes a "
    "stable cross-turn fact, preference, language/input habit, workflow, terminology meaning, or boundary. Do not "
    "store tasks, commands, paths, code, search results, transient requests, or assistant inferences. Murmex owns "
    "ids, source metadata, timestamps, validation, and the transaction.";

}  // namespace

std::string UpdatePersonalizationError::debug() const {
  return "UpdatePersonalizationError(" + base::text::debug_quoted(message) + ")";
}

std::expected<StagedPersonalization, UpdatePersonalizationError> validate(StagedPersonalization staged) {
  const std::size_t n = staged.mutations.size();
  if (n == 0) return std::unexpected(UpdatePersonalizationError{"update_personalization requires at least one mutation"});
  if (n > kMaxMutations) {
    return std::unexpected(UpdatePersonalizationError{"update_personalization has too many mutations: " +
                                                      std::to_string(n) + "/" + std::to_string(kMaxMutations)});
  }
  return staged;
}

Json parameters() {
  Json upsert = Json::object();
  upsert["type"] = "object";
  upsert["additionalProperties"] = false;
  upsert["required"] = Json::array({"operation", "id", "kind", "subject", "value", "aliases"});
  upsert["properties"] = Json::object();
  upsert["properties"]["operation"] = Json{{"type", "string"}, {"const", "upsert"}};
  upsert["properties"]["id"] = Json{{"type", Json::array({"string", "null"})}};
  upsert["properties"]["kind"] = Json{{"type", "string"},
                                      {"enum", Json::array({"personalContext", "communicationPreference",
                                                            "languageInputHabit", "workflowScenario", "terminology",
                                                            "boundary"})}};
  upsert["properties"]["subject"] = Json{{"type", "string"}, {"minLength", 1}};
  upsert["properties"]["value"] = Json{{"type", "string"}, {"minLength", 1}};
  upsert["properties"]["aliases"] = Json{{"type", "array"}, {"items", Json{{"type", "string"}}}};

  Json remove = Json::object();
  remove["type"] = "object";
  remove["additionalProperties"] = false;
  remove["required"] = Json::array({"operation", "id", "explicit_user_request", "reason"});
  remove["properties"] = Json::object();
  remove["properties"]["operation"] = Json{{"type", "string"}, {"const", "remove"}};
  remove["properties"]["id"] = Json{{"type", "string"}, {"minLength", 1}};
  remove["properties"]["explicit_user_request"] = Json{{"type", "boolean"}, {"const", true}};
  remove["properties"]["reason"] = Json{{"type", "string"}};

  Json mutations = Json::object();
  mutations["type"] = "array";
  mutations["minItems"] = 1;
  mutations["maxItems"] = kMaxMutations;
  mutations["items"] = Json{{"oneOf", Json::array({upsert, remove})}};

  Json root = Json::object();
  root["type"] = "object";
  root["additionalProperties"] = false;
  root["required"] = Json::array({"mutations"});
  root["properties"] = Json{{"mutations", mutations}};
  return root;
}

agent_completion::ToolDefinition UpdatePersonalizationTool::definition() const {
  return {std::string(kToolName), std::string(kPersonalizationDescription), parameters()};
}

std::expected<UpdatePersonalizationOutput, UpdatePersonalizationError> UpdatePersonalizationTool::stage(
    StagedPersonalization staged) const {
  auto valid = validate(std::move(staged));
  if (!valid) return std::unexpected(std::move(valid.error()));
  std::lock_guard lock(trace_->mu);
  ++trace_->accepted_calls;
  if (trace_->staged_mutations) return UpdatePersonalizationOutput{UpdatePersonalizationStatus::already_staged};
  trace_->staged_mutations = std::move(valid->mutations);
  return UpdatePersonalizationOutput{UpdatePersonalizationStatus::staged};
}

boost::asio::awaitable<framework::ToolOutput> UpdatePersonalizationTool::call(base::rt::Runtime& /*runtime*/,
                                                                              framework::ToolCall call) const {
  auto args = framework::decode_arguments<StagedPersonalization>(kToolName, call);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto staged = stage(std::move(*args));
  if (!staged) {
    co_return std::unexpected(
        framework::ToolFailure{framework::ToolFailureKind::invalid_arguments, staged.error().message});
  }
  co_return base::json::encode_value(*staged);
}

PersonalizationTraceCopy UpdatePersonalizationTool::trace() const {
  std::lock_guard lock(trace_->mu);
  return {trace_->staged_mutations, trace_->accepted_calls};
}

}  // namespace app_lib::local_agent::personalization

namespace app_lib::local_agent::personalization {

base::Status commit(StagedPersonalization staged, const AppHandle& app, std::string_view turn_id) {
  auto store = memory_profile::store::MemoryProfileStore::from_app(app);
  if (!store) return std::unexpected(std::move(store.error()));
  // A damaged row is read past: it must not keep the user's learning from landing.
  auto profile = store->load_reading_past_damage("personalization commit");
  if (!profile) return std::unexpected(std::move(profile.error()));
  if (!profile->settings.enabled || !profile->settings.learning_enabled) {
    return std::unexpected(std::string(kLearningDisabled));
  }
  const memory_profile::types::MemoryExtractionDecision decision =
      memory_profile::types::MemoryMutations{std::move(staged.mutations)};
  auto validated = memory_profile::extractor::validate_decision(decision, profile->items);
  if (!validated) return std::unexpected(std::move(validated.error()));
  if (validated->empty()) return std::unexpected(std::string(kNoValidUpdate));
  const memory_profile::store::MemoryMutationSource source{std::string(turn_id),
                                                           memory_profile::types::MemoryProfileSourceKind::local_agent_turn};
  // The listing comes with the committed batch: nothing after the commit can fail it.
  auto applied = store->apply_mutations(source, *validated);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return {};
}

}  // namespace app_lib::local_agent::personalization
