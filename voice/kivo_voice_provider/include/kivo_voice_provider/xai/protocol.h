// Reading the xAI speech-to-text events and wording its error events.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kivo_voice_provider/error.h"
#include "kivo_voice_provider/types.h"
#include "kivo_voice_provider/xai/types.h"

namespace kivo_voice_provider::xai::protocol {

// One event read: the stream event it carries, if any, and whether it announced the
// stream ("transcript.created") or ended it ("transcript.done").
struct XaiParsedEvent {
  std::optional<AsrStreamEvent> event;
  bool created = false;
  bool done = false;
  friend bool operator==(const XaiParsedEvent&, const XaiParsedEvent&) = default;
};

// An unreadable event fails with ProtocolError "xAI STT event parse: <cause>"; an
// "error" event with xai_event_error("STT", ...).
[[nodiscard]] ProviderResult<XaiParsedEvent> parse_transcript_event(std::string_view text);

// ProtocolError "xAI <kind> error <code>: <message>", leaving out what is absent; the
// code and message fall back to the nested error's.
[[nodiscard]] ProviderError xai_event_error(std::string_view kind, const std::optional<std::string>& code,
                                            const std::optional<std::string>& message,
                                            const std::optional<types::XaiErrorPayload>& error);

}  // namespace kivo_voice_provider::xai::protocol
