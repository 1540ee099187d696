// The Qwen-ASR realtime session: URL rewriting, the four client events, the server
// event reader and the streaming loop.
#include "kivo_voice_provider/alibaba/qwen_asr_realtime.h"

#include <vector>

#include <fmt/format.h>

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
  const std::string origin = base.empty() ? std::string(default_origin) : stream_common::ws_scheme(std::string(base));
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

namespace {

// The realtime protocol's side of the streaming loop: PCM as Base64 append events,
// a commit and a finish at the end of the audio, and its events.
stream_common::FinishingSession realtime_session() {
  using Kind = QwenAsrEvent::Kind;
  return {
      .audio_message = [](const types::AudioChunk& chunk) {
        const auto pcm = cloud_common::f32_to_pcm_bytes(chunk);
        return ws_connect::WsMessage::text(qwen_append_audio_payload(pcm));
      },
      .end_of_audio = [] {
        return std::vector<stream_common::Outgoing>{
            {"input_audio_buffer.commit", ws_connect::WsMessage::text(qwen_commit_payload())},
            {"session.finish", ws_connect::WsMessage::text(qwen_finish_payload())}};
      },
      .parse_event = stream_common::event_reader<QwenAsrEvent>(
          &parse_qwen_asr_event, {Kind::Partial, Kind::Final, Kind::Error, Kind::Finished}),
      .log = &kAlibabaQwenAsrRealtimeLog,
      .closed_early_warning = "Qwen-ASR realtime: the service closed the session before the final result",
  };
}

}  // namespace

boost::asio::awaitable<ProviderResult<void>> run_qwen_session(client::AlibabaClient client, std::uint32_t sample_rate,
                                                              traits::AudioReceiver audio, traits::EventSender events,
                                                              kivo_voice_provider::types::ConnectionReport on_connection) {
  using ws_connect::WsMessage;
  const std::string url = qwen_realtime_ws_url(client.base_url, client.model, client.default_ws_origin);
  stream_common::Opening opening{
      .url = url,
      .headers = {{"Authorization", "Bearer " + client.api_key, "auth header"}, {"OpenAI-Beta", "realtime=v1", "header"}},
      .proxy = client.proxy,
      .log = &kAlibabaQwenAsrRealtimeLog,
      .connecting_note = fmt::format("Qwen-ASR realtime: connecting, model {}", base::text::trim(client.model)),
      .first_what = "session.update",
      .first = WsMessage::text(qwen_session_update_payload(sample_rate)),
  };
  auto connected = co_await stream_common::open_session(std::move(opening), on_connection);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto [writer, reader] = std::move(*connected);

  // A named session: g++ 12 can destroy a temporary in a co_await operand twice.
  const stream_common::FinishingSession session = realtime_session();
  co_return co_await stream_common::stream_until_finished(session, writer, reader, audio, events);
}

}  // namespace kivo_voice_provider::alibaba::qwen_asr_realtime
