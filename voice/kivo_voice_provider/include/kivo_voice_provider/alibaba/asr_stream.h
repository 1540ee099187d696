// The DashScope duplex task protocol: run-task, raw PCM frames, finish-task, and the
// server's JSON result events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kivo_voice_provider/alibaba/client.h"
#include "kivo_voice_provider/error.h"
#include "kivo_voice_provider/traits.h"

namespace kivo_voice_provider::alibaba::asr_stream {

// The reading of one server text message.
struct AsrTaskEvent {
  enum class Kind : std::uint8_t { Started, Partial, Final, Finished, Failed, Ignored };
  Kind kind = Kind::Ignored;
  std::string text;  // the result text (Partial, Final) or the failure message (Failed)
  friend bool operator==(const AsrTaskEvent&, const AsrTaskEvent&) = default;
};

// Compact JSON, keys in ascending order in every object.
[[nodiscard]] std::string run_task_payload(std::string_view task_id, std::string_view model, std::uint32_t sample_rate);
[[nodiscard]] std::string finish_task_payload(std::string_view task_id);

// Text that is not JSON fails with ProtocolError "parse ASR event: <cause>"; anything
// else reads as an event (unknown names and results without text are Ignored).
[[nodiscard]] ProviderResult<AsrTaskEvent> parse_asr_event(std::string_view text);

// base_url with "https://" -> "wss://", "http://" -> "ws://", then "/api-ws/v1/inference/".
[[nodiscard]] std::string task_ws_url(std::string_view base_url);

// One task session: connect with the bearer key, send run-task, wait for
// "task-started" (audio waits in its channel), stream each non-empty chunk as one
// binary message while reading results, send finish-task when the audio ends, and
// end on "task-finished". No time limit of its own. A close after audio went out and
// before "task-finished" fails with ConnectionError "closed before the final result";
// a close before any audio ends quietly (before "task-started": "closed before
// task-started").
[[nodiscard]] boost::asio::awaitable<ProviderResult<void>> run_task_session(client::AlibabaClient client,
                                                                           std::uint32_t sample_rate,
                                                                           traits::AudioReceiver audio,
                                                                           traits::EventSender events,
                                                                           kivo_voice_provider::types::ConnectionReport on_connection = {});

}  // namespace kivo_voice_provider::alibaba::asr_stream
