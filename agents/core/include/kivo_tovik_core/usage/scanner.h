// The incremental usage log scanner: walks the agents' JSON Lines folders, reads only
// the bytes appended since the last scan (file reads on the runtime's blocking pool)
// and turns new complete lines into usage records in a UsageStore.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/runtime.h"
#include "kivo_tovik_core/usage/records.h"
#include "kivo_tovik_core/usage/store.h"

namespace kivo_tovik_core::usage {

struct UsageScanRoot {
  std::filesystem::path path;
  AgentProvider provider;
  bool recursive = true;
};

// What one scan did, for logs and benchmarks.
struct ScanStats {
  std::uint64_t files_seen = 0;
  std::uint64_t files_read = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t lines = 0;
  std::uint64_t records = 0;
  // Lines passed over because they were not valid UTF-8 or not valid JSON.
  std::uint64_t skipped_lines = 0;
};

// Holds scan roots in order. scan() is not reentrant on one collector's roots only in
// the sense that two concurrent scans over one store may both read a file; the store
// itself stays consistent.
class GlobalUsageCollector {
 public:
  explicit GlobalUsageCollector(std::vector<UsageScanRoot> roots) : roots_(std::move(roots)) {}
  // ~/.config/claude/projects, ~/.claude/projects (claude), ~/.codex/sessions,
  // ~/.codex/archived_sessions (codex), all recursive; empty without a home.
  [[nodiscard]] static std::vector<UsageScanRoot> default_roots(const std::optional<std::filesystem::path>& home);

  [[nodiscard]] const std::vector<UsageScanRoot>& roots() const noexcept { return roots_; }

  // Scans every root in order into `store`. Directory walks classify entries without
  // following links, so no link cycle is entered. Failures skip the file.
  [[nodiscard]] boost::asio::awaitable<ScanStats> scan(base::rt::Runtime& runtime,
                                                       std::shared_ptr<store::UsageStore> store) const;

 private:
  std::vector<UsageScanRoot> roots_;
};

// Every .jsonl file below `dir`, depth first, following links; a directory already
// entered (same device and inode) is not entered again, so link cycles end.
[[nodiscard]] std::vector<std::filesystem::path> local_jsonl_files(const std::filesystem::path& dir);

// The bytes from `offset` to the end; none when the file cannot be opened, positioned
// or read. Blocks.
[[nodiscard]] std::optional<std::string> read_file_range(const std::filesystem::path& path, std::uint64_t offset);

struct LocalJsonlAppend {
  std::string text;
  std::string path;
  std::uint64_t line_base = 0;
  bool reset = false;
};

// The caller's cursors by path, for reads without a store.
struct UsageCursorTable {
  std::mutex mutex;
  std::unordered_map<std::string, UsageFileCursor> cursors;
};

// Reads what was appended to `path` since its cursor (the whole file when the cursor
// is at 0 or `from_start`), hands the records to `store` when given and answers the
// text; none when nothing new or the file cannot be read.
[[nodiscard]] boost::asio::awaitable<std::optional<LocalJsonlAppend>> read_local_jsonl_append(
    base::rt::Runtime& runtime, AgentProvider provider, std::filesystem::path path, UsageCursorTable& table,
    std::shared_ptr<store::UsageStore> store, bool from_start);

namespace scanner {

struct ParsedAppend {
  std::vector<UsageRecord> records;
  std::uint64_t end_offset = 0;
  std::uint64_t lines = 0;
  std::uint64_t skipped_lines = 0;
};

// Parses the complete lines of `text` (which starts at `base_offset` in the file);
// a trailing part without a line feed is left for the next read.
[[nodiscard]] ParsedAppend parse_usage_jsonl_append(const AgentProvider& provider, std::string_view path,
                                                    std::string_view text, std::uint64_t base_offset,
                                                    UsageFileCursor& cursor);

}  // namespace scanner
}  // namespace kivo_tovik_core::usage
