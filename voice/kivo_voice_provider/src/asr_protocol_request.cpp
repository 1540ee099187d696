// JSON of the Volcano request records and of the recognition context.
#include "kivo_voice_provider/volcengine/asr_protocol_request.h"

#include <utility>

#include "base/json/codec.h"
#include "base/text.h"

namespace kivo_voice_provider::volcengine::asr_protocol_request {

constexpr auto json_record(base::json::Tag<AsrUser>) {
  using namespace base::json;
  return record<AsrUser>("AsrUser", field("uid", &AsrUser::uid));
}
constexpr auto json_record(base::json::Tag<AsrAudioParams>) {
  using namespace base::json;
  return record<AsrAudioParams>("AsrAudioParams", field("format", &AsrAudioParams::format),
                                field("rate", &AsrAudioParams::rate), field("language", &AsrAudioParams::language),
                                field("bits", &AsrAudioParams::bits), field("channel", &AsrAudioParams::channel),
                                field("codec", &AsrAudioParams::codec));
}
constexpr auto json_record(base::json::Tag<AsrCorpusParams>) {
  using namespace base::json;
  return record<AsrCorpusParams>("AsrCorpusParams", field("context", &AsrCorpusParams::context).skip_if_none());
}
constexpr auto json_record(base::json::Tag<AsrRequestParams>) {
  using namespace base::json;
  return record<AsrRequestParams>(
      "AsrRequestParams", field("model_name", &AsrRequestParams::model_name),
      field("enable_itn", &AsrRequestParams::enable_itn),
      field("enable_punctuation", &AsrRequestParams::enable_punctuation),
      field("show_utterances", &AsrRequestParams::show_utterances),
      field("enable_nonstream", &AsrRequestParams::enable_nonstream),
      field("result_type", &AsrRequestParams::result_type), field("corpus", &AsrRequestParams::corpus).skip_if_none());
}
constexpr auto json_record(base::json::Tag<AsrFullRequest>) {
  using namespace base::json;
  return record<AsrFullRequest>("AsrFullRequest", field("user", &AsrFullRequest::user),
                                field("audio", &AsrFullRequest::audio), field("request", &AsrFullRequest::request));
}
constexpr auto json_record(base::json::Tag<VolcanoDirectHotword>) {
  using namespace base::json;
  return record<VolcanoDirectHotword>("VolcanoDirectHotword", field("word", &VolcanoDirectHotword::word));
}
constexpr auto json_record(base::json::Tag<VolcanoAsrTextHint>) {
  using namespace base::json;
  return record<VolcanoAsrTextHint>("VolcanoAsrTextHint", field("kind", &VolcanoAsrTextHint::kind),
                                    field("text", &VolcanoAsrTextHint::text));
}
constexpr auto json_record(base::json::Tag<VolcanoDirectAsrContext>) {
  using namespace base::json;
  return record<VolcanoDirectAsrContext>("VolcanoDirectAsrContext",
                                         field("hotwords", &VolcanoDirectAsrContext::hotwords),
                                         field("text_hints", &VolcanoDirectAsrContext::text_hints).skip_if_none());
}

AsrFullRequest AsrFullRequest::new_with_options(std::uint32_t sample_rate, std::string language,
                                                std::optional<std::string> context, bool enable_nonstream) {
  AsrFullRequest out;
  out.audio.rate = sample_rate;
  out.audio.language = std::move(language);
  out.request.enable_nonstream = enable_nonstream;
  if (context) out.request.corpus = AsrCorpusParams{std::move(context)};
  return out;
}

std::string AsrFullRequest::to_json() const { return base::json::encode(*this); }

std::optional<std::string> volcano_direct_context(const std::optional<types::AsrHotwords>& hotwords,
                                                  const std::vector<types::AsrContextTextHint>& hints) {
  VolcanoDirectAsrContext context;
  if (hotwords) {
    for (const auto& item : hotwords->items) {
      const auto word = base::text::trim(item.word);
      if (!word.empty()) context.hotwords.push_back({std::string(word)});
    }
  }
  std::vector<VolcanoAsrTextHint> kept;
  for (const auto& hint : hints) {
    const auto text = base::text::trim(hint.text);
    if (text.empty()) continue;
    kept.push_back({std::string(base::text::trim(hint.kind)), std::string(text)});
  }
  if (context.hotwords.empty() && kept.empty()) return std::nullopt;
  if (!kept.empty()) context.text_hints = std::move(kept);
  return base::json::encode(context);
}

}  // namespace kivo_voice_provider::volcengine::asr_protocol_request
