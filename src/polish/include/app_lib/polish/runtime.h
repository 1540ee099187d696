// One polish run: context, prompt, a streamed chat turn whose cleaned answer grows on the
// voice floater surface ("polish-started", "polish-delta", "polish-done"/"polish-error"),
// one polish_records row, and the cleaned answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/activity.h"
#include "app_lib/app_handle_fwd.h"
#include "app_lib/ipc/events.h"
#include "app_lib/llm/config.h"
#include "app_lib/polish/prompt_templates/catalog.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/error.h"

namespace app_lib::polish {

// The provider and model recorded with a polish: the cloud profile and its default model.
[[nodiscard]] std::optional<activity::LlmRecordInfo> ai_voice_llm_record_info(const llm::LlmConfig& config);

// Polishes `text` with the template named `template_id` (id or alias). Errors: the
// hydration's, "Template not found", the memory store's, the renderer's, or the chat
// turn's error text. Must be awaited on a strand of the application's runtime.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>> polish_text_with_observation(AppHandle app,
                                                                                            std::string text,
                                                                                            std::string template_id);

// One chat turn on the cloud profile; `on_delta` receives each growth of the cleaned
// answer. The final text is the cleaned answer (the input when it cleans to nothing).
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>> rewrite_polish_text_with_messages(
    AppHandle app, llm::LlmConfig llm_config, std::vector<prompt_templates::RenderedPromptMessage> messages,
    std::string input, std::function<void(std::string_view)> on_delta);

// Sends `event` only while `revision` is the current voice surface (under its lock).
void emit_polish_surface_event(const AppHandle& app, voice_surface::VoiceSurfaceRevision revision,
                               const ipc::DrevanEvent& event);

// Writes the record; a failure is logged ("[Polish] Failed to persist <label>: <e>").
[[nodiscard]] boost::asio::awaitable<void> persist_polish_record(AppHandle app, activity::PolishInsert record,
                                                                 std::string label);

}  // namespace app_lib::polish
