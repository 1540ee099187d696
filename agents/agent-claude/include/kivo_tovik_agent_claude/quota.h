// ClaudeQuotaProbe: the Claude quota as the hook bridge's status line cached it, or,
// behind a switch the application leaves off, an estimate from the local usage logs
// (token sums over rolling 5-hour and weekly blocks). Never talks to the network.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/env.h"
#include "base/error.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_core/usage/records.h"
#include "kivo_tovik_core/usage/scanner.h"
#include "kivo_tovik_protocol/error.h"
#include "kivo_tovik_protocol/quota.h"

namespace kivo_tovik_agent_claude::quota {

using kivo_tovik_core::usage::UsageRecord;
using kivo_tovik_core::usage::UsageScanRoot;
using kivo_tovik_protocol::TovikError;
using kivo_tovik_protocol::quota::QuotaSnapshot;
using kivo_tovik_protocol::quota::QuotaWindow;
using kivo_tovik_protocol::quota::QuotaWindowKind;

// One Claude usage record reduced to its time and tokens.
struct UsageSample {
  std::int64_t timestamp = 0;
  std::uint64_t tokens = 0;
  // Claude records with a timestamp (whole seconds or milliseconds, or RFC 3339);
  // tokens are the total, else the saturating sum of the kinds.
  [[nodiscard]] static std::optional<UsageSample> from_record(const UsageRecord& record);
};

// The first variable holding "+"? digits (trimmed) that fit 64 bits and are not 0.
[[nodiscard]] std::optional<std::uint64_t> env_token_limit(std::initializer_list<std::string_view> names,
                                                           const base::EnvLookup& env);
// Windows "5h" and "weekly" from the records (none when no sample), source
// local_usage_estimate, updated at `now`.
[[nodiscard]] QuotaSnapshot estimate_claude_quota_from_records(const std::vector<UsageRecord>& records,
                                                               std::optional<std::uint64_t> session_limit,
                                                               std::optional<std::uint64_t> weekly_limit,
                                                               std::int64_t now);
// Rolling blocks of `span` seconds over time-sorted samples; the last block counts
// while `now` is before its end.
[[nodiscard]] QuotaWindow estimated_window(std::string id, std::string title, QuotaWindowKind kind,
                                           const std::vector<UsageSample>& sorted, std::int64_t span,
                                           std::optional<std::uint64_t> limit, std::int64_t now);
// Seconds since the epoch, 0 before it.
[[nodiscard]] std::int64_t now_unix_seconds();

class ClaudeQuotaProbe {
 public:
  // Limits from KIVO_TOVIK_CLAUDE_SESSION_TOKEN_LIMIT (else ..._5H_TOKEN_LIMIT) and
  // KIVO_TOVIK_CLAUDE_WEEKLY_TOKEN_LIMIT, read now; the cache below `home`; the Claude
  // usage roots; the estimate off. "no home dir" without a home.
  [[nodiscard]] static base::Result<ClaudeQuotaProbe> make(const std::optional<std::filesystem::path>& home,
                                                           const base::EnvLookup& env);
  // The same for this process's home and environment.
  [[nodiscard]] static base::Result<ClaudeQuotaProbe> make_default();

  // The cached snapshot as stored (read on the blocking pool), or with the switch on
  // the estimate. Errors: "read Claude status line quota cache: <os error>", "parse
  // Claude status line quota cache: <json error>", "Claude status line quota cache did
  // not contain quota windows", "claude local usage logs did not contain quota usage
  // records". Shares nothing between calls.
  [[nodiscard]] boost::asio::awaitable<std::expected<QuotaSnapshot, TovikError>> fetch(base::rt::Runtime& runtime) const;

  std::optional<std::uint64_t> session_token_limit;
  std::optional<std::uint64_t> weekly_token_limit;
  std::filesystem::path status_line_cache_path;
  std::vector<UsageScanRoot> usage_roots;
  bool estimate_from_local_usage = false;
};

}  // namespace kivo_tovik_agent_claude::quota
