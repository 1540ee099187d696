// hook.resolve_approval: the user's answer reaching the waiting bridge.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/session_store/approval_answers.h"

#include <chrono>

#include "app_lib/agent_neighbours/neighbours.h"
#include "app_lib/agent_provider/provider.h"
#include "app_lib/claude_permissions/claude_permissions.h"
#include "app_lib/session_store/approval_routing.h"
#include "app_lib/session_store/forwarding.h"
#include "app_lib/session_store/host.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"

namespace app_lib::session_store {
namespace {

constexpr base::log::Target kApprovalAnswersLog{"app_lib::session_store"};
using Value = base::json::Value;

const std::string* string_member(const Value& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

boost::asio::awaitable<RetryOutcome> resolve_hook_approval_with_retry(
    base::rt::Runtime& runtime, std::shared_ptr<kivo_tovik_core::hooks::HookDaemon> daemon,
    kivo_tovik_protocol::Uuid id, ApprovalDecision decision, std::optional<std::string> reason,
    std::optional<Value> updated_input) {
  const auto target = daemon;
  const kivo_tovik_protocol::Uuid request = id;
  const std::optional<std::string> why = reason;
  const std::optional<Value> input = updated_input;
  std::string last_error;
  for (int attempt = 1; attempt <= kResolveAttempts; ++attempt) {
    std::optional<std::string> reason_copy = why;
    std::optional<Value> input_copy = input;
    auto resolved = co_await target->resolve_approval_with_updated_input(request, decision, reason_copy, input_copy);
    if (resolved) co_return RetryOutcome{RetryOutcome::Kind::kResolved, {}};
    if (resolved.error().find("no pending approval") == std::string::npos) {
      co_return RetryOutcome{RetryOutcome::Kind::kFailed, resolved.error()};
    }
    last_error = resolved.error();
    if (attempt < kResolveAttempts) co_await base::rt::sleep(runtime.clock(), std::chrono::milliseconds(25));
  }
  kApprovalAnswersLog.info("[SessionStore] hook approval resolve retry exhausted request_id={} error={}", request.to_string(),
            last_error);
  co_return RetryOutcome{RetryOutcome::Kind::kExhausted, last_error};
}

boost::asio::awaitable<base::Result<bool>> try_resolve_hook_approval(AppHandle app, std::string request_id,
                                                                     ApprovalDecision decision,
                                                                     std::optional<std::string> reason,
                                                                     std::optional<Value> updated_input) {
  const AppHandle handle = app;
  const std::string given = request_id;
  const std::optional<std::string> why = reason;
  const std::optional<Value> input = updated_input;
  auto parsed = base::Uuid::parse(given);
  if (!parsed) {
    kApprovalAnswersLog.info("[SessionStore] hook approval resolver skipped non-uuid request_id={}", given);
    co_return false;
  }
  const kivo_tovik_protocol::Uuid id(*parsed);
  const std::string id_text = id.to_string();
  const std::string summary = hook_updated_input_summary(input);
  auto slot = handle.try_state<HookDaemonSlot>();
  if (!slot) {
    kApprovalAnswersLog.info("[SessionStore] hook approval resolver unavailable request_id={} updated_input={}", id_text, summary);
    co_return false;
  }
  std::shared_ptr<kivo_tovik_core::hooks::HookDaemon> daemon;
  {
    auto guard = co_await slot->mutex.lock();
    daemon = slot->daemon;
  }
  if (!daemon) {
    kApprovalAnswersLog.info("[SessionStore] hook approval daemon not started request_id={} updated_input={}", id_text, summary);
    co_return false;
  }
  auto outcome = co_await resolve_hook_approval_with_retry(handle.runtime(), daemon, id, decision, why, input);
  switch (outcome.kind) {
    case RetryOutcome::Kind::kResolved:
      kApprovalAnswersLog.info("[SessionStore] hook approval resolved request_id={} decision={} updated_input={}", id_text,
                decision_debug(decision), summary);
      co_return true;
    case RetryOutcome::Kind::kExhausted:
      kApprovalAnswersLog.info("[SessionStore] hook approval resolver found no pending request_id={} updated_input={}", id_text,
                summary);
      co_return false;
    case RetryOutcome::Kind::kFailed:
      break;
  }
  co_return std::unexpected(outcome.error);
}

boost::asio::awaitable<base::Result<Value>> resolve_hook_approval(AppHandle app, Value params) {
  const AppHandle handle = app;
  const Value p = params;
  const std::string* provider = string_member(p, "provider");
  if (!provider) co_return std::unexpected(std::string("Missing provider"));
  const std::string* session_id = string_member(p, "sessionId");
  if (!session_id) co_return std::unexpected(std::string("Missing sessionId"));
  const std::string* request_id = string_member(p, "requestId");
  if (!request_id) co_return std::unexpected(std::string("Missing requestId"));
  const std::string* decision_text = string_member(p, "decision");
  ApprovalDecision decision = ApprovalDecision::kDeny;
  if (decision_text && *decision_text == "allow") decision = ApprovalDecision::kAllow;
  if (decision_text && *decision_text == "ask") decision = ApprovalDecision::kAsk;
  std::optional<std::string> reason;
  if (const std::string* text = string_member(p, "reason")) reason = *text;
  std::optional<Value> updated_input;
  if (auto it = p.find("updatedInput"); it != p.end()) updated_input = *it;

  const std::string provider_text = *provider;
  std::optional<Value> bridge_input = claude_permissions::provider_updated_input(provider_text, updated_input);

  // The answer first: an "always allow" rule is written only for an answer that reached a
  // waiting bridge, never for one whose bridge had already gone.
  const std::string request = *request_id;
  auto resolved = co_await try_resolve_hook_approval(handle, request, decision, reason, bridge_input);
  if (!resolved) co_return std::unexpected(resolved.error());
  if (!*resolved) co_return std::unexpected("No pending hook approval found for request: " + request);
  if (auto pet = handle.try_state<PetCompanion>()) {
    pet->resolve_companion_request(request, decision == ApprovalDecision::kDeny ? CompanionMessageStatus::kFailed
                                                                                : CompanionMessageStatus::kResolved);
  }
  auto persisted =
      co_await claude_permissions::persist_scoped_allow_if_requested(handle, provider_text, decision, updated_input);
  if (!persisted) {
    kApprovalAnswersLog.warn("[SessionStore] hook approval request_id={} answered; allow rule not saved: {}", request,
                             persisted.error());
    co_return std::unexpected("Answered, but the allow rule was not saved: " + persisted.error());
  }
  Value result = Value::object();
  result["ok"] = true;
  result["sessionId"] = *session_id;
  co_return result;
}

}  // namespace app_lib::session_store
