// The Qwen-ASR realtime session: URL rewriting, the four client events, the server
// event reader and the streaming loop.
#include "kivo_voice_provider/alibaba/qwen_asr_realtime.h"

#include <random>

#include "alibaba_json.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "kivo_voice_provider/cloud_common.h"
#include "kivo_voice_provider/ws_connect.h"
#include "stream_common.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kivo_voice_provider::alibaba::qwen_asr_realtime {

namespace {

constexpr base::log::Target kAlibabaQwenAsrRealtimeLog{"kivo_voice_provider::alibaba::qwen_asr_realtime"};

// Members in ascending key order.
struct SessionConfig {
  std::string input_audio_format = "pcm";
  std::vector<std::string> modalities{"text"};
  std::uint32_t sample_rate = 0;
  std::optional<std::int32_t> turn_detection;  // always null: no server-side turn detection
};
struct SessionUpdate {
  std::string event_id;
  SessionConfig session;
  std::string type = "session.update";
};
struct AppendAudio {
  std::string audio;
  std::string event_id;
  std::string type = "input_audio_buffer.append";
};
struct BareEvent {
  std::string event_id;
  std::string type;
};

constexpr auto json_record(base::json::Tag<SessionConfig>) {
  using namespace base::json;
  using S = SessionConfig;
  return record<S>("SessionConfig", field("input_audio_format", &S::input_audio_format),
                   field("modalities", &S::modalities), field("sample_rate", &S::sample_rate),
                   field("turn_detection", &S::turn_detection));
}
constexpr auto json_record(base::json::Tag<SessionUpdate>) {
  using namespace base::json;
  using S = SessionUpdate;
  return record<S>("SessionUpdate", field("event_id", &S::event_id), field("session", &S::session),
                   field("type", &S::type));
}
constexpr auto json_record(base::json::Tag<AppendAudio>) {
  using namespace base::json;
  using S = AppendAudio;
  return record<S>("AppendAudio", field("audio", &S::audio), field("event_id", &S::event_id), field("type", &S::type));
}
constexpr auto json_record(base::json::Tag<BareEvent>) {
  using namespace base::json;
  return record<BareEvent>("BareEvent", field("event_id", &BareEvent::event_id), field("type", &BareEvent::type));
}

std::string event_id(std::string_view label) {
  return "event_" + std::string(label) + "_" + base::Uuid::new_v4().to_string();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

bool strip_suffix(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

}  // namespace

std::string qwen_realtime_ws_url(std::string_view base_url, std::string_view model, std::string_view default_origin) {
  std::string_view base = base::text::trim(base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (!strip_suffix(base, "/compatible-mode/v1")) (void)strip_suffix(base, "/compatible-mode");
  if (!strip_suffix(base, "/api-ws/v1/realtime") && !strip_suffix(base, "/api-ws/v1/inference")) {
    (void)strip_suffix(base, "/api-ws/v1");
  }
  const std::string origin = base.empty() ? std::string(default_origin)
                                          : replace_all(replace_all(std::string(base), "https://", "wss://"),
                                                        "http://", "ws://");
  return origin + "/api-ws/v1/realtime?model=" + std::string(base::text::trim(model));
}

std::string qwen_session_update_payload(std::uint32_t sample_rate) {
  SessionUpdate message;
  message.event_id = event_id("session_update");
  message.session.sample_rate = sample_rate;
  return base::json::encode(message);
}

std::string qwen_append_audio_payload(std::span<const std::uint8_t> pcm) {
  AppendAudio message;
  message.audio = base::hash::base64_encode(pcm);
  message.event_id = event_id("audio_append");
  return base::json::encode(message);
}

std::string qwen_commit_payload() {
  return base::json::encode(BareEvent{event_id("audio_commit"), "input_audio_buffer.commit"});
}

std::string qwen_finish_payload() { return base::json::encode(BareEvent{event_id("session_finish"), "session.finish"}); }

ProviderResult<QwenAsrEvent> parse_qwen_asr_event(std::string_view text) {
  using namespace json_lookup;
  using Kind = QwenAsrEvent::Kind;
  auto value = base::json::parse(text);
  if (!value) return std::unexpected(ProviderError::protocol("parse Qwen-ASR realtime event: " + value.error()));
  const base::json::Value* root = &*value;
  const auto type = string_of(member(root, "type"));
  if (!type) return QwenAsrEvent{};
  if (*type == "conversation.item.input_audio_transcription.text") {
    std::string joined = string_of(member(root, "text")).value_or("") + string_of(member(root, "stash")).value_or("");
    if (joined.empty()) return QwenAsrEvent{};
    return QwenAsrEvent{Kind::Partial, std::move(joined)};
  }
  if (*type == "conversation.item.input_audio_transcription.completed") {
    auto transcript = string_of(member(root, "transcript"));
    if (!transcript || transcript->empty()) return QwenAsrEvent{};
    return QwenAsrEvent{Kind::Final, std::move(*transcript)};
  }
  if (*type == "session.finished") return QwenAsrEvent{Kind::Finished, {}};
  if (*type == "error") {
    const base::json::Value* error = member(root, "error");
    if (error == nullptr) error = root;
    std::string message = string_of(member(error, "message"))
                              .value_or(string_of(member(root, "message")).value_or("Qwen-ASR realtime error"));
    const auto code = string_of(member(error, "code"));
    if (code && !code->empty()) message = *code + " " + message;
    return QwenAsrEvent{Kind::Error, std::move(message)};
  }
  return QwenAsrEvent{};
}

boost::asio::awaitable<ProviderResult<void>> run_qwen_session(client::AlibabaClient client, std::uint32_t sample_rate,
                                                              traits::AudioReceiver audio, traits::EventSender events,
                                                              kivo_voice_provider::types::ConnectionReport on_connection) {
  using ws_connect::WsMessage;
  using ws_connect::WsMessageKind;
  using Kind = QwenAsrEvent::Kind;
  const std::string url = qwen_realtime_ws_url(client.base_url, client.model, client.default_ws_origin);
  auto request = ws_connect::HandshakeRequest::from_url(url);
  if (!request) co_return std::unexpected(ProviderError::connection("request build: " + request.error()));
  if (auto set = request->set_header("Authorization", "Bearer " + client.api_key); !set) {
    co_return std::unexpected(ProviderError::connection("auth header: " + set.error()));
  }
  if (auto set = request->set_header("OpenAI-Beta", "realtime=v1"); !set) {
    co_return std::unexpected(ProviderError::connection("header: " + set.error()));
  }
  kAlibabaQwenAsrRealtimeLog.info("Qwen-ASR realtime: connecting, model {}", base::text::trim(client.model));
  kivo_voice_provider::types::report_connection(on_connection, false);
  auto connected = co_await ws_connect::connect_request(std::move(*request), url, client.proxy);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  kivo_voice_provider::types::report_connection(on_connection, true);
  auto [writer, reader] = std::move(*connected);

  WsMessage declare = WsMessage::text(qwen_session_update_payload(sample_rate));
  if (auto sent = co_await writer.send(std::move(declare)); !sent) {
    co_return std::unexpected(ProviderError::protocol("send session.update: " + sent.error()));
  }

  std::minstd_rand coin(std::random_device{}());
  bool audio_open = true;
  bool audio_sent = false;
  bool finished = false;
  while (!finished) {
    auto taken = co_await stream_common::next_audio_or_server(coin, audio_open, audio, reader);
    if (taken.audio) {
      if (!*taken.audio) {
        WsMessage commit = WsMessage::text(qwen_commit_payload());
        if (auto sent = co_await writer.send(std::move(commit)); !sent) {
          co_return std::unexpected(ProviderError::protocol("send input_audio_buffer.commit: " + sent.error()));
        }
        WsMessage finish = WsMessage::text(qwen_finish_payload());
        if (auto sent = co_await writer.send(std::move(finish)); !sent) {
          co_return std::unexpected(ProviderError::protocol("send session.finish: " + sent.error()));
        }
        audio_open = false;
        continue;
      }
      if ((*taken.audio)->empty()) continue;
      const auto pcm = cloud_common::f32_to_pcm_bytes(**taken.audio);
      WsMessage append = WsMessage::text(qwen_append_audio_payload(pcm));
      if (auto sent = co_await writer.send(std::move(append)); !sent) {
        co_return std::unexpected(ProviderError::protocol("send audio: " + sent.error()));
      }
      audio_sent = true;
      continue;
    }
    auto& server = *taken.server;
    if (!server) break;
    if (!*server) co_return std::unexpected(ProviderError::connection("WebSocket read: " + server->error()));
    const WsMessage& message = **server;
    if (message.kind == WsMessageKind::Close) break;
    if (message.kind != WsMessageKind::Text) continue;
    auto event = parse_qwen_asr_event(message.data);
    if (!event) co_return std::unexpected(std::move(event.error()));
    switch (event->kind) {
      case Kind::Partial:
        (void)events.send(kivo_voice_provider::types::Partial{std::move(event->text)});
        break;
      case Kind::Final:
        (void)events.send(kivo_voice_provider::types::Final{std::move(event->text)});
        break;
      case Kind::Error:
        co_return std::unexpected(ProviderError::upstream_returned_error(500, std::move(event->text)));
      case Kind::Finished:
        finished = true;
        break;
      case Kind::Ignored:
        break;
    }
  }
  if (!finished && audio_sent) {
    kAlibabaQwenAsrRealtimeLog.warn("Qwen-ASR realtime: the service closed the session before the final result");
    co_return std::unexpected(ProviderError::connection(std::string(stream_common::kClosedBeforeFinal)));
  }
  (void)co_await writer.close();
  co_return ProviderResult<void>{};
}

}  // namespace kivo_voice_provider::alibaba::qwen_asr_realtime
