// Quota records: how much of an agent provider's usage allowance is spent. Also the
// file format of the Claude status-line quota cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"
#include "kivo_tovik_protocol/session.h"

namespace kivo_tovik_protocol::quota {

// An open enumeration: a known kind, or any other text kept verbatim (kOther).
struct QuotaWindowKind {
  enum class Kind : std::uint8_t { kSession, kWeekly, kDaily, kMonthly, kModelSpecific, kCredits, kOther };
  Kind kind = Kind::kSession;
  std::string other;  // the text of kOther

  [[nodiscard]] std::string_view text() const noexcept;
  friend bool operator==(const QuotaWindowKind&, const QuotaWindowKind&) = default;
};

// Where a snapshot came from; open like QuotaWindowKind.
struct QuotaSource {
  enum class Kind : std::uint8_t { kLocalCredentials, kLocalCli, kStatusLine, kLocalUsageEstimate, kWebApi, kManual, kOther };
  Kind kind = Kind::kLocalCredentials;
  std::string other;

  [[nodiscard]] std::string_view text() const noexcept;
  friend bool operator==(const QuotaSource&, const QuotaSource&) = default;
};

// Both read a known spelling (a string, or {"name": null}), else any string as the
// open value; anything else fails as an untagged enum.
[[nodiscard]] base::Result<QuotaWindowKind> json_decode(base::json::Tag<QuotaWindowKind>, const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const QuotaWindowKind& kind);
[[nodiscard]] base::Result<QuotaSource> json_decode(base::json::Tag<QuotaSource>, const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const QuotaSource& source);

struct QuotaWindow {
  std::string id;
  std::string title;
  QuotaWindowKind kind;
  std::optional<double> used_percent;
  std::optional<double> remaining_percent;
  std::optional<std::uint64_t> used_tokens;
  std::optional<std::uint64_t> limit_tokens;
  std::optional<std::uint32_t> window_minutes;
  std::optional<std::int64_t> resets_at_unix_seconds;
  std::optional<std::string> model;
  bool usage_known = true;

  // A window with every optional field absent and usage known.
  [[nodiscard]] static QuotaWindow make(std::string id, std::string title, QuotaWindowKind kind);
  // The window with used_percent clamped to 0..100 and remaining_percent 100 minus it.
  [[nodiscard]] QuotaWindow with_used_percent(double percent) const;

  friend bool operator==(const QuotaWindow&, const QuotaWindow&) = default;
};

constexpr auto json_record(base::json::Tag<QuotaWindow>) {
  using namespace base::json;
  using W = QuotaWindow;
  return record<W>("QuotaWindow", field("id", &W::id), field("title", &W::title), field("kind", &W::kind),
                   field("used_percent", &W::used_percent).skip_if_none(),
                   field("remaining_percent", &W::remaining_percent).skip_if_none(),
                   field("used_tokens", &W::used_tokens).skip_if_none(),
                   field("limit_tokens", &W::limit_tokens).skip_if_none(),
                   field("window_minutes", &W::window_minutes).skip_if_none(),
                   field("resets_at_unix_seconds", &W::resets_at_unix_seconds).skip_if_none(),
                   field("model", &W::model).skip_if_none(), field("usage_known", &W::usage_known).defaulted());
}

struct QuotaAccountIdentity {
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::string> organization;
  friend bool operator==(const QuotaAccountIdentity&, const QuotaAccountIdentity&) = default;
};

constexpr auto json_record(base::json::Tag<QuotaAccountIdentity>) {
  using namespace base::json;
  using I = QuotaAccountIdentity;
  return record<I>("QuotaAccountIdentity", field("email", &I::email).skip_if_none(),
                   field("plan", &I::plan).skip_if_none(), field("organization", &I::organization).skip_if_none());
}

struct QuotaCredits {
  std::optional<double> remaining;
  std::optional<std::string> balance;
  bool has_credits = false;
  bool unlimited = false;
  std::optional<std::uint32_t> rate_limit_resets_available;
  friend bool operator==(const QuotaCredits&, const QuotaCredits&) = default;
};

constexpr auto json_record(base::json::Tag<QuotaCredits>) {
  using namespace base::json;
  using C = QuotaCredits;
  return record<C>("QuotaCredits", field("remaining", &C::remaining).skip_if_none(),
                   field("balance", &C::balance).skip_if_none(), field("has_credits", &C::has_credits).defaulted(),
                   field("unlimited", &C::unlimited).defaulted(),
                   field("rate_limit_resets_available", &C::rate_limit_resets_available).skip_if_none());
}

struct QuotaSourceError {
  QuotaSource source;
  std::string message;
  friend bool operator==(const QuotaSourceError&, const QuotaSourceError&) = default;
};

constexpr auto json_record(base::json::Tag<QuotaSourceError>) {
  using namespace base::json;
  using E = QuotaSourceError;
  return record<E>("QuotaSourceError", field("source", &E::source), field("message", &E::message));
}

// The quota of one provider at one time. JSON leaves out absent parts and empty
// window and error lists.
struct QuotaSnapshot {
  AgentProvider provider;
  QuotaSource source;
  std::optional<std::int64_t> updated_at_unix_seconds;
  std::optional<QuotaAccountIdentity> identity;
  std::optional<QuotaCredits> credits;
  std::vector<QuotaWindow> windows;
  std::vector<QuotaSourceError> errors;
  friend bool operator==(const QuotaSnapshot&, const QuotaSnapshot&) = default;
};

[[nodiscard]] base::Result<QuotaSnapshot> json_decode(base::json::Tag<QuotaSnapshot>, const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const QuotaSnapshot& snapshot);

// The Claude status-line quota cache the hook bridge writes and the Claude quota probe
// reads: `home`/.kivo-hooks/claude-statusline-quota.json.
[[nodiscard]] std::filesystem::path default_statusline_quota_path(const std::filesystem::path& home);

// The one reason quota data can be unavailable.
struct QuotaUnavailableReason {
  [[nodiscard]] static constexpr std::string_view text() noexcept {
    return "the current authentication mode does not expose quota data";
  }
  friend bool operator==(const QuotaUnavailableReason&, const QuotaUnavailableReason&) = default;
};

}  // namespace kivo_tovik_protocol::quota
