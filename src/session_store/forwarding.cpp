// Pet projection, companion feed items and the hook event log lines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/session_store/forwarding.h"

#include <atomic>
#include <chrono>
#include <type_traits>
#include <variant>
#include <vector>

#include "app_lib/agent_provider/provider.h"
#include "app_lib/app_handle.h"
#include "base/log.h"
#include "base/text.h"
#include "kivo_tovik_core/active/store.h"

namespace app_lib::session_store {
namespace types = kivo_tovik_core::hooks::types;
using kivo_tovik_protocol::ApprovalDecision;
using kivo_tovik_protocol::SessionPhase;

namespace {

constexpr base::log::Target kForwardingLog{"app_lib::session_store"};

std::atomic<std::uint64_t> next_hook_message_item_id{0};

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

std::string_view pet_state_debug(PetState state) noexcept {
  switch (state) {
    case PetState::kIdle: return "Idle";
    case PetState::kBusy: return "Busy";
    case PetState::kListening: return "Listening";
    case PetState::kPending: return "Pending";
  }
  return "Idle";
}

std::string_view phase_debug(SessionPhase phase) noexcept {
  switch (phase) {
    case SessionPhase::kIdle: return "Idle";
    case SessionPhase::kResuming: return "Resuming";
    case SessionPhase::kProcessing: return "Processing";
    case SessionPhase::kThinking: return "Thinking";
    case SessionPhase::kWaitingApproval: return "WaitingApproval";
    case SessionPhase::kWaitingInput: return "WaitingInput";
    case SessionPhase::kEnded: return "Ended";
  }
  return "Idle";
}

void log_line(std::string_view event, std::string_view session_id, std::string_view provider, std::string_view state,
              std::string_view tool) {
  kForwardingLog.info("[HookBridge] event={} session_id={} provider={} state={} tool={}", event, session_id, provider, state,
            tool);
}

void log_hook_preview_event(std::string_view event, std::string_view session_id, std::string_view provider,
                            std::string_view field, const std::string& text) {
  if (!kForwardingLog.enabled(base::log::Level::debug)) return;
  std::string quoted;
  try {
    quoted = base::json::write(base::json::Value(text));
  } catch (...) {
    quoted = "\"<unserializable>\"";
  }
  // The user's prompt and the assistant's reply are the user's words: at debug only; the
  // info line carries their lengths.
  kForwardingLog.debug("[HookBridge:verbose] event={} session_id={} provider={} {}={}", event, session_id, provider, field,
             quoted);
}

boost::asio::awaitable<std::optional<std::string>> hook_session_title(const AppHandle& app,
                                                                      const std::string& session_id) {
  auto store = app.try_state<kivo_tovik_core::active::store::SessionRecordStore>();
  if (!store) co_return std::nullopt;
  const std::string id = session_id;
  auto record = co_await store->get(id);
  co_return session_title_from_record(record, id);
}

}  // namespace

void HookPetStateForwarder::register_provider(const std::string& session_id, std::string provider_key) {
  providers_by_session_[session_id] = std::move(provider_key);
}

std::optional<std::string> HookPetStateForwarder::provider_for_event(const SessionEvent& event) const {
  if (std::holds_alternative<types::Created>(event) || std::holds_alternative<types::Updated>(event)) {
    return std::nullopt;
  }
  return std::visit(
      [this](const auto& e) -> std::optional<std::string> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, types::Created> || std::is_same_v<E, types::Updated>) {
          return std::nullopt;
        } else {
          auto it = providers_by_session_.find(e.session_id);
          if (it == providers_by_session_.end()) return std::nullopt;
          return it->second;
        }
      },
      event);
}

std::optional<PetProjection> HookPetStateForwarder::project(const SessionEvent& event) {
  if (const auto* created = std::get_if<types::Created>(&event)) {
    register_provider(created->snapshot.session_id, canonical_hook_provider(created->snapshot.provider));
    return std::nullopt;
  }
  if (const auto* updated = std::get_if<types::Updated>(&event)) {
    register_provider(updated->snapshot.session_id, canonical_hook_provider(updated->snapshot.provider));
    return std::nullopt;
  }
  if (const auto* ended = std::get_if<types::Ended>(&event)) {
    providers_by_session_.erase(ended->session_id);
    stopped_sessions_.erase(ended->session_id);
    return std::nullopt;
  }
  auto known = provider_for_event(event);
  if (!known) return std::nullopt;
  if (const auto* change = std::get_if<types::PetStateChanged>(&event)) {
    if (stopped_sessions_.contains(change->session_id) && change->state != PetState::kIdle) return std::nullopt;
    return PetProjection{*known, change->session_id, std::nullopt, change->state};
  }
  if (const auto* prompt = std::get_if<types::UserPrompt>(&event)) {
    stopped_sessions_.erase(prompt->session_id);
    return PetProjection{*known, prompt->session_id, PetActivityPreview{prompt->prompt, std::nullopt}, PetState::kBusy};
  }
  if (const auto* stop = std::get_if<types::StopAssistantMessage>(&event)) {
    stopped_sessions_.insert(stop->session_id);
    return PetProjection{*known, stop->session_id, PetActivityPreview{std::nullopt, stop->message}, PetState::kIdle};
  }
  return std::nullopt;
}

std::string session_title_from_record(const std::optional<kivo_tovik_protocol::SessionRecord>& record,
                                      std::string_view session_id) {
  if (record) {
    if (record->project_name) {
      const std::string_view name = base::text::trim(*record->project_name);
      if (!name.empty()) return std::string(name);
    }
    if (record->working_dir) {
      std::string_view dir = *record->working_dir;
      while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
      std::string_view last;
      std::size_t start = 0;
      for (std::size_t i = 0; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/' || dir[i] == '\\') {
          if (i > start) last = dir.substr(start, i - start);
          start = i + 1;
        }
      }
      const std::string_view segment = base::text::trim(last);
      if (!segment.empty()) return std::string(segment);
    }
  }
  return "Session " + std::string(base::text::truncate_scalars(base::text::trim(session_id), 8));
}

bool hook_pet_preview_enabled(const AppHandle& app) {
  auto pet = app.try_state<PetCompanion>();
  return pet && pet->preview_enabled();
}

boost::asio::awaitable<void> record_hook_feed_item(AppHandle app, std::string provider_key_text,
                                                   std::string session_id, std::string label, std::string text,
                                                   CompanionMessageKind kind, CompanionMessageStatus status) {
  const AppHandle handle = app;
  CompanionMessageItem item;
  item.timestamp_ms = now_ms();
  const std::string_view word = kind == CompanionMessageKind::kUserPrompt         ? "user"
                                : kind == CompanionMessageKind::kAssistantMessage ? "assistant"
                                                                                  : "message";
  item.item_id = "message-" + std::string(word) + "-" + std::to_string(item.timestamp_ms) + "-" +
                 std::to_string(next_hook_message_item_id.fetch_add(1));
  item.session_title = co_await hook_session_title(handle, session_id);
  item.id = provider_key(provider_key_text) + ":" + session_id + ":hook:" + item.item_id;
  item.provider = provider_key_text;
  item.session_id = session_id;
  item.title = label;
  item.text = text;
  item.summary = text;
  item.jump_provider = provider_key_text;
  item.jump_session_id = session_id;
  item.kind = kind;
  item.status = status;
  if (auto pet = handle.try_state<PetCompanion>()) pet->record_companion_feed_item(std::move(item));
}

boost::asio::awaitable<void> record_hook_approval_feed_item(AppHandle app, std::string provider_key_text,
                                                            std::string session_id, kivo_tovik_protocol::Uuid request_id,
                                                            std::string tool_name,
                                                            HookApprovalClassification classification,
                                                            kivo_tovik_protocol::ApprovalRequest request) {
  const AppHandle handle = app;
  const bool question = classification.route == HookApprovalRoute::kPetUserQuestion;
  CompanionMessageItem item;
  item.kind = question ? CompanionMessageKind::kUserQuestion : CompanionMessageKind::kApproval;
  const std::string request_text = request_id.to_string();
  CompanionActionRequest action;
  action.request_id = request_text;
  action.kind = question ? "user_question" : "approval";
  action.tool_name = tool_name;
  if (question) {
    base::json::Value metadata = base::json::Value::object();
    metadata["response"] = "updatedInput";
    action.response_metadata = std::move(metadata);
  }
  action.approval_request = base::json::encode_value(request);
  item.item_id = "request-" + request_text;
  item.id = provider_key(provider_key_text) + ":" + session_id + ":hook:" + item.item_id;
  item.session_title = co_await hook_session_title(handle, session_id);
  item.timestamp_ms = now_ms();
  item.provider = provider_key_text;
  item.session_id = session_id;
  item.title = classification.description;
  item.text = classification.description;
  item.summary = classification.description;
  item.jump_provider = provider_key_text;
  item.jump_session_id = session_id;
  item.status = CompanionMessageStatus::kPending;
  item.request = std::move(action);
  if (auto pet = handle.try_state<PetCompanion>()) pet->record_companion_feed_item(std::move(item));
}

void log_hook_session_event(const SessionEvent& event, const std::optional<std::string>& provider_key_text) {
  const std::string provider = provider_key_text.value_or("-");
  std::visit(
      [&provider](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, types::Created> || std::is_same_v<E, types::Updated>) {
          log_line(std::is_same_v<E, types::Created> ? "created" : "updated", e.snapshot.session_id,
                   e.snapshot.provider.display(), phase_debug(e.snapshot.phase),
                   e.snapshot.pending_tool_name.value_or("-"));
        } else if constexpr (std::is_same_v<E, types::ApprovalRequested>) {
          log_line("approvalRequested", e.session_id, provider, "-", e.tool_name);
        } else if constexpr (std::is_same_v<E, types::AutoResolved>) {
          log_line("autoResolved:" + std::string(decision_debug(e.decision)), e.session_id, provider, "-",
                   e.tool_name);
        } else if constexpr (std::is_same_v<E, types::PetStateChanged>) {
          log_line("petStateChanged", e.session_id, provider, pet_state_debug(e.state), "-");
        } else if constexpr (std::is_same_v<E, types::UserPrompt>) {
          log_line("userPrompt:" + std::to_string(base::text::scalar_count(e.prompt)), e.session_id, provider, "-",
                   "-");
          log_hook_preview_event("userPrompt", e.session_id, provider, "prompt", e.prompt);
        } else if constexpr (std::is_same_v<E, types::StopAssistantMessage>) {
          log_line("stopAssistantMessage:" + std::to_string(base::text::scalar_count(e.message)), e.session_id,
                   provider, "-", "-");
          log_hook_preview_event("stopAssistantMessage", e.session_id, provider, "message", e.message);
        } else if constexpr (std::is_same_v<E, types::Ended>) {
          log_line("ended", e.session_id, provider, "-", "-");
        } else {
          log_line("approvalEnded", e.session_id, provider, "-", "-");
        }
      },
      event);
}

std::string_view event_type_debug(kivo_tovik_protocol::HookEventType type) noexcept {
  using T = kivo_tovik_protocol::HookEventType;
  switch (type) {
    case T::kSessionStart: return "SessionStart";
    case T::kUserPromptSubmit: return "UserPromptSubmit";
    case T::kPreToolUse: return "PreToolUse";
    case T::kPostToolUse: return "PostToolUse";
    case T::kStop: return "Stop";
    case T::kSessionEnd: return "SessionEnd";
    case T::kSubagentStop: return "SubagentStop";
    case T::kNotification: return "Notification";
    case T::kPermissionRequest: return "PermissionRequest";
  }
  return "Notification";
}

std::string_view decision_debug(ApprovalDecision decision) noexcept {
  switch (decision) {
    case ApprovalDecision::kAllow: return "Allow";
    case ApprovalDecision::kDeny: return "Deny";
    case ApprovalDecision::kAsk: return "Ask";
  }
  return "Deny";
}

}  // namespace app_lib::session_store
