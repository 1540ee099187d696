// AsrConfig: how a voice session recognises speech (a Volcano-protocol service, one of
// the other cloud services by vendor name, or a local model that this build carries
// but cannot run), with the defaults of every variant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_voice_provider/config/volcano.h"
#include "kivo_voice_provider/types.h"

namespace kivo_voice_engine::config {

using kivo_voice_provider::AsrHotword;
using kivo_voice_provider::VolcanoAsrConfig;

// The execution provider of the local models: KIVO_ONNX_PROVIDER trimmed, when it is
// set, valid UTF-8 and not blank; otherwise "coreml".
[[nodiscard]] std::string default_onnx_provider();

// A local Paraformer model.
struct ParaformerAsrConfig {
  std::string model_dir = "paraformer";
  std::string onnx_provider = default_onnx_provider();
  friend bool operator==(const ParaformerAsrConfig&, const ParaformerAsrConfig&) = default;
};

// A local streaming model (transducer or paraformer architecture).
struct StreamingAsrConfig {
  std::string model_dir = "streaming_zipformer";
  std::string model_id;
  std::string onnx_provider = default_onnx_provider();
  std::string model_type;
  std::string decoding_method = "greedy_search";
  std::optional<std::vector<AsrHotword>> hotwords;
  float endpoint_silence_without_speech_s = 2.4f;
  float endpoint_silence_after_speech_s = 1.2f;
  float max_utterance_s = 20.0f;
  bool endpoint_detection = true;
  friend bool operator==(const StreamingAsrConfig&, const StreamingAsrConfig&) = default;
};

// A local model of the brasken backend. The settings after model_id belong to that
// backend and are carried in their given order and defaults.
struct BraskenAsrConfig {
  std::string model_dir = "qwen3_asr_0_6b";
  std::string model_id = "Qwen/Qwen3-ASR-0.6B";
  std::optional<std::string> text_a;
  std::optional<std::string> text_b;
  std::optional<float> number_a;
  std::optional<std::uint32_t> number_b;
  std::uint32_t count_a = 1;
  std::uint32_t count_b = 5;
  std::uint32_t count_c = 16;
  std::uint32_t count_d = 512;
  float scale = 1.0f;
  bool flag = false;
  friend bool operator==(const BraskenAsrConfig&, const BraskenAsrConfig&) = default;
};

// One of the other cloud services, chosen by `vendor` ("xai", "grok", "openai",
// "google", "gemini", "aliyun", "dashscope", "alibaba"). A blank base URL means the
// provider's default.
struct CloudAsrConfig {
  std::string vendor;
  std::string base_url;
  std::string api_key;
  std::string model;
  std::optional<std::string> language;
  std::optional<std::string> proxy;
  std::uint32_t sample_rate = 16000;
  friend bool operator==(const CloudAsrConfig&, const CloudAsrConfig&) = default;
};

// Variants in declaration order: Volcano, Paraformer, Streaming, Brasken, Cloud.
using AsrConfigVariant =
    std::variant<VolcanoAsrConfig, ParaformerAsrConfig, StreamingAsrConfig, BraskenAsrConfig, CloudAsrConfig>;

// A plain value. The default is Streaming with model_type "transducer".
struct AsrConfig {
  AsrConfigVariant value = default_streaming();

  AsrConfig() = default;
  template <class T>
    requires std::is_constructible_v<AsrConfigVariant, T&&>
  AsrConfig(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }

 private:
  [[nodiscard]] static StreamingAsrConfig default_streaming() {
    StreamingAsrConfig c;
    c.model_type = "transducer";
    return c;
  }
};

}  // namespace kivo_voice_engine::config

namespace kivo_voice_engine {
using config::AsrConfig;
using config::BraskenAsrConfig;
using config::CloudAsrConfig;
using config::ParaformerAsrConfig;
using config::StreamingAsrConfig;
using config::VolcanoAsrConfig;
}  // namespace kivo_voice_engine
