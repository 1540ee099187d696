// The polish node against a scripted chat client.
#include "kivo_voice_pipeline/adapters/kivo_polish.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/testing/scripted_server.h"
#include "test_support.h"

namespace kivo_voice_pipeline::adapters::kivo_polish {
namespace {

using namespace test_support;  // NOLINT
namespace nc = llm_node_command;
namespace ne = llm_node_event;
namespace le = chat::llm_event;
using Events = std::vector<LlmNodeEvent>;

struct Node {
  ManualRuntime m;
  ScriptedChat chat;
  std::optional<PolishNodeHandle> handle;
  std::optional<base::rt::Receiver<LlmNodeEvent>> events;

  void start() {
    handle.emplace(spawn_polish_node(m.rt, PolishNodeSetup{{}, {{{"user", "Fix: {{dictation_text}}"}}}, {}, chat.spawner()}));
    auto [tx, rx] = base::rt::channel<LlmNodeEvent>(256);
    handle->forward_events(m.rt, std::move(tx), [](LlmNodeEvent e) { return e; });
    events.emplace(std::move(rx));
  }
  void send(LlmNodeCommand c) { ASSERT_TRUE(m.rt.block_on(handle->send(std::move(c))).has_value()); }
  Events take(std::size_t n) {
    Events out;
    while (out.size() < n) {
      auto e = events->blocking_recv();
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }
};

TEST(PolishNode, StreamsOneTurnPerRequestAndReportsFailures) {
  Node n;
  n.chat.reply({le::TextDelta{"A"}, le::ToolCall{}, le::TextDelta{"B"}, le::Done{}});
  n.chat.reply({le::Error{"upstream returned error: 500 busy"}});
  n.start();
  n.send(nc::Request{"turn-1", "a b"});
  EXPECT_EQ(n.take(3), (Events{ne::Delta{"turn-1", "A"}, ne::Delta{"turn-1", "B"}, ne::Done{"turn-1"}}));
  n.send(nc::Request{"turn-2", "c"});
  EXPECT_EQ(n.take(1), (Events{ne::Failed{"turn-2", "upstream returned error: 500 busy"}}));
  n.send(nc::Shutdown{});
  EXPECT_EQ(n.take(5), (Events{ne::Closed{}}));
  // The node closes without waiting for the client, which records each command after
  // answering it: the Shutdown (or the second Generate) may still be on its way.
  ASSERT_TRUE(spin_until([&] { return n.chat.commands().size() >= 3; }));
  const auto commands = n.chat.commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(std::get<chat::llm_command::Generate>(commands[0]).messages[0].content, "Fix: a b");
  EXPECT_TRUE(std::holds_alternative<chat::llm_command::Shutdown>(commands[2]));
}

TEST(PolishNode, CancelIsReportedOnceAndStaleEventsAreDiscarded) {
  Node n;
  n.chat.reply({le::TextDelta{"fresh"}, le::Done{}});
  n.chat.hold();
  n.start();
  n.send(nc::Cancel{"idle"});  // while idle: still reported
  EXPECT_EQ(n.take(1), (Events{ne::Cancelled{"idle"}}));
  // The client answered that cancel too; the stale report is discarded with the next request.
  ASSERT_TRUE(spin_until([&] { return n.chat.commands().size() == 1; }));
  n.send(nc::Request{"turn-1", "x"});
  EXPECT_EQ(n.take(2), (Events{ne::Delta{"turn-1", "fresh"}, ne::Done{"turn-1"}}));
  n.send(nc::Request{"turn-2", "y"});
  ASSERT_TRUE(spin_until([&] { return n.chat.commands().size() == 3; }));
  n.send(nc::Request{"turn-2b", "dropped"});  // a second request during the turn
  n.send(nc::Cancel{"turn-2"});
  ASSERT_TRUE(spin_until([&] { return n.chat.commands().size() == 4; }));
  n.send(nc::Shutdown{});
  // The chat client's own cancelled report gives no second Cancelled.
  EXPECT_EQ(n.take(5), (Events{ne::Cancelled{"turn-2"}, ne::Closed{}}));
  std::size_t generates = 0;
  for (const auto& c : n.chat.commands()) generates += std::holds_alternative<chat::llm_command::Generate>(c) ? 1 : 0;
  EXPECT_EQ(generates, 2u);
}

TEST(PolishNode, ClosedCommandQueueShutsTheClientDown) {
  Node n;
  n.start();
  auto task = n.handle->take_task();
  n.handle.reset();
  EXPECT_TRUE(n.take(1).empty());
  EXPECT_TRUE(task->blocking_join().has_value());
  ASSERT_TRUE(spin_until([&] { return !n.chat.commands().empty(); }));
  EXPECT_TRUE(std::holds_alternative<chat::llm_command::Shutdown>(n.chat.commands().back()));
}

// The build's chat client streams a loopback service's answer through the node.
TEST(PolishNode, BuiltInClientStreamsTheServiceAnswer) {
  using base::http::testing::Reply;
  auto server = base::http::testing::ScriptedServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  const auto sse = [](std::string_view text) {
    return R"(data: {"choices":[{"delta":{"content":")" + std::string(text) + "\"}}]}\n\n";
  };
  (*server)->add_reply(Reply::head(200, {{"Content-Type", "text/event-stream"}})
                           .chunk(sse("Hel") + sse("lo"))
                           .chunk("data: [DONE]\n\n")
                           .end_chunks());
  Node n;
  n.handle.emplace(spawn_polish_node(
      n.m.rt, PolishNodeSetup{chat::LlmConfig::openai_compatible((*server)->url("/v1"), "polish-model", ""),
                              {{{"user", "Fix: {{dictation_text}}"}}},
                              {}}));
  auto [tx, rx] = base::rt::channel<LlmNodeEvent>(256);
  n.handle->forward_events(n.m.rt, std::move(tx), [](LlmNodeEvent e) { return e; });
  n.events.emplace(std::move(rx));
  n.send(nc::Request{"turn-1", "a b"});
  EXPECT_EQ(n.take(3), (Events{ne::Delta{"turn-1", "Hel"}, ne::Delta{"turn-1", "lo"}, ne::Done{"turn-1"}}));
  const auto requests = (*server)->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("Fix: a b"), std::string::npos);
  EXPECT_NE(requests[0].body.find("polish-model"), std::string::npos);
}


// A language-model service that sends a first delta and then nothing: the turn fails after
// the polish bound without progress (30 s by default, the configuration's own stall time
// where one was set), not after the chat client's 300 s, and the request is cancelled.
TEST(PolishNode, AStalledStreamFailsTheTurnAtThePolishBound) {
  using base::http::testing::Reply;
  EXPECT_EQ(polish_stall_bound(chat::LlmConfig{}), std::chrono::seconds(30));
  chat::LlmConfig own;
  own.stall_timeout_secs = 12;
  EXPECT_EQ(polish_stall_bound(own), std::chrono::seconds(12));
  own.stall_timeout_secs = std::nullopt;
  EXPECT_EQ(polish_stall_bound(own), std::chrono::seconds(30));

  auto server = base::http::testing::ScriptedServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  (*server)->add_reply(Reply::head(200, {{"Content-Type", "text/event-stream"}})
                           .chunk(R"(data: {"choices":[{"delta":{"content":"Hel"}}]})" "\n\n")
                           .stall());
  Node n;
  n.handle.emplace(spawn_polish_node(
      n.m.rt, PolishNodeSetup{chat::LlmConfig::openai_compatible((*server)->url("/v1"), "polish-model", ""),
                              {{{"user", "Fix: {{dictation_text}}"}}},
                              {}}));
  auto [tx, rx] = base::rt::channel<LlmNodeEvent>(256);
  n.handle->forward_events(n.m.rt, std::move(tx), [](LlmNodeEvent e) { return e; });
  n.events.emplace(std::move(rx));
  n.send(nc::Request{"turn-1", "a b"});
  EXPECT_EQ(n.take(1), (Events{ne::Delta{"turn-1", "Hel"}}));
  // The bound runs from the last progress: 29 s pass quietly, the 30th ends the turn.
  ASSERT_TRUE(spin_until([&] { return n.m.clock->parked() >= 1; }));
  n.m.clock->advance(std::chrono::seconds(29));
  ASSERT_TRUE(spin_until([&] { return n.m.clock->parked() >= 1; }));
  EXPECT_FALSE(n.events->try_recv().has_value());
  n.m.clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(n.take(1), (Events{ne::Failed{"turn-1", polish_stalled_message(std::chrono::seconds(30))}}));
  EXPECT_EQ(polish_stalled_message(std::chrono::seconds(30)),
            "Polish stopped: the language model sent nothing for 30 s; the transcript is kept");
  n.send(nc::Shutdown{});
  EXPECT_EQ(n.take(1), (Events{ne::Closed{}}));
}

}  // namespace
}  // namespace kivo_voice_pipeline::adapters::kivo_polish
