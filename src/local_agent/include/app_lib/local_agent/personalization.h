// The "update_personalization" tool: the model stages typed changes of the memory
// profile; the turn validates and applies them after the run. Nothing durable is written
// during the run, and at most one set of changes is staged.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/local_agent/framework.h"
#include "app_lib/memory_profile/json.h"
#include "app_lib/memory_profile/types.h"

namespace app_lib::local_agent::personalization {

inline constexpr std::string_view kToolName = "update_personalization";
inline constexpr std::size_t kMaxMutations = 12;

using memory_profile::types::MemoryMutation;

// The tool's arguments and the staged changes.
struct StagedPersonalization {
  std::vector<MemoryMutation> mutations{};
  friend bool operator==(const StagedPersonalization&, const StagedPersonalization&) = default;
};
constexpr auto json_record(base::json::Tag<StagedPersonalization>) {
  using namespace base::json;
  return record<StagedPersonalization>("StagedPersonalization", field("mutations", &StagedPersonalization::mutations))
      .without_array_form();
}

inline constexpr std::string_view kLearningDisabled = "个性化学习已关闭。";
inline constexpr std::string_view kNoValidUpdate = "个性化更新没有有效内容。";

// Applies staged changes once their turn has run: the profile is read again and must
// still have both switches on ("个性化学习已关闭。"); the changes are validated against
// its items (the validator's text) and must leave something ("个性化更新没有有效内容。");
// they are applied in one transaction with the turn id as source ("local_agent_turn"),
// then the items are read once more. The memory profile store's texts pass through;
// nothing is written on any failure. Blocks on SQLite.
[[nodiscard]] base::Status commit(StagedPersonalization staged, const AppHandle& app, std::string_view turn_id);

struct UpdatePersonalizationError {
  std::string message{};
  // UpdatePersonalizationError("<message>")
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const UpdatePersonalizationError&, const UpdatePersonalizationError&) = default;
};

enum class UpdatePersonalizationStatus { staged, already_staged };
constexpr auto json_enum(base::json::Tag<UpdatePersonalizationStatus>) {
  using namespace base::json;
  using S = UpdatePersonalizationStatus;
  return enumeration<S>("UpdatePersonalizationStatus", enumerator(S::staged, "staged"),
                        enumerator(S::already_staged, "already_staged"));
}
struct UpdatePersonalizationOutput {
  UpdatePersonalizationStatus status = UpdatePersonalizationStatus::staged;
};
constexpr auto json_record(base::json::Tag<UpdatePersonalizationOutput>) {
  using namespace base::json;
  return record<UpdatePersonalizationOutput>("UpdatePersonalizationOutput",
                                             field("status", &UpdatePersonalizationOutput::status));
}

// Only the number of changes is checked: none, or more than 12, is refused.
[[nodiscard]] std::expected<StagedPersonalization, UpdatePersonalizationError> validate(StagedPersonalization staged);

// The parameter schema the model sees.
[[nodiscard]] base::json::Value parameters();

struct PersonalizationTrace {
  std::mutex mu;
  std::optional<std::vector<MemoryMutation>> staged_mutations;
  std::uint64_t accepted_calls = 0;
};

// What the turn reads after the run.
struct PersonalizationTraceCopy {
  std::optional<std::vector<MemoryMutation>> staged_mutations;
  std::uint64_t accepted_calls = 0;
};

class UpdatePersonalizationTool final : public framework::Tool {
 public:
  explicit UpdatePersonalizationTool(std::shared_ptr<PersonalizationTrace> trace = std::make_shared<PersonalizationTrace>())
      : trace_(std::move(trace)) {}

  [[nodiscard]] agent_completion::ToolDefinition definition() const override;
  [[nodiscard]] boost::asio::awaitable<framework::ToolOutput> call(base::rt::Runtime& runtime,
                                                                   framework::ToolCall call) const override;
  // The typed body: validates, counts the accepted call, stages the first set.
  [[nodiscard]] std::expected<UpdatePersonalizationOutput, UpdatePersonalizationError> stage(
      StagedPersonalization staged) const;
  [[nodiscard]] PersonalizationTraceCopy trace() const;

 private:
  std::shared_ptr<PersonalizationTrace> trace_;
};

}  // namespace app_lib::local_agent::personalization
