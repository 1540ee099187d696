// The Smart Assistant turn: the start half, the flash note commit and the finish half.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/local_agent/smart_assistant.h"

#include <utility>

#include "app_lib/app_handle.h"
#include "app_lib/local_agent/clock.h"
#include "app_lib/local_agent/engine.h"
#include "app_lib/local_agent/store.h"
#include "app_lib/local_agent/turn.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"

namespace app_lib::local_agent::smart_assistant {
namespace {

namespace ac = agent_completion;
constexpr base::log::Target kSmartAssistantLog{"app_lib::local_agent::smart_assistant"};

[[nodiscard]] std::string new_turn_id() {
  std::string hex = base::Uuid::new_v4().to_string();
  std::erase(hex, '-');
  return "lat_" + hex;
}

[[nodiscard]] std::string_view flag(bool value) { return value ? "true" : "false"; }

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(const AppHandle& app, F fn) {
  auto done = co_await app.runtime().spawn_blocking(std::move(fn));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

// What the start half prepares before the session is claimed.
struct Prepared {
  store::LocalAgentStore store;
  AssistantProfileHint hint;
  prompt::SmartAssistantAgentPrompt prompt;
};

}  // namespace

boost::asio::awaitable<base::Result<PendingSmartAssistantTurn>> start_smart_assistant_turn_inner(
    AppHandle app, SmartAssistantTurnInput input) {
  const std::string request(base::text::trim(input.prompt));
  if (request.empty()) co_return std::unexpected(std::string(kEmptyPrompt));

  const bool required = save_intent::requires_selected_text_flash_note(request, input.selected_text, input.result_revision);
  const bool has_selection = input.selected_text && !base::text::is_blank(*input.selected_text);
  kSmartAssistantLog.info("[LocalAgent] smart_assistant.save_intent selected_text={} result_revision={} requires_flash_note={}",
            flag(has_selection), flag(input.result_revision), flag(required));

  auto prepare = [app, request, selected = input.selected_text, context = input.app_context,
                  revision = input.result_revision]() -> base::Result<Prepared> {
    auto opened = store::LocalAgentStore::from_app(app);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto hint = assistant_profile_hint(app);
    if (!hint) return std::unexpected(std::move(hint.error()));
    auto built = prompt::build_smart_assistant_agent_prompt(request, selected, context, revision, hint->hint,
                                                            hint->learning_enabled, local_now_rfc3339(app));
    if (!built) return std::unexpected(std::move(built.error()));
    return Prepared{std::move(*opened), std::move(*hint), std::move(*built)};
  };
  auto prepared = co_await blocking(app, std::move(prepare));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  auto claimed = begin_session_turn(kSessionId);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  PendingSmartAssistantTurn pending(std::move(*claimed));
  pending.surface = input.surface;
  pending.session_id = std::string(kSessionId);
  pending.turn_id = new_turn_id();

  SmartAssistantRequestPresentation shown;
  if (has_selection) shown.selected_text = input.selected_text;
  shown.result_revision = input.result_revision;
  auto persist = [agent_store = prepared->store, request, turn_id = pending.turn_id,
                  presentation = LocalAgentMessagePresentation{shown}]() -> base::Status {
    auto session = agent_store.ensure_session(kSessionId, kSessionTitle);
    if (!session) return std::unexpected(std::move(session.error()));
    auto stored = agent_store.insert_presented_message(kSessionId, "user", request, turn_id, presentation, std::nullopt);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return {};
  };
  auto persisted = co_await blocking(app, std::move(persist));
  if (!persisted) co_return std::unexpected(std::move(persisted.error()));

  engine::emit_started_for_surface(app, kSessionId, pending.turn_id, pending.surface);
  const std::string turn_id = pending.turn_id;
  auto fail = [&](std::string message) -> std::unexpected<std::string> {
    engine::emit_failed(app, kSessionId, turn_id, message);
    return std::unexpected(std::move(message));
  };

  auto chat = llm::murmex_cloud_kivo_llm_config(app, input.config);
  if (!chat) co_return fail(std::move(chat.error()));
  engine::ToolActivityObserver observer =
      engine::tool_activity_observer_for_surface(app, std::string(kSessionId), turn_id, pending.surface);

  std::string preamble = std::move(prepared->prompt.preamble);
  if (input.screenshot_png) {
    preamble += "\n\n";
    preamble += prompt::kScreenshotParagraph;
  }
  if (required) {
    preamble += "\n\n";
    preamble += prompt::kSaveParagraph;
  }

  ac::UserMessage message{{ac::TextPart{std::move(prepared->prompt.prompt)}}};
  if (input.screenshot_png) {
    message.parts.push_back(ac::ImagePart{std::move(*input.screenshot_png), std::string("image/png"), std::nullopt});
  }

  engine::ToolPolicy policy;
  if (input.result_revision || input.screenshot_png) {
    policy = {false, false, false};
  } else if (required) {
    policy = {true, false, true};
  } else {
    policy = {true, prepared->hint.learning_enabled, false};
  }

  framework::Message prompt_message = std::move(message);
  auto ran = co_await engine::run_agent_turn_with_observer_and_policy(app, std::move(*chat), std::move(preamble),
                                                                      std::move(prepared->prompt.history),
                                                                      std::move(prompt_message), std::move(observer), policy);
  if (!ran) co_return fail(std::move(ran.error()));

  kSmartAssistantLog.info("[LocalAgent] smart_assistant.tool_policy turn_id={} required_flash_note={} staged_flash_note={} "
            "staged_personalization={} web_search_calls={}",
            turn_id, flag(required), flag(ran->staged_flash_note.has_value()),
            flag(ran->staged_personalization.has_value()), ran->web_search_calls);

  if (required && !ran->staged_flash_note) {
    kSmartAssistantLog.error("[LocalAgent] smart_assistant.save_intent missing required staged tool turn_id={}", turn_id);
    co_return fail(std::string(kSaveNotHonoured));
  }
  if (!ran->staged_flash_note && !ran->staged_personalization && base::text::is_blank(ran->answer)) {
    co_return fail(std::string(kNoAnswer));
  }
  pending.content = std::move(ran->answer);
  pending.staged_flash_note = std::move(ran->staged_flash_note);
  pending.staged_personalization = std::move(ran->staged_personalization);
  pending.web_search_status = ran->web_search_status;
  co_return std::move(pending);
}

boost::asio::awaitable<base::Result<PendingSmartAssistantTurn>> start_smart_assistant_turn(
    AppHandle app, std::optional<SmartAssistantAppContext> app_context, std::string prompt,
    std::optional<std::string> selected_text, std::optional<VoiceSurfaceRevision> surface, bool result_revision) {
  auto config = active_llm_config(app);
  if (!config) co_return std::unexpected(std::move(config.error()));
  SmartAssistantTurnInput input;
  input.surface = surface;
  input.config = std::move(*config);
  input.prompt = std::move(prompt);
  input.selected_text = std::move(selected_text);
  input.app_context = std::move(app_context);
  input.result_revision = result_revision;
  co_return co_await start_smart_assistant_turn_inner(app, std::move(input));
}

boost::asio::awaitable<base::Result<PendingSmartAssistantTurn>> start_screenshot_smart_assistant_turn(
    AppHandle app, std::string prompt, std::string screenshot_png) {
  auto config = active_llm_config(app);
  if (!config) co_return std::unexpected(std::move(config.error()));
  SmartAssistantTurnInput input;
  input.config = std::move(*config);
  input.prompt = std::move(prompt);
  input.screenshot_png = std::move(screenshot_png);
  co_return co_await start_smart_assistant_turn_inner(app, std::move(input));
}

base::Result<std::string> terminal_fallback_content(std::string_view content,
                                                    const SmartAssistantResultPresentation& presentation) {
  const std::string_view trimmed = base::text::trim(content);
  if (!trimmed.empty()) return std::string(trimmed);
  if (std::holds_alternative<ResultInvalid>(presentation)) return std::string("未执行任何操作。");
  if (std::holds_alternative<ResultError>(presentation)) return std::string("智能助理请求失败。");
  return std::unexpected(std::string(kEmptyTerminalContent));
}

base::Result<std::optional<voice_inbox::VoiceInboxItem>> commit_pending_flash_note(const AppHandle& app,
                                                                                  PendingSmartAssistantTurn& turn,
                                                                                  std::string_view transcript) {
  std::optional<flash_note::StagedFlashNote> note = std::exchange(turn.staged_flash_note, std::nullopt);
  if (!note) return std::optional<voice_inbox::VoiceInboxItem>{};
  auto saved = flash_note::commit(std::move(*note), app, transcript);
  if (!saved) {
    engine::emit_tool_activity_for_surface(app, turn.session_id, turn.turn_id, LocalAgentToolKind::FlashNote,
                                           LocalAgentToolActivityStatus::Unavailable, turn.surface);
    engine::emit_failed(app, turn.session_id, turn.turn_id, saved.error());
    return std::unexpected(std::move(saved.error()));
  }
  engine::emit_tool_activity_for_surface(app, turn.session_id, turn.turn_id, LocalAgentToolKind::FlashNote,
                                         LocalAgentToolActivityStatus::Completed, turn.surface);
  return std::optional<voice_inbox::VoiceInboxItem>(std::move(*saved));
}

base::Result<LocalAgentMessage> finalize_smart_assistant_turn(const AppHandle& app, PendingSmartAssistantTurn turn,
                                                              const SmartAssistantResultPresentation& presentation,
                                                              std::string_view content) {
  // `turn` (and its guard) is dropped when this returns, on every path.
  auto fail = [&](std::string message) -> std::unexpected<std::string> {
    engine::emit_failed(app, turn.session_id, turn.turn_id, message);
    return std::unexpected(std::move(message));
  };
  auto text = terminal_fallback_content(content, presentation);
  if (!text) return fail(std::move(text.error()));
  auto agent_store = store::LocalAgentStore::from_app(app);
  if (!agent_store) return fail(std::move(agent_store.error()));
  std::optional<LocalAgentWebSearchSummary> summary;
  if (turn.web_search_status) summary = LocalAgentWebSearchSummary{*turn.web_search_status};
  auto stored = agent_store->insert_presented_message(
      turn.session_id, "assistant", *text, turn.turn_id,
      LocalAgentMessagePresentation{SmartAssistantResultMessagePresentation{presentation}}, summary);
  if (!stored) return fail(std::move(stored.error()));
  engine::terminal::emit_canonical_final(app, turn.session_id, turn.turn_id, *text, *stored);
  return std::move(*stored);
}

}  // namespace app_lib::local_agent::smart_assistant
