// The polish node task.
#include "kivo_voice_pipeline/adapters/kivo_polish.h"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "kivo_voice_pipeline/adapters/llm_driver.h"

namespace kivo_voice_pipeline::adapters::kivo_polish {

namespace nc = llm_node_command;
namespace ne = llm_node_event;
namespace lc = chat::llm_command;
namespace le = chat::llm_event;

namespace {

using ChatSender = base::rt::UnboundedSender<chat::LlmCommand>;

void tell(const ChatSender& client, chat::LlmCommand command) { (void)client.send(std::move(command)); }

// Takes a named event: a temporary argument of a coroutine inside co_await is
// destroyed twice by g++ 12.
boost::asio::awaitable<bool> emit(const base::rt::Sender<LlmNodeEvent>& events, LlmNodeEvent& event) {
  auto sent = co_await events.send(std::move(event));
  co_return sent.has_value();
}

enum class TurnEnd { Idle, EndNode };

// One chat turn for `request`; Idle when the node goes back to waiting.
boost::asio::awaitable<TurnEnd> run_turn(nc::Request request, const PolishNodeSetup& setup, std::minstd_rand& rng,
                                         const ChatSender& client, base::rt::Receiver<chat::LlmEvent>& chat_events,
                                         base::rt::Receiver<LlmNodeCommand>& commands,
                                         const base::rt::Sender<LlmNodeEvent>& events, base::rt::Clock& clock) {
  // Events of an earlier turn must not be taken for this one.
  while (chat_events.try_recv()) {
  }
  tell(client, lc::Generate{polish_prompt::polish_messages(setup.builder, setup.variables, std::move(request.text))});
  bool cancel_reported = false;
  const std::string turn = std::move(request.turn_id);
  const std::chrono::seconds bound = polish_stall_bound(setup.llm_config);
  auto deadline = clock.now() + bound;
  for (;;) {
    auto timed = co_await llm_driver::drive_llm_turn_until(rng, chat_events, commands, clock, deadline);
    if (!timed) {
      // No progress within the bound: the request is cancelled and the turn fails with
      // the reason, so the session keeps the transcript as for any failed polish.
      tell(client, lc::Cancel{});
      LlmNodeEvent out = ne::Failed{turn, polish_stalled_message(bound)};
      if (!co_await emit(events, out)) co_return TurnEnd::EndNode;
      co_return TurnEnd::Idle;
    }
    auto& input = *timed;
    if (input.index() == 0) {
      auto& chat_event = std::get<0>(input);
      if (!chat_event) co_return TurnEnd::EndNode;
      deadline = clock.now() + bound;
      if (auto* delta = std::get_if<le::TextDelta>(&*chat_event)) {
        LlmNodeEvent out = ne::Delta{turn, std::move(delta->text)};
        if (!co_await emit(events, out)) co_return TurnEnd::EndNode;
      } else if (std::holds_alternative<le::Done>(*chat_event)) {
        LlmNodeEvent out = ne::Done{turn};
        if (!co_await emit(events, out)) co_return TurnEnd::EndNode;
        co_return TurnEnd::Idle;
      } else if (std::holds_alternative<le::Cancelled>(*chat_event)) {
        LlmNodeEvent out = ne::Cancelled{turn};
        if (!cancel_reported && !co_await emit(events, out)) co_return TurnEnd::EndNode;
        co_return TurnEnd::Idle;
      } else if (auto* error = std::get_if<le::Error>(&*chat_event)) {
        LlmNodeEvent out = ne::Failed{turn, error->message};
        if (!co_await emit(events, out)) co_return TurnEnd::EndNode;
        co_return TurnEnd::Idle;
      }
      continue;  // tool calls are not used here
    }
    auto& command = std::get<1>(input);
    if (!command) {
      tell(client, lc::Shutdown{});
      co_return TurnEnd::EndNode;
    }
    if (auto* cancel = std::get_if<nc::Cancel>(&*command)) {
      tell(client, lc::Cancel{});
      cancel_reported = true;
      LlmNodeEvent out = ne::Cancelled{cancel->turn_id};
      if (!co_await emit(events, out)) co_return TurnEnd::EndNode;
    } else if (std::holds_alternative<nc::Shutdown>(*command)) {
      tell(client, lc::Shutdown{});
      LlmNodeEvent out = ne::Closed{};
      (void)co_await emit(events, out);
      co_return TurnEnd::EndNode;
    }
    // A second request while a turn runs is dropped.
  }
}

struct PolishNodeBody {
  base::rt::Runtime* runtime;
  PolishNodeSetup setup;
  boost::asio::awaitable<void> operator()(base::rt::Receiver<LlmNodeCommand> commands,
                                          base::rt::Sender<LlmNodeEvent> events) {
    return spawn_kivo_polish_node(runtime, std::move(setup), std::move(commands), std::move(events));
  }
};

}  // namespace

std::chrono::seconds polish_stall_bound(const chat::LlmConfig& config) noexcept {
  const auto set = config.stall_timeout_secs;
  if (set && *set > 0 && *set != kivo_llm::openai::config::kDefaultStallTimeoutSecs) {
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(*set, 86'400)));
  }
  return kPolishStallBound;
}

std::string polish_stalled_message(std::chrono::seconds bound) {
  return "Polish stopped: the language model sent nothing for " + std::to_string(bound.count()) +
         " s; the transcript is kept";
}

boost::asio::awaitable<void> spawn_kivo_polish_node(base::rt::Runtime* runtime, PolishNodeSetup setup,
                                                    base::rt::Receiver<LlmNodeCommand> commands,
                                                    base::rt::Sender<LlmNodeEvent> events) {
  auto [client_tx, client_rx] = base::rt::unbounded_channel<chat::LlmCommand>();
  auto [chat_tx, chat_rx] = base::rt::unbounded_channel<chat::LlmEvent>();
  ChatSender client = std::move(client_tx);
  base::rt::Receiver<chat::LlmEvent> chat_events = std::move(chat_rx);
  // The client ends when its command queue closes or after Shutdown; its handle is
  // dropped with the node.
  chat::ChatClientTask client_task = setup.spawn_client(*runtime, setup.llm_config, std::move(client_rx), std::move(chat_tx));
  std::minstd_rand rng = kivo_voice_engine::detail::seeded_rng();
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) {
      tell(client, lc::Shutdown{});
      break;
    }
    if (auto* request = std::get_if<nc::Request>(&*command)) {
      nc::Request taken = std::move(*request);
      const TurnEnd end =
          co_await run_turn(std::move(taken), setup, rng, client, chat_events, commands, events, runtime->clock());
      if (end == TurnEnd::EndNode) break;
    } else if (auto* cancel = std::get_if<nc::Cancel>(&*command)) {
      tell(client, lc::Cancel{});
      LlmNodeEvent out = ne::Cancelled{cancel->turn_id};
      if (!co_await emit(events, out)) break;
    } else {
      tell(client, lc::Shutdown{});
      LlmNodeEvent out = ne::Closed{};
      (void)co_await emit(events, out);
      break;
    }
  }
}

PolishNodeHandle spawn_polish_node(base::rt::Runtime& runtime, PolishNodeSetup setup) {
  return spawn_node_with_capacity<LlmNodeCommand, LlmNodeEvent>(runtime, node::kNodeCommandCapacity,
                                                                node::kNodeEventCapacity,
                                                                PolishNodeBody{&runtime, std::move(setup)});
}

}  // namespace kivo_voice_pipeline::adapters::kivo_polish
