// The Volcano session request records, their compact JSON form and the recognition
// context built from the stream options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_voice_provider/types.h"

namespace kivo_voice_provider::volcengine::asr_protocol_request {

struct AsrUser {
  std::string uid = "kivo_voice";
};

struct AsrAudioParams {
  std::string format = "pcm";
  std::uint32_t rate = 16000;
  std::string language;
  std::uint32_t bits = 16;
  std::uint32_t channel = 1;
  std::string codec = "pcm";
};

struct AsrCorpusParams {
  std::optional<std::string> context;  // left out when absent
};

struct AsrRequestParams {
  std::string model_name = "bigmodel";
  bool enable_itn = true;
  bool enable_punctuation = true;
  bool show_utterances = true;
  bool enable_nonstream = true;
  std::string result_type = "full";
  std::optional<AsrCorpusParams> corpus;  // left out when absent
};

// Keys are written in declaration order, compactly.
struct AsrFullRequest {
  AsrUser user;
  AsrAudioParams audio;
  AsrRequestParams request;

  // The fixed values with `corpus` holding `context` when there is one.
  [[nodiscard]] static AsrFullRequest new_with_options(std::uint32_t sample_rate, std::string language,
                                                       std::optional<std::string> context, bool enable_nonstream);
  // The compact JSON text.
  [[nodiscard]] std::string to_json() const;
};

struct VolcanoDirectHotword {
  std::string word;
};

struct VolcanoAsrTextHint {
  std::string kind;
  std::string text;
};

struct VolcanoDirectAsrContext {
  std::vector<VolcanoDirectHotword> hotwords;                  // always written
  std::optional<std::vector<VolcanoAsrTextHint>> text_hints;  // left out when there are none
};

// The compact context JSON: trimmed non-blank hotwords, hints with a non-blank text
// (text and kind trimmed); nothing when both lists end up empty.
[[nodiscard]] std::optional<std::string> volcano_direct_context(const std::optional<types::AsrHotwords>& hotwords,
                                                                const std::vector<types::AsrContextTextHint>& hints);

}  // namespace kivo_voice_provider::volcengine::asr_protocol_request
