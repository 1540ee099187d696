// The WebSocket form of a service URL, and the DashScope sessions' opening, connect and
// streaming loop.
#include "stream_common.h"

#include <utility>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kivo_voice_provider::stream_common {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

std::string ws_scheme(std::string url) {
  return replace_all(replace_all(std::move(url), "https://", "wss://"), "http://", "ws://");
}

boost::asio::awaitable<ProviderResult<ws_connect::WsHalves>> connect_reported(ws_connect::HandshakeRequest request,
                                                                             std::string url,
                                                                             std::optional<std::string> proxy,
                                                                             const types::ConnectionReport& on_connection) {
  types::report_connection(on_connection, false);
  auto connected = co_await ws_connect::connect_request(std::move(request), std::move(url), std::move(proxy));
  if (connected) types::report_connection(on_connection, true);
  co_return connected;
}

boost::asio::awaitable<ProviderResult<ws_connect::WsHalves>> open_session(Opening opening,
                                                                         const types::ConnectionReport& on_connection) {
  auto request = ws_connect::HandshakeRequest::from_url(opening.url);
  if (!request) co_return std::unexpected(ProviderError::connection("request build: " + request.error()));
  for (const RequestHeader& header : opening.headers) {
    if (auto set = request->set_header(header.name, header.value); !set) {
      co_return std::unexpected(ProviderError::connection(std::string(header.what) + ": " + set.error()));
    }
  }
  opening.log->info("{}", opening.connecting_note);
  auto connected =
      co_await connect_reported(std::move(*request), std::move(opening.url), std::move(opening.proxy), on_connection);
  if (!connected) co_return connected;
  if (auto sent = co_await connected->first.send(std::move(opening.first)); !sent) {
    co_return std::unexpected(ProviderError::protocol("send " + opening.first_what + ": " + sent.error()));
  }
  co_return connected;
}

boost::asio::awaitable<ProviderResult<void>> stream_until_finished(const FinishingSession& session,
                                                                   ws_connect::WsWriter& writer,
                                                                   ws_connect::WsReader& reader,
                                                                   traits::AudioReceiver& audio,
                                                                   traits::EventSender& events) {
  using ws_connect::WsMessage;
  using ws_connect::WsMessageKind;
  using Kind = StreamEvent::Kind;
  std::minstd_rand coin(std::random_device{}());
  bool audio_open = true;
  bool audio_sent = false;
  bool finished = false;
  // The last recognition event was a final: nothing heard waits for one. A service that
  // hangs up after the end of the audio in that state has given the turn's whole text.
  bool final_last = false;
  while (!finished) {
    auto taken = co_await next_audio_or_server(coin, audio_open, audio, reader);
    if (taken.audio) {
      if (!*taken.audio) {
        std::vector<Outgoing> closing = session.end_of_audio();
        for (Outgoing& out : closing) {
          if (auto sent = co_await writer.send(std::move(out.message)); !sent) {
            co_return std::unexpected(ProviderError::protocol("send " + out.what + ": " + sent.error()));
          }
        }
        audio_open = false;
        continue;
      }
      if ((*taken.audio)->empty()) continue;
      WsMessage chunk = session.audio_message(**taken.audio);
      if (auto sent = co_await writer.send(std::move(chunk)); !sent) {
        co_return std::unexpected(ProviderError::protocol("send audio: " + sent.error()));
      }
      audio_sent = true;
      continue;
    }
    auto& server = *taken.server;
    if (!server) break;
    if (!*server) {
      if (!audio_open && final_last) break;  // hung up without a closing frame, after the text
      co_return std::unexpected(ProviderError::connection("WebSocket read: " + server->error()));
    }
    const WsMessage& message = **server;
    if (message.kind == WsMessageKind::Close) break;
    if (message.kind != WsMessageKind::Text) continue;
    auto event = session.parse_event(message.data);
    if (!event) co_return std::unexpected(std::move(event.error()));
    switch (event->kind) {
      case Kind::Partial:
        final_last = false;
        (void)events.send(types::Partial{std::move(event->text)});
        break;
      case Kind::Final:
        final_last = true;
        (void)events.send(types::Final{std::move(event->text)});
        break;
      case Kind::Failed:
        co_return std::unexpected(ProviderError::upstream_returned_error(500, std::move(event->text)));
      case Kind::Finished:
        finished = true;
        break;
      case Kind::Ignored:
        break;
    }
  }
  if (!finished && audio_sent && !(final_last && !audio_open)) {
    session.log->warn("{}", session.closed_early_warning);
    co_return std::unexpected(ProviderError::connection(std::string(kClosedBeforeFinal)));
  }
  (void)co_await writer.close();
  co_return ProviderResult<void>{};
}

}  // namespace kivo_voice_provider::stream_common
