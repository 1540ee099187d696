// The Codex quota probe over a short-lived app server.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "kivo_tovik_agent_codex/quota.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>

#include "base/text.h"

namespace kivo_tovik_agent_codex::quota {
namespace {

using Value = base::json::Value;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::quota::QuotaAccountIdentity;
using kivo_tovik_protocol::quota::QuotaCredits;
using kivo_tovik_protocol::quota::QuotaSource;
using kivo_tovik_protocol::quota::QuotaUnavailableReason;
using kivo_tovik_protocol::quota::QuotaWindowKind;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

const Value* member(const Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// The first of `keys` whose value passes `test`.
const Value* first_of(const Value* object, std::initializer_list<std::string_view> keys,
                      bool (*test)(const Value&)) {
  for (const auto key : keys) {
    const Value* v = member(object, key);
    if (v != nullptr && test(*v)) return v;
  }
  return nullptr;
}

bool is_number(const Value& v) { return v.is_number(); }
bool is_unsigned(const Value& v) { return v.is_number_unsigned(); }
bool is_boolean(const Value& v) { return v.is_boolean(); }
bool is_string(const Value& v) { return v.is_string(); }
bool is_i64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return v.is_number_integer();
}

std::optional<std::string> trimmed_string(const Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto trimmed = base::text::trim(v->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::int64_t> now_unix() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (seconds < 0) return std::nullopt;
  return seconds;
}

QuotaWindowKind free_kind(std::string text) { return QuotaWindowKind{QuotaWindowKind::Kind::kOther, std::move(text)}; }

// The job owns a copy of the probe: it may outlive the caller's frame (dropped at exit).
std::function<std::expected<QuotaSnapshot, TovikError>()> fetch_job(const CodexQuotaProbe& probe) {
  return [probe] { return probe.fetch_blocking(); };
}

}  // namespace

bool quota_authentication_is_unsupported(std::string_view text) {
  std::string kept;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      kept.push_back(base::text::ascii_lower(c));
    }
  }
  return kept == "apikey";
}

std::expected<void, TovikError> reject_unsupported_authentication(const std::optional<Value>& account_answer) {
  if (!account_answer) return {};
  const Value& answer = *account_answer;
  const Value* account = member(&answer, "account");
  const Value* subject = account != nullptr ? account : &answer;
  for (const auto key : {"type", "authMode", "auth_mode"}) {
    const Value* v = member(subject, key);
    if (v != nullptr && v->is_string() && quota_authentication_is_unsupported(v->get_ref<const std::string&>())) {
      return std::unexpected(TovikError::quota_unavailable(QuotaUnavailableReason{}));
    }
  }
  const Value* requires_auth = member(&answer, "requiresOpenaiAuth");
  if (account != nullptr && account->is_null() && requires_auth != nullptr && requires_auth->is_boolean() &&
      !requires_auth->get<bool>()) {
    return std::unexpected(TovikError::quota_unavailable(QuotaUnavailableReason{}));
  }
  return {};
}

std::optional<QuotaWindow> window_from_value(std::string_view name, const Value* window) {
  const Value* used = first_of(window, {"used_percent", "usedPercent"}, is_number);
  if (used == nullptr) return std::nullopt;
  std::optional<std::uint32_t> minutes;
  if (const Value* m = first_of(window, {"windowDurationMins", "window_duration_mins"}, is_unsigned)) {
    if (m->get<std::uint64_t>() <= kU32Max) minutes = static_cast<std::uint32_t>(m->get<std::uint64_t>());
  }
  QuotaWindow out;
  if (minutes == 300u) {
    out = QuotaWindow::make("5h", "5h limit", QuotaWindowKind{QuotaWindowKind::Kind::kSession, {}});
  } else if (minutes == 10080u) {
    out = QuotaWindow::make("weekly", "Weekly limit", QuotaWindowKind{QuotaWindowKind::Kind::kWeekly, {}});
  } else if (name == "primary") {
    out = QuotaWindow::make("primary", "Primary limit", free_kind("primary"));
  } else {
    out = QuotaWindow::make(std::string(name), "Secondary limit", free_kind(std::string(name)));
  }
  out = out.with_used_percent(used->get<double>());
  out.window_minutes = minutes;
  if (const Value* reset = first_of(window, {"reset_at", "resetAt", "resetsAt"}, is_i64)) {
    out.resets_at_unix_seconds = reset->get<std::int64_t>();
  }
  return out;
}

QuotaSnapshot snapshot_from_rpc_values(const Value& rate_limits, const std::optional<Value>& account_answer) {
  QuotaSnapshot snapshot;
  snapshot.provider = AgentProvider(AgentProvider::Kind::kCodex);
  snapshot.source = QuotaSource{QuotaSource::Kind::kLocalCli, {}};
  snapshot.updated_at_unix_seconds = now_unix();
  const Value* account = account_answer ? member(&*account_answer, "account") : nullptr;
  const Value* limits = member(&rate_limits, "rateLimits");
  if (limits == nullptr) limits = &rate_limits;

  const auto email = trimmed_string(member(account, "email"));
  std::optional<std::string> plan;
  for (const Value* candidate : {member(account, "planType"), member(account, "plan_type"), member(limits, "planType"),
                                 member(limits, "plan_type")}) {
    if ((plan = trimmed_string(candidate))) break;
  }
  if (email || plan) snapshot.identity = QuotaAccountIdentity{email, plan, std::nullopt};

  const Value* credits = member(limits, "credits");
  const Value* resets = member(&rate_limits, "rateLimitResetCredits");
  if (resets == nullptr) resets = member(limits, "rateLimitResetCredits");
  std::optional<std::uint32_t> reset_count;
  if (const Value* count = first_of(resets, {"availableCount", "available_count"}, is_unsigned)) {
    if (count->get<std::uint64_t>() <= kU32Max) reset_count = static_cast<std::uint32_t>(count->get<std::uint64_t>());
  }
  if (credits != nullptr || reset_count) {
    QuotaCredits out;
    if (const Value* remaining = first_of(credits, {"remaining", "balance"}, is_number)) {
      out.remaining = remaining->get<double>();
    }
    if (const Value* balance = first_of(credits, {"balance"}, is_string)) out.balance = trimmed_string(balance);
    if (const Value* has = first_of(credits, {"hasCredits", "has_credits"}, is_boolean)) out.has_credits = has->get<bool>();
    if (const Value* unlimited = first_of(credits, {"unlimited"}, is_boolean)) out.unlimited = unlimited->get<bool>();
    out.rate_limit_resets_available = reset_count;
    snapshot.credits = out;
  }
  for (const auto name : {"primary", "secondary"}) {
    if (auto window = window_from_value(name, member(limits, name))) snapshot.windows.push_back(std::move(*window));
  }
  return snapshot;
}

std::expected<QuotaSnapshot, TovikError> CodexQuotaProbe::fetch_blocking() const {
  auto session = stdio_rpc::StdioRpcSession::spawn(child);
  if (!session) return std::unexpected(session.error());
  // Whatever happens below, the session's destruction kills and reaps the child.
  const Value init{{"clientInfo", {{"name", "kivo-tovik"}, {"version", "0.1.0"}}}};
  if (auto answer = session->request(1, "initialize", init, limits.initialize); !answer) {
    return std::unexpected(answer.error());
  }
  if (auto sent = session->send(2, "account/read", Value::object()); !sent) return std::unexpected(sent.error());
  std::optional<Value> account;
  if (auto answer = session->read_result(limits.account, 2)) account = std::move(*answer);
  if (auto accepted = reject_unsupported_authentication(account); !accepted) return std::unexpected(accepted.error());
  auto rate_limits = session->request(3, "account/rateLimits/read", Value::object(), limits.rate_limits);
  if (!rate_limits) return std::unexpected(rate_limits.error());
  auto snapshot = snapshot_from_rpc_values(*rate_limits, account);
  session->close();
  if (snapshot.windows.empty()) {
    return std::unexpected(TovikError(TovikError::Kind::kOther, "codex app-server returned no quota windows"));
  }
  return snapshot;
}

namespace {

// Takes the probe by value: the coroutine's frame gets its copy at the call, on the
// caller's thread, so the caller's probe may go before the coroutine first runs.
boost::asio::awaitable<std::expected<QuotaSnapshot, TovikError>> fetch_in_job(base::rt::Runtime& runtime,
                                                                               CodexQuotaProbe probe) {
  auto job = fetch_job(probe);
  auto done = co_await runtime.spawn_blocking(job);
  if (!done) co_return std::unexpected(TovikError(TovikError::Kind::kOther, "codex quota probe: " + done.error()));
  co_return std::move(*done);
}

}  // namespace

boost::asio::awaitable<std::expected<QuotaSnapshot, TovikError>> CodexQuotaProbe::fetch(base::rt::Runtime& runtime) const {
  return fetch_in_job(runtime, *this);
}

}  // namespace kivo_tovik_agent_codex::quota
