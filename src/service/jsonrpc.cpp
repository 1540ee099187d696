// The JSON-RPC frame's records: the notification object and the readers of the two
// parameter records whose groups sit at their own level (objects only).
#include "app_lib/service/jsonrpc.h"

#include <string>

#include "base/text.h"

namespace app_lib::protocol {
namespace {

// The own fields of a start, read apart from its groups.
struct StartOwnFields {
  std::string source_window;
  std::string mode = "voice";
  std::string activation = "ptt";
  AudioSource audio_source = AudioSource::Local;
  std::optional<std::string> asr_model{};
};
constexpr auto json_record(base::json::Tag<StartOwnFields>) {
  using namespace base::json;
  using P = StartOwnFields;
  return record<P>("VoiceStartParams", field("source_window", &P::source_window), field("mode", &P::mode).defaulted(),
                   field("activation", &P::activation).defaulted(),
                   field("audio_source", &P::audio_source).defaulted(), field("asr_model", &P::asr_model))
      .without_array_form();
}

struct UpdateOwnFields {
  std::optional<std::string> session_id{};
  std::optional<std::string> source_window{};
};
constexpr auto json_record(base::json::Tag<UpdateOwnFields>) {
  using namespace base::json;
  using P = UpdateOwnFields;
  return record<P>("VoiceUpdateInteractionParams", field("session_id", &P::session_id).alias("sessionId"),
                   field("source_window", &P::source_window).alias("sourceWindow"))
      .without_array_form();
}

}  // namespace

constexpr auto json_record(base::json::Tag<VoiceAudioFormat>) {
  using namespace base::json;
  using F = VoiceAudioFormat;
  return record<F>("VoiceAudioFormat", field("audio_format", &F::audio_format).defaulted(),
                   field("sample_rate", &F::sample_rate).defaulted(), field("channels", &F::channels).defaulted())
      .without_array_form();
}

constexpr auto json_record(base::json::Tag<VoiceInteractionConfig>) {
  using namespace base::json;
  using C = VoiceInteractionConfig;
  return record<C>("VoiceInteractionConfig", field("interaction", &C::interaction).defaulted(),
                   field("duplex", &C::duplex).defaulted(), field("barge_in", &C::barge_in).alias("bargeIn").defaulted(),
                   field("aec", &C::aec).defaulted(), field("wake_word", &C::wake_word).alias("wakeWord"))
      .without_array_form();
}

base::json::Value JsonRpcEvent::to_json() const {
  base::json::Value out = base::json::Value::object();
  out["jsonrpc"] = jsonrpc;
  out["method"] = method;
  out["params"] = params;
  return out;
}

base::Status VoiceStartParams::validate_runtime_input() const {
  if (base::text::trim(source_window).empty()) return std::unexpected(std::string("source_window is required"));
  if (format.audio_format != "pcm_f32le") {
    return std::unexpected("unsupported audio_format: " + format.audio_format);
  }
  if (format.sample_rate != 16000) {
    return std::unexpected("unsupported sample_rate: " + std::to_string(format.sample_rate));
  }
  if (format.channels != 1) return std::unexpected("unsupported channels: " + std::to_string(format.channels));
  return {};
}

base::Result<VoiceStartParams> json_decode(base::json::Tag<VoiceStartParams>, const base::json::Value& v) {
  if (!v.is_object()) return std::unexpected(base::json::invalid_type(v, "struct VoiceStartParams"));
  auto own = base::json::decode_value<StartOwnFields>(v);
  if (!own) return std::unexpected(std::move(own.error()));
  auto format = base::json::decode_value<VoiceAudioFormat>(v);
  if (!format) return std::unexpected(std::move(format.error()));
  auto interaction = base::json::decode_value<VoiceInteractionConfig>(v);
  if (!interaction) return std::unexpected(std::move(interaction.error()));
  return VoiceStartParams{std::move(own->source_window), std::move(own->mode), std::move(own->activation),
                          own->audio_source, std::move(own->asr_model), std::move(*format), std::move(*interaction)};
}

base::Result<VoiceUpdateInteractionParams> json_decode(base::json::Tag<VoiceUpdateInteractionParams>,
                                                       const base::json::Value& v) {
  if (!v.is_object()) return std::unexpected(base::json::invalid_type(v, "struct VoiceUpdateInteractionParams"));
  auto own = base::json::decode_value<UpdateOwnFields>(v);
  if (!own) return std::unexpected(std::move(own.error()));
  auto interaction = base::json::decode_value<VoiceInteractionConfig>(v);
  if (!interaction) return std::unexpected(std::move(interaction.error()));
  return VoiceUpdateInteractionParams{std::move(own->session_id), std::move(own->source_window),
                                      std::move(*interaction)};
}

}  // namespace app_lib::protocol
