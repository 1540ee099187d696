// The records of the JSON-RPC frame: the request handed to the dispatcher, a method's
// error, the notification addressed to clients, and the parameter records of the voice
// and polish methods, read from a request's `params` with the JSON codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/protocol/event.h"
#include "app_lib/voice_session/policy.h"
#include "app_lib/voice_session/state.h"
#include "app_lib/voice_session/stop.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::voice_input {
// Wire forms of the voice session's enumerations on the JSON-RPC frame.
constexpr auto json_enum(base::json::Tag<AudioSource>) {
  using base::json::enumerator;
  return base::json::enumeration<AudioSource>("VoiceAudioSource", enumerator(AudioSource::Local, "local"),
                                              enumerator(AudioSource::Remote, "remote"));
}
constexpr auto json_enum(base::json::Tag<VoiceInteraction>) {
  using base::json::enumerator;
  return base::json::enumeration<VoiceInteraction>("VoiceInteraction",
                                                   enumerator(VoiceInteraction::PushToTalk, "push_to_talk"),
                                                   enumerator(VoiceInteraction::WakeWord, "wake_word"));
}
constexpr auto json_enum(base::json::Tag<VoiceDuplex>) {
  using base::json::enumerator;
  return base::json::enumeration<VoiceDuplex>("VoiceDuplex", enumerator(VoiceDuplex::Half, "half"),
                                              enumerator(VoiceDuplex::Full, "full"));
}
}  // namespace app_lib::voice_input

namespace app_lib::protocol {

using voice_input::AudioSource;
using voice_input::VoiceDuplex;
using voice_input::VoiceInteraction;
using voice_input::VoiceStopReason;

// JSON-RPC 2.0 error codes.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

// One request as the dispatcher receives it. `method` is matched exactly.
struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::string method;
  base::json::Value params;
  std::optional<std::string> id{};
};

// The failure of one method; only `message` reaches a page.
struct RpcError {
  std::int32_t code = kInternalError;
  std::string message;
  [[nodiscard]] static RpcError internal(std::string message) { return RpcError{kInternalError, std::move(message)}; }
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// The audio format group of a start (keys at the start record's own level).
struct VoiceAudioFormat {
  std::string audio_format = "pcm_f32le";
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;
};

// The interaction settings group; both spellings accepted where two are given.
struct VoiceInteractionConfig {
  VoiceInteraction interaction = VoiceInteraction::PushToTalk;
  VoiceDuplex duplex = VoiceDuplex::Half;
  bool barge_in = false;
  bool aec = false;
  std::optional<std::string> wake_word{};
};

// Params of "voice.start": an object only; unknown keys are ignored.
struct VoiceStartParams {
  std::string source_window;
  std::string mode = "voice";
  std::string activation = "ptt";
  AudioSource audio_source = AudioSource::Local;
  std::optional<std::string> asr_model{};
  VoiceAudioFormat format{};
  VoiceInteractionConfig interaction{};

  // Nothing, or the first failure of: a blank source window ("source_window is
  // required"), "unsupported audio_format: <v>", "unsupported sample_rate: <n>",
  // "unsupported channels: <n>".
  [[nodiscard]] base::Status validate_runtime_input() const;
};
[[nodiscard]] base::Result<VoiceStartParams> json_decode(base::json::Tag<VoiceStartParams>, const base::json::Value& v);

// Params of "voice.stop": an object, or an array of the values in field order.
struct VoiceStopParams {
  std::string source_window;
  std::optional<bool> should_type{};
  VoiceStopReason reason = VoiceStopReason::PttRelease;
  std::optional<std::string> expected_surface_generation{};
};
constexpr auto json_record(base::json::Tag<VoiceStopParams>) {
  using namespace base::json;
  using P = VoiceStopParams;
  return record<P>("VoiceStopParams", field("source_window", &P::source_window),
                   field("should_type", &P::should_type), field("reason", &P::reason).defaulted(),
                   field("expected_surface_generation", &P::expected_surface_generation)
                       .alias("expectedSurfaceGeneration"));
}

// Params of "voice.interaction.update": an object only.
struct VoiceUpdateInteractionParams {
  std::optional<std::string> session_id{};
  std::optional<std::string> source_window{};
  VoiceInteractionConfig interaction{};
};
[[nodiscard]] base::Result<VoiceUpdateInteractionParams> json_decode(base::json::Tag<VoiceUpdateInteractionParams>,
                                                                     const base::json::Value& v);

struct HalfDuplexPolicy {
  bool kws_enabled = false;
};
constexpr auto json_record(base::json::Tag<HalfDuplexPolicy>) {
  using namespace base::json;
  using P = HalfDuplexPolicy;
  return record<P>("HalfDuplexPolicy", field("kws_enabled", &P::kws_enabled).alias("kwsEnabled").defaulted());
}

struct VoiceDevicePolicy {
  VoiceDuplex duplex = VoiceDuplex::Half;
  HalfDuplexPolicy half_duplex{};
};
constexpr auto json_record(base::json::Tag<VoiceDevicePolicy>) {
  using namespace base::json;
  using P = VoiceDevicePolicy;
  return record<P>("VoiceDevicePolicy", field("duplex", &P::duplex).defaulted(),
                   field("half_duplex", &P::half_duplex).alias("halfDuplex").defaulted());
}

// Params of "voice.policy.configure".
struct VoiceConfigurePolicyParams {
  VoiceDevicePolicy policy{};
  std::optional<std::string> source_window{};
};
constexpr auto json_record(base::json::Tag<VoiceConfigurePolicyParams>) {
  using namespace base::json;
  using P = VoiceConfigurePolicyParams;
  return record<P>("VoiceConfigurePolicyParams", field("policy", &P::policy),
                   field("source_window", &P::source_window).alias("sourceWindow"));
}

// Params of "llm.polish"; snake_case only.
struct LlmPolishParams {
  std::string text;
  std::string template_id;
};
constexpr auto json_record(base::json::Tag<LlmPolishParams>) {
  using namespace base::json;
  using P = LlmPolishParams;
  return record<P>("LlmPolishParams", field("text", &P::text), field("template_id", &P::template_id));
}

// Reads a parameter record from a request's `params` with the reader's error texts.
template <class T>
[[nodiscard]] base::Result<T> read_params(const base::json::Value& params) {
  if constexpr (requires { json_decode(base::json::Tag<T>{}, params); }) {
    return json_decode(base::json::Tag<T>{}, params);
  } else {
    return base::json::decode_value<T>(params);
  }
}

}  // namespace app_lib::protocol
