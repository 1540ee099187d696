// The Volcano streaming recognition session: opening, streaming audio while reading
// results, draining after the last packet, and the final flush.
#include "kivo_voice_provider/volcengine/ws_asr.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/select.h"
#include "base/text.h"
#include "base/uuid.h"
#include "kivo_voice_provider/volcengine/asr_protocol_request.h"

// g++ 12 pairs the coroutine frame's delete with the wrong allocation function once
// Asio's awaitable_frame_base operators are inlined into a large coroutine; both come
// from the same class, so the warning is spurious.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kivo_voice_provider::volcengine::ws_asr {

namespace asio = boost::asio;
using ws_connect::WsIncoming;
using ws_connect::WsMessage;
using ws_connect::WsMessageKind;

namespace {

constexpr base::log::Target kWsAsrLog{"kivo_voice_provider::volcengine::ws_asr"};
// How long the service may take for its final result after the last audio packet.
constexpr std::chrono::milliseconds kFinalResultWait{10'000};

asr_protocol::ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string as_string(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The endpoint as logged: scheme, host, port and path; user information and the query
// (which may carry keys) stay out of the log.
std::string loggable_endpoint(const base::url::Url& url) {
  std::string out = std::string(url.scheme()) + "://" + std::string(url.host());
  if (url.port()) out += ":" + std::to_string(*url.port());
  out += url.path();
  return out;
}

std::string describe_utterances(const std::vector<asr_protocol::AsrUtterance>& utterances) {
  std::string out = "[";
  for (std::size_t i = 0; i < utterances.size(); ++i) {
    const auto& u = utterances[i];
    if (i > 0) out += ", ";
    out += fmt::format("{{text: \"{}\", start_time: {}, end_time: {}, definite: {}}}", u.text, u.start_time,
                       u.end_time, u.definite);
  }
  return out + "]";
}

}  // namespace

std::vector<std::uint8_t> samples_to_pcm16le(std::span<const float> samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * 2);
  for (const float x : samples) {
    const float scaled = x * 32767.0f;
    std::int16_t v = 0;
    if (!std::isnan(scaled)) v = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

asio::awaitable<base::Status> send_audio_packet(ws_connect::WsWriter& sink, std::span<const float> samples,
                                                std::int32_t sequence, bool last) {
  const auto pcm = samples_to_pcm16le(samples);
  const auto frame = asr_protocol::build_audio_only_request(pcm, sequence, last);
  WsMessage message = WsMessage::binary(as_string(frame));
  co_return co_await sink.send(std::move(message));
}

ProviderResult<bool> handle_server_binary(asr_protocol::ByteView bytes, ws_asr_result::VolcanoAsrResultState& state,
                                          const traits::EventSender& events) {
  auto frame = asr_protocol::parse_server_response(bytes);
  if (!frame) {
    kWsAsrLog.debug("Volcano ASR: ignoring malformed server frame");
    return false;
  }
  if (const auto* other = std::get_if<asr_protocol::Other>(&*frame)) {
    kWsAsrLog.debug("Volcano ASR: ignoring server message type {}", other->message_type);
    return false;
  }
  if (const auto* error = std::get_if<asr_protocol::ServerError>(&*frame)) {
    return std::unexpected(
        ProviderError::protocol("ASR error: code=" + std::to_string(error->code) + ", msg=" + error->message));
  }
  const auto& response = std::get<asr_protocol::FullResponse>(*frame);
  const bool last = response.is_last();
  kWsAsrLog.debug("Volcano ASR response: flags=0x{:x}, sequence={}, final={}", response.flags,
             response.sequence ? fmt::format("Some({})", *response.sequence) : std::string("None"), last);
  if (response.payload.empty()) return last;
  const std::string_view json(reinterpret_cast<const char*>(response.payload.data()), response.payload.size());
  auto parsed = asr_protocol::parse_asr_response(json);
  if (!parsed) return std::unexpected(ProviderError::protocol("parse ASR response JSON: " + parsed.error()));
  if (parsed->result) {
    if (kWsAsrLog.enabled(base::log::Level::debug)) {
      kWsAsrLog.debug("Volcano ASR result: text=\"{}\", utterances={}", parsed->result->text,
                 describe_utterances(parsed->result->utterances));
    }
    state.emit(*parsed->result, last, events);
  }
  return last;
}

bool enable_nonstream_for(std::string_view endpoint) {
  std::string_view path = endpoint.substr(0, endpoint.find_first_of("?#"));
  while (path.ends_with('/')) path.remove_suffix(1);
  return !path.ends_with("/sauc/bigmodel");
}

asio::awaitable<ProviderResult<void>> VolcengineWsAsr::shutdown() const { co_return ProviderResult<void>{}; }

asio::awaitable<ProviderResult<void>> VolcengineWsAsr::recognize_streaming(traits::AudioReceiver audio,
                                                                           traits::EventSender events,
                                                                           types::StreamingAsrOptions options) const {
  // The session keeps its own copy: the provider may be released while it runs.
  const VolcanoAsrConfig config = config_;
  const std::string connect_id = base::Uuid::new_v4().to_string();

  auto request = ws_connect::HandshakeRequest::from_url(config.endpoint_url);
  if (!request) co_return std::unexpected(ProviderError::connection("request build: " + request.error()));
  std::optional<ProviderError> header_error;
  auto add_header = [&](std::string_view name, std::string_view value) {
    if (header_error) return;
    if (auto set = request->set_header(name, value); !set) {
      header_error = ProviderError::connection("header: " + set.error());
    }
  };
  if (!base::text::is_blank(config.access_key)) add_header("X-Api-Access-Key", config.access_key);
  if (!base::text::is_blank(config.app_key)) add_header("X-Api-App-Key", config.app_key);
  if (!base::text::is_blank(config.resource_id)) add_header("X-Api-Resource-Id", config.resource_id);
  add_header("X-Api-Connect-Id", connect_id);
  if (config.bearer_token && !base::text::is_blank(*config.bearer_token)) {
    add_header("Authorization", "Bearer " + std::string(base::text::trim(*config.bearer_token)));
  }
  if (header_error) co_return std::unexpected(std::move(*header_error));

  kWsAsrLog.info("Volcano ASR: connecting to {}", loggable_endpoint(request->url()));
  types::report_connection(options.on_connection, false);
  auto connected = co_await ws_connect::connect_request_with_response(std::move(*request), config.endpoint_url,
                                                                      config.proxy);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  types::report_connection(options.on_connection, true);
  kWsAsrLog.info("Volcano ASR: handshake ok, status={}", connected->second.status);
  auto [writer, reader] = std::move(connected->first).split();

  auto context = asr_protocol_request::volcano_direct_context(options.hotwords, options.context_text_hints);
  if (context) {
    kWsAsrLog.info("Volcano ASR: sending recognition context hotwords={} hints={}",
              options.hotwords ? options.hotwords->items.size() : 0, options.context_text_hints.size());
  }
  const auto full = asr_protocol_request::AsrFullRequest::new_with_options(
      16000, config.language, std::move(context), enable_nonstream_for(config.endpoint_url));
  const std::string json = full.to_json();
  const auto frame = asr_protocol::build_full_client_request(bytes_of(json));
  WsMessage request_message = WsMessage::binary(as_string(frame));
  if (auto sent = co_await writer.send(std::move(request_message)); !sent) {
    co_return std::unexpected(ProviderError::protocol("send full request: " + sent.error()));
  }

  ws_asr_result::VolcanoAsrResultState state;
  std::vector<float> pending;
  pending.reserve(2 * kPacketSamples);
  std::int32_t sequence = 2;
  // Neither source has priority when both are ready: the order is drawn each pass.
  std::minstd_rand coin(std::random_device{}());

  enum class Next { stream, drain, end };
  Next next = Next::stream;
  while (next == Next::stream) {
    std::optional<std::optional<types::AudioChunk>> got_audio;
    std::optional<std::optional<WsIncoming>> got_ws;
    if ((coin() & 1) != 0) {
      auto picked = co_await base::rt::select(audio, reader);
      if (picked.index() == 0) got_audio = std::move(std::get<0>(picked));
      else got_ws = std::move(std::get<1>(picked));
    } else {
      auto picked = co_await base::rt::select(reader, audio);
      if (picked.index() == 0) got_ws = std::move(std::get<0>(picked));
      else got_audio = std::move(std::get<1>(picked));
    }

    if (got_audio) {
      if (!*got_audio) {
        // End of the turn: whatever is pending (possibly nothing) goes as the last packet.
        if (auto sent = co_await send_audio_packet(writer, pending, sequence, true); !sent) {
          kWsAsrLog.debug("Volcano ASR: sending last audio packet failed: {}", sent.error());
        }
        pending.clear();
        next = Next::drain;
        continue;
      }
      const auto& chunk = **got_audio;
      pending.insert(pending.end(), chunk.begin(), chunk.end());
      while (pending.size() >= kPacketSamples) {
        auto sent = co_await send_audio_packet(writer, std::span<const float>(pending.data(), kPacketSamples),
                                               sequence, false);
        if (!sent) {
          kWsAsrLog.debug("Volcano ASR: sending audio failed: {}", sent.error());
          next = Next::drain;
          break;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(kPacketSamples));
        if (sequence == 2) kWsAsrLog.debug("Volcano ASR: first audio packet sent");
        ++sequence;
      }
      continue;
    }

    if (!*got_ws) {
      next = Next::drain;
      continue;
    }
    auto& incoming = **got_ws;
    if (!incoming) {
      kWsAsrLog.debug("ASR WebSocket frame error: {}", incoming.error());
      continue;
    }
    switch (incoming->kind) {
      case WsMessageKind::Binary: {
        auto handled = handle_server_binary(bytes_of(incoming->data), state, events);
        if (!handled) co_return std::unexpected(std::move(handled.error()));
        if (*handled) next = Next::end;
        break;
      }
      case WsMessageKind::Close:
        next = Next::drain;
        break;
      case WsMessageKind::Text:
      case WsMessageKind::Ping:
      case WsMessageKind::Pong:
        break;
    }
  }

  // After the last packet the service has a bounded time for its final result: one that
  // stalls ends the session with what it recognised so far, not never.
  static base::rt::RealClock drain_clock;
  const auto drain_deadline = drain_clock.now() + kFinalResultWait;
  while (next == Next::drain) {
    auto picked = co_await base::rt::select(reader, base::rt::until(drain_clock, drain_deadline));
    if (picked.index() == 1) {
      kWsAsrLog.warn("Volcano ASR: no final result within {} ms of the last packet; ending the session",
                     kFinalResultWait.count());
      break;
    }
    auto& item = std::get<0>(picked);
    if (!item) break;
    if (!*item) continue;  // the stream ends after a receive error
    const WsMessage& message = **item;
    if (message.kind == WsMessageKind::Close) break;
    if (message.kind != WsMessageKind::Binary) continue;
    auto handled = handle_server_binary(bytes_of(message.data), state, events);
    if (!handled) {
      // The service failed before its final result: the last partial is not that result
      // and is not passed on as one. The session ends with the error, and the caller
      // keeps what the partials showed.
      kWsAsrLog.error("Volcano ASR drain error: {}", handled.error().display());
      (void)co_await writer.close();
      co_return std::unexpected(std::move(handled.error()));
    }
    if (*handled) break;
  }

  if (!state.last_partial().empty()) {
    const std::string text = state.take_last_partial();
    kWsAsrLog.info("Volcano ASR final: {} chars", base::text::scalar_count(text));
    kWsAsrLog.debug("Volcano ASR final text: {}", text);
    (void)events.send(types::Final{text});
  } else if (state.emitted_any()) {
    kWsAsrLog.info("Volcano ASR: session results complete");
  } else {
    kWsAsrLog.warn("Volcano ASR: session ended with no result");
  }
  (void)co_await writer.close();
  co_return ProviderResult<void>{};
}

}  // namespace kivo_voice_provider::volcengine::ws_asr
