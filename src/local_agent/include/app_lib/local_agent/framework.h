// The agent framework the assistant turns run on, over the completion interface:
// typed tools with JSON-Schema parameters, agents, a conversation memory with a
// token-window policy, hooks that may end a run, and a runner bounded by a number of
// model calls. Its error texts carry the framework's name (kFrameworkName).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/polish/adapter/completion.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "base/runtime/runtime.h"

namespace app_lib::local_agent::framework {

namespace ac = agent_completion;
using ac::kFrameworkName;
using ac::Message;

// ---- tools ----

// Why a tool call failed, as the model is told: "invalid_arguments",
// "permission_denied", "provider_error", "execution_failed", "unknown_tool", "denied".
enum class ToolFailureKind { invalid_arguments, permission_denied, provider_error, execution_failed, unknown_tool, denied };
[[nodiscard]] std::string_view failure_kind_name(ToolFailureKind kind) noexcept;

struct ToolFailure {
  ToolFailureKind kind = ToolFailureKind::execution_failed;
  std::string message{};
  friend bool operator==(const ToolFailure&, const ToolFailure&) = default;
};

// A tool's answer: its output as JSON, or a failure.
using ToolOutput = std::expected<base::json::Value, ToolFailure>;

// One call the model asked for. `arguments_text` is the model's own text when the
// completion kept it (repeated keys are only visible there).
struct ToolCall {
  std::string id{};
  std::string name{};
  base::json::Value arguments{};
  std::optional<std::string> arguments_text{};
};

// A tool the model may call. Calls of one response run concurrently on the runtime, so
// call() must be safe to run from several tasks at once.
class Tool {
 public:
  virtual ~Tool() = default;
  // Name, description and JSON-Schema parameters as the model sees them.
  [[nodiscard]] virtual ac::ToolDefinition definition() const = 0;
  [[nodiscard]] virtual boost::asio::awaitable<ToolOutput> call(base::rt::Runtime& runtime, ToolCall call) const = 0;
};

// The call's arguments decoded by the JSON codec (from the model's text when kept);
// a failure reads "<tool> arguments: <codec error>", kind invalid_arguments.
template <class Args>
[[nodiscard]] std::expected<Args, ToolFailure> decode_arguments(std::string_view tool, const ToolCall& call) {
  auto decoded = call.arguments_text ? base::json::decode<Args>(*call.arguments_text)
                                     : base::json::decode_value<Args>(call.arguments);
  if (!decoded) {
    return std::unexpected(ToolFailure{ToolFailureKind::invalid_arguments, std::string(tool) + " arguments: " + decoded.error()});
  }
  return std::move(*decoded);
}

// What reaches the model for a call: the output's compact JSON, or
// {"error":{"kind":"<kind>","message":"<message>"}}.
[[nodiscard]] std::string tool_result_text(const ToolOutput& output);

// Decides before a call runs whether it may run: given the tool's name and the names
// of every call the model asked for in this run so far (the current response's
// included), a failure refuses the call (its result is "denied") without running it.
using ToolGate = std::function<std::optional<ToolFailure>(std::string_view tool, const std::vector<std::string>& requested)>;

// ---- completion models ----

class CompletionModel {
 public:
  virtual ~CompletionModel() = default;
  [[nodiscard]] virtual boost::asio::awaitable<ac::CompletionResult<ac::CompletionResponse>> completion(
      base::rt::Runtime& runtime, ac::CompletionRequest request) const = 0;
};

// The chat client's completion model.
class KivoCompletionModel final : public CompletionModel {
 public:
  explicit KivoCompletionModel(kivo_llm::openai::config::LlmConfig config) : model_(std::move(config)) {}
  [[nodiscard]] boost::asio::awaitable<ac::CompletionResult<ac::CompletionResponse>> completion(
      base::rt::Runtime& runtime, ac::CompletionRequest request) const override;

 private:
  ac::KivoAgentCompletionModel model_;
};

// ---- agents ----

struct Agent {
  std::string name{};
  std::shared_ptr<const CompletionModel> model{};
  std::string preamble{};
  std::vector<std::shared_ptr<const Tool>> tools{};
  std::optional<ac::ToolChoice> tool_choice{};
  std::optional<double> temperature{};
  std::optional<std::uint64_t> max_tokens{};
  ToolGate gate{};  // empty: every call runs
};

// ---- conversation memory ----

// Counts a message's tokens: `per_message` for each message, `per_non_text_part` for
// each part that is not text, and text (and a tool call's name and arguments) as its
// length in bytes divided by `bytes_per_token`, rounded up.
struct HeuristicTokenCounter {
  std::uint64_t per_message = 4;
  std::uint64_t per_non_text_part = 256;
  double bytes_per_token = 4.0;
  [[nodiscard]] std::uint64_t count(const Message& message) const;
};

// Keeps the newest messages whose tokens add up to at most `window`; the first one from
// the newest back that would pass it, and all older ones, are left out.
struct TokenWindowPolicy {
  std::uint64_t window = 6000;
  HeuristicTokenCounter counter{};
  [[nodiscard]] std::vector<Message> apply(std::vector<Message> messages) const;
};

// The messages of one conversation, oldest first.
class ConversationMemory {
 public:
  virtual ~ConversationMemory() = default;
  [[nodiscard]] virtual boost::asio::awaitable<base::Result<std::vector<Message>>> load(
      base::rt::Runtime& runtime, std::string conversation_id, std::optional<std::size_t> limit) const = 0;
};

// Another memory with a token window applied to what it loads.
class PolicyMemory final : public ConversationMemory {
 public:
  PolicyMemory(std::shared_ptr<const ConversationMemory> inner, TokenWindowPolicy policy)
      : inner_(std::move(inner)), policy_(policy) {}
  [[nodiscard]] boost::asio::awaitable<base::Result<std::vector<Message>>> load(
      base::rt::Runtime& runtime, std::string conversation_id, std::optional<std::size_t> limit) const override;

 private:
  std::shared_ptr<const ConversationMemory> inner_;
  TokenWindowPolicy policy_;
};

// ---- a run's items ----

struct TextChunk {
  std::string text{};
};
struct ToolCallItem {
  ToolCall call{};
};
enum class ToolResultStatus { success, failed, denied };
struct ToolResultItem {
  std::string call_id{};
  std::string name{};
  ToolResultStatus status = ToolResultStatus::success;
  std::string content{};  // what the model receives
};
struct FinalResponse {
  std::string output{};                // the last response's text
  std::vector<Message> conversation{};  // history, prompt and every response and result
  ac::Usage usage{};                   // added up over the run's completions
};
struct RunError {
  enum class Kind { turn_limit, cancelled, completion };
  Kind kind = Kind::completion;
  std::string message{};  // the completion's error, or the hook's reason
  std::size_t max_turns = 0;
  std::vector<Message> conversation{};  // for turn_limit and cancelled: the run so far
  std::size_t run_start = 0;            // index in `conversation` of this run's first response
  // "Kivo agent reached its limit of N model calls", "Kivo agent run cancelled: <reason>",
  // "Kivo agent completion failed: <message>", or the message itself.
  [[nodiscard]] std::string describe() const;
};
using RunItem = std::variant<TextChunk, ToolCallItem, ToolResultItem, FinalResponse, RunError>;

// ---- hooks ----

struct HookContinue {};
struct HookEnd {
  std::string reason;
};
using HookDecision = std::variant<HookContinue, HookEnd>;

// Sees every text chunk, tool call and tool result of a run as it happens; ending the
// run makes it a cancelled run carrying the reason and the conversation so far.
class Hook {
 public:
  virtual ~Hook() = default;
  [[nodiscard]] virtual HookDecision on_item(const RunItem& item) = 0;
};

// ---- the runner ----

// Tool calls of one response that run at the same time; the others wait, in call order,
// for one of them to end.
inline constexpr std::size_t kMaxConcurrentToolCalls = 4;
// Tool calls of one response that run at all; each call past them is answered with a
// "denied" error the model sees, without running.
inline constexpr std::size_t kMaxToolCallsPerResponse = 16;

// One run of an agent on a prompt. Each model call counts against `max_turns`: a
// response without tool calls is the final response; the calls of a response (also of
// the last allowed one) run, the first kMaxToolCallsPerResponse of them, up to
// kMaxConcurrentToolCalls at once, and their
// results go back to the model in call order; past the budget the run ends with the
// turn-limit error and its conversation.
class Runner {
 public:
  Runner(Agent agent, Message prompt) : agent_(std::move(agent)), prompt_(std::move(prompt)) {}
  Runner& history(std::vector<Message> messages);
  Runner& max_turns(std::size_t turns);
  Runner& hook(std::shared_ptr<Hook> hook);

  // Hands every item to `sink` in order; the last is one FinalResponse or one RunError.
  // Must be awaited on a strand of `runtime`.
  [[nodiscard]] boost::asio::awaitable<void> stream(base::rt::Runtime& runtime, std::function<void(RunItem)> sink);
  // stream() gathered by a FinalCollector.
  [[nodiscard]] boost::asio::awaitable<std::expected<FinalResponse, RunError>> run(base::rt::Runtime& runtime);

 private:
  Agent agent_;
  Message prompt_;
  std::vector<Message> history_;
  std::size_t max_turns_ = 1;
  std::vector<std::shared_ptr<Hook>> hooks_;
};

// Consumes a run's items: keeps the latest final response, stops at the first error.
// A stream without either ends with "Kivo agent run ended without producing a final
// response".
class FinalCollector {
 public:
  // False once the outcome is settled (an error came).
  bool add(RunItem item);
  [[nodiscard]] std::expected<FinalResponse, RunError> finish() &&;

 private:
  std::optional<FinalResponse> final_;
  std::optional<RunError> error_;
};

}  // namespace app_lib::local_agent::framework
