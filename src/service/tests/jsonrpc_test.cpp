// The JSON-RPC parameter records read from request params: defaults, both spellings,
// the array form only where allowed, enumeration objects, duplicates and the validation order.
#include "app_lib/service/jsonrpc.h"

#include <functional>

#include <gtest/gtest.h>

namespace app_lib::protocol {
namespace {

base::json::Value json(std::string_view text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(base::json::Value());
}

TEST(VoiceStartParams, MinimalObjectReadsWithDefaultsAndPasses) {
  auto p = read_params<VoiceStartParams>(json(R"({"source_window": "main", "sampleRate": 8000})"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->source_window, "main");
  EXPECT_EQ(p->mode, "voice");
  EXPECT_EQ(p->activation, "ptt");
  EXPECT_EQ(p->audio_source, AudioSource::Local);
  EXPECT_FALSE(p->asr_model);
  EXPECT_EQ(p->format.audio_format, "pcm_f32le");
  EXPECT_EQ(p->format.sample_rate, 16000u);  // the camelCase key is not one of ours
  EXPECT_EQ(p->format.channels, 1u);
  EXPECT_EQ(p->interaction.interaction, VoiceInteraction::PushToTalk);
  EXPECT_EQ(p->interaction.duplex, VoiceDuplex::Half);
  EXPECT_FALSE(p->interaction.barge_in);
  EXPECT_FALSE(p->interaction.aec);
  EXPECT_FALSE(p->interaction.wake_word);
  EXPECT_TRUE(p->validate_runtime_input());
}

TEST(VoiceStartParams, ValidationReportsTheFirstFailureInOrder) {
  struct Case {
    const char* params;
    const char* message;
  };
  const Case cases[] = {
      {R"({"source_window": "   "})", "source_window is required"},
      {R"({"source_window": "main", "sample_rate": 48000})", "unsupported sample_rate: 48000"},
      {R"({"source_window": "main", "channels": 2})", "unsupported channels: 2"},
      {R"({"source_window": "main", "audio_format": "pcm_s16le", "sample_rate": 8000})",
       "unsupported audio_format: pcm_s16le"},
      {R"({"source_window": "", "audio_format": "x"})", "source_window is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto p = read_params<VoiceStartParams>(json(c.params));
    ASSERT_TRUE(p) << p.error();
    auto valid = p->validate_runtime_input();
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error(), c.message);
  }
}

// What each record refuses, with the reader's text.
TEST(JsonRpcParams, ReaderFailures) {
  struct Case {
    const char* name;
    std::function<base::Status(const base::json::Value&)> read;
    const char* params;
    std::string message;  // exact, or a prefix ending in "..."
  };
  auto start = [](const base::json::Value& v) -> base::Status {
    auto r = read_params<VoiceStartParams>(v);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto stop = [](const base::json::Value& v) -> base::Status {
    auto r = read_params<VoiceStopParams>(v);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto update = [](const base::json::Value& v) -> base::Status {
    auto r = read_params<VoiceUpdateInteractionParams>(v);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto polish = [](const base::json::Value& v) -> base::Status {
    auto r = read_params<LlmPolishParams>(v);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto policy = [](const base::json::Value& v) -> base::Status {
    auto r = read_params<VoiceConfigurePolicyParams>(v);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"start without window", start, R"({"activation": "kws"})", "missing field `source_window`"},
      {"start as array", start, R"(["main"])", "invalid type: sequence, expected struct VoiceStartParams"},
      {"start bad enum", start, R"({"source_window": "m", "audio_source": "mic"})",
       "unknown variant `mic`, expected `local` or `remote`"},
      {"start both spellings", start, R"({"source_window": "m", "barge_in": true, "bargeIn": false})",
       "duplicate field `barge_in`"},
      {"start wrong type", start, R"({"source_window": 5})", "invalid type: integer `5`, expected a string"},
      {"stop without window", stop, R"({"reason": "cancel"})", "missing field `source_window`"},
      {"stop unknown reason", stop, R"({"source_window": "w", "reason": "pause"})",
       "unknown variant `pause`, expected one of `ptt_release`, `vad_silence`, `cancel`, `interrupt`"},
      {"stop string", stop, R"("w")", "invalid type: string \"w\", expected struct VoiceStopParams"},
      {"stop both generations", stop,
       R"({"source_window": "w", "expected_surface_generation": "1", "expectedSurfaceGeneration": "2"})",
       "duplicate field `expected_surface_generation`"},
      {"update as array", update, R"(["s1"])", "invalid type: sequence, expected struct VoiceUpdateInteractionParams"},
      {"polish without template", polish, R"({"text": "hello"})", "missing field `template_id`"},
      {"polish camelCase template", polish, R"({"text": "hello", "templateId": "x"})", "missing field `template_id`"},
      {"policy missing", policy, R"({"source_window": "w"})", "missing field `policy`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = c.read(json(c.params));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.message);
  }
}

TEST(VoiceStopParams, ObjectAndArrayForms) {
  auto object = read_params<VoiceStopParams>(json(R"({"source_window": "w", "reason": "cancel"})"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_FALSE(object->should_type);
  EXPECT_EQ(object->reason, VoiceStopReason::Cancel);
  EXPECT_FALSE(object->expected_surface_generation);

  auto array = read_params<VoiceStopParams>(json(R"(["w", false, "vad_silence", null])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->source_window, "w");
  EXPECT_EQ(array->should_type, false);
  EXPECT_EQ(array->reason, VoiceStopReason::VadSilence);
  EXPECT_FALSE(array->expected_surface_generation);

  // The single-key object form of an enumeration, and the camelCase generation key.
  auto forms = read_params<VoiceStopParams>(
      json(R"({"source_window": "w", "reason": {"interrupt": null}, "expectedSurfaceGeneration": "7"})"));
  ASSERT_TRUE(forms) << forms.error();
  EXPECT_EQ(forms->reason, VoiceStopReason::Interrupt);
  EXPECT_EQ(forms->expected_surface_generation, "7");
}

TEST(VoiceConfigurePolicyParams, NestedDefaultsAndSpellings) {
  auto empty = read_params<VoiceConfigurePolicyParams>(json(R"({"policy": {}})"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->policy.duplex, VoiceDuplex::Half);
  EXPECT_FALSE(empty->policy.half_duplex.kws_enabled);
  auto kws = read_params<VoiceConfigurePolicyParams>(
      json(R"({"policy": {"duplex": "full", "halfDuplex": {"kwsEnabled": true}}, "sourceWindow": "tovik"})"));
  ASSERT_TRUE(kws) << kws.error();
  EXPECT_EQ(kws->policy.duplex, VoiceDuplex::Full);
  EXPECT_TRUE(kws->policy.half_duplex.kws_enabled);
  EXPECT_EQ(kws->source_window, "tovik");
  auto array = read_params<VoiceConfigurePolicyParams>(json(R"([{"duplex": "half"}, "main"])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->source_window, "main");
}

TEST(VoiceUpdateInteractionParams, CamelCaseKeysAndGroupAtTheSameLevel) {
  auto p = read_params<VoiceUpdateInteractionParams>(
      json(R"({"sessionId": "s1", "wakeWord": null, "bargeIn": true, "interaction": "wake_word"})"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->session_id, "s1");
  EXPECT_FALSE(p->source_window);
  EXPECT_FALSE(p->interaction.wake_word);
  EXPECT_TRUE(p->interaction.barge_in);
  EXPECT_EQ(p->interaction.interaction, VoiceInteraction::WakeWord);
}

TEST(JsonRpcEvent, NotificationObject) {
  auto event = JsonRpcEvent::make("voice.level", json(R"({"level": 0.5})"));
  EXPECT_EQ(base::json::write(event.to_json()), R"({"jsonrpc":"2.0","method":"voice.level","params":{"level":0.5}})");
}

}  // namespace
}  // namespace app_lib::protocol
