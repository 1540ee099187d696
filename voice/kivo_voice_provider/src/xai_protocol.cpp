// xAI event reading: the typed event record and the error wording.
#include "kivo_voice_provider/xai/protocol.h"

#include "base/json/codec.h"

namespace kivo_voice_provider::xai::types {

constexpr auto json_record(base::json::Tag<XaiErrorPayload>) {
  using namespace base::json;
  return record<XaiErrorPayload>("XaiErrorPayload", field("code", &XaiErrorPayload::code),
                                 field("message", &XaiErrorPayload::message));
}

constexpr auto json_record(base::json::Tag<XaiTranscriptEvent>) {
  using namespace base::json;
  return record<XaiTranscriptEvent>(
      "XaiTranscriptEvent", field("type", &XaiTranscriptEvent::type),
      field("text", &XaiTranscriptEvent::text).defaulted(), field("is_final", &XaiTranscriptEvent::is_final).defaulted(),
      field("speech_final", &XaiTranscriptEvent::speech_final).defaulted(),
      field("duration", &XaiTranscriptEvent::duration), field("code", &XaiTranscriptEvent::code),
      field("message", &XaiTranscriptEvent::message), field("error", &XaiTranscriptEvent::error));
}

}  // namespace kivo_voice_provider::xai::types

namespace kivo_voice_provider::xai::protocol {

ProviderError xai_event_error(std::string_view kind, const std::optional<std::string>& code,
                              const std::optional<std::string>& message,
                              const std::optional<types::XaiErrorPayload>& error) {
  std::optional<std::string> c = code;
  if (!c && error) c = error->code;
  std::optional<std::string> m = message;
  if (!m && error) m = error->message;
  std::string text = "xAI " + std::string(kind) + " error";
  if (c) text += " " + *c;
  if (m) text += ": " + *m;
  return ProviderError::protocol(std::move(text));
}

ProviderResult<XaiParsedEvent> parse_transcript_event(std::string_view text) {
  auto event = base::json::decode<types::XaiTranscriptEvent>(text);
  if (!event) return std::unexpected(ProviderError::protocol("xAI STT event parse: " + event.error()));
  XaiParsedEvent out;
  if (event->type == "transcript.partial") {
    if (event->is_final) {
      out.event = kivo_voice_provider::types::Final{std::move(event->text)};
    } else {
      out.event = kivo_voice_provider::types::Partial{std::move(event->text)};
    }
  } else if (event->type == "transcript.done") {
    out.event = kivo_voice_provider::types::Final{std::move(event->text)};
    out.done = true;
  } else if (event->type == "transcript.created") {
    out.created = true;
  } else if (event->type == "error") {
    return std::unexpected(xai_event_error("STT", event->code, event->message, event->error));
  }
  return out;
}

}  // namespace kivo_voice_provider::xai::protocol
