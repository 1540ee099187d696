#include "kivo_voice_pipeline/adapters/engine_asr.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kivo_voice_provider/testing/volcano_server.h"
#include "kivo_voice_provider/xai.h"
#include "test_support.h"

namespace kivo_voice_pipeline::adapters::engine_asr {
namespace {

using namespace test_support;  // NOLINT
namespace engine = kivo_voice_engine::asr;
namespace ec = kivo_voice_engine::asr::asr_command;
namespace ee = kivo_voice_engine::asr::asr_event;
using Out = std::vector<AsrAdapterEvent>;

TEST(AppendAsrText, JoinsAsTheLanguageWrites) {
  struct Case {
    const char* left;
    const char* right;
    const char* joined;
  };
  const Case cases[] = {
      // Latin words, and Latin punctuation before a Latin word or number: one space.
      {"hello", "world", "hello world"},
      {"route 66", "9am", "route 66 9am"},
      {"hello from the harness.", "see you soon.", "hello from the harness. see you soon."},
      {"Wait,", "what", "Wait, what"},
      {"Really?", "Yes!", "Really? Yes!"},
      {"Stop!", "2 more", "Stop! 2 more"},
      {"as follows:", "one", "as follows: one"},
      {"(quietly)", "then", "(quietly) then"},
      {"He said \"no\"", "and left", "He said \"no\" and left"},
      {"Well\u2026", "maybe", "Well\u2026 maybe"},
      {"caf\u00e9", "au lait", "caf\u00e9 au lait"},
      {"Stra\u00dfe", "\u00dcber", "Stra\u00dfe \u00dcber"},
      {"Vi\u1ec7t", "Nam", "Vi\u1ec7t Nam"},
      // CJK text and its own punctuation: no space, whatever is beside it.
      {"\u4f60\u597d", "\u4e16\u754c", "\u4f60\u597d\u4e16\u754c"},
      {"\u4f60\u597d\u3002", "\u4e16\u754c", "\u4f60\u597d\u3002\u4e16\u754c"},
      {"\u4f60\u597d\u3002", "Next", "\u4f60\u597d\u3002Next"},
      {"open", "\u7ec8\u7aef", "open\u7ec8\u7aef"},
      {"Done.", "\u4e16\u754c", "Done.\u4e16\u754c"},
      {"\u7ec8\u7aef", "open", "\u7ec8\u7aefopen"},
      // Nothing added beside whitespace, before punctuation, or to an empty side.
      {"tail ", "head", "tail head"},
      {"end.", " next", "end. next"},
      {"word", ".", "word."},
      {"word", ", and", "word, and"},
      {"", "only", "only"},
      {"only", "", "only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.left) + "|" + c.right);
    EXPECT_EQ(append_asr_text(c.left, c.right), c.joined);
  }
}

TEST(EngineAsrTurnText, PartialsReplaceAndFinalsCommit) {
  EngineAsrTurnText t;
  EXPECT_EQ(t.accept_partial("hel"), "hel");
  EXPECT_EQ(t.accept_partial("hello"), "hello");
  t.accept_segment_final("");  // an empty final commits the last partial
  EXPECT_EQ(t.committed, "hello");
  EXPECT_EQ(t.accept_partial("there"), "hello there");
  t.accept_segment_final("there,");
  EXPECT_EQ(t.turn_text(), "hello there,");
  EXPECT_EQ(t.accept_partial(""), "hello there,");
  EngineAsrTurnText empty;
  EXPECT_EQ(empty.accept_partial(""), std::nullopt);
}

// An adapter over queues the test holds: it sees every engine command and feeds events.
struct Fixture {
  ManualRuntime m;
  base::rt::Receiver<engine::AsrCommand> commands;
  base::rt::UnboundedSender<engine::AsrEvent> events;
  std::unique_ptr<EngineAsrAdapter> adapter;

  explicit Fixture(CommitMode mode = CommitMode::Answer)
      : commands(base::rt::unbounded_channel<engine::AsrCommand>().second),
        events(base::rt::unbounded_channel<engine::AsrEvent>().first) {
    auto [cmd_tx, cmd_rx] = base::rt::unbounded_channel<engine::AsrCommand>();
    auto [ev_tx, ev_rx] = base::rt::unbounded_channel<engine::AsrEvent>();
    commands = std::move(cmd_rx);
    events = std::move(ev_tx);
    adapter = std::make_unique<EngineAsrAdapter>(*m.clock, std::move(cmd_tx), std::move(ev_rx), std::nullopt, mode);
  }
  std::vector<engine::AsrCommand> sent() {
    std::vector<engine::AsrCommand> out;
    while (auto c = commands.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  void feed(engine::AsrEvent e) { ASSERT_TRUE(events.send(std::move(e)).has_value()); }
  // Runs commit as a task so the test can move the clock while it waits.
  base::rt::JoinHandle<std::string> commit() { return m.rt.spawn(commit_task(adapter.get())); }
  static boost::asio::awaitable<std::string> commit_task(EngineAsrAdapter* a) { co_return co_await a->commit(); }
};

TEST(EngineAsrAdapter, TurnCommandsAndWholeTurnEvents) {
  Fixture f;
  EXPECT_TRUE(f.adapter->accept_audio(AudioFrame{"local", {0.5f}, 16000, 1}).empty());
  f.adapter->start_turn();  // already active: nothing sent
  EXPECT_TRUE(f.adapter->accept_audio(AudioFrame{"local", {0.25f}, 16000, 1}).empty());
  EXPECT_EQ(f.sent(), (std::vector<engine::AsrCommand>{ec::StartTurn{}, ec::Audio{{0.5f}}, ec::Audio{{0.25f}}}));

  f.feed(ee::Partial{"one"});
  f.feed(ee::Partial{"two"});
  f.feed(ee::Final{"two"});
  f.feed(ee::Partial{"three"});
  EXPECT_EQ(f.adapter->drain_events(),
            (Out{asr_adapter_event::Partial{"one"}, asr_adapter_event::Partial{"two"}, asr_adapter_event::Final{"two"},
                 asr_adapter_event::Partial{"two three"}}));
  f.feed(ee::Error{engine::AsrError{"connection error: reset"}});
  EXPECT_TRUE(f.adapter->drain_events().empty());
  EXPECT_EQ(f.adapter->turn_text().turn_text(), "ASR error: connection error: reset");
  f.feed(ee::Partial{"again"});  // a new partial replaces the error and what came before
  EXPECT_EQ(f.adapter->drain_events(), (Out{asr_adapter_event::Partial{"again"}}));

  AsrContext context{{{"surface", "terminal"}}, AsrHotwords{{{"tmux", 1, 1, std::nullopt}}, 0, 0}};
  f.adapter->update_context(context);
  f.adapter->cancel();
  EXPECT_EQ(f.sent(), (std::vector<engine::AsrCommand>{ec::UpdateContext{engine::EngineContext{context.text_hints, context.hotwords}},
                                                       ec::Cancel{}}));
  EXPECT_EQ(f.adapter->turn_text().turn_text(), "");
}

// The service has the turn's last audio only with the Commit, so its answer (the last
// sentence's final, then the session's end) comes a round trip and a second pass later:
// here 800 ms. A partial, or the final of an earlier sentence arriving meanwhile, does
// not end the wait; the session's end does, with every word.
TEST(EngineAsrAdapter, CommitWaitsForItsAnswerPastALateEarlierFinal) {
  Fixture f;
  f.adapter->start_turn();
  f.feed(ee::Partial{"hello from the harness. see you"});
  auto commit = f.commit();
  ASSERT_TRUE(spin_until([&] { return f.m.clock->parked() == 1; }));
  f.m.clock->advance(std::chrono::milliseconds(400));
  f.feed(ee::Final{"hello from the harness."});  // the first sentence, late
  ASSERT_TRUE(spin_until([&] { return f.m.clock->parked() == 1; }));
  f.feed(ee::Partial{"see you"});
  ASSERT_TRUE(spin_until([&] { return f.m.clock->parked() == 1; }));
  f.m.clock->advance(std::chrono::milliseconds(400));
  ASSERT_TRUE(spin_until([&] { return f.m.clock->parked() == 1; }));
  EXPECT_FALSE(commit.is_finished()) << "ended 800 ms after the Commit without its answer";
  f.feed(ee::Final{"see you soon."});
  f.feed(ee::SessionEnded{});
  EXPECT_EQ(commit.blocking_join().value(), "hello from the harness. see you soon.");
  EXPECT_EQ(f.sent().back(), engine::AsrCommand(ec::Commit{}));
}

// The engine may answer the Commit before the commit first reads its queue: an error or
// the session's end found there ends the wait as it does arriving during it. A final the
// turn read before, or one already waiting, finished an earlier sentence and answers
// nothing: the wait goes on for the Commit's own answer.
TEST(EngineAsrAdapter, CommitStopsAtItsAnswerNotAnEarlierFinal) {
  const engine::AsrEvent refused = ee::Error{engine::AsrError{"connection error: HTTP error: 403 Forbidden"}};
  struct Case {
    const char* name;
    std::vector<engine::AsrEvent> drained;  // read by the turn before the commit
    std::vector<engine::AsrEvent> queued;   // waiting when the commit starts
    std::vector<engine::AsrEvent> during;   // arriving while it waits
    std::string result;
  };
  const Case cases[] = {
      {"earlier final, then the answer", {ee::Final{"One."}, ee::Partial{"Two"}}, {},
       {ee::Final{"Two, three."}, ee::SessionEnded{}}, "One. Two, three."},
      {"earlier final queued, then the answer", {}, {ee::Partial{"One"}, ee::Final{"One."}, ee::Partial{"Two"}},
       {ee::Final{"Two."}, ee::SessionEnded{}}, "One. Two."},
      {"earlier final, then the session ends", {ee::Final{"One."}}, {}, {ee::Partial{"Two"}, ee::SessionEnded{}},
       "One. Two"},
      {"finals while waiting, then the session ends", {}, {ee::Partial{"almost"}},
       {ee::Final{"almost there."}, ee::Final{"And back."}, ee::SessionEnded{}}, "almost there. And back."},
      {"error while waiting", {}, {ee::Partial{"lost"}}, {ee::Error{engine::AsrError{"rate limited by upstream"}}},
       "ASR error: rate limited by upstream"},
      {"session end while waiting", {}, {ee::Partial{"kept"}}, {ee::SessionEnded{}}, "kept"},
      {"error queued", {}, {ee::Connection{false}, refused, ee::SessionEnded{}}, {},
       "ASR error: connection error: HTTP error: 403 Forbidden"},
      {"session end queued", {}, {ee::Partial{"kept"}, ee::SessionEnded{}}, {}, "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.adapter->start_turn();
    for (const auto& e : c.drained) f.feed(e);
    (void)f.adapter->drain_events();
    for (const auto& e : c.queued) f.feed(e);
    auto commit = f.commit();
    // Fed once the commit waits (an event the turn read before the commit does not end it).
    ASSERT_TRUE(spin_until([&] { return commit.is_finished() || f.m.clock->pending() == 1; }));
    if (c.during.empty()) {
      EXPECT_TRUE(commit.is_finished()) << "answered before the wait, yet waiting on the clock";
      if (!commit.is_finished()) f.m.clock->advance(kSessionEndWait);
    } else {
      EXPECT_FALSE(commit.is_finished()) << "ended before its answer";
    }
    for (const auto& e : c.during) {
      EXPECT_FALSE(commit.is_finished()) << "ended before its answer";
      f.feed(e);
      if (&e != &c.during.back()) {
        ASSERT_TRUE(spin_until([&] { return f.m.clock->parked() == 1; }));
      }
    }
    EXPECT_EQ(commit.blocking_join().value(), c.result);  // no clock movement needed
  }
}

// A Commit the engine never answers (an engine that hangs: its own bound ends a stalled
// service's session) ends at the adapter's last-resort bound with the turn's text.
TEST(EngineAsrAdapter, AnUnansweredCommitEndsAtTheLastResortBound) {
  Fixture f;
  f.adapter->start_turn();
  f.feed(ee::Final{"done."});
  f.feed(ee::Partial{"tail"});
  (void)f.adapter->drain_events();
  auto commit = f.commit();
  ASSERT_TRUE(spin_until([&] { return f.m.clock->parked() == 1; }));
  f.m.clock->advance(kSessionEndWait - std::chrono::milliseconds(1));
  ASSERT_TRUE(spin_until([&] { return f.m.clock->parked() == 1; }));
  EXPECT_FALSE(commit.is_finished());
  f.m.clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(commit.blocking_join().value(), "done. tail");
}

// Multi-sentence dictation through a scripted Volcano service: the first sentence's final
// comes while the user speaks on, the last sentence only in the answer to the last
// packet. The commit waits for that answer (the adapter's clock stands still, so only an
// answer ends the wait) and the last words are in the text.
TEST(EngineAsrAdapter, TheLastSentenceAfterASegmentFinalIsKept) {
  namespace vt = kivo_voice_provider::testing;
  auto server = vt::ScriptedVolcanoServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  (*server)->set_script({
      vt::WaitFrames{3},
      vt::SendBinary{vt::full_response_frame(
          R"({"result":{"text":"First sentence.","utterances":[{"text":"First sentence.","start_time":0,"end_time":900,"definite":true}]}})",
          1)},
      vt::WaitLast{},
      vt::SendBinary{vt::full_response_frame(
          R"({"result":{"text":"First sentence. Second one.","utterances":[{"text":"First sentence.","start_time":0,"end_time":900,"definite":true},{"text":"Second one.","start_time":1000,"end_time":1600,"definite":true}]}})",
          -2)},
  });
  kivo_voice_provider::VolcanoAsrConfig config;
  config.endpoint_url = (*server)->url();
  config.access_key = "ak";
  config.app_key = "app";
  base::rt::Runtime rt;
  base::rt::ManualClock still;
  auto [cmd_tx, cmd_rx] = base::rt::unbounded_channel<engine::AsrCommand>();
  auto [ev_tx, ev_rx] = base::rt::unbounded_channel<engine::AsrEvent>();
  auto task = engine::spawn_asr_from_provider(rt, engine::make_provider(kivo_voice_engine::AsrConfig(config)),
                                              std::move(cmd_rx), std::move(ev_tx));
  EngineAsrAdapter adapter(still, std::move(cmd_tx), std::move(ev_rx), std::move(task), CommitMode::Answer);
  for (int i = 0; i < 3; ++i) (void)adapter.accept_audio(AudioFrame{"local", std::vector<float>(3200, 0.1f), 16000, 1});
  // The first sentence's final has reached the turn before the user lets go.
  ASSERT_TRUE(spin_until([&] {
    (void)adapter.drain_events();
    return adapter.turn_text().committed == "First sentence.";
  }));
  (void)adapter.accept_audio(AudioFrame{"local", std::vector<float>(1000, 0.1f), 16000, 1});  // under one packet
  auto commit = rt.spawn(Fixture::commit_task(&adapter));
  EXPECT_EQ(commit.blocking_join().value(), "First sentence. Second one.");
}

TEST(EngineAsrAdapter, SessionEndModeWaitsForTheSessionEnd) {
  Fixture f(CommitMode::SessionEnd);
  f.adapter->start_turn();
  f.feed(ee::Final{"a"});  // taken as the commit starts
  auto commit = f.commit();
  // The adapter's text is the commit task's while it runs: the test follows it only
  // through the wait the task parks in on the clock.
  ASSERT_TRUE(spin_until([&] { return f.m.clock->parked() == 1; }));
  f.feed(ee::Final{"b"});  // wakes the wait, which parks again
  ASSERT_TRUE(spin_until([&] { return f.m.clock->parked() == 1; }));
  EXPECT_FALSE(commit.is_finished());
  f.feed(ee::SessionEnded{});
  EXPECT_EQ(commit.blocking_join().value(), "a b");
}

// A turn waits on for the engine's answer however long its connection takes, whether it
// is still opening or open and whether anything was heard: the engine's error (a failed
// connection, a service that never answered) is the turn's text, a session end with
// nothing is an empty turn.
TEST(EngineAsrAdapter, ATurnWaitsForTheEnginesAnswerWhileItsConnectionOpens) {
  const ee::Connection opening{false};
  const ee::Connection open{true};
  const engine::AsrEvent unanswered =
      ee::Error{engine::AsrError{"connection error: the recognition service did not finish the session in time"}};
  struct Case {
    const char* name;
    std::vector<engine::AsrEvent> before;  // waiting when commit starts
    std::vector<engine::AsrEvent> during;  // arriving a second later
    std::string result;
  };
  const Case cases[] = {
      {"opening, then failing", {opening}, {ee::Error{engine::AsrError{"connection error: handshake timed out"}}},
       "ASR error: connection error: handshake timed out"},
      {"opening, then open, then never answered", {opening}, {open, unanswered},
       "ASR error: connection error: the recognition service did not finish the session in time"},
      {"open and never answered", {opening, open}, {unanswered},
       "ASR error: connection error: the recognition service did not finish the session in time"},
      {"open, then the session ends with nothing", {opening, open}, {ee::SessionEnded{}}, ""},
      {"open, then a late partial and the end", {opening, open}, {ee::Partial{"late"}, ee::SessionEnded{}}, "late"},
      {"opening with text heard", {opening, ee::Partial{"heard"}}, {ee::Final{"heard it."}, ee::SessionEnded{}},
       "heard it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.adapter->start_turn();
    for (const auto& e : c.before) f.feed(e);
    auto commit = f.commit();
    ASSERT_TRUE(spin_until([&] { return f.m.clock->parked() == 1; }));
    f.m.clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(spin_until([&] { return f.m.clock->parked() == 1; }));
    EXPECT_FALSE(commit.is_finished());
    for (const auto& e : c.during) f.feed(e);
    EXPECT_EQ(commit.blocking_join().value(), c.result);
  }
}

// A scripted Volcano service that takes the handshake and every audio packet and never
// answers: the engine ends the stream at its bound, and its failure, not an empty turn,
// is what the commit returns.
TEST(EngineAsrAdapter, AServiceThatNeverAnswersIsTheTurnsError) {
  auto server = kivo_voice_provider::testing::ScriptedVolcanoServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  (*server)->set_script({kivo_voice_provider::testing::WaitLast{}});
  kivo_voice_provider::VolcanoAsrConfig config;
  config.endpoint_url = (*server)->url();
  config.access_key = "ak";
  config.app_key = "app";
  base::rt::Runtime rt;
  auto [cmd_tx, cmd_rx] = base::rt::unbounded_channel<engine::AsrCommand>();
  auto [ev_tx, ev_rx] = base::rt::unbounded_channel<engine::AsrEvent>();
  auto task = engine::spawn_per_session_asr_from_provider(rt, engine::make_provider(kivo_voice_engine::AsrConfig(config)),
                                                          std::move(cmd_rx), std::move(ev_tx),
                                                          std::chrono::milliseconds(800));
  EngineAsrAdapter adapter(rt.clock(), std::move(cmd_tx), std::move(ev_rx), std::move(task), CommitMode::Answer);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(adapter.accept_audio(AudioFrame{"local", std::vector<float>(1600, 0.1f), 16000, 1}).empty());
  // Committed once the service holds the audio, so the stream is open and heard nothing.
  ASSERT_TRUE(spin_until([&] { return (*server)->frames().size() >= 2; }));
  auto commit = rt.spawn(Fixture::commit_task(&adapter));
  EXPECT_EQ(commit.blocking_join().value(),
            "ASR error: connection error: the recognition service did not finish the session in time");
}

// A recognition service that takes the TCP connection and never answers the handshake:
// the connection fails long after the 300 ms, and that failure is what the commit of an
// empty turn returns, not an empty turn.
TEST(EngineAsrAdapter, AHandshakeNeverAnsweredIsTheTurnsError) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // the kernel completes the connection; nobody reads it
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  base::rt::Runtime rt;
  kivo_voice_provider::xai::XaiVoiceConfig config;
  config.api_base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/";
  config.api_key = "key";
  auto adapter = EngineAsrAdapter::spawn_with_provider(
      rt, std::make_shared<kivo_voice_provider::xai::XaiProvider>(config), CommitMode::Answer);
  EXPECT_TRUE(adapter->accept_audio(AudioFrame{"local", {0.1f}, 16000, 1}).empty());
  auto commit = rt.spawn(Fixture::commit_task(adapter.get()));
  const std::string text = commit.blocking_join().value();
  EXPECT_TRUE(text.starts_with("ASR error: connection error: ")) << text;
  adapter.reset();
  ::close(listener);
}

TEST(EngineAsrAdapter, DroppingItCancelsTheEngineAndClosesItsQueue) {
  Fixture f;
  f.adapter.reset();
  EXPECT_EQ(f.sent(), (std::vector<engine::AsrCommand>{ec::Cancel{}}));
  EXPECT_EQ(f.commands.try_recv().error(), base::rt::TryRecvError::kClosed);
}

}  // namespace
}  // namespace kivo_voice_pipeline::adapters::engine_asr
