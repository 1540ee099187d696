// A dictation pipeline built from a Volcano configuration against the scripted
// loopback Volcano server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_voice_pipeline/pipelines/dictation.h"
#include "kivo_voice_provider/testing/volcano_server.h"
#include "test_support.h"

namespace kivo_voice_pipeline::pipelines {
namespace {

using namespace test_support;  // NOLINT
namespace vt = kivo_voice_provider::testing;

// Disabled: under heavy load the run crashes about once in a few hundred, in a
// cancellation signal emitted on a worker after the provider's "session results
// complete" (a handler already freed). Until that is found, the case runs by hand:
//   kivo_voice_pipeline_test --gtest_also_run_disabled_tests --gtest_filter='*Volcano*'
TEST(VolcanoDictation, GetsTheServersFinalText) {
  auto server = vt::ScriptedVolcanoServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  (*server)->set_script(
      {vt::WaitFrames{2},
       vt::SendBinary{vt::full_response_frame(R"({"result":{"text":"hello","utterances":[{"text":"hello"}]}})", 2)},
       vt::WaitLast{},
       vt::SendBinary{vt::full_response_frame(
           R"({"result":{"utterances":[{"text":"hello from the server","definite":true}]}})", 3)},
       vt::SendClose{}});
  kivo_voice_provider::VolcanoAsrConfig config;
  config.endpoint_url = (*server)->url();
  config.access_key = "ak";
  config.app_key = "app";

  // The clock stands still: the commit's wait cannot run out on a slow machine, so the
  // final is waited for.
  ManualRuntime m;
  auto p = DictationPipeline::spawn_configured(m.rt, {}, kivo_voice_engine::AsrConfig(config));
  ASSERT_TRUE(p.blocking_send(command::StartTurn{}).has_value());
  // Audio goes on until the server's partial has come back (the adapter reports what
  // arrived with the next frame), so the turn shows it before the commit.
  std::optional<std::string> partial;
  for (int i = 0; i < 200 && !partial; ++i) {
    ASSERT_TRUE(p.blocking_send(command::Audio{AudioFrame{"local", std::vector<float>(3200, 0.1f), 16000, 1}}).has_value());
    for (int poll = 0; poll < 50 && !partial; ++poll) {
      while (auto e = p.try_next_event()) {
        if (auto* a = std::get_if<event::AsrPartial>(&*e)) partial = a->text;
      }
      if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing, not a time rule
    }
  }
  ASSERT_TRUE(p.blocking_send(command::Commit{}).has_value());
  std::optional<std::string> final_text;
  while (auto e = p.blocking_next_event()) {
    if (auto* f = std::get_if<event::AsrTurnFinal>(&*e)) final_text = f->text;
    if (std::holds_alternative<event::TurnEnded>(*e)) break;
  }
  EXPECT_EQ(final_text, "hello from the server");
  EXPECT_EQ(partial, "hello");
  EXPECT_EQ((*server)->violations(), std::vector<std::string>{});
  ASSERT_TRUE(p.blocking_send(command::Shutdown{}).has_value());
  while (p.blocking_next_event()) {
  }
  EXPECT_TRUE(p.blocking_join().has_value());
}

}  // namespace
}  // namespace kivo_voice_pipeline::pipelines
