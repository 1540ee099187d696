// CodexQuotaProbe: the user's Codex plan limits read through a short-lived
// `codex app-server` on stdio ("initialize", "account/read", "account/rateLimits/read"),
// turned into a QuotaSnapshot with the 5-hour and weekly windows, plan, e-mail and
// credits. Accounts on API-key authentication expose no quota.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/codec.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_codex/stdio_rpc.h"
#include "kivo_tovik_protocol/error.h"
#include "kivo_tovik_protocol/quota.h"

namespace kivo_tovik_agent_codex::quota {

using kivo_tovik_protocol::TovikError;
using kivo_tovik_protocol::quota::QuotaSnapshot;
using kivo_tovik_protocol::quota::QuotaWindow;

// The time each answer may take.
struct QuotaTimeLimits {
  std::chrono::milliseconds initialize{8000};
  std::chrono::milliseconds account{3000};
  std::chrono::milliseconds rate_limits{4000};
};

// Whether the text names API-key authentication: its ASCII letters and digits, lower
// case, are "apikey".
[[nodiscard]] bool quota_authentication_is_unsupported(std::string_view text);
// Refuses (quota unavailable) an account whose type or auth mode is an API key, and an
// answer with a null account that does not require OpenAI authentication.
[[nodiscard]] std::expected<void, TovikError> reject_unsupported_authentication(
    const std::optional<base::json::Value>& account_answer);
// The window named "primary" or "secondary": nothing without a numeric used percent;
// 300 minutes give "5h", 10080 "weekly", else the name's own window.
[[nodiscard]] std::optional<QuotaWindow> window_from_value(std::string_view name, const base::json::Value* window);
// Provider codex, source "local_cli", now, identity, the present windows and credits.
[[nodiscard]] QuotaSnapshot snapshot_from_rpc_values(const base::json::Value& rate_limits,
                                                     const std::optional<base::json::Value>& account_answer);

struct CodexQuotaProbe {
  stdio_rpc::CodexChildConfig child;
  QuotaTimeLimits limits;

  // The exchange on the calling thread; the child is killed and reaped before it
  // returns. Errors as the module says ("codex app-server returned no quota windows").
  [[nodiscard]] std::expected<QuotaSnapshot, TovikError> fetch_blocking() const;
  // fetch_blocking of a copy taken at the call, on the blocking pool: the probe may go
  // while it runs.
  [[nodiscard]] boost::asio::awaitable<std::expected<QuotaSnapshot, TovikError>> fetch(base::rt::Runtime& runtime) const;
};

}  // namespace kivo_tovik_agent_codex::quota
