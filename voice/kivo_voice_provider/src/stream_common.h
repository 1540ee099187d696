// Pieces shared by the JSON WebSocket sessions (xAI, DashScope task, Qwen realtime):
// the WebSocket form of the service URL, PCM as a message payload, the unbiased two-way
// wait on audio and server messages, and the text of a service that hangs up before its
// final result; for the two DashScope sessions also their opening (handshake headers,
// reported connect, first message), the mapping of their events and the streaming loop
// that runs until the service says the session finished.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/log.h"
#include "base/runtime/select.h"
#include "kivo_voice_provider/cloud_common.h"
#include "kivo_voice_provider/traits.h"
#include "kivo_voice_provider/ws_connect.h"

namespace kivo_voice_provider::stream_common {

// A service that closes the stream after audio went out and before its final result:
// the words would be lost, so the stream ends with this ConnectionError text.
inline constexpr std::string_view kClosedBeforeFinal = "closed before the final result";

// f32_to_pcm_bytes as a message payload.
[[nodiscard]] inline std::string pcm_payload(const types::AudioChunk& chunk) {
  const auto bytes = cloud_common::f32_to_pcm_bytes(chunk);
  return std::string(bytes.begin(), bytes.end());
}

// What one pass of the two-way wait took: an audio item (a chunk, or nullopt for the
// closed channel) or a server item (a message or receive error, or nullopt at the end).
struct Taken {
  std::optional<std::optional<types::AudioChunk>> audio;
  std::optional<std::optional<ws_connect::WsIncoming>> server;
};

// Waits on the audio channel (only while `audio_enabled`) and the reader at once; when
// both are ready the one tried first is drawn at random, so neither side starves.
[[nodiscard]] inline boost::asio::awaitable<Taken> next_audio_or_server(std::minstd_rand& coin, bool audio_enabled,
                                                                       traits::AudioReceiver& audio,
                                                                       ws_connect::WsReader& reader) {
  Taken taken;
  // A named branch: g++ 12 can destroy a temporary in a co_await operand twice.
  auto gated_audio = base::rt::when(audio_enabled, audio);
  if ((coin() & 1) != 0) {
    auto picked = co_await base::rt::select(gated_audio, reader);
    if (picked.index() == 0) taken.audio = std::move(std::get<0>(picked));
    else taken.server = std::move(std::get<1>(picked));
  } else {
    auto picked = co_await base::rt::select(reader, gated_audio);
    if (picked.index() == 0) taken.server = std::move(std::get<0>(picked));
    else taken.audio = std::move(std::get<1>(picked));
  }
  co_return taken;
}

// `url` with every "https://" made "wss://", then every "http://" made "ws://".
[[nodiscard]] std::string ws_scheme(std::string url);

// connect_request, reporting the connection as not open before and as open once the
// connector succeeded.
[[nodiscard]] boost::asio::awaitable<ProviderResult<ws_connect::WsHalves>> connect_reported(
    ws_connect::HandshakeRequest request, std::string url, std::optional<std::string> proxy,
    const types::ConnectionReport& on_connection);

// A header on the handshake, and the text a value it refuses is told by ("<what>: ...").
struct RequestHeader {
  std::string name;
  std::string value;
  std::string_view what;
};

// How a session opens: its URL and headers, the line logged before connecting, and
// the first message it sends once connected.
struct Opening {
  std::string url;
  std::vector<RequestHeader> headers;
  std::optional<std::string> proxy;
  const base::log::Target* log = nullptr;
  std::string connecting_note;
  std::string first_what;
  ws_connect::WsMessage first;
};

// Builds the handshake (ConnectionError "request build: ..." or "<what>: ..." when it
// cannot), logs the connecting note, connects through connect_reported and sends the
// first message (ProtocolError "send <first_what>: ..." when it cannot go out).
[[nodiscard]] boost::asio::awaitable<ProviderResult<ws_connect::WsHalves>> open_session(
    Opening opening, const types::ConnectionReport& on_connection);

// A server message as the streaming loop acts on it.
struct StreamEvent {
  enum class Kind : std::uint8_t { Ignored, Partial, Final, Failed, Finished };
  Kind kind = Kind::Ignored;
  std::string text;  // the recognised text, or the service's failure
};

// Which of a protocol's own event kinds the streaming loop acts on; every other kind is
// ignored.
template <class Event>
struct EventKinds {
  typename Event::Kind partial;
  typename Event::Kind final;
  typename Event::Kind failed;
  typename Event::Kind finished;
};

// A reader of the streaming loop's events over a protocol's own parser.
template <class Event>
[[nodiscard]] std::function<ProviderResult<StreamEvent>(std::string_view)> event_reader(
    ProviderResult<Event> (*parse)(std::string_view), EventKinds<Event> kinds) {
  return [parse, kinds](std::string_view text) -> ProviderResult<StreamEvent> {
    auto event = parse(text);
    if (!event) return std::unexpected(std::move(event.error()));
    using Kind = StreamEvent::Kind;
    if (event->kind == kinds.partial) return StreamEvent{Kind::Partial, std::move(event->text)};
    if (event->kind == kinds.final) return StreamEvent{Kind::Final, std::move(event->text)};
    if (event->kind == kinds.failed) return StreamEvent{Kind::Failed, std::move(event->text)};
    if (event->kind == kinds.finished) return StreamEvent{Kind::Finished, {}};
    return StreamEvent{};
  };
}

// A client message and the name a failure to send it is told by ("send <what>: ...").
struct Outgoing {
  std::string what;
  ws_connect::WsMessage message;
};

// What a session streams and reads in its own protocol.
struct FinishingSession {
  // The message that carries one non-empty chunk.
  std::function<ws_connect::WsMessage(const types::AudioChunk&)> audio_message;
  // The messages, in order, that tell the service the audio has ended.
  std::function<std::vector<Outgoing>()> end_of_audio;
  std::function<ProviderResult<StreamEvent>(std::string_view)> parse_event;
  // Where a session that the service ended before its final result is logged, and how.
  const base::log::Target* log = nullptr;
  std::string_view closed_early_warning;
};

// Streams audio and reads the service at once until the service says the session
// finished: partials and finals go to `events`, a failure ends the stream with
// UpstreamReturnedError 500, the closed audio channel sends end_of_audio. A service
// that closes the stream (or drops the connection) after the end of the audio, with a
// final as its last recognition event, has sent the turn's text: the stream ends well.
// One that closes it after audio went out and before that ends it with
// kClosedBeforeFinal; otherwise the writer is closed and the stream ends well.
[[nodiscard]] boost::asio::awaitable<ProviderResult<void>> stream_until_finished(const FinishingSession& session,
                                                                                 ws_connect::WsWriter& writer,
                                                                                 ws_connect::WsReader& reader,
                                                                                 traits::AudioReceiver& audio,
                                                                                 traits::EventSender& events);

}  // namespace kivo_voice_provider::stream_common
