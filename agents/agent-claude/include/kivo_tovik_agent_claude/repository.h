// ClaudeJsonlSessionRepository: the user's Claude Code sessions listed with summaries
// and read as histories, from the live-session files, the desktop registry and the
// transcripts. A refresh rescans the metadata and reads only the bytes appended to each
// transcript since the last refresh; listings answer from the cache, which keeps what a
// listing shows, and histories read their transcript.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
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
#include "kivo_tovik_agent_claude/repository/title.h"
#include "kivo_tovik_agent_claude/session_reader.h"
#include "kivo_tovik_core/session_query.h"
#include "kivo_tovik_core/usage/scanner.h"
#include "kivo_tovik_core/usage/store.h"

namespace kivo_tovik_agent_claude::repository {

namespace q = kivo_tovik_protocol::session_query;
using kivo_tovik_protocol::TovikError;
using session_reader::LocalSessionMetadata;
using session_reader::Message;
using title::TitleOrigin;

// The first dotted path ("a.b") holding a non-empty string.
[[nodiscard]] std::optional<std::string> string_at_any(const base::json::Value& value,
                                                       std::initializer_list<std::string_view> paths);
// Whether `file` is projects / <project directory> / <file>, compared by components.
[[nodiscard]] bool is_top_level_project_jsonl(const std::filesystem::path& projects_dir,
                                              const std::filesystem::path& file);
// "history" metadata for a transcript without a live-session file: the file stem as
// session id, cwd and start time from the first 100 lines; nothing when unreadable or
// the name is not UTF-8.
[[nodiscard]] std::optional<LocalSessionMetadata> metadata_from_project_jsonl(const std::filesystem::path& file);
// The live-session files by session id (a later file wins), merged with the desktop
// registry's records by their Claude Code session id.
[[nodiscard]] std::unordered_map<std::string, LocalSessionMetadata> scan_metadata_set(
    const std::filesystem::path& metadata_dir, const std::optional<std::filesystem::path>& desktop_registry_dir);
// resolve_session_jsonl below `projects_dir` when given.
[[nodiscard]] std::optional<std::filesystem::path> resolve_session_jsonl_with_projects(
    const std::optional<std::filesystem::path>& projects_dir, std::string_view cwd, std::string_view session_id);

// One session in the cache: what a listing shows of it. Its messages are read from the
// transcript when a history asks for them.
struct ClaudeSessionCache {
  std::optional<std::int64_t> updated_at;
  LocalSessionMetadata metadata;
  std::size_t message_count = 0;
  std::optional<Message> last_message;  // the preview
  std::optional<std::filesystem::path> transcript_path;
  std::optional<std::string> title;
  TitleOrigin title_origin = TitleOrigin::kNone;
};

struct TranscriptRead {
  std::size_t message_count = 0;        // of the whole session
  std::optional<Message> last_message;  // of the whole session
  std::vector<Message> appended;        // new since the previous entry
  std::optional<std::string> title;
  TitleOrigin title_origin = TitleOrigin::kNone;
  std::uint64_t bytes_read = 0;  // of the file, this read
};

// Same length and every pair equal in role, text, id and created-at.
[[nodiscard]] bool messages_equal(const std::vector<Message>& a, const std::vector<Message>& b);
// The messages of a whole read new since `previous`: none for a first sight, all when
// the list shrank or the message at the previous last one's place differs, else those
// after the previous ones.
[[nodiscard]] std::vector<Message> appended_claude_messages(const ClaudeSessionCache* previous,
                                                            const std::vector<Message>& messages);
// Any field differs (metadata with raw and pid, message count, last message, path,
// title and origin).
[[nodiscard]] bool claude_session_changed(const ClaudeSessionCache& previous, const ClaudeSessionCache& next);
// The file's modification time in whole Unix seconds; nothing when unknown or before
// the epoch.
[[nodiscard]] std::optional<std::int64_t> file_modified_unix(const std::filesystem::path& path);

// Reads the transcript's new bytes through its cursor (the whole file without a
// previous entry) and parses them line by line: a full read's unfinished last line is
// left for the next read. Nothing when the file cannot be read or nothing was added.
[[nodiscard]] boost::asio::awaitable<std::optional<TranscriptRead>> read_claude_jsonl(
    base::rt::Runtime& runtime, std::filesystem::path path, std::string session_id,
    kivo_tovik_core::usage::UsageCursorTable& cursors, std::shared_ptr<const ClaudeSessionCache> previous,
    std::shared_ptr<kivo_tovik_core::usage::store::UsageStore> usage_store);

// Why a transcript could not be read: the system's error number and
// "read Claude transcript <path>: <cause>".
struct TranscriptReadError {
  int error = 0;
  std::string message;
};

// Every message of a transcript, its complete lines read whole and parsed; the read's
// error when the file cannot be opened or read. Blocks.
[[nodiscard]] std::expected<std::vector<Message>, TranscriptReadError> read_transcript_messages(
    const std::filesystem::path& path, const std::string& session_id);

// cli, desktop (also "app") or history (the protocol's unknown kind; also "jsonl") from
// the entrypoint, else the kind, compared in ASCII lower case; other texts as written.
[[nodiscard]] q::SessionClientKind claude_client_kind(const LocalSessionMetadata& metadata);
// The session id under the first two alias kinds, the desktop id under the third.
[[nodiscard]] std::vector<q::SessionIdentityAlias> claude_identity_aliases(const LocalSessionMetadata& metadata);
[[nodiscard]] q::SessionSummary session_summary(const q::SessionSourceInfo& source, const ClaudeSessionCache& entry);

// How many sessions known only from their transcript the all-sessions repository keeps:
// those of the most recently modified transcripts; past that the least recently updated
// go, with their read positions. Listings show at most 20 sessions.
inline constexpr std::size_t kKeptTranscriptSessions = 256;

struct ClaudeJsonlRepositoryConfig {
  std::filesystem::path metadata_dir;
  std::optional<std::filesystem::path> projects_dir;
  std::optional<std::filesystem::path> desktop_registry_dir;
  bool include_all = true;
  std::size_t kept_transcript_sessions = kKeptTranscriptSessions;

  // Below `home` (.claude/sessions, .claude/projects, the desktop registry); nothing
  // without a home.
  [[nodiscard]] static std::optional<ClaudeJsonlRepositoryConfig> default_all(
      const std::optional<std::filesystem::path>& home);
  [[nodiscard]] static std::optional<ClaudeJsonlRepositoryConfig> default_live(
      const std::optional<std::filesystem::path>& home);
};

// One session a refresh brings up to date, and its transcript. From the transcript
// pass (`derived`), metadata already known from elsewhere is kept.
struct SessionJob {
  LocalSessionMetadata metadata;
  std::optional<std::filesystem::path> transcript;
  bool derived = false;
};

// What one refresh did, and what the repository holds after it, for tests and
// benchmarks.
struct RefreshStats {
  std::uint64_t sessions = 0;
  std::uint64_t transcripts_read = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t cached_sessions = 0;
  std::uint64_t read_positions = 0;  // transcripts with a cursor
};

// Shared by reference; every operation may run concurrently from any task. The cache
// lock is held for single lookups and inserts, the removal step and a listing, never
// across file access. Events go out on a broadcast channel of 256 (none is kept when
// nobody subscribed).
class ClaudeJsonlSessionRepository final : public kivo_tovik_core::session_query::SessionRepository {
 public:
  // Called with no lock held during a refresh and with the cache lock held during a
  // listing: it must not touch the repository.
  using LiveProcessValidator = std::function<bool(const LocalSessionMetadata&)>;

  [[nodiscard]] static std::shared_ptr<ClaudeJsonlSessionRepository> with_usage_store_and_live_process_validator(
      base::rt::Runtime& runtime, ClaudeJsonlRepositoryConfig config,
      std::shared_ptr<kivo_tovik_core::usage::store::UsageStore> usage_store, LiveProcessValidator validator);
  // The validator is is_live_claude_process of the metadata's pid.
  [[nodiscard]] static std::shared_ptr<ClaudeJsonlSessionRepository> with_usage_store(
      base::rt::Runtime& runtime, ClaudeJsonlRepositoryConfig config,
      std::shared_ptr<kivo_tovik_core::usage::store::UsageStore> usage_store);
  // All sessions / live sessions below `home`, no usage store; nothing without a home.
  [[nodiscard]] static std::shared_ptr<ClaudeJsonlSessionRepository> default_all(
      base::rt::Runtime& runtime, const std::optional<std::filesystem::path>& home);
  [[nodiscard]] static std::shared_ptr<ClaudeJsonlSessionRepository> default_live(
      base::rt::Runtime& runtime, const std::optional<std::filesystem::path>& home);

  ClaudeJsonlSessionRepository(base::rt::Runtime& runtime, ClaudeJsonlRepositoryConfig config,
                               std::shared_ptr<kivo_tovik_core::usage::store::UsageStore> usage_store,
                               LiveProcessValidator validator);

  // Rescans the metadata and brings every kept session up to date; announces new
  // sessions, appended messages and (live repository) removed sessions.
  boost::asio::awaitable<RefreshStats> refresh();

  [[nodiscard]] q::SessionSourceInfo source() const override;
  // Every cached session passing the filter (and live_only), newest first.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<q::SessionSummary>, TovikError>> list_sessions(
      q::SessionFilter filter) override;
  // A cached session's messages, read from its transcript now (on the blocking pool);
  // none for a session without one. In the all-sessions repository a session the cache
  // no longer keeps is read from its transcript in a project directory. kSessionNotFound
  // for a key of another provider or source, or an unknown session (refresh first).
  [[nodiscard]] boost::asio::awaitable<std::expected<q::HistorySnapshot, TovikError>> get_history(
      q::SessionKey key) override;

  [[nodiscard]] base::rt::BroadcastReceiver<q::SessionRepositoryEvent> subscribe() const;
  [[nodiscard]] const ClaudeJsonlRepositoryConfig& config() const noexcept { return config_; }

 private:
  using Entry = std::shared_ptr<const ClaudeSessionCache>;
  boost::asio::awaitable<RefreshStats> refresh_session(SessionJob job);
  // Several sessions at once, a window at a time; every one has ended on return.
  boost::asio::awaitable<void> refresh_sessions(const std::vector<SessionJob>& jobs, RefreshStats& stats);
  boost::asio::awaitable<Entry> cached(const std::string& session_id);
  // Drops the transcript-only sessions past the bound that this refresh did not read,
  // the least recently updated first; whether any went.
  boost::asio::awaitable<bool> forget_older_transcript_sessions(const std::unordered_set<std::string>& known,
                                                                const std::unordered_set<std::string>& refreshed);
  // Drops the read positions of transcripts no cached session has.
  boost::asio::awaitable<void> forget_unused_cursors();

  base::rt::Runtime& runtime_;
  ClaudeJsonlRepositoryConfig config_;
  q::SessionSourceInfo source_;
  base::rt::AsyncMutex sessions_mutex_;
  // Entries are replaced whole, never changed in place: a reader keeps the one it got.
  std::unordered_map<std::string, Entry> sessions_;
  kivo_tovik_core::usage::UsageCursorTable cursors_;
  LiveProcessValidator validator_;
  base::rt::BroadcastSender<q::SessionRepositoryEvent> events_;
  std::shared_ptr<kivo_tovik_core::usage::store::UsageStore> usage_store_;
};

}  // namespace kivo_tovik_agent_claude::repository
