// The bounded run, the terminal hook and the mapping of a run's result.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/local_agent/runner.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace app_lib::local_agent::runner {
namespace {

namespace ac = agent_completion;
constexpr base::log::Target kRunnerLog{"app_lib::local_agent::runner"};

}  // namespace

framework::HookDecision TerminalMutationToolHook::on_item(const framework::RunItem& item) {
  const auto* result = std::get_if<framework::ToolResultItem>(&item);
  if (result != nullptr && result->status == framework::ToolResultStatus::success &&
      (result->name == flash_note::kToolName || result->name == personalization::kToolName)) {
    return framework::HookEnd{std::string(kTerminalReason)};
  }
  return framework::HookContinue{};
}

std::optional<std::string> last_assistant_text(const std::vector<framework::Message>& messages, std::size_t from) {
  const auto first = messages.rend() - static_cast<std::ptrdiff_t>(std::min(from, messages.size()));
  for (auto it = messages.rbegin(); it != first; ++it) {
    const auto* assistant = std::get_if<ac::AssistantMessage>(&*it);
    if (assistant == nullptr) continue;
    std::string joined;
    for (const auto& part : assistant->parts) {
      const auto* text = std::get_if<ac::TextPart>(&part);
      if (text == nullptr) continue;
      const std::string_view trimmed = base::text::trim(text->text);
      if (trimmed.empty()) continue;
      if (!joined.empty()) joined += '\n';
      joined += trimmed;
    }
    if (!joined.empty()) return joined;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<framework::FinalResponse, framework::RunError>>
run_bounded_agent_turn_with_policy_message(base::rt::Runtime& runtime, framework::Agent agent,
                                           framework::Message prompt, std::vector<framework::Message> history) {
  framework::Runner runner(std::move(agent), std::move(prompt));
  runner.history(std::move(history)).max_turns(kRunBudget).hook(std::make_shared<TerminalMutationToolHook>());
  framework::FinalCollector collector;
  bool settled = false;
  // A named sink: g++ 12 destroys a temporary of a co_await expression twice.
  std::function<void(framework::RunItem)> sink = [&collector, &settled](framework::RunItem item) {
    if (!settled) settled = !collector.add(std::move(item));
  };
  co_await runner.stream(runtime, std::move(sink));
  co_return std::move(collector).finish();
}

base::Result<RunOutcome> map_run_result(const std::expected<framework::FinalResponse, framework::RunError>& run,
                                        const search::WebSearchTrace& search,
                                        std::optional<flash_note::StagedFlashNote> staged_flash_note,
                                        std::optional<std::vector<personalization::MemoryMutation>> staged_mutations) {
  if (search.direct_reply) return std::unexpected(*search.direct_reply);
  if (staged_flash_note && staged_mutations) return std::unexpected(std::string(kBothTerminalStaged));
  RunOutcome outcome;
  outcome.staged_flash_note = std::move(staged_flash_note);
  if (staged_mutations) outcome.staged_personalization = personalization::StagedPersonalization{std::move(*staged_mutations)};
  if (run) {
    outcome.answer = std::string(base::text::trim(run->output));
    return outcome;
  }
  const framework::RunError& error = run.error();
  if (error.kind == framework::RunError::Kind::turn_limit) {
    kRunnerLog.warn("[LocalAgent] bounded turn reached model-call budget; recovering available output");
    // Only this run's responses: the history's replies answered earlier questions.
    auto text = last_assistant_text(error.conversation, error.run_start);
    if (!text) return std::unexpected(std::string(kBudgetWithoutAnswer));
    outcome.answer = std::move(*text);
    return outcome;
  }
  if (error.kind == framework::RunError::Kind::cancelled &&
      (outcome.staged_flash_note.has_value() != outcome.staged_personalization.has_value())) {
    return outcome;  // the commit gives the answer
  }
  return std::unexpected("run local agent: " + error.describe());
}

std::optional<LocalAgentWebSearchStatus> web_search_status(const search::WebSearchTrace& trace) {
  if (trace.attempts == 0) return std::nullopt;
  return trace.successes > 0 ? LocalAgentWebSearchStatus::Completed : LocalAgentWebSearchStatus::Unavailable;
}

}  // namespace app_lib::local_agent::runner
