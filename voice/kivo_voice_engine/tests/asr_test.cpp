#include "kivo_voice_engine/asr.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_voice_engine/testing/scripted_provider.h"
#include "kivo_voice_provider/alibaba.h"
#include "kivo_voice_provider/google.h"
#include "kivo_voice_provider/testing/json_ws_server.h"
#include "kivo_voice_provider/openai.h"
#include "kivo_voice_provider/volcengine/ws_asr.h"
#include "kivo_voice_provider/xai.h"

namespace kivo_voice_engine::asr {
namespace {

using testing::ProviderScript;
using testing::ScriptedProvider;
namespace pv = kivo_voice_provider;
using Events = std::vector<AsrEvent>;

base::rt::RuntimeOptions small_runtime() {
  base::rt::RuntimeOptions options;
  options.worker_threads = 2;
  return options;
}

// An engine over a scripted provider, driven from the test thread.
class Engine : public ::testing::Test {
 protected:
  void start(ProviderScript script) {
    provider_ = std::make_shared<ScriptedProvider>(std::move(script));
    auto [cmd_tx, cmd_rx] = base::rt::unbounded_channel<AsrCommand>();
    auto [ev_tx, ev_rx] = base::rt::unbounded_channel<AsrEvent>();
    commands_.emplace(std::move(cmd_tx));
    events_.emplace(std::move(ev_rx));
    task_.emplace(spawn_asr_from_provider(rt_, provider_, std::move(cmd_rx), std::move(ev_tx)));
  }
  void send(AsrCommand c) { ASSERT_TRUE(commands_->send(std::move(c)).has_value()); }
  // Events up to and including the next SessionEnded (or until the queue closes).
  Events until_session_end() {
    Events out;
    while (auto e = events_->blocking_recv()) {
      out.push_back(std::move(*e));
      if (std::holds_alternative<asr_event::SessionEnded>(out.back())) break;
    }
    return out;
  }
  // Events until the queue closes (the engine ended).
  Events until_closed() {
    Events out;
    while (auto e = events_->blocking_recv()) out.push_back(std::move(*e));
    return out;
  }

  base::rt::Runtime rt_{small_runtime()};
  std::shared_ptr<ScriptedProvider> provider_;
  std::optional<base::rt::UnboundedSender<AsrCommand>> commands_;
  std::optional<base::rt::Receiver<AsrEvent>> events_;
  std::optional<EngineTask> task_;
};

ProviderScript echo_script() {
  ProviderScript script;
  script.on_chunk = [](std::size_t n, const pv::AudioChunk&) {
    return std::vector<pv::AsrStreamEvent>{pv::types::Partial{"p" + std::to_string(n)}};
  };
  script.on_end = {pv::types::Final{"one"}, pv::types::Final{"two"}};
  return script;
}

TEST_F(Engine, OneStreamPerSessionWithEveryEventBeforeSessionEnded) {
  start(echo_script());
  send(asr_command::Audio{{0.5f}});  // no session yet: ignored
  send(asr_command::Commit{});
  EngineContext context{{{"surface", "editor"}}, pv::AsrHotwords{{{"murmex", 1, 2, std::nullopt}}, 3, 4}};
  send(asr_command::UpdateContext{context});
  send(asr_command::StartTurn{});
  send(asr_command::StartTurn{});  // already open
  send(asr_command::Audio{{0.1f, 0.2f}});
  send(asr_command::Audio{{0.3f}});
  send(asr_command::UpdateContext{std::nullopt});  // applies to the next session only
  send(asr_command::Commit{});
  const Events first = until_session_end();
  // The partials may reach the event queue before or after the commit; all precede the end.
  EXPECT_EQ(first, (Events{asr_event::Partial{"p0"}, asr_event::Partial{"p1"}, asr_event::Final{"one"},
                           asr_event::Final{"two"}, asr_event::SessionEnded{}}));
  ASSERT_EQ(provider_->streams(), 1u);
  EXPECT_EQ(provider_->chunks()[0], (std::vector<pv::AudioChunk>{{0.1f, 0.2f}, {0.3f}}));
  EXPECT_EQ(provider_->options()[0].context_text_hints, context.text_hints);
  EXPECT_EQ(provider_->options()[0].hotwords, context.hotwords);

  send(asr_command::UpdateHotwords{pv::AsrHotwords{{{"kivo", 0, 0, std::nullopt}}, 0, 0}});
  send(asr_command::StartTurn{});
  send(asr_command::Commit{});
  EXPECT_EQ(until_session_end(), (Events{asr_event::Final{"one"}, asr_event::Final{"two"}, asr_event::SessionEnded{}}));
  ASSERT_EQ(provider_->streams(), 2u);
  EXPECT_TRUE(provider_->options()[1].context_text_hints.empty());
  EXPECT_EQ(provider_->options()[1].hotwords->items[0].word, "kivo");
  EXPECT_EQ(provider_->shutdowns(), 0u);

  commands_.reset();  // closing the queue while idle ends the engine
  EXPECT_TRUE(until_closed().empty());
  EXPECT_TRUE(task_->blocking_join().has_value());
  EXPECT_EQ(provider_->shutdowns(), 1u);
}

TEST_F(Engine, ProviderFailureArrivesAfterCommitThenTheEngineServesAgain) {
  ProviderScript script;
  script.fail_on_open = pv::ProviderError::connection("refused");
  start(std::move(script));
  send(asr_command::StartTurn{});
  send(asr_command::Audio{{0.1f}});  // the provider stopped reading: dropped
  send(asr_command::Commit{});
  EXPECT_EQ(until_session_end(),
            (Events{asr_event::Error{AsrError{"connection error: refused"}}, asr_event::SessionEnded{}}));
  send(asr_command::StartTurn{});
  send(asr_command::Commit{});
  EXPECT_EQ(until_session_end().size(), 2u);
  EXPECT_EQ(provider_->streams(), 2u);
}

TEST_F(Engine, CancelDuringASessionEndsWithoutSessionEnded) {
  start(echo_script());
  send(asr_command::StartTurn{});
  send(asr_command::Audio{{0.1f}});
  send(asr_command::Cancel{});
  for (const auto& e : until_closed()) EXPECT_FALSE(std::holds_alternative<asr_event::SessionEnded>(e));
  EXPECT_TRUE(task_->blocking_join().has_value());
  EXPECT_EQ(provider_->shutdowns(), 1u);
}

TEST_F(Engine, ReusableProviderKeepsOneStreamUntilTheContextChanges) {
  ProviderScript script = echo_script();
  script.on_end.clear();
  script.mode = pv::AsrConnectionMode::Reusable;
  start(std::move(script));
  send(asr_command::StartTurn{});
  send(asr_command::Audio{{0.1f}});
  send(asr_command::Commit{});
  Events first = until_session_end();
  EXPECT_EQ(first.back(), AsrEvent(asr_event::SessionEnded{}));
  send(asr_command::StartTurn{});
  send(asr_command::Commit{});
  (void)until_session_end();
  EXPECT_EQ(provider_->streams(), 1u);
  send(asr_command::UpdateContext{EngineContext{{{"k", "v"}}, std::nullopt}});  // idle: closes the stream
  send(asr_command::StartTurn{});
  send(asr_command::Audio{{0.2f}});
  send(asr_command::Cancel{});
  (void)until_closed();
  ASSERT_EQ(provider_->streams(), 2u);
  EXPECT_EQ(provider_->options()[1].context_text_hints.size(), 1u);
}

std::size_t entries(const char* directory) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}

// Waits (bounded) until the process is back to at most `fds` descriptors and `threads`
// threads; whether it is. At most, since the counts taken after the warm-up turn may still
// hold its last socket or thread on their way out on a loaded machine; anything a session
// left behind stays above them.
bool back_to(std::size_t fds, std::size_t threads) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (entries("/proc/self/fd") > fds || entries("/proc/self/task") > threads) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling /proc, not a time rule
  }
  return true;
}

// A provider that counts its streams still running: a stream's coroutine that ended,
// or was aborted and unwound, no longer counts.
class CountedProvider final : public StreamingAsrProvider {
 public:
  explicit CountedProvider(ProviderPtr inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<pv::ProviderResult<void>> recognize_streaming(pv::traits::AudioReceiver audio,
                                                                       pv::traits::EventSender events,
                                                                       pv::StreamingAsrOptions options) const override {
    struct Live {
      std::atomic<int>& n;
      explicit Live(std::atomic<int>& count) : n(count) { ++n; }
      ~Live() { --n; }
    } live{*running_};
    co_return co_await inner_->recognize_streaming(std::move(audio), std::move(events), std::move(options));
  }
  pv::AsrConnectionMode connection_mode() const override { return inner_->connection_mode(); }
  boost::asio::awaitable<pv::ProviderResult<void>> shutdown() const override { co_return co_await inner_->shutdown(); }
  [[nodiscard]] int running() const { return running_->load(); }

 private:
  ProviderPtr inner_;
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

// An engine's events, read on a thread of their own so that a test waits for them with
// a bound instead of hanging when they never come.
class EventLog {
 public:
  explicit EventLog(base::rt::Receiver<AsrEvent> events)
      : thread_([this, rx = std::move(events)]() mutable {
          while (auto e = rx.blocking_recv()) {
            std::lock_guard lock(mu_);
            events_.push_back(std::move(*e));
            cv_.notify_all();
          }
          std::lock_guard lock(mu_);
          closed_ = true;
          cv_.notify_all();
        }) {}
  ~EventLog() {
    std::unique_lock lock(mu_);
    const bool closed = closed_;
    lock.unlock();
    if (closed) {
      thread_.join();
    } else {
      thread_.detach();  // a failed test: the engine never ended
    }
  }
  // Every event up to the next SessionEnded, or none when it does not come in time.
  std::optional<Events> session(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    auto ended = [&] {
      for (std::size_t i = taken_; i < events_.size(); ++i) {
        if (std::holds_alternative<asr_event::SessionEnded>(events_[i])) return i + 1;
      }
      return std::size_t{0};
    };
    if (!cv_.wait_for(lock, limit, [&] { return ended() != 0; })) return std::nullopt;
    const std::size_t end = ended();
    Events out(events_.begin() + static_cast<std::ptrdiff_t>(taken_), events_.begin() + static_cast<std::ptrdiff_t>(end));
    taken_ = end;
    return out;
  }
  // Whether the engine ended (its event queue closed) in time.
  bool closed(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Events events_;
  std::size_t taken_ = 0;
  bool closed_ = false;
  std::thread thread_;
};

// A recognition service that takes the audio but never sends the last response, or
// never lets the client send audio at all: each session still ends, with what was
// recognised or with the connection error, and leaves no provider stream, connection,
// descriptor or thread behind.
class StalledService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = pv::testing::ScriptedJsonWsServer::start({pv::testing::JsonWsProtocol::Xai, std::nullopt, std::nullopt});
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    config_.api_base = server_->http_url("/v1/");
    config_.api_key = "key";
  }
  struct Running {
    std::shared_ptr<CountedProvider> provider;
    std::optional<base::rt::UnboundedSender<AsrCommand>> commands;
    std::unique_ptr<EventLog> events;
    EngineTask task;
    void send(AsrCommand c) { ASSERT_TRUE(commands->send(std::move(c)).has_value()); }
  };
  Running run(std::chrono::milliseconds end_wait) {
    auto provider = std::make_shared<CountedProvider>(std::make_shared<pv::xai::XaiProvider>(config_));
    auto [cmd_tx, cmd_rx] = base::rt::unbounded_channel<AsrCommand>();
    auto [ev_tx, ev_rx] = base::rt::unbounded_channel<AsrEvent>();
    EngineTask task = spawn_asr_from_provider(rt_, provider, std::move(cmd_rx), std::move(ev_tx), end_wait);
    return Running{provider, std::move(cmd_tx), std::make_unique<EventLog>(std::move(ev_rx)), std::move(task)};
  }

  // The ends of audio the service has seen.
  std::size_t audio_ends() const {
    std::size_t ends = 0;
    for (const auto& m : server_->messages()) ends += m.text && m.data.find("audio.done") != std::string::npos ? 1 : 0;
    return ends;
  }
  // Waits (bounded) until `done`, polling the server's record; whether it came.
  template <class F>
  static bool reaches(F done) {
    const auto give_up = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  static constexpr std::chrono::seconds kLimit{60};
  base::rt::Runtime rt_{small_runtime()};
  std::unique_ptr<pv::testing::ScriptedJsonWsServer> server_;
  pv::xai::XaiVoiceConfig config_;
};

TEST_F(StalledService, EverySessionEndsAndLeavesNothingBehind) {
  using namespace pv::testing;
  const SendText created{R"({"type":"transcript.created"})"};
  const WaitMessages forever{std::size_t{1} << 30};

  // A whole turn first, so that what the runtime, the clocks and the connector keep
  // for the process's life is open before counting.
  server_->set_script({created, WaitAudioEnd{}, SendText{R"({"type":"transcript.done","text":"warm"})"}});
  {
    Running warm = run(kStreamEndWait);
    warm.send(asr_command::StartTurn{});
    warm.send(asr_command::Audio{{0.1f}});
    warm.send(asr_command::Commit{});
    EXPECT_EQ(warm.events->session(kLimit), (Events{asr_event::Connection{false}, asr_event::Connection{true},
                                                    asr_event::Final{"warm"}, asr_event::SessionEnded{}}));
    warm.commands.reset();
    ASSERT_TRUE(warm.events->closed(kLimit));
  }
  ASSERT_TRUE(server_->wait_for_ended(1, kLimit));
  const std::size_t fds = entries("/proc/self/fd");
  const std::size_t threads = entries("/proc/self/task");

  const AsrEvent opening = asr_event::Connection{false};
  const AsrEvent open = asr_event::Connection{true};
  const AsrEvent not_finished =
      asr_event::Error{AsrError{"connection error: the recognition service did not finish the session in time"}};
  enum class End { Commit, CommitThenClose, Cancel, Close };
  const std::vector<pv::AudioChunk> one{{0.1f}};
  const std::vector<pv::AudioChunk> many(200, pv::AudioChunk(160, 0.1f));  // more than the provider's queue holds
  const struct {
    const char* name;
    std::vector<WsAction> script;
    const std::vector<pv::AudioChunk>* audio;
    End end;
    std::optional<Events> expected;  // the session's events; none: the engine ends
  } cases[] = {
      {"partial, then silence", {created, WaitAudioEnd{}, SendText{R"({"type":"transcript.partial","text":"kept"})"}, forever},
       &one, End::Commit, Events{opening, open, asr_event::Partial{"kept"}, asr_event::SessionEnded{}}},
      {"nothing after the audio", {created, WaitAudioEnd{}, forever}, &one, End::Commit,
       Events{opening, open, not_finished, asr_event::SessionEnded{}}},
      {"never ready for audio", {forever}, &many, End::Commit, Events{opening, open, not_finished, asr_event::SessionEnded{}}},
      {"the session goes while draining", {created, WaitAudioEnd{}, forever}, &one, End::CommitThenClose, std::nullopt},
      {"cancelled", {created, WaitAudioEnd{}, forever}, &one, End::Cancel, std::nullopt},
      {"cancelled while the audio backs up", {forever}, &many, End::Cancel, std::nullopt},
      {"the session goes while the audio backs up", {forever}, &many, End::Close, std::nullopt},
  };
  std::size_t connections = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_script(c.script);
    const std::size_t ends_before = audio_ends();
    {
      // Ending by a closed queue or a Cancel must not wait for the bound at all.
      const bool by_bound = c.end == End::Commit;
      Running engine = run(by_bound ? std::chrono::milliseconds(3'000) : std::chrono::milliseconds(600'000));
      engine.send(asr_command::StartTurn{});
      for (const auto& chunk : *c.audio) engine.send(asr_command::Audio{chunk});
      // Ended once its connection is open, so that the abort has one to close.
      EXPECT_TRUE(reaches([&] { return server_->handshakes().size() > connections; }));
      switch (c.end) {
        case End::Commit:
          engine.send(asr_command::Commit{});
          EXPECT_EQ(engine.events->session(kLimit), c.expected);
          engine.commands.reset();
          break;
        case End::CommitThenClose:
          engine.send(asr_command::Commit{});
          // The drain has begun once the service saw the end of the audio.
          EXPECT_TRUE(reaches([&] { return audio_ends() > ends_before; }));
          engine.commands.reset();
          break;
        case End::Cancel:
          engine.send(asr_command::Cancel{});
          break;
        case End::Close:
          engine.commands.reset();
          break;
      }
      ASSERT_TRUE(engine.events->closed(kLimit));
      EXPECT_TRUE(engine.task.blocking_join().has_value());
      EXPECT_EQ(engine.provider->running(), 0);
    }
    ++connections;
    EXPECT_TRUE(server_->wait_for_ended(connections, kLimit));
    EXPECT_TRUE(back_to(fds, threads)) << entries("/proc/self/fd") << " descriptors, " << entries("/proc/self/task")
                                       << " threads";
  }
  EXPECT_EQ(server_->violations(), std::vector<std::string>{});
}

// The built-in construction table: each cloud vendor name reaches its own client.
TEST(ProviderTable, CloudVendorsReachTheirClients) {
  const auto kind = [](const char* vendor) -> std::string {
    CloudAsrConfig cloud;
    cloud.vendor = vendor;
    auto provider = make_provider(AsrConfig(cloud));
    if (dynamic_cast<const pv::XaiProvider*>(provider.get())) return "xai";
    if (dynamic_cast<const pv::OpenAiVoiceProvider*>(provider.get())) return "openai";
    if (dynamic_cast<const pv::GoogleProvider*>(provider.get())) return "google";
    if (dynamic_cast<const pv::AlibabaProvider*>(provider.get())) return "dashscope";
    return "other";
  };
  const std::vector<std::pair<const char*, const char*>> table = {
      {"xai", "xai"},       {"grok", "xai"},          {"openai", "openai"},    {"google", "google"},
      {"gemini", "google"}, {"aliyun", "dashscope"}, {"dashscope", "dashscope"}, {"alibaba", "dashscope"},
  };
  for (const auto& [vendor, expected] : table) EXPECT_EQ(kind(vendor), expected) << vendor;
  EXPECT_NE(dynamic_cast<const pv::VolcengineWsAsr*>(make_provider(AsrConfig(VolcanoAsrConfig{})).get()), nullptr);
}

TEST(ProviderTableDeathTest, LocalVariantsAndUnknownVendorsStop) {
  EXPECT_DEATH((void)make_provider(AsrConfig()), "Streaming ASR requires the 'onnx' feature");
  EXPECT_DEATH((void)make_provider(AsrConfig(ParaformerAsrConfig{})), "Paraformer ASR requires the 'onnx' feature");
  EXPECT_DEATH((void)make_provider(AsrConfig(BraskenAsrConfig{})), "Brasken ASR requires the 'brasken' feature");
  CloudAsrConfig cloud;
  cloud.vendor = "XAI";
  EXPECT_DEATH((void)make_provider(AsrConfig(cloud)), "unsupported cloud ASR vendor: XAI");
}

}  // namespace
}  // namespace kivo_voice_engine::asr
