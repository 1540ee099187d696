// The polish run behind "llm.polish": events on the run's voice surface, the record, and
// the streamed, cleaned answer.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/polish/runtime.h"

#include <chrono>

#include "app_lib/app_handle.h"
#include "app_lib/llm/account.h"
#include "app_lib/llm/llm_catalog.h"
#include "app_lib/polish/polish_context/context.h"
#include "app_lib/polish/storage.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/time.h"
#include "base/uuid.h"
#include "kivo_llm/chat.h"

namespace app_lib::polish {
namespace {

constexpr base::log::Target kPolishRuntimeLog{"app_lib::polish"};

[[nodiscard]] std::string utc_now() {
  return base::time::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                              base::time::SecondsFormat::auto_si, base::time::UtcMark::offset);
}

[[nodiscard]] std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return std::max<std::int64_t>(0, ms.count());
}

}  // namespace

std::optional<activity::LlmRecordInfo> ai_voice_llm_record_info(const llm::LlmConfig& config) {
  std::string model = "deepseek/deepseek-v4-flash";
  if (auto profile = llm_catalog::default_profile_for_provider("murmex-cloud")) model = profile->model;
  return llm::selected_llm_record_info(config, "murmex-cloud", model);
}

void emit_polish_surface_event(const AppHandle& app, voice_surface::VoiceSurfaceRevision revision,
                               const ipc::DrevanEvent& event) {
  std::optional<std::string> failure;
  (void)voice_surface::with_current_voice_surface(revision, [&] {
    if (auto sent = ipc::emit_event(app, event); !sent) failure = sent.error();
  });
  if (failure) kPolishRuntimeLog.warn("[Polish] Failed to emit Voice surface event: {}", *failure);
}

boost::asio::awaitable<void> persist_polish_record(AppHandle app, activity::PolishInsert record, std::string label) {
  auto inserted = co_await activity::insert_polish(app, std::move(record));
  if (!inserted) kPolishRuntimeLog.warn("[Polish] Failed to persist {}: {}", label, inserted.error());
}

boost::asio::awaitable<base::Result<std::string>> rewrite_polish_text_with_messages(
    AppHandle app, llm::LlmConfig llm_config, std::vector<prompt_templates::RenderedPromptMessage> messages,
    std::string input, std::function<void(std::string_view)> on_delta) {
  auto chat_config = llm::murmex_cloud_kivo_llm_config(app, llm_config);
  if (!chat_config) co_return std::unexpected(chat_config.error());
  std::vector<kivo_llm::types::ChatMessage> chat;
  for (auto& m : messages) chat.push_back(kivo_llm::types::ChatMessage::text(std::move(m.role), std::move(m.content)));
  std::string raw;
  std::string visible;
  const std::string fallback = input;
  auto on_chat_delta = [&raw, &visible, &fallback, &on_delta](std::string_view piece) {
    raw += piece;
    std::string next = sanitize_polish_output(raw, fallback);
    if (next == visible) return;
    if (next.starts_with(visible) && on_delta) on_delta(std::string_view(next).substr(visible.size()));
    visible = std::move(next);
  };
  const llm::TokenCopy token(chat_config->api_key);
  auto turn = co_await kivo_llm::chat::stream_chat_messages(app.runtime(), std::move(*chat_config), std::move(chat),
                                                            on_chat_delta);
  if (!turn) {
    llm::note_cloud_model_error(app, token.view(), turn.error());
    co_return std::unexpected(turn.error());
  }
  co_return sanitize_polish_output(raw, fallback);
}

boost::asio::awaitable<base::Result<std::string>> polish_text_with_observation(AppHandle app, std::string text,
                                                                               std::string template_id) {
  auto& runtime = app.runtime();
  const AppHandle handle = app;
  auto hydrate = [handle] { return hydrate_polish_templates(handle); };
  auto hydrated = co_await runtime.spawn_blocking(std::move(hydrate));
  if (!hydrated) co_return std::unexpected(hydrated.error());
  if (!*hydrated) co_return std::unexpected(hydrated->error());

  llm::LlmConfig llm_copy = app.state<llm::LlmConfigState>().get();
  PolishConfig polish_copy = app.state<PolishConfigState>().get();
  auto prepared = co_await polish_context::prepare_from_config(app, llm_copy, std::move(polish_copy), template_id,
                                                               std::nullopt, false);
  if (!prepared) co_return std::unexpected(prepared.error());

  const voice_surface::VoiceSurfaceRevision revision = voice_surface::begin_voice_surface();
  const std::string generation = revision.as_wire();
  activity::PolishInsert record;
  record.id = base::Uuid::new_v4().to_string();
  record.started_at = utc_now();
  const auto started = std::chrono::steady_clock::now();
  const auto info = ai_voice_llm_record_info(prepared->llm_config);
  record.template_id = prepared->template_id;
  record.template_name = prepared->polish_template.name;
  if (info) {
    record.llm_provider = info->provider;
    record.llm_model = info->model;
  }
  record.original_text = text;
  record.original_chars = polish_context::char_count(text);

  if (trim(prepared->template_id) == "translate" && trim(text).empty()) {
    emit_polish_surface_event(app, revision, ipc::event::PolishStarted{generation});
    record.ended_at = utc_now();
    record.duration_ms = elapsed_ms(started);
    record.status = "done";
    record.result_text = "";
    record.result_chars = 0;
    co_await persist_polish_record(app, std::move(record), "empty translate record");
    emit_polish_surface_event(app, revision, ipc::event::PolishDone{generation, ""});
    co_return std::string();
  }

  auto messages = polish_context::render_polish_prompt_messages_for_context(*prepared, text);
  if (!messages) co_return std::unexpected(messages.error());
  const std::string formatted = prompt_templates::format_prompt_messages(*messages);
  emit_polish_surface_event(app, revision, ipc::event::PolishStarted{generation});
  kPolishRuntimeLog.info("[Polish] Prompt prepared template_id={} template_name={} prompt_len={} text_len={}", prepared->template_id,
            prepared->polish_template.name, polish_context::char_count(formatted), polish_context::char_count(text));

  const AppHandle emitter = app;
  auto on_delta = [emitter, revision, generation](std::string_view delta) {
    emit_polish_surface_event(emitter, revision, ipc::event::PolishDelta{generation, std::string(delta)});
  };
  auto result = co_await rewrite_polish_text_with_messages(app, prepared->llm_config, std::move(*messages), text,
                                                           std::move(on_delta));
  record.ended_at = utc_now();
  record.duration_ms = elapsed_ms(started);
  if (result) {
    record.status = "done";
    record.result_text = *result;
    record.result_chars = polish_context::char_count(*result);
    co_await persist_polish_record(app, std::move(record), "record");
    emit_polish_surface_event(app, revision, ipc::event::PolishDone{generation, *result});
    co_return std::move(*result);
  }
  record.status = "error";
  record.result_chars = 0;
  record.error = result.error();
  co_await persist_polish_record(app, std::move(record), "error record");
  emit_polish_surface_event(app, revision, ipc::event::PolishError{generation, result.error()});
  co_return std::unexpected(result.error());
}

}  // namespace app_lib::polish
