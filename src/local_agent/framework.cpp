// The bounded agent run: completions, concurrent tool calls, hooks and the items of the
// run; the token window of the conversation memory.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/local_agent/framework.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace app_lib::local_agent::framework {
namespace {

using Json = base::json::Value;

[[nodiscard]] std::uint64_t text_tokens(std::string_view text, double bytes_per_token) {
  if (text.empty()) return 0;
  return static_cast<std::uint64_t>(std::ceil(static_cast<double>(text.size()) / bytes_per_token));
}

[[nodiscard]] std::string response_text(const std::vector<ac::AssistantPart>& parts) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    const auto* text = std::get_if<ac::TextPart>(&part);
    if (text == nullptr) continue;
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

// Runs one call: the gate, then the tool (unknown names fail without running).
boost::asio::awaitable<std::pair<ToolResultStatus, ToolOutput>> run_call(base::rt::Runtime& runtime,
                                                                       std::shared_ptr<const Tool> tool,
                                                                       std::optional<ToolFailure> refused,
                                                                       ToolCall call) {
  if (refused) co_return std::pair{ToolResultStatus::denied, ToolOutput(std::unexpected(std::move(*refused)))};
  if (!tool) {
    co_return std::pair{ToolResultStatus::failed,
                        ToolOutput(std::unexpected(ToolFailure{ToolFailureKind::unknown_tool,
                                                               fmt::format("{} has no tool named {}", kFrameworkName, call.name)}))};
  }
  ToolOutput output = co_await tool->call(runtime, std::move(call));
  const auto status = output ? ToolResultStatus::success : ToolResultStatus::failed;
  co_return std::pair{status, std::move(output)};
}

}  // namespace

std::string_view failure_kind_name(ToolFailureKind kind) noexcept {
  switch (kind) {
    case ToolFailureKind::invalid_arguments:
      return "invalid_arguments";
    case ToolFailureKind::permission_denied:
      return "permission_denied";
    case ToolFailureKind::provider_error:
      return "provider_error";
    case ToolFailureKind::execution_failed:
      return "execution_failed";
    case ToolFailureKind::unknown_tool:
      return "unknown_tool";
    case ToolFailureKind::denied:
      break;
  }
  return "denied";
}

std::string tool_result_text(const ToolOutput& output) {
  if (output) return base::json::write(*output);
  Json error = Json::object();
  error["kind"] = std::string(failure_kind_name(output.error().kind));
  error["message"] = output.error().message;
  Json wrapped = Json::object();
  wrapped["error"] = std::move(error);
  return base::json::write(wrapped);
}

boost::asio::awaitable<ac::CompletionResult<ac::CompletionResponse>> KivoCompletionModel::completion(
    base::rt::Runtime& runtime, ac::CompletionRequest request) const {
  co_return co_await model_.completion(runtime, std::move(request));
}

std::uint64_t HeuristicTokenCounter::count(const Message& message) const {
  std::uint64_t total = per_message;
  auto add_text = [&](std::string_view text) { total += text_tokens(text, bytes_per_token); };
  if (const auto* system = std::get_if<ac::SystemMessage>(&message)) {
    add_text(system->text);
  } else if (const auto* user = std::get_if<ac::UserMessage>(&message)) {
    for (const auto& part : user->parts) {
      if (const auto* text = std::get_if<ac::TextPart>(&part)) {
        add_text(text->text);
      } else {
        total += per_non_text_part;
      }
    }
  } else {
    for (const auto& part : std::get<ac::AssistantMessage>(message).parts) {
      if (const auto* text = std::get_if<ac::TextPart>(&part)) {
        add_text(text->text);
      } else if (const auto* call = std::get_if<ac::ToolCallPart>(&part)) {
        add_text(call->name);
        add_text(base::json::write(call->arguments));
      } else {
        total += per_non_text_part;
      }
    }
  }
  return total;
}

std::vector<Message> TokenWindowPolicy::apply(std::vector<Message> messages) const {
  std::uint64_t total = 0;
  std::size_t keep_from = messages.size();
  while (keep_from > 0) {
    const std::uint64_t tokens = counter.count(messages[keep_from - 1]);
    if (total + tokens > window) break;
    total += tokens;
    --keep_from;
  }
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(keep_from));
  return messages;
}

boost::asio::awaitable<base::Result<std::vector<Message>>> PolicyMemory::load(base::rt::Runtime& runtime,
                                                                             std::string conversation_id,
                                                                             std::optional<std::size_t> limit) const {
  auto loaded = co_await inner_->load(runtime, std::move(conversation_id), limit);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return policy_.apply(std::move(*loaded));
}

std::string RunError::describe() const {
  switch (kind) {
    case Kind::turn_limit:
      return fmt::format("{} reached its limit of {} model calls", kFrameworkName, max_turns);
    case Kind::cancelled:
      return fmt::format("{} run cancelled: {}", kFrameworkName, message);
    case Kind::completion:
      break;
  }
  if (message.starts_with(kFrameworkName)) return message;
  return fmt::format("{} completion failed: {}", kFrameworkName, message);
}

Runner& Runner::history(std::vector<Message> messages) {
  history_ = std::move(messages);
  return *this;
}

Runner& Runner::max_turns(std::size_t turns) {
  max_turns_ = turns;
  return *this;
}

Runner& Runner::hook(std::shared_ptr<Hook> hook) {
  hooks_.push_back(std::move(hook));
  return *this;
}

boost::asio::awaitable<void> Runner::stream(base::rt::Runtime& runtime, std::function<void(RunItem)> sink) {
  std::vector<Message> conversation = history_;
  conversation.push_back(prompt_);
  const std::size_t run_start = conversation.size();  // this run's responses begin here
  std::vector<ac::ToolDefinition> definitions;
  for (const auto& tool : agent_.tools) definitions.push_back(tool->definition());
  std::vector<std::string> requested;  // every tool name asked for in this run
  ac::Usage usage;
  std::optional<std::string> ended;    // a hook's reason

  // Hands the item on after the hooks saw it; the first hook that ends the run decides.
  auto emit = [&](RunItem item) {
    for (const auto& hook : hooks_) {
      if (ended) break;
      HookDecision decision = hook->on_item(item);
      if (auto* end = std::get_if<HookEnd>(&decision)) ended = std::move(end->reason);
    }
    sink(std::move(item));
  };

  for (std::size_t turn = 0; turn < max_turns_; ++turn) {
    ac::CompletionRequest request;
    request.preamble = agent_.preamble;
    request.chat_history = conversation;
    request.tools = definitions;
    request.tool_choice = agent_.tool_choice;
    request.temperature = agent_.temperature;
    request.max_tokens = agent_.max_tokens;
    auto response = co_await agent_.model->completion(runtime, std::move(request));
    if (!response) {
      sink(RunError{RunError::Kind::completion, response.error().message, max_turns_, conversation, run_start});
      co_return;
    }
    usage.input_tokens += response->usage.input_tokens;
    usage.output_tokens += response->usage.output_tokens;
    usage.total_tokens += response->usage.total_tokens;
    conversation.push_back(ac::AssistantMessage{response->content});

    std::vector<ToolCall> calls;
    for (std::size_t i = 0; i < response->content.size(); ++i) {
      if (const auto* text = std::get_if<ac::TextPart>(&response->content[i])) {
        if (!text->text.empty()) emit(TextChunk{text->text});
      } else if (const auto* part = std::get_if<ac::ToolCallPart>(&response->content[i])) {
        ToolCall call{part->id, part->name, part->arguments, std::nullopt};
        for (const auto& raw : response->raw_response.tool_calls) {
          if (raw.id == part->id && raw.name == part->name) call.arguments_text = raw.arguments;
        }
        calls.push_back(std::move(call));
      }
    }
    if (calls.empty()) {
      if (ended) {
        sink(RunError{RunError::Kind::cancelled, *ended, max_turns_, conversation, run_start});
      } else {
        sink(FinalResponse{response_text(response->content), conversation, usage});
      }
      co_return;
    }

    for (const auto& call : calls) {
      requested.push_back(call.name);
      emit(ToolCallItem{call});
    }
    if (ended) {  // a hook ended the run before these calls could run
      sink(RunError{RunError::Kind::cancelled, *ended, max_turns_, conversation, run_start});
      co_return;
    }
    // The calls of the response up to the cap run, each as its own task, a few at a time
    // (a call may hold a blocking thread the whole application shares); the rest are
    // answered with an error the model sees. Results in call order.
    const std::size_t run_count = std::min(calls.size(), kMaxToolCallsPerResponse);
    std::vector<base::rt::JoinHandle<std::pair<ToolResultStatus, ToolOutput>>> running;
    running.reserve(run_count);
    const auto start_next = [&] {
      const ToolCall& call = calls[running.size()];
      std::shared_ptr<const Tool> tool;
      for (std::size_t t = 0; t < definitions.size() && !tool; ++t) {
        if (definitions[t].name == call.name) tool = agent_.tools[t];
      }
      std::optional<ToolFailure> refused;
      if (tool && agent_.gate) refused = agent_.gate(call.name, requested);
      running.push_back(runtime.spawn(run_call(runtime, std::move(tool), std::move(refused), call)));
    };
    while (running.size() < std::min(run_count, kMaxConcurrentToolCalls)) start_next();
    ac::UserMessage results;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      std::pair<ToolResultStatus, ToolOutput> outcome;
      if (i < run_count) {
        auto joined = co_await running[i].join();
        // One call has ended, so one more may start.
        if (running.size() < run_count) start_next();
        outcome = joined ? std::move(*joined)
                         : std::pair{ToolResultStatus::failed,
                                     ToolOutput(std::unexpected(
                                         ToolFailure{ToolFailureKind::execution_failed, joined.error().message}))};
      } else {
        outcome = {ToolResultStatus::denied,
                   ToolOutput(std::unexpected(ToolFailure{
                       ToolFailureKind::denied,
                       fmt::format("{} runs at most {} tool calls of one response; this one did not run",
                                   kFrameworkName, kMaxToolCallsPerResponse)}))};
      }
      std::string content = tool_result_text(outcome.second);
      results.parts.push_back(ac::ToolResultPart{calls[i].id, calls[i].id, {ac::TextPart{content}}});
      emit(ToolResultItem{calls[i].id, calls[i].name, outcome.first, std::move(content)});
    }
    conversation.push_back(std::move(results));
    if (ended) {
      sink(RunError{RunError::Kind::cancelled, *ended, max_turns_, conversation, run_start});
      co_return;
    }
  }
  sink(RunError{RunError::Kind::turn_limit, {}, max_turns_, conversation, run_start});
}

boost::asio::awaitable<std::expected<FinalResponse, RunError>> Runner::run(base::rt::Runtime& runtime) {
  FinalCollector collector;
  // A named sink: g++ 12 destroys a temporary of a co_await expression twice.
  std::function<void(RunItem)> sink = [&collector](RunItem item) { (void)collector.add(std::move(item)); };
  co_await stream(runtime, std::move(sink));
  co_return std::move(collector).finish();
}

bool FinalCollector::add(RunItem item) {
  if (error_) return false;
  if (auto* final_response = std::get_if<FinalResponse>(&item)) {
    final_ = std::move(*final_response);
  } else if (auto* error = std::get_if<RunError>(&item)) {
    error_ = std::move(*error);
    return false;
  }
  return true;
}

std::expected<FinalResponse, RunError> FinalCollector::finish() && {
  if (error_) return std::unexpected(std::move(*error_));
  if (final_) return std::move(*final_);
  return std::unexpected(RunError{RunError::Kind::completion,
                                  fmt::format("{} run ended without producing a final response", kFrameworkName)});
}

}  // namespace app_lib::local_agent::framework
