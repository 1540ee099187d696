// Run control of an assistant turn: one agent run bounded to three model calls and
// ended right after a mutating tool succeeded, and the mapping of its result and the
// tools' traces to the turn's answer or error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/local_agent/flash_note.h"
#include "app_lib/local_agent/framework.h"
#include "app_lib/local_agent/personalization.h"
#include "app_lib/local_agent/search.h"
#include "base/error.h"

namespace app_lib::local_agent::runner {

// Model calls one run may make.
inline constexpr std::size_t kRunBudget = 3;
inline constexpr std::string_view kTerminalReason = "terminal mutation tool completed";
inline constexpr std::string_view kBothTerminalStaged = "Smart Assistant staged more than one terminal mutation tool.";
inline constexpr std::string_view kBudgetWithoutAnswer = "智能助理暂时未能完成这次请求，请重试。";

// Ends a run after a successful result of "save_flash_note" or "update_personalization".
class TerminalMutationToolHook final : public framework::Hook {
 public:
  [[nodiscard]] framework::HookDecision on_item(const framework::RunItem& item) override;
};

// The text of the newest assistant message at or after index `from` that has any: its
// text parts trimmed, the empty ones dropped, joined by line breaks.
[[nodiscard]] std::optional<std::string> last_assistant_text(const std::vector<framework::Message>& messages,
                                                             std::size_t from = 0);

// Runs `agent` on `prompt` after `history` with the budget of three calls and the
// terminal hook; items are consumed as they come and only the outcome is kept. Must be
// awaited on a strand of `runtime`.
[[nodiscard]] boost::asio::awaitable<std::expected<framework::FinalResponse, framework::RunError>>
run_bounded_agent_turn_with_policy_message(base::rt::Runtime& runtime, framework::Agent agent,
                                           framework::Message prompt, std::vector<framework::Message> history);

// What a finished run leaves to its turn: the answer (empty when the run ended through a
// staged mutation) and at most one staged mutation.
struct RunOutcome {
  std::string answer{};
  std::optional<flash_note::StagedFlashNote> staged_flash_note{};
  std::optional<personalization::StagedPersonalization> staged_personalization{};
};

// The run's result read with the three traces, in this order: the search tool's direct
// reply; both mutations staged; the final response's text, trimmed; the exhausted
// budget's last assistant text (logged as a warning); an end by the hook with one
// mutation staged; any other error as "run local agent: <description>".
[[nodiscard]] base::Result<RunOutcome> map_run_result(
    const std::expected<framework::FinalResponse, framework::RunError>& run, const search::WebSearchTrace& search,
    std::optional<flash_note::StagedFlashNote> staged_flash_note,
    std::optional<std::vector<personalization::MemoryMutation>> staged_mutations);

// The web-search summary of a turn: none when no call was made, "completed" when one
// succeeded, "unavailable" otherwise.
[[nodiscard]] std::optional<LocalAgentWebSearchStatus> web_search_status(const search::WebSearchTrace& trace);

}  // namespace app_lib::local_agent::runner
