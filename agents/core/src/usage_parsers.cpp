// The Claude Code and Codex usage parsers.
#include "kivo_tovik_core/usage/parsers.h"

#include "base/text.h"
#include "kivo_tovik_core/usage/helpers.h"

namespace kivo_tovik_core::usage {

namespace {

using helpers::string_at_any;
using helpers::string_or_number_at_any;
using helpers::u64_at_any;

const base::json::Value* object_at(const base::json::Value& v, std::string_view key) {
  const auto* at = helpers::value_at(v, key);
  return at != nullptr && at->is_object() ? at : nullptr;
}

std::uint64_t sum(const UsageRecord& r) {
  return r.input_tokens + r.output_tokens + r.cache_creation_tokens + r.cache_read_tokens + r.reasoning_tokens;
}

const helpers::Paths kCodexInput = {"input_tokens", "inputTokens", "total_input_tokens",
                                        "total_token_usage.input_tokens", "info.total_token_usage.input_tokens"};
const helpers::Paths kCodexOutput = {"output_tokens", "outputTokens", "total_output_tokens",
                                         "total_token_usage.output_tokens", "info.total_token_usage.output_tokens"};
const helpers::Paths kCodexCacheRead = {
    "cached_input_tokens", "cache_read_input_tokens", "cache_read_tokens",
    "total_token_usage.cached_input_tokens", "total_token_usage.cache_read_input_tokens",
    "total_token_usage.cache_read_tokens", "info.total_token_usage.cached_input_tokens",
    "info.total_token_usage.cache_read_input_tokens", "info.total_token_usage.cache_read_tokens"};
const helpers::Paths kCodexReasoning = {
    "reasoning_tokens", "reasoning_output_tokens", "output_tokens_details.reasoning_tokens",
    "total_token_usage.reasoning_tokens", "total_token_usage.reasoning_output_tokens",
    "total_token_usage.output_tokens_details.reasoning_tokens", "info.total_token_usage.reasoning_tokens",
    "info.total_token_usage.reasoning_output_tokens", "info.total_token_usage.output_tokens_details.reasoning_tokens"};
const helpers::Paths kCodexEventCacheCreation = {
    "cache_creation_input_tokens", "cache_creation_tokens", "info.total_token_usage.cache_creation_input_tokens",
    "info.total_token_usage.cache_creation_tokens"};
const helpers::Paths kCodexLineCacheCreation = {
    "cache_creation_input_tokens", "cache_creation_tokens", "total_token_usage.cache_creation_input_tokens",
    "total_token_usage.cache_creation_tokens", "info.total_token_usage.cache_creation_input_tokens",
    "info.total_token_usage.cache_creation_tokens"};

bool text_is(const base::json::Value& v, std::string_view path, std::string_view want) {
  const auto* at = helpers::value_at(v, path);
  const auto* s = at != nullptr ? at->get_ptr<const std::string*>() : nullptr;
  return s != nullptr && *s == want;
}

}  // namespace

namespace claude {

std::optional<UsageRecord> parse_claude_usage(std::string_view path, std::uint64_t line_offset,
                                              const UsageFileCursor& cursor, const base::json::Value& line) {
  const base::json::Value* usage = nullptr;
  if (const auto* message = object_at(line, "message")) usage = object_at(*message, "usage");
  if (usage == nullptr) usage = object_at(line, "usage");
  if (usage == nullptr) return std::nullopt;
  const auto input = u64_at_any(*usage, {"input_tokens"});
  if (!input) return std::nullopt;

  UsageRecord r;
  r.provider = AgentProvider::Kind::kClaudeCode;
  r.path = base::text::from_utf8_lossy(path);
  r.line_offset = line_offset;
  r.input_tokens = *input;
  r.output_tokens = u64_at_any(*usage, {"output_tokens"}).value_or(0);
  r.cache_creation_tokens =
      u64_at_any(*usage, {"cache_creation_input_tokens", "cache_creation_tokens", "cacheCreationInputTokens"})
          .value_or(0);
  r.cache_read_tokens =
      u64_at_any(*usage, {"cache_read_input_tokens", "cache_read_tokens", "cacheReadInputTokens"}).value_or(0);
  r.reasoning_tokens = u64_at_any(*usage, {"reasoning_tokens"}).value_or(0);
  r.total_tokens = sum(r);
  r.timestamp = string_or_number_at_any(line, {"timestamp", "created_at"});
  r.model = string_at_any(line, {"message.model", "model"});
  if (!r.model) r.model = cursor.model;
  r.session_id = string_at_any(line, {"session_id", "sessionId"});
  if (!r.session_id) r.session_id = cursor.session_id;
  if (!r.session_id) r.session_id = helpers::session_id_from_path(std::filesystem::path(path));
  if (auto id = string_at_any(line, {"uuid", "message.id", "id"})) {
    r.id = std::move(*id);
  } else {
    r.id = helpers::stable_usage_id(r.provider, path, line_offset, r.session_id, r.timestamp);
  }
  r.cwd = cursor.cwd;
  r.project = cursor.project;
  return r;
}

}  // namespace claude

namespace codex {

Totals Totals::of(const UsageFileCursor& c) noexcept {
  return {c.total_input_tokens, c.total_output_tokens, c.total_cache_creation_tokens, c.total_cache_read_tokens,
          c.total_reasoning_tokens};
}

std::vector<UsageRecord> parse_codex_usage(std::string_view path, std::uint64_t line_offset, UsageFileCursor& cursor,
                                           const base::json::Value& line,
                                           std::optional<std::string>& last_token_count_time) {
  if (text_is(line, "type", "event_msg") && text_is(line, "payload.type", "token_count")) {
    if (const auto* payload = object_at(line, "payload")) {
      if (const auto input = u64_at_any(*payload, kCodexInput)) {
        cursor.total_input_tokens = *input;
        cursor.total_output_tokens = u64_at_any(*payload, kCodexOutput).value_or(0);
        cursor.total_cache_creation_tokens = u64_at_any(*payload, kCodexEventCacheCreation).value_or(0);
        cursor.total_cache_read_tokens = u64_at_any(*payload, kCodexCacheRead).value_or(0);
        cursor.total_reasoning_tokens = u64_at_any(*payload, kCodexReasoning).value_or(0);
        if (auto at = string_at_any(line, {"timestamp", "payload.timestamp"})) last_token_count_time = std::move(at);
      }
    }
    return {};
  }
  const base::json::Value* usage = object_at(line, "usage");
  if (usage == nullptr) {
    if (const auto* params = object_at(line, "params")) {
      usage = object_at(*params, "usage");
      if (usage == nullptr) {
        if (const auto* turn = object_at(*params, "turn")) usage = object_at(*turn, "usage");
      }
    }
  }
  if (usage == nullptr) return {};
  const auto input = u64_at_any(*usage, kCodexInput);
  if (!input) return {};

  UsageRecord r;
  r.provider = AgentProvider::Kind::kCodex;
  r.path = base::text::from_utf8_lossy(path);
  r.line_offset = line_offset;
  r.input_tokens = *input;
  r.output_tokens = u64_at_any(*usage, kCodexOutput).value_or(0);
  r.cache_creation_tokens = u64_at_any(*usage, kCodexLineCacheCreation).value_or(0);
  r.cache_read_tokens = u64_at_any(*usage, kCodexCacheRead).value_or(0);
  r.reasoning_tokens = u64_at_any(*usage, kCodexReasoning).value_or(0);
  r.total_tokens = sum(r);
  r.timestamp = string_at_any(line, {"timestamp", "params.timestamp"});
  r.session_id = string_at_any(line, {"params.threadId", "threadId", "session_id"});
  if (!r.session_id) r.session_id = cursor.session_id;
  if (!r.session_id) r.session_id = helpers::session_id_from_path(std::filesystem::path(path));
  r.model = string_at_any(line, {"params.model", "params.turn.model", "model"});
  if (!r.model) r.model = cursor.model;
  r.id = helpers::stable_usage_id(r.provider, path, line_offset, r.session_id, r.timestamp);
  r.cwd = cursor.cwd;
  r.project = cursor.project;
  std::vector<UsageRecord> out;
  out.push_back(std::move(r));
  return out;
}

std::optional<UsageRecord> codex_cumulative_summary_record(std::string_view path, std::uint64_t end_offset,
                                                           const UsageFileCursor& cursor, const Totals& before,
                                                           const std::optional<std::string>& last_token_count_time) {
  const auto growth = [](std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; };
  UsageRecord r;
  r.input_tokens = growth(cursor.total_input_tokens, before.input);
  r.output_tokens = growth(cursor.total_output_tokens, before.output);
  r.cache_creation_tokens = growth(cursor.total_cache_creation_tokens, before.cache_creation);
  r.cache_read_tokens = growth(cursor.total_cache_read_tokens, before.cache_read);
  r.reasoning_tokens = growth(cursor.total_reasoning_tokens, before.reasoning);
  r.total_tokens = sum(r);
  if (r.total_tokens == 0) return std::nullopt;
  r.provider = AgentProvider::Kind::kCodex;
  r.path = base::text::from_utf8_lossy(path);
  r.session_id = cursor.session_id;
  if (!r.session_id) r.session_id = helpers::session_id_from_path(std::filesystem::path(path));
  r.timestamp = last_token_count_time;
  r.id = helpers::stable_usage_id(r.provider, path, end_offset, r.session_id, r.timestamp);
  r.line_offset = end_offset;
  r.cwd = cursor.cwd;
  r.project = cursor.project;
  r.model = cursor.model;
  return r;
}

}  // namespace codex
}  // namespace kivo_tovik_core::usage
