#include "kivo_voice_engine/asr.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_voice_engine/testing/scripted_provider.h"
#include "kivo_voice_provider/alibaba.h"
#include "kivo_voice_provider/google.h"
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
