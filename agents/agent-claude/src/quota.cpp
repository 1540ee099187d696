// The Claude quota probe: the status-line cache, and the local-usage estimate.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "kivo_tovik_agent_claude/quota.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

#include "base/json/codec.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/time.h"
#include "kivo_tovik_core/usage/helpers.h"
#include "kivo_tovik_core/usage/store.h"
#include "whole_file.h"

namespace kivo_tovik_agent_claude::quota {
namespace {

namespace fs = std::filesystem;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::quota::QuotaSource;

constexpr std::int64_t kFiveHours = 18'000;
constexpr std::int64_t kWeek = 604'800;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::int64_t saturating_end(std::int64_t start, std::int64_t span) {
  return start > std::numeric_limits<std::int64_t>::max() - span ? std::numeric_limits<std::int64_t>::max()
                                                                 : start + span;
}

TovikError message(std::string text) { return TovikError(TovikError::Kind::kOther, std::move(text)); }

// The whole file, or the system's description of why not.
base::Result<std::string> read_cache(const fs::path& path) {
  auto read = detail::read_whole_file(path);
  if (!read) return base::fail(std::strerror(read.error()));
  std::string text = std::move(*read);
  if (!base::text::is_valid_utf8(text)) return base::fail("stream did not contain valid UTF-8");
  return text;
}

auto cache_reader(fs::path path) {
  return [path = std::move(path)]() { return read_cache(path); };
}

}  // namespace

std::optional<UsageSample> UsageSample::from_record(const UsageRecord& record) {
  if (record.provider.kind() != AgentProvider::Kind::kClaudeCode || !record.timestamp) return std::nullopt;
  UsageSample sample;
  if (auto number = kivo_tovik_core::usage::helpers::timestamp_unix_seconds(*record.timestamp)) {
    sample.timestamp = *number;
  } else if (auto parsed = base::time::parse_rfc3339(*record.timestamp)) {
    sample.timestamp = std::chrono::floor<std::chrono::seconds>(parsed->instant).time_since_epoch().count();
  } else {
    return std::nullopt;
  }
  sample.tokens = record.total_tokens;
  if (sample.tokens == 0) {
    for (const auto part : {record.input_tokens, record.output_tokens, record.cache_creation_tokens,
                            record.cache_read_tokens, record.reasoning_tokens}) {
      sample.tokens = saturating_add(sample.tokens, part);
    }
  }
  return sample;
}

std::optional<std::uint64_t> env_token_limit(std::initializer_list<std::string_view> names, const base::EnvLookup& env) {
  for (const auto name : names) {
    const auto value = env(name);
    if (!value || !base::text::is_valid_utf8(*value)) continue;
    auto text = base::text::trim(*value);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::uint64_t limit = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (error != std::errc() || end != text.data() + text.size() || limit == 0) continue;
    return limit;
  }
  return std::nullopt;
}

QuotaWindow estimated_window(std::string id, std::string title, QuotaWindowKind kind,
                             const std::vector<UsageSample>& sorted, std::int64_t span,
                             std::optional<std::uint64_t> limit, std::int64_t now) {
  struct Block {
    std::int64_t start, end;
    std::uint64_t tokens;
  };
  std::optional<Block> last;
  for (const auto& sample : sorted) {
    if (last && sample.timestamp < last->end) {
      last->tokens = saturating_add(last->tokens, sample.tokens);
    } else {
      last = Block{sample.timestamp, saturating_end(sample.timestamp, span), sample.tokens};
    }
  }
  const bool active = last && now < last->end;
  auto window = QuotaWindow::make(std::move(id), std::move(title), std::move(kind));
  window.used_tokens = active ? last->tokens : 0;
  window.limit_tokens = limit;
  window.window_minutes = static_cast<std::uint32_t>(span / 60);
  if (active) window.resets_at_unix_seconds = last->end;
  if (limit) {
    window = window.with_used_percent(static_cast<double>(*window.used_tokens) / static_cast<double>(*limit) * 100.0);
  }
  return window;
}

QuotaSnapshot estimate_claude_quota_from_records(const std::vector<UsageRecord>& records,
                                                 std::optional<std::uint64_t> session_limit,
                                                 std::optional<std::uint64_t> weekly_limit, std::int64_t now) {
  std::vector<UsageSample> samples;
  for (const auto& record : records) {
    if (auto sample = UsageSample::from_record(record)) samples.push_back(*sample);
  }
  std::stable_sort(samples.begin(), samples.end(),
                   [](const UsageSample& a, const UsageSample& b) { return a.timestamp < b.timestamp; });
  QuotaSnapshot snapshot;
  snapshot.provider = AgentProvider(AgentProvider::Kind::kClaudeCode);
  snapshot.source = QuotaSource{QuotaSource::Kind::kLocalUsageEstimate, {}};
  snapshot.updated_at_unix_seconds = now;
  if (!samples.empty()) {
    snapshot.windows.push_back(estimated_window("5h", "5h limit estimate", QuotaWindowKind{QuotaWindowKind::Kind::kSession, {}},
                                                samples, kFiveHours, session_limit, now));
    snapshot.windows.push_back(estimated_window("weekly", "Weekly limit estimate",
                                                QuotaWindowKind{QuotaWindowKind::Kind::kWeekly, {}}, samples, kWeek,
                                                weekly_limit, now));
  }
  return snapshot;
}

std::int64_t now_unix_seconds() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

base::Result<ClaudeQuotaProbe> ClaudeQuotaProbe::make(const std::optional<fs::path>& home, const base::EnvLookup& env) {
  if (!home || home->empty()) return base::fail("no home dir");
  ClaudeQuotaProbe probe;
  probe.session_token_limit =
      env_token_limit({"KIVO_TOVIK_CLAUDE_SESSION_TOKEN_LIMIT", "KIVO_TOVIK_CLAUDE_5H_TOKEN_LIMIT"}, env);
  probe.weekly_token_limit = env_token_limit({"KIVO_TOVIK_CLAUDE_WEEKLY_TOKEN_LIMIT"}, env);
  probe.status_line_cache_path = kivo_tovik_protocol::quota::default_statusline_quota_path(*home);
  for (auto& root : kivo_tovik_core::usage::GlobalUsageCollector::default_roots(home)) {
    if (root.provider.kind() == AgentProvider::Kind::kClaudeCode) probe.usage_roots.push_back(std::move(root));
  }
  return probe;
}

base::Result<ClaudeQuotaProbe> ClaudeQuotaProbe::make_default() {
  auto paths = base::Paths::from_environment();
  return make(paths ? std::optional<fs::path>(paths->home()) : std::nullopt, base::process_env());
}

boost::asio::awaitable<std::expected<QuotaSnapshot, TovikError>> ClaudeQuotaProbe::fetch(
    base::rt::Runtime& runtime) const {
  if (estimate_from_local_usage) {
    auto store = std::make_shared<kivo_tovik_core::usage::store::MemoryUsageStore>();
    const kivo_tovik_core::usage::GlobalUsageCollector collector(usage_roots);
    (void)co_await collector.scan(runtime, store);
    const auto records = co_await store->records();
    auto snapshot = estimate_claude_quota_from_records(records, session_token_limit, weekly_token_limit,
                                                       now_unix_seconds());
    if (snapshot.windows.empty()) {
      co_return std::unexpected(message("claude local usage logs did not contain quota usage records"));
    }
    co_return snapshot;
  }
  auto text = co_await runtime.spawn_blocking(cache_reader(status_line_cache_path));
  if (!text) co_return std::unexpected(message("read Claude status line quota cache: " + text.error()));
  if (!*text) co_return std::unexpected(message("read Claude status line quota cache: " + text->error()));
  auto snapshot = base::json::decode<QuotaSnapshot>(**text);
  if (!snapshot) co_return std::unexpected(message("parse Claude status line quota cache: " + snapshot.error()));
  if (snapshot->windows.empty()) {
    co_return std::unexpected(message("Claude status line quota cache did not contain quota windows"));
  }
  co_return std::move(*snapshot);
}

}  // namespace kivo_tovik_agent_claude::quota
