// The Qwen-ASR realtime protocol: a JSON conversation that declares a session, appends
// Base64 PCM, commits the buffer and finishes, with running and completed transcriptions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kivo_voice_provider/alibaba/client.h"
#include "kivo_voice_provider/error.h"
#include "kivo_voice_provider/traits.h"

namespace kivo_voice_provider::alibaba::qwen_asr_realtime {

// The reading of one server text message.
struct QwenAsrEvent {
  enum class Kind : std::uint8_t { Partial, Final, Finished, Error, Ignored };
  Kind kind = Kind::Ignored;
  std::string text;  // the transcription (Partial, Final) or the error text (Error)
  friend bool operator==(const QwenAsrEvent&, const QwenAsrEvent&) = default;
};

// The WebSocket URL: the base trimmed, trailing '/' removed, a known API suffix
// removed, schemes rewritten (or `default_origin` when nothing is left), then
// "/api-ws/v1/realtime?model=" and the trimmed model.
[[nodiscard]] std::string qwen_realtime_ws_url(std::string_view base_url, std::string_view model,
                                               std::string_view default_origin = client::kDefaultWsOrigin);

// Client events: compact JSON, keys ascending, each with a fresh
// "event_<label>_<uuid v4>" id.
[[nodiscard]] std::string qwen_session_update_payload(std::uint32_t sample_rate);
[[nodiscard]] std::string qwen_append_audio_payload(std::span<const std::uint8_t> pcm);
[[nodiscard]] std::string qwen_commit_payload();
[[nodiscard]] std::string qwen_finish_payload();

// Text that is not JSON fails with ProtocolError "parse Qwen-ASR realtime event: <cause>".
[[nodiscard]] ProviderResult<QwenAsrEvent> parse_qwen_asr_event(std::string_view text);

// One realtime session: connect (bearer key and "OpenAI-Beta: realtime=v1"), declare
// the session, send each non-empty chunk as one append event while reading, and on the
// end of the audio send commit then finish; ends on "session.finished". No time limit
// of its own. A close after audio went out and before "session.finished" fails with
// ConnectionError "closed before the final result"; a close before any audio ends quietly.
[[nodiscard]] boost::asio::awaitable<ProviderResult<void>> run_qwen_session(client::AlibabaClient client,
                                                                           std::uint32_t sample_rate,
                                                                           traits::AudioReceiver audio,
                                                                           traits::EventSender events,
                                                                           kivo_voice_provider::types::ConnectionReport on_connection = {});

}  // namespace kivo_voice_provider::alibaba::qwen_asr_realtime
