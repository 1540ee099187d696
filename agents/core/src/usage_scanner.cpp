// The incremental usage log scanner: directory walks, appended-byte reads on the
// blocking pool, and the line parser that feeds the provider parsers.
#include "kivo_tovik_core/usage/scanner.h"

// g++ 12 pairs the coroutine frame's delete with the wrong allocation function once
// Asio's awaitable_frame_base operators are inlined into a large coroutine; both come
// from the same class, so the warning is spurious.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "kivo_tovik_core/agent_homes.h"
#include "kivo_tovik_core/usage/helpers.h"
#include "kivo_tovik_core/usage/parsers.h"

namespace kivo_tovik_core::usage {

namespace {

constexpr base::log::Target kUsageScannerLog{"kivo_tovik_core::usage::scanner"};

using DirId = std::pair<std::uint64_t, std::uint64_t>;

std::optional<DirId> dir_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return DirId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A line that can neither carry a usage object, a token count, nor (once the cursor's
// context is known) new context yields nothing, so it is not parsed at all. A key
// written with \u escapes could hide a needle, so such lines are always parsed.
bool may_yield(std::string_view line, const UsageFileCursor& cursor) {
  if (!cursor.session_id || !cursor.model || !cursor.cwd) return true;
  return line.find("usage") != std::string_view::npos || line.find("nput_tokens") != std::string_view::npos ||
         line.find("nputTokens") != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

void fill_context(const AgentProvider& provider, std::string_view path, const base::json::Value& line,
                  UsageFileCursor& cursor) {
  using helpers::string_at_any;
  if (!cursor.session_id) {
    cursor.session_id = string_at_any(line, {"session_id", "sessionId", "thread_id", "threadId", "id", "payload.id",
                                             "params.thread.id", "params.threadId"});
    if (!cursor.session_id) cursor.session_id = helpers::session_id_from_path(std::filesystem::path(path));
  }
  if (!cursor.model) {
    cursor.model = string_at_any(line, {"model", "message.model", "payload.model", "payload.turn_context.model",
                                        "params.model", "params.turn.model"});
  }
  if (!cursor.cwd) cursor.cwd = string_at_any(line, {"cwd", "project_path", "payload.cwd", "params.cwd"});
  if (!cursor.project) {
    if (cursor.cwd) {
      const auto name = std::filesystem::path(*cursor.cwd).filename().native();
      if (!name.empty() && base::text::is_valid_utf8(name)) cursor.project = name;
    }
    if (!cursor.project && provider.kind() == AgentProvider::Kind::kClaudeCode) {
      const auto dir = std::filesystem::path(path).parent_path().filename().native();
      if (!dir.empty() && base::text::is_valid_utf8(dir)) cursor.project = dir;
    }
  }
}

// Message bodies ("content") are the bulk of a log line and no parser reads them:
// they are still checked as JSON but not kept.
bool skip_bulky_text(int depth, base::json::Value::parse_event_t event, base::json::Value& parsed) {
  if (event != base::json::Value::parse_event_t::key || depth < 1) return true;
  const auto* key = parsed.get_ptr<const std::string*>();
  return key == nullptr || *key != "content";
}

// Built outside the coroutines so that no lambda captures a coroutine parameter.
auto range_reader(std::filesystem::path path, std::uint64_t offset) {
  return [path = std::move(path), offset]() { return read_file_range(path, offset); };
}

struct ReadResult {
  UsageFileCursor cursor;
  scanner::ParsedAppend parsed;
  std::uint64_t bytes = 0;
};

struct Job {
  std::filesystem::path file;
  FileMetadata meta;
  std::string path_text;
  UsageFileCursor cursor;
  std::optional<base::rt::JoinHandle<std::optional<ReadResult>>> pending;
};

// Files read and parsed at once during a scan: enough to keep a few cores busy
// without holding many files' bytes in memory.
constexpr std::size_t kFilesInFlight = 16;

// Reads from the cursor's offset to the end and parses what was read; on the blocking
// pool. Built outside the coroutines so that no lambda captures a coroutine parameter.
auto read_job(std::filesystem::path file, std::string path_text, UsageFileCursor cursor) {
  return [file = std::move(file), path_text = std::move(path_text),
          cursor = std::move(cursor)]() mutable -> std::optional<ReadResult> {
    auto data = read_file_range(file, cursor.offset);
    if (!data) return std::nullopt;
    ReadResult out;
    out.bytes = data->size();
    out.parsed = scanner::parse_usage_jsonl_append(cursor.provider, path_text, *data, cursor.offset, cursor);
    out.cursor = std::move(cursor);
    return out;
  };
}

}  // namespace

namespace scanner {

ParsedAppend parse_usage_jsonl_append(const AgentProvider& provider, std::string_view path, std::string_view text,
                                      std::uint64_t base_offset, UsageFileCursor& cursor) {
  ParsedAppend out;
  out.end_offset = base_offset;
  const bool is_codex = provider.kind() == AgentProvider::Kind::kCodex;
  const bool is_claude = provider.kind() == AgentProvider::Kind::kClaudeCode;
  const auto before = codex::Totals::of(cursor);
  std::optional<std::string> last_token_count_time;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lf = text.find('\n', pos);
    if (lf == std::string_view::npos) break;
    const auto line = text.substr(pos, lf - pos);
    const auto line_offset = base_offset + pos;
    pos = lf + 1;
    ++out.lines;
    out.end_offset = base_offset + pos;
    if (!may_yield(line, cursor)) continue;
    if (!base::text::is_valid_utf8(line)) {
      ++out.skipped_lines;
      continue;
    }
    if (base::text::is_blank(line)) continue;
    auto value = base::json::Value::parse(line.begin(), line.end(), skip_bulky_text, false);
    if (value.is_discarded()) {
      ++out.skipped_lines;
      continue;
    }
    fill_context(provider, path, value, cursor);
    if (is_claude) {
      if (auto r = claude::parse_claude_usage(path, line_offset, cursor, value)) out.records.push_back(std::move(*r));
    } else if (is_codex) {
      for (auto& r : codex::parse_codex_usage(path, line_offset, cursor, value, last_token_count_time)) {
        out.records.push_back(std::move(r));
      }
    }
  }
  if (is_codex && out.records.empty()) {
    if (auto r = codex::codex_cumulative_summary_record(path, out.end_offset, cursor, before, last_token_count_time)) {
      out.records.push_back(std::move(*r));
    }
  }
  return out;
}

}  // namespace scanner

std::vector<UsageScanRoot> GlobalUsageCollector::default_roots(const std::optional<std::filesystem::path>& home) {
  if (!home || home->empty()) return {};
  const auto claude = AgentProvider(AgentProvider::Kind::kClaudeCode);
  const auto codex = AgentProvider(AgentProvider::Kind::kCodex);
  const auto codex_home = agent_homes::codex_home(*home);
  return {{agent_homes::xdg_config_home(*home) / "claude" / "projects", claude, true},
          {agent_homes::claude_config_dir(*home) / "projects", claude, true},
          {codex_home / "sessions", codex, true},
          {codex_home / "archived_sessions", codex, true}};
}

std::vector<std::filesystem::path> local_jsonl_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::set<DirId> entered;
  std::vector<std::filesystem::path> stack{dir};
  while (!stack.empty()) {
    auto path = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) continue;
    if (std::filesystem::is_directory(status)) {
      const auto id = dir_id(path);
      if (!id || !entered.insert(*id).second) continue;
      std::filesystem::directory_iterator it(path, ec);
      if (ec) continue;
      for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        stack.push_back(it->path());
      }
    } else if (helpers::is_jsonl_file(path)) {
      out.push_back(std::move(path));
    }
  }
  return out;
}

std::optional<std::string> read_file_range(const std::filesystem::path& path, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0) {
    std::string data;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > offset) data.reserve(size - offset);
    bool ok = true;
    char buffer[1 << 16];
    while (true) {
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    if (ok) out = std::move(data);
  }
  ::close(fd);
  return out;
}

boost::asio::awaitable<ScanStats> GlobalUsageCollector::scan(base::rt::Runtime& runtime,
                                                             std::shared_ptr<store::UsageStore> store) const {
  ScanStats stats;
  for (const auto& root : roots_) {
    std::set<DirId> entered;
    std::vector<std::filesystem::path> dirs{root.path};
    while (!dirs.empty()) {
      const auto dir = std::move(dirs.back());
      dirs.pop_back();
      if (const auto id = dir_id(dir); !id || !entered.insert(*id).second) continue;
      std::error_code ec;
      std::filesystem::directory_iterator it(dir, ec);
      if (ec) continue;
      std::vector<std::filesystem::path> files;
      for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        const auto type = it->symlink_status(type_ec).type();
        if (type_ec) continue;
        if (type == std::filesystem::file_type::directory) {
          if (root.recursive) dirs.push_back(it->path());
        } else if (type == std::filesystem::file_type::regular && helpers::is_jsonl_file(it->path())) {
          files.push_back(it->path());
        }
      }
      for (std::size_t first = 0; first < files.size(); first += kFilesInFlight) {
        const auto last = std::min(files.size(), first + kFilesInFlight);
        // Cursors are taken in file order; the reads and parses of one window run at
        // once on the blocking pool; results go to the store in file order again.
        std::vector<Job> jobs;
        jobs.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) {
          ++stats.files_seen;
          auto meta = file_metadata(files[i]);
          if (!meta) continue;
          auto path_text = base::text::from_utf8_lossy(files[i].native());
          auto stored = co_await store->get_cursor(root.provider, path_text);
          auto cursor = stored ? std::move(*stored) : UsageFileCursor::make(root.provider, files[i], *meta);
          cursor.reset_if_file_changed(files[i], *meta);
          Job job{files[i], *meta, std::move(path_text), std::move(cursor), std::nullopt};
          if (job.meta.size != job.cursor.size || helpers::metadata_mtime_ms(job.meta) != job.cursor.modified_ms) {
            job.pending.emplace(runtime.spawn_blocking_handle(read_job(job.file, job.path_text, job.cursor)));
          }
          jobs.push_back(std::move(job));
        }
        for (auto& job : jobs) {
          if (job.pending) {
            auto done = co_await job.pending->join();
            if (!done || !*done) {
              kUsageScannerLog.debug("skip {}: {}", job.path_text, done ? "read failed" : "background task failed");
              continue;
            }
            auto& read = **done;
            ++stats.files_read;
            stats.bytes_read += read.bytes;
            stats.lines += read.parsed.lines;
            stats.skipped_lines += read.parsed.skipped_lines;
            stats.records += read.parsed.records.size();
            job.cursor = std::move(read.cursor);
            if (!read.parsed.records.empty()) co_await store->append_records(std::move(read.parsed.records));
            job.cursor.offset = read.parsed.end_offset;
            job.cursor.lines_seen += read.parsed.lines;
          }
          job.cursor.size = job.meta.size;
          job.cursor.modified_ms = helpers::metadata_mtime_ms(job.meta);
          co_await store->put_cursor(std::move(job.cursor));
        }
      }
    }
  }
  co_return stats;
}

boost::asio::awaitable<std::optional<LocalJsonlAppend>> read_local_jsonl_append(
    base::rt::Runtime& runtime, AgentProvider provider, std::filesystem::path path, UsageCursorTable& table,
    std::shared_ptr<store::UsageStore> store, bool from_start) {
  const auto meta = file_metadata(path);
  if (!meta) co_return std::nullopt;
  const auto path_text = base::text::from_utf8_lossy(path.native());
  std::optional<UsageFileCursor> loaded;
  if (store) loaded = co_await store->get_cursor(provider, path_text);
  if (!loaded) {
    std::lock_guard lock(table.mutex);
    if (auto node = table.cursors.extract(path_text)) loaded = std::move(node.mapped());
  }
  auto cursor = loaded ? std::move(*loaded) : UsageFileCursor::make(provider, path, *meta);
  cursor.reset_if_file_changed(path, *meta);

  const bool reset = cursor.offset == 0 || from_start;
  // Nothing new, or nothing readable: the cursor taken out of the table goes back
  // unchanged, so the next read still starts where the last one ended.
  if (!reset && cursor.offset >= meta->size) {
    if (!store) {
      std::lock_guard lock(table.mutex);
      table.cursors.insert_or_assign(path_text, std::move(cursor));
    }
    co_return std::nullopt;
  }
  const std::uint64_t start = reset ? 0 : cursor.offset;
  auto data = co_await runtime.spawn_blocking(range_reader(path, start));
  if (!data || !*data) {
    if (!store) {
      std::lock_guard lock(table.mutex);
      table.cursors.insert_or_assign(path_text, std::move(cursor));
    }
    co_return std::nullopt;
  }
  std::string text = std::move(**data);

  const std::uint64_t skip = cursor.offset - start;  // already parsed bytes of a reset read
  const std::string_view fresh = skip < text.size() ? std::string_view(text).substr(skip) : std::string_view{};
  const auto line_base = cursor.lines_seen;
  std::uint64_t consumed_bytes = 0;
  if (!fresh.empty()) {
    auto parsed = scanner::parse_usage_jsonl_append(provider, path_text, fresh, cursor.offset, cursor);
    if (!parsed.records.empty() && store) co_await store->append_records(std::move(parsed.records));
    consumed_bytes = parsed.end_offset - cursor.offset;
    cursor.offset = parsed.end_offset;
    cursor.lines_seen += parsed.lines;
  }
  cursor.size = meta->size;
  cursor.modified_ms = helpers::metadata_mtime_ms(*meta);
  if (store) {
    co_await store->put_cursor(std::move(cursor));
  } else {
    std::lock_guard lock(table.mutex);
    table.cursors.insert_or_assign(path_text, std::move(cursor));
  }

  LocalJsonlAppend answer;
  answer.path = path_text;
  if (reset) {
    answer.text = std::move(text);
    answer.reset = true;
  } else {
    answer.text = std::string(fresh.substr(0, consumed_bytes));
    answer.line_base = line_base;
  }
  co_return answer;
}

}  // namespace kivo_tovik_core::usage
