// The xAI speech-to-text stream: URL and key terms, the reading loop and the audio
// sending task that waits for the service's "transcript.created".
#include "kivo_voice_provider/xai/client.h"

#include <atomic>
#include <exception>
#include <memory>
#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/runtime/cancel.h"
#include "base/runtime/oneshot.h"
#include "base/runtime/select.h"
#include "base/text.h"
#include "base/url.h"
#include "kivo_voice_provider/xai.h"
#include "kivo_voice_provider/xai/protocol.h"
#include "stream_common.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kivo_voice_provider::xai::client {

namespace asio = boost::asio;
using ws_connect::WsMessage;
using ws_connect::WsMessageKind;

namespace {

constexpr base::log::Target kXaiClientLog{"kivo_voice_provider::xai::client"};

struct Ready {};
using SenderResult = ProviderResult<void>;

// Stops the sending task however the reading side ends.
struct StopOnExit {
  base::rt::CancellationToken token;
  StopOnExit() = default;
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { token.cancel(); }
};

// The audio sending task: waits for readiness, then sends every chunk in order and
// one "audio.done" when the audio ends. Never sends a close message.
asio::awaitable<SenderResult> send_pcm_stream(ws_connect::WsWriter writer, base::rt::OneshotReceiver<Ready> ready,
                                              traits::AudioReceiver audio, base::rt::CancellationToken stop,
                                              std::shared_ptr<std::atomic<bool>> audio_sent) {
  {
    auto got = co_await base::rt::select(ready, stop);
    if (got.index() == 1 || !std::get<0>(got)) {
      co_return std::unexpected(ProviderError::connection("xAI STT stream closed before ready"));
    }
  }
  for (;;) {
    auto got = co_await base::rt::select(audio, stop);
    if (got.index() == 1) co_return std::unexpected(ProviderError::connection("xAI STT stream stopped"));
    auto& chunk = std::get<0>(got);
    if (!chunk) {
      WsMessage done = WsMessage::text(R"({"type":"audio.done"})");
      if (auto sent = co_await writer.send(std::move(done)); !sent) {
        co_return std::unexpected(ProviderError::connection(sent.error()));
      }
      co_return SenderResult{};
    }
    audio_sent->store(true);
    WsMessage message = WsMessage::binary(stream_common::pcm_payload(*chunk));
    if (auto sent = co_await writer.send(std::move(message)); !sent) {
      audio.close();
      co_return std::unexpected(ProviderError::connection(sent.error()));
    }
  }
}

void spawn_sender(const asio::any_io_executor& executor, asio::awaitable<SenderResult> task,
                  base::rt::OneshotSender<SenderResult> done) {
  asio::co_spawn(executor, std::move(task),
                 [done = std::move(done)](std::exception_ptr failure, SenderResult result) mutable {
                   if (failure) {
                     std::string what = "audio sender task failed";
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       what = e.what();
                     } catch (...) {
                     }
                     result = std::unexpected(ProviderError::connection(std::move(what)));
                   }
                   (void)done.send(std::move(result));
                 });
}

}  // namespace

void push_keyterm(KeyTerms& terms, std::string_view text) {
  const std::string_view trimmed = base::text::trim(text);
  if (trimmed.empty()) return;
  for (const auto& t : terms) {
    if (t == trimmed) return;
  }
  terms.emplace_back(trimmed);
}

KeyTerms keyterms_from_options(const StreamingAsrOptions& options) {
  KeyTerms terms;
  if (options.hotwords) {
    for (const auto& h : options.hotwords->items) push_keyterm(terms, h.word);
  }
  for (const auto& hint : options.context_text_hints) push_keyterm(terms, hint.text);
  return terms;
}

std::string XaiClient::ws_base(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return stream_common::ws_scheme(std::string(base_url));
}

std::string XaiClient::stt_url(const KeyTerms& keyterms) const {
  std::string url = ws_base(config_.api_base) + "/stt?sample_rate=" + std::to_string(config_.sample_rate) +
                    "&encoding=pcm&interim_results=" + (config_.interim_results ? "true" : "false") +
                    "&language=" + config_.language;
  for (const auto& term : keyterms) {
    if (base::text::is_blank(term)) continue;
    url += "&" + base::url::form_urlencode({{"keyterm", term}});
  }
  return url;
}

asio::awaitable<ProviderResult<void>> XaiClient::stream_stt(traits::AudioReceiver audio, traits::EventSender events,
                                                            StreamingAsrOptions options) const {
  const types::XaiVoiceConfig config = config_;
  const KeyTerms keyterms = keyterms_from_options(options);
  const std::string url = stt_url(keyterms);
  kXaiClientLog.info("xAI STT: connecting to {}/stt ({} key terms)", ws_base(config.api_base), keyterms.size());
  kivo_voice_provider::types::report_connection(options.on_connection, false);
  auto connected = co_await ws_connect::connect_with_bearer(url, config.api_key, config.proxy);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  kivo_voice_provider::types::report_connection(options.on_connection, true);
  auto [writer, reader] = std::move(*connected);

  auto [ready_tx, ready_rx] = base::rt::oneshot<Ready>();
  std::optional<base::rt::OneshotSender<Ready>> ready_fire(std::move(ready_tx));
  auto [done_tx, done_rx] = base::rt::oneshot<SenderResult>();
  auto audio_sent = std::make_shared<std::atomic<bool>>(false);
  StopOnExit stop;
  const auto executor = co_await asio::this_coro::executor;
  spawn_sender(executor, send_pcm_stream(std::move(writer), std::move(ready_rx), std::move(audio), stop.token, audio_sent),
               std::move(done_tx));

  bool done = false;
  while (!done) {
    auto item = co_await reader.next();
    if (!item) break;
    if (!*item) co_return std::unexpected(ProviderError::connection(item->error()));
    const WsMessage& message = **item;
    if (message.kind != WsMessageKind::Text) continue;
    auto parsed = protocol::parse_transcript_event(message.data);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    if (parsed->created && ready_fire) {
      (void)ready_fire->send(Ready{});
      ready_fire.reset();
    }
    if (parsed->event) (void)events.send(std::move(*parsed->event));
    done = parsed->done;
  }
  ready_fire.reset();
  if (!done && audio_sent->load()) {
    kXaiClientLog.warn("xAI STT: the service closed the stream before the final result");
    co_return std::unexpected(ProviderError::connection(std::string(stream_common::kClosedBeforeFinal)));
  }
  auto result = co_await done_rx.recv();
  if (!result) co_return std::unexpected(ProviderError::connection("audio sender task ended without a result"));
  co_return std::move(*result);
}

}  // namespace kivo_voice_provider::xai::client

namespace kivo_voice_provider::xai {

boost::asio::awaitable<ProviderResult<void>> XaiProvider::recognize_streaming(traits::AudioReceiver audio,
                                                                              traits::EventSender events,
                                                                              StreamingAsrOptions options) const {
  // The client is copied so the stream does not depend on the provider's lifetime.
  const client::XaiClient client = client_;
  co_return co_await client.stream_stt(std::move(audio), std::move(events), std::move(options));
}

boost::asio::awaitable<ProviderResult<void>> XaiProvider::shutdown() const { co_return ProviderResult<void>{}; }

}  // namespace kivo_voice_provider::xai
