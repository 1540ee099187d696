// Usage records (one token-usage observation) and file cursors (the incremental read
// position and carried context of one agent log file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kivo_tovik_protocol/session.h"

namespace kivo_tovik_core::usage {

using kivo_tovik_protocol::AgentProvider;

// What the scanner needs of a file's metadata (from stat, following links).
struct FileMetadata {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  // Modification time; none when unavailable.
  std::optional<std::int64_t> mtime_seconds;
  std::int64_t mtime_nanoseconds = 0;
};

// stat(2) of `path`, following symbolic links; none when it fails.
[[nodiscard]] std::optional<FileMetadata> file_metadata(const std::filesystem::path& path);

struct UsageFileCursor {
  std::optional<std::uint64_t> file_id;
  std::string path;
  AgentProvider provider;
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> project;
  std::optional<std::string> model;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  std::uint64_t offset = 0;
  std::uint64_t lines_seen = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_cache_creation_tokens = 0;
  std::uint64_t total_cache_read_tokens = 0;
  std::uint64_t total_reasoning_tokens = 0;

  // A fresh cursor: the file's inode, the path as lossy UTF-8, no context, all zero.
  [[nodiscard]] static UsageFileCursor make(AgentProvider provider, const std::filesystem::path& path,
                                            const FileMetadata& meta);
  // Keeps the cursor when its file_id equals the file's inode and the file is not
  // shorter than `offset`; otherwise replaces it with a fresh cursor.
  void reset_if_file_changed(const std::filesystem::path& path, const FileMetadata& meta);

  friend bool operator==(const UsageFileCursor&, const UsageFileCursor&) = default;
};

struct UsageRecord {
  std::string id;
  AgentProvider provider;
  std::string path;
  std::optional<std::uint64_t> line_offset;
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> project;
  std::optional<std::string> model;
  std::optional<std::string> timestamp;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t total_tokens = 0;

  friend bool operator==(const UsageRecord&, const UsageRecord&) = default;
};

}  // namespace kivo_tovik_core::usage
