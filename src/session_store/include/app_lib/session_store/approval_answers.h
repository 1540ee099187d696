// The user's answer to a hook approval (the JSON-RPC method "hook.resolve_approval"):
// checks the parameters, writes Claude allow rules (claude_permissions), hands the answer to the running
// hook daemon (retrying briefly while the request is not registered yet) and updates
// the companion feed item.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "kivo_tovik_core/hooks/daemon.h"

namespace app_lib::session_store {

using kivo_tovik_protocol::ApprovalDecision;

inline constexpr int kResolveAttempts = 20;

// Parameters: provider, sessionId, requestId (required strings), decision ("allow",
// "ask", anything else deny), reason (string), updatedInput (any). Answers
// {"ok": true, "sessionId": ...}, or "Missing provider" / "Missing sessionId" /
// "Missing requestId", the allow-rule write's error, "No pending hook approval found
// for request: <id>", or the daemon's error ("responder channel closed").
[[nodiscard]] boost::asio::awaitable<base::Result<base::json::Value>> resolve_hook_approval(
    AppHandle app, base::json::Value params);

// True when a waiting bridge took the answer; false (after its log line) for a
// non-UUID id, a missing slot or daemon, or no waiting request after the retries.
[[nodiscard]] boost::asio::awaitable<base::Result<bool>> try_resolve_hook_approval(
    AppHandle app, std::string request_id, ApprovalDecision decision, std::optional<std::string> reason,
    std::optional<base::json::Value> updated_input);

// What the retries ended with.
struct RetryOutcome {
  enum class Kind { kResolved, kExhausted, kFailed };
  Kind kind = Kind::kResolved;
  std::string error;  // the last error (exhausted) or the failure
};

// Up to 20 attempts 25 ms apart while the daemon answers "no pending approval"; any
// other failure ends at once.
[[nodiscard]] boost::asio::awaitable<RetryOutcome> resolve_hook_approval_with_retry(
    base::rt::Runtime& runtime, std::shared_ptr<kivo_tovik_core::hooks::HookDaemon> daemon,
    kivo_tovik_protocol::Uuid id, ApprovalDecision decision, std::optional<std::string> reason,
    std::optional<base::json::Value> updated_input);

}  // namespace app_lib::session_store
