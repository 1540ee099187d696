// Shared pieces of the pipeline tests: a runtime on a manual clock, a bounded wait for
// task progress, a scripted recognition adapter and a scripted chat client.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <random>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "kivo_voice_pipeline/adapters/asr.h"
#include "kivo_voice_pipeline/chat.h"
#include "kivo_voice_engine/select_either.h"
#include "kivo_voice_pipeline/node.h"
#include "kivo_voice_pipeline/runner.h"

namespace kivo_voice_pipeline::test_support {

// A runtime whose clock moves only when the test says so.
struct ManualRuntime {
  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime rt{[this] {
    base::rt::RuntimeOptions options;
    options.worker_threads = 2;
    options.clock = clock;
    return options;
  }()};
};

// Waits (real time, bounded) for other tasks to make progress; never a time rule.
template <class F>
[[nodiscard]] bool spin_until(F done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A recognition adapter that answers from a script and records its calls. The calls
// are recorded under a lock because the test thread reads them while the node runs.
class ScriptedAdapter final : public adapters::AsrAdapter {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<std::string> calls;
    std::deque<std::vector<adapters::AsrAdapterEvent>> audio_results;  // one entry per accept_audio
    std::deque<std::string> commit_results;
    std::optional<AsrContext> last_context;
    void record(std::string call) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
    }
    std::vector<std::string> snapshot() {
      std::lock_guard lock(mu);
      return calls;
    }
  };

  explicit ScriptedAdapter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void start_turn() override { shared_->record("start_turn"); }
  std::vector<adapters::AsrAdapterEvent> accept_audio(const AudioFrame&) override {
    shared_->record("audio");
    std::lock_guard lock(shared_->mu);
    if (shared_->audio_results.empty()) return {};
    auto out = std::move(shared_->audio_results.front());
    shared_->audio_results.pop_front();
    return out;
  }
  void update_context(const AsrContext& context) override {
    shared_->record("update_context");
    std::lock_guard lock(shared_->mu);
    shared_->last_context = context;
  }
  void update_hotwords(std::optional<AsrHotwords>) override { shared_->record("update_hotwords"); }
  void cancel() override { shared_->record("cancel"); }
  boost::asio::awaitable<std::string> commit() override {
    shared_->record("commit");
    std::string text;
    {
      std::lock_guard lock(shared_->mu);
      if (!shared_->commit_results.empty()) {
        text = std::move(shared_->commit_results.front());
        shared_->commit_results.pop_front();
      }
    }
    co_return text;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// A chat client run by the polish node: each Generate is recorded and answered with
// the next scripted reply; a reply of nothing holds the turn open until Cancel, which
// is answered with Cancelled.
class ScriptedChat {
 public:
  struct State {
    std::mutex mu;
    std::vector<chat::LlmCommand> commands;
    std::deque<std::optional<std::vector<chat::LlmEvent>>> replies;
  };

  ScriptedChat() : state_(std::make_shared<State>()) {}

  void reply(std::vector<chat::LlmEvent> events) {
    std::lock_guard lock(state_->mu);
    state_->replies.emplace_back(std::move(events));
  }
  void hold() {
    std::lock_guard lock(state_->mu);
    state_->replies.emplace_back(std::nullopt);
  }
  [[nodiscard]] std::vector<chat::LlmCommand> commands() const {
    std::lock_guard lock(state_->mu);
    return state_->commands;
  }

  [[nodiscard]] chat::ChatClientSpawner spawner() const {
    return [state = state_](base::rt::Runtime& rt, const chat::LlmConfig&, base::rt::Receiver<chat::LlmCommand> commands,
                            base::rt::UnboundedSender<chat::LlmEvent> events) {
      return rt.spawn(run(state, std::move(commands), std::move(events)));
    };
  }

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<State> state, base::rt::Receiver<chat::LlmCommand> commands,
                                          base::rt::UnboundedSender<chat::LlmEvent> events) {
    while (auto command = co_await commands.recv()) {
      std::optional<std::vector<chat::LlmEvent>> reply;
      bool generate = std::holds_alternative<chat::llm_command::Generate>(*command);
      bool cancel = std::holds_alternative<chat::llm_command::Cancel>(*command);
      bool shutdown = std::holds_alternative<chat::llm_command::Shutdown>(*command);
      {
        std::lock_guard lock(state->mu);
        if (generate && !state->replies.empty()) {
          reply = std::move(state->replies.front());
          state->replies.pop_front();
        }
      }
      if (reply) {
        for (auto& e : *reply) (void)events.send(std::move(e));
      }
      if (cancel) (void)events.send(chat::llm_event::Cancelled{});
      {
        // Recorded after the answer went out, so a test that saw the command also
        // knows its answer is queued.
        std::lock_guard lock(state->mu);
        state->commands.push_back(*command);
      }
      if (shutdown) co_return;
    }
  }

  std::shared_ptr<State> state_;
};

// A node the test drives by hand: every command it receives is passed to the test,
// and events the test injects are sent as the node's own.
template <class C, class E>
struct ManualNode {
  base::rt::Receiver<C> seen;
  base::rt::Sender<E> inject;
  NodeHandle<C, E> handle;

  static boost::asio::awaitable<void> body(base::rt::Receiver<C> commands, base::rt::Sender<E> events,
                                           base::rt::UnboundedSender<C> seen, base::rt::Receiver<E> injected) {
    std::minstd_rand rng = kivo_voice_engine::detail::seeded_rng();
    for (;;) {
      auto command_branch = base::rt::when(true, commands);
      auto inject_branch = base::rt::when(true, injected);
      auto next = co_await kivo_voice_engine::detail::select_either(rng, command_branch, inject_branch);
      if (next.index() == 0) {
        auto& command = std::get<0>(next);
        if (!command) co_return;
        (void)seen.send(std::move(*command));
      } else {
        auto& e = std::get<1>(next);
        if (!e) co_return;
        auto sent = co_await events.send(std::move(*e));
        if (!sent) co_return;
      }
    }
  }

  static ManualNode start(base::rt::Runtime& rt) {
    auto [seen_tx, seen_rx] = base::rt::unbounded_channel<C>();
    auto [inject_tx, inject_rx] = base::rt::channel<E>(64);
    auto handle = spawn_node_with_capacity<C, E>(
        rt, 64, 256,
        [seen_tx = std::move(seen_tx), inject_rx = std::make_shared<base::rt::Receiver<E>>(std::move(inject_rx))](
            base::rt::Receiver<C> commands, base::rt::Sender<E> events) mutable {
          return body(std::move(commands), std::move(events), std::move(seen_tx), std::move(*inject_rx));
        });
    return ManualNode{std::move(seen_rx), std::move(inject_tx), std::move(handle)};
  }

  // The next command the node received.
  C next_command() {
    auto c = seen.blocking_recv();
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : C{};
  }
  void send_event(E e) { EXPECT_TRUE(inject.blocking_send(std::move(e)).has_value()); }
};

// Reads events until `count` arrived (or the pipeline ended).
inline std::vector<PipelineEvent> take_events(PipelineHandle& handle, std::size_t count) {
  std::vector<PipelineEvent> out;
  while (out.size() < count) {
    auto e = handle.blocking_next_event();
    if (!e) break;
    out.push_back(std::move(*e));
  }
  return out;
}

// Events with the elapsed time of every TurnTiming set to 0, for exact comparisons.
inline std::vector<PipelineEvent> without_times(std::vector<PipelineEvent> events) {
  for (auto& e : events) {
    if (auto* t = std::get_if<event::TurnTiming>(&e)) t->elapsed_ms = 0;
  }
  return events;
}

inline event::TurnTiming timing(std::string turn, TurnStage stage) { return {std::move(turn), stage, 0}; }

}  // namespace kivo_voice_pipeline::test_support
