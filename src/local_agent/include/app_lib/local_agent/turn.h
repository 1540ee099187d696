// One chat turn of the local agent, as the local API's "localAgent.sendMessage" awaits
// it: the message is stored, an agent answers it over the session's earlier messages
// and the memory profile with the three tools, what a terminal tool staged is
// committed, and the answer is stored and published. Also the pieces the Smart
// Assistant turn shares: the profile context, the system text and the tool run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/llm/config.h"
#include "app_lib/local_agent/engine.h"
#include "app_lib/local_agent/framework.h"
#include "app_lib/local_agent/runner.h"
#include "app_lib/local_agent/types.h"
#include "base/error.h"
#include "kivo_llm/openai/config.h"

namespace app_lib::local_agent {

inline constexpr std::string_view kAgentName = "Murmex Smart Assistant";

// The memory profile as an assistant prompt uses it: with the profile on, its items
// projected over all six kinds (at most 32 items, 4,000 characters, ids shown; absent
// when nothing was projected) and the learning switch; with it off, neither. The
// memory profile store's error texts pass through. Blocks on SQLite.
struct AssistantProfileHint {
  std::optional<std::string> hint{};
  bool learning_enabled = false;
};
[[nodiscard]] base::Result<AssistantProfileHint> assistant_profile_hint(const AppHandle& app);

}  // namespace app_lib::local_agent

namespace app_lib::local_agent::engine {

inline constexpr std::string_view kEmptyPrompt = "Local agent prompt is empty";
inline constexpr std::string_view kEmptyResponse = "Local agent returned an empty response";
inline constexpr std::string_view kPersonalizationApplied = "已更新个性化画像。";
inline constexpr std::string_view kPersonalizationUpdateInstruction =
    "Use update_personalization during this Agent turn for durable cross-turn user facts or preferences. Absence of "
    "that tool call means NoChange; no second extractor will run. Never claim that information was saved, "
    "remembered, updated, or deleted unless the tool succeeds and Murmex explicitly confirms the commit.";

// Runs one chat turn. The response's session is the record found or created at the
// start; the messages are the stored records. Errors are the texts the turn reports
// (after "turnStarted" also as a failed event). Must be awaited on the app's runtime.
[[nodiscard]] boost::asio::awaitable<base::Result<LocalAgentSendMessageResponse>> send_message(
    AppHandle app, llm::LlmConfig config, LocalAgentSendMessageRequest request);

// The memory context and the personalization flag of a turn (assistant_profile_hint).
struct ActiveProfileState {
  std::optional<std::string> memory_context{};
  bool personalization_enabled = false;
};
[[nodiscard]] base::Result<ActiveProfileState> active_profile_state(const AppHandle& app);

// "Murmex Personalization Profile:\n" and the trimmed context; nothing when blank.
[[nodiscard]] std::optional<std::string> memory_context_block(const std::optional<std::string>& memory_context);

// The agent's system text: the fixed instructions, the local time line for
// `local_time_rfc3339`, the update instruction, whether updates are enabled, and the
// profile block.
[[nodiscard]] std::string build_preamble_for_profile(const std::optional<std::string>& memory_context,
                                                     bool personalization_enabled,
                                                     std::string_view local_time_rfc3339);

// Which tools a run offers: "web_search" always, "save_flash_note" and
// "update_personalization" by switch; `require_flash_note` forces the model to call
// "save_flash_note".
struct ToolPolicy {
  bool offer_flash_note = true;
  bool offer_personalization = false;
  bool require_flash_note = false;
};

// A finished run before its terminal commits: the answer with the search notice or
// sources, and what the run staged.
struct TurnRunOutcome {
  std::string answer{};
  std::optional<LocalAgentWebSearchStatus> web_search_status{};
  std::uint64_t web_search_calls = 0;
  std::optional<flash_note::StagedFlashNote> staged_flash_note{};
  std::optional<personalization::StagedPersonalization> staged_personalization{};
};

// Builds the tools with `observer` and the agent, runs it once and maps the result
// (runner::map_run_result). Errors are the web search tool's construction text or the
// mapping's texts; the caller reports them.
[[nodiscard]] boost::asio::awaitable<base::Result<TurnRunOutcome>> run_agent_turn_with_observer_and_policy(
    AppHandle app, kivo_llm::openai::config::LlmConfig chat, std::string preamble,
    std::vector<framework::Message> history, framework::Message prompt, ToolActivityObserver observer,
    ToolPolicy policy);

}  // namespace app_lib::local_agent::engine
