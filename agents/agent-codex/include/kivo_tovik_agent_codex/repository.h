// CodexJsonlSessionRepository: Codex sessions listed with summaries and read as
// histories from a cache of snapshots, which the Codex runtime fills from the rollout
// files (below ~/.codex/sessions) and the app server. Also the free functions it and
// the runtime use: the scan of the newest rollout files, the head-and-tail read of one
// file, summaries, messages, the merge of two snapshots and timestamps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/broadcast.h"
#include "base/runtime/mutex.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_codex/session_reader/snapshot.h"
#include "kivo_tovik_core/session_query.h"
#include "kivo_tovik_core/usage/scanner.h"
#include "kivo_tovik_core/usage/store.h"

namespace kivo_tovik_agent_codex::repository {

namespace q = kivo_tovik_protocol::session_query;
using kivo_tovik_protocol::TovikError;
using session_reader::CodexSessionSnapshot;

// Files up to this size are read whole; larger ones as a head and a tail of half each.
inline constexpr std::uint64_t kWholeFileLimit = 262'144;
inline constexpr std::uint64_t kHeadTailBytes = 131'072;
// Files a scan reads at most, newest first.
inline constexpr std::size_t kScanFileLimit = 100;

struct CodexJsonlRepositoryConfig {
  std::filesystem::path root;
  std::size_t message_limit = 40;

  // sessions/ in Codex's directory (`home`/.codex, or $CODEX_HOME); nothing without a home.
  [[nodiscard]] static std::optional<std::filesystem::path> default_root(
      const std::optional<std::filesystem::path>& home);
};

// Provider codex, id "jsonl", local files, label "Codex JSONL".
[[nodiscard]] q::SessionSourceInfo jsonl_source();
// Provider codex, id "app-server", the app-server kind, label "Codex app-server".
[[nodiscard]] q::SessionSourceInfo app_server_source();

// An optional sign and decimal digits fitting 64 bits as themselves; else an RFC 3339
// time with an offset, in whole seconds; else nothing.
[[nodiscard]] std::optional<std::int64_t> timestamp_to_unix(const std::optional<std::string>& text);
// The modification time in whole Unix seconds; nothing when unknown or before 1970.
[[nodiscard]] std::optional<std::uint64_t> file_modified_unix(const std::filesystem::path& path);
// The canonical path, else the path unchanged.
[[nodiscard]] std::filesystem::path normalize_path(const std::filesystem::path& path);

// The session id a rollout file's name gives: the last 36 bytes of a stem
// "rollout-…<uuid>" when they hold exactly four "-", else the stem ("unknown" for a
// stem that is missing or not UTF-8).
[[nodiscard]] std::string session_id_from_file_name(const std::filesystem::path& path);

// User messages and answers in order (commentary and tools left out), each with its
// timestamp in Unix seconds (0 when unknown); only the last `limit` when given.
[[nodiscard]] std::vector<q::Message> codex_messages(const CodexSessionSnapshot& snapshot,
                                                     std::optional<std::size_t> limit);
// The messages added since `previous`: none without one, all when the earlier ones
// changed or shrank, else those after the previous ones.
[[nodiscard]] std::vector<q::Message> codex_messages_since(const CodexSessionSnapshot* previous,
                                                           const CodexSessionSnapshot& current);
// The session id under the first three alias kinds.
[[nodiscard]] std::vector<q::SessionIdentityAlias> codex_identity_aliases(const std::string& session_id);
[[nodiscard]] q::SessionSummary snapshot_summary(const q::SessionSourceInfo& source,
                                                 const CodexSessionSnapshot& snapshot,
                                                 std::optional<std::size_t> message_limit);
[[nodiscard]] q::SessionSummary app_server_session_summary(const CodexSessionSnapshot& snapshot);
[[nodiscard]] q::HistorySnapshot app_server_history_snapshot(const CodexSessionSnapshot& snapshot);
// Folds the tail's snapshot into the head's: title (the tail's metadata title first),
// working directory, update time, preview, metadata and phase from the tail when it
// has them, its items appended; id, client and path stay the head's.
void merge_jsonl_snapshot(CodexSessionSnapshot& target, CodexSessionSnapshot source);

// Every .jsonl file below `root` by modification time, newest first (equal times by
// path), the first `limit`. Blocks.
[[nodiscard]] std::vector<std::filesystem::path> recent_local_jsonl_files(const std::filesystem::path& root,
                                                                         std::size_t limit);
// One rollout file: whole up to kWholeFileLimit (not UTF-8: nothing), else its head
// and tail (invalid UTF-8 replaced) merged; the update time becomes the file's
// modification time. Nothing when unreadable. Blocks.
[[nodiscard]] std::optional<CodexSessionSnapshot> read_jsonl_summary_snapshot(const std::filesystem::path& path);
// The snapshots of the 100 newest files, newest first, read on the blocking pool;
// nothing (and a warning) when that task fails.
[[nodiscard]] boost::asio::awaitable<std::optional<std::vector<CodexSessionSnapshot>>> scan_jsonl_summaries(
    base::rt::Runtime& runtime, std::filesystem::path root);

// Shared; every operation may run concurrently from any task. The snapshot lock is held
// while a listing or history is built, never across file access.
class CodexJsonlSessionRepository final : public kivo_tovik_core::session_query::SessionRepository {
 public:
  [[nodiscard]] static std::shared_ptr<CodexJsonlSessionRepository> with_usage_store(
      CodexJsonlRepositoryConfig config, std::shared_ptr<kivo_tovik_core::usage::store::UsageStore> usage_store);

  CodexJsonlSessionRepository(CodexJsonlRepositoryConfig config,
                              std::shared_ptr<kivo_tovik_core::usage::store::UsageStore> usage_store);

  [[nodiscard]] q::SessionSourceInfo source() const override;
  // Every cached snapshot's summary passing the filter, newest first; empty for live_only.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<q::SessionSummary>, TovikError>> list_sessions(
      q::SessionFilter filter) override;
  // The cached snapshot's last `message_limit` messages ("partial_tail", not complete).
  // kSessionNotFound for another source's key or an unknown session.
  [[nodiscard]] boost::asio::awaitable<std::expected<q::HistorySnapshot, TovikError>> get_history(
      q::SessionKey key) override;

  // The cache the runtime fills: snapshots inserted or replaced by session id (the next
  // append read of their files reads them whole).
  boost::asio::awaitable<void> insert(std::vector<CodexSessionSnapshot> snapshots);
  // Scans the rollout root and inserts what it found; a failed scan keeps the cache.
  boost::asio::awaitable<void> refresh_from_files(base::rt::Runtime& runtime);
  // Replaces the cache with the snapshots of the 100 newest files and announces each as
  // a new session; a failed scan keeps the cache. A file the append reads follow keeps
  // its messages as read (the scan gives its state: title, directory, time, preview,
  // phase); the other files' cursors are dropped, so the cache and the cursors never
  // hold more than one scan's files.
  boost::asio::awaitable<void> refresh_summaries(base::rt::Runtime& runtime);
  // Reads what rollout files gained since their cursor (files without one whole, parsed
  // on the blocking pool) and folds it into the cached snapshot of their session,
  // announcing new sessions and appended messages: only the file of `session_id` when
  // the cache knows it, else every file below the root. Unreadable or unparsable files
  // are skipped. Append reads and listings run one at a time.
  boost::asio::awaitable<void> refresh_appended(base::rt::Runtime& runtime,
                                                std::optional<std::string> session_id = std::nullopt);

  [[nodiscard]] const CodexJsonlRepositoryConfig& config() const noexcept { return config_; }
  [[nodiscard]] kivo_tovik_core::usage::UsageCursorTable& file_cursors() noexcept { return cursors_; }
  [[nodiscard]] base::rt::BroadcastReceiver<q::SessionRepositoryEvent> subscribe() const;

 private:
  CodexJsonlRepositoryConfig config_;
  q::SessionSourceInfo source_;
  base::rt::AsyncMutex snapshots_mutex_;
  std::unordered_map<std::string, CodexSessionSnapshot> snapshots_;  // guarded by snapshots_mutex_
  // Held by refresh_summaries and refresh_appended for their whole run.
  base::rt::AsyncMutex refresh_mutex_;
  struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  // Size and modification time of each file the last listing took, by canonical path.
  // Guarded by refresh_mutex_.
  std::unordered_map<std::string, FileStamp> scanned_stamps_;
  // Rollout files (canonical paths) whose text read so far holds response items of
  // messages: their event messages are skipped. Guarded by snapshots_mutex_.
  std::unordered_set<std::string> response_files_;
  kivo_tovik_core::usage::UsageCursorTable cursors_;
  void forget_cursor(const std::string& path_key);
  [[nodiscard]] bool has_cursor(const std::string& path_key);
  base::rt::BroadcastSender<q::SessionRepositoryEvent> events_;
  std::shared_ptr<kivo_tovik_core::usage::store::UsageStore> usage_store_;
};

}  // namespace kivo_tovik_agent_codex::repository
