// The DashScope duplex task session: run-task, waiting for "task-started", streaming
// PCM while reading results, finish-task, and the end of the task.
#include "kivo_voice_provider/alibaba/asr_stream.h"

#include <vector>

#include <fmt/format.h>

#include "alibaba_json.h"
#include "base/log.h"
#include "base/uuid.h"
#include "kivo_voice_provider/ws_connect.h"
#include "stream_common.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kivo_voice_provider::alibaba::asr_stream {

namespace {

constexpr base::log::Target kAlibabaAsrStreamLog{"kivo_voice_provider::alibaba::asr_stream"};

// The messages, with their members declared in ascending key order.
struct TaskHeader {
  std::string action;
  std::string streaming = "duplex";
  std::string task_id;
};
struct TaskParameters {
  std::string format = "pcm";
  std::uint32_t sample_rate = 0;
};
struct RunTaskBody {
  std::string function = "recognition";
  base::json::Value input = base::json::Value::object();
  std::string model;
  TaskParameters parameters;
  std::string task = "asr";
  std::string task_group = "audio";
};
struct RunTaskMessage {
  TaskHeader header;
  RunTaskBody payload;
};
struct FinishTaskBody {
  base::json::Value input = base::json::Value::object();
};
struct FinishTaskMessage {
  TaskHeader header;
  FinishTaskBody payload;
};

constexpr auto json_record(base::json::Tag<TaskHeader>) {
  using namespace base::json;
  return record<TaskHeader>("TaskHeader", field("action", &TaskHeader::action),
                            field("streaming", &TaskHeader::streaming), field("task_id", &TaskHeader::task_id));
}
constexpr auto json_record(base::json::Tag<TaskParameters>) {
  using namespace base::json;
  return record<TaskParameters>("TaskParameters", field("format", &TaskParameters::format),
                                field("sample_rate", &TaskParameters::sample_rate));
}
constexpr auto json_record(base::json::Tag<RunTaskBody>) {
  using namespace base::json;
  return record<RunTaskBody>("RunTaskBody", field("function", &RunTaskBody::function), field("input", &RunTaskBody::input),
                             field("model", &RunTaskBody::model), field("parameters", &RunTaskBody::parameters),
                             field("task", &RunTaskBody::task), field("task_group", &RunTaskBody::task_group));
}
constexpr auto json_record(base::json::Tag<RunTaskMessage>) {
  using namespace base::json;
  return record<RunTaskMessage>("RunTaskMessage", field("header", &RunTaskMessage::header),
                                field("payload", &RunTaskMessage::payload));
}
constexpr auto json_record(base::json::Tag<FinishTaskBody>) {
  using namespace base::json;
  return record<FinishTaskBody>("FinishTaskBody", field("input", &FinishTaskBody::input));
}
constexpr auto json_record(base::json::Tag<FinishTaskMessage>) {
  using namespace base::json;
  return record<FinishTaskMessage>("FinishTaskMessage", field("header", &FinishTaskMessage::header),
                                   field("payload", &FinishTaskMessage::payload));
}

}  // namespace

std::string run_task_payload(std::string_view task_id, std::string_view model, std::uint32_t sample_rate) {
  RunTaskMessage message;
  message.header.action = "run-task";
  message.header.task_id = std::string(task_id);
  message.payload.model = std::string(model);
  message.payload.parameters.sample_rate = sample_rate;
  return base::json::encode(message);
}

std::string finish_task_payload(std::string_view task_id) {
  FinishTaskMessage message;
  message.header.action = "finish-task";
  message.header.task_id = std::string(task_id);
  return base::json::encode(message);
}

ProviderResult<AsrTaskEvent> parse_asr_event(std::string_view text) {
  using namespace json_lookup;
  using Kind = AsrTaskEvent::Kind;
  auto value = base::json::parse(text);
  if (!value) return std::unexpected(ProviderError::protocol("parse ASR event: " + value.error()));
  const base::json::Value* header = member(&*value, "header");
  const auto event = string_of(member(header, "event"));
  if (!event) return AsrTaskEvent{};
  if (*event == "task-started") return AsrTaskEvent{Kind::Started, {}};
  if (*event == "task-finished") return AsrTaskEvent{Kind::Finished, {}};
  if (*event == "task-failed") {
    return AsrTaskEvent{Kind::Failed, string_of(member(header, "error_code")).value_or("") + " " +
                                          string_of(member(header, "error_message")).value_or("")};
  }
  if (*event == "result-generated" || *event == "sentence-begin" || *event == "sentence-end") {
    const base::json::Value* output = member(member(&*value, "payload"), "output");
    const base::json::Value* sentence = member(output, "sentence");
    auto result = string_of(member(output, "text"));
    if (!result) result = string_of(member(sentence, "text"));
    if (!result || result->empty()) return AsrTaskEvent{};
    bool final = false;
    if (const auto is_final = bool_of(member(output, "is_final"))) {
      final = *is_final;
    } else {
      final = bool_of(member(sentence, "sentence_end")).value_or(false);
    }
    if (*event == "sentence-end") final = true;
    return AsrTaskEvent{final ? Kind::Final : Kind::Partial, std::move(*result)};
  }
  return AsrTaskEvent{};
}

std::string task_ws_url(std::string_view base_url) {
  return stream_common::ws_scheme(std::string(base_url)) + "/api-ws/v1/inference/";
}

namespace {

// The task protocol's side of the streaming loop: PCM as binary messages, one
// finish-task at the end of the audio, and its events, of which task-started (already
// waited for) is ignored.
stream_common::FinishingSession task_session(const std::string& task_id) {
  using Kind = AsrTaskEvent::Kind;
  return {
      .audio_message = [](const types::AudioChunk& chunk) {
        return ws_connect::WsMessage::binary(stream_common::pcm_payload(chunk));
      },
      .end_of_audio = [task_id] {
        return std::vector<stream_common::Outgoing>{
            {"finish-task", ws_connect::WsMessage::text(finish_task_payload(task_id))}};
      },
      .parse_event = stream_common::event_reader<AsrTaskEvent>(
          &parse_asr_event, {Kind::Partial, Kind::Final, Kind::Failed, Kind::Finished}),
      .log = &kAlibabaAsrStreamLog,
      .closed_early_warning = "DashScope ASR: the service closed the task before the final result",
  };
}

}  // namespace

boost::asio::awaitable<ProviderResult<void>> run_task_session(client::AlibabaClient client, std::uint32_t sample_rate,
                                                              traits::AudioReceiver audio, traits::EventSender events,
                                                              kivo_voice_provider::types::ConnectionReport on_connection) {
  using ws_connect::WsMessage;
  using ws_connect::WsMessageKind;
  using Kind = AsrTaskEvent::Kind;
  const std::string url = task_ws_url(client.base_url);
  const std::string task_id = base::Uuid::new_v4().to_string();

  stream_common::Opening opening{
      .url = url,
      .headers = {{"Authorization", "Bearer " + client.api_key, "header"}},
      .proxy = client.proxy,
      .log = &kAlibabaAsrStreamLog,
      .connecting_note = fmt::format("DashScope ASR: connecting, model {}, task {}", client.model, task_id),
      .first_what = "run-task",
      .first = WsMessage::text(run_task_payload(task_id, client.model, sample_rate)),
  };
  auto connected = co_await stream_common::open_session(std::move(opening), on_connection);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto [writer, reader] = std::move(*connected);

  // Until the task has started, audio waits in its channel.
  for (bool started = false; !started;) {
    auto item = co_await reader.next();
    if (!item) co_return std::unexpected(ProviderError::connection("closed before task-started"));
    if (!*item) co_return std::unexpected(ProviderError::connection("WebSocket read: " + item->error()));
    const WsMessage& message = **item;
    if (message.kind == WsMessageKind::Close) {
      co_return std::unexpected(ProviderError::connection("closed before task-started"));
    }
    if (message.kind != WsMessageKind::Text) continue;
    auto event = parse_asr_event(message.data);
    if (!event) co_return std::unexpected(std::move(event.error()));
    if (event->kind == Kind::Failed) {
      co_return std::unexpected(ProviderError::upstream_returned_error(500, std::move(event->text)));
    }
    started = event->kind == Kind::Started;
  }
  kAlibabaAsrStreamLog.info("DashScope ASR: task started");

  // A named session: g++ 12 can destroy a temporary in a co_await operand twice.
  const stream_common::FinishingSession session = task_session(task_id);
  co_return co_await stream_common::stream_until_finished(session, writer, reader, audio, events);
}

}  // namespace kivo_voice_provider::alibaba::asr_stream
