// The Claude session repository: metadata set, transcript cache, listings, histories.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "kivo_tovik_agent_claude/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "kivo_tovik_agent_claude/live_process.h"
#include "kivo_tovik_core/agent_homes.h"
#include "kivo_tovik_core/usage/helpers.h"
#include "whole_file.h"

namespace kivo_tovik_agent_claude::repository {
namespace {

namespace fs = std::filesystem;
using Value = base::json::Value;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::agent_surface::AliasKnown;
using kivo_tovik_protocol::agent_surface::SurfaceKnown;

constexpr std::size_t kMetadataLines = 100;
constexpr std::size_t kEventCapacity = 256;

AgentProvider claude() { return AgentProvider(AgentProvider::Kind::kClaudeCode); }

base::rt::BroadcastSender<q::SessionRepositoryEvent> event_sender() {
  auto [sender, first_receiver] = base::rt::broadcast<q::SessionRepositoryEvent>(kEventCapacity);
  return std::move(sender);
}

// The text up to and including its last line feed: a line still being written waits
// for the next read, which starts at the cursor (the end of the last complete line).
std::string_view complete_lines(std::string_view text) {
  const auto lf = text.rfind('\n');
  return lf == std::string_view::npos ? std::string_view{} : text.substr(0, lf + 1);
}

struct Parsed {
  std::vector<Message> messages;
  title::ResolvedTitle title;
};

// Parses one read on the blocking pool. Built outside the coroutines so that no lambda
// captures a coroutine parameter.
auto parse_job(std::string text, bool full, std::string session_id, std::uint64_t start_line,
               title::ResolvedTitle previous) {
  return [text = std::move(text), full, session_id = std::move(session_id), start_line,
          previous = std::move(previous)]() {
    Parsed out;
    if (full) {
      const auto lines = complete_lines(text);
      out.messages = session_reader::parse_session_messages(lines, session_id);
      out.title = title::resolve_full_title(lines, out.messages, session_id, previous);
    } else {
      out.messages = session_reader::parse_session_messages_from_line(text, session_id, start_line);
      out.title = title::resolve_incremental_title(text, out.messages, session_id, previous);
    }
    return out;
  };
}

}  // namespace

namespace {

auto metadata_job(fs::path metadata_dir, std::optional<fs::path> registry) {
  return [metadata_dir = std::move(metadata_dir), registry = std::move(registry)]() {
    return scan_metadata_set(metadata_dir, registry);
  };
}

// The transcripts in the project directories of `projects` with their derived metadata:
// every one of a session in `known`, and of the others the `keep` most recently modified
// (newest first, equal times by path), so that only those are opened. The walk holds no
// more than those, however many transcripts there are.
auto transcripts_job(fs::path projects, std::unordered_set<std::string> known, std::size_t keep) {
  return [projects = std::move(projects), known = std::move(known), keep]() {
    struct Found {
      std::int64_t modified_ns = 0;
      fs::path file;
    };
    const auto newer = [](const Found& a, const Found& b) {
      return a.modified_ns != b.modified_ns ? a.modified_ns > b.modified_ns : a.file < b.file;
    };
    std::vector<SessionJob> out;
    std::vector<Found> newest;  // a heap whose top is the oldest kept
    std::set<std::pair<dev_t, ino_t>> entered;
    std::error_code error;
    for (fs::directory_iterator project(projects, error), end; !error && project != end; project.increment(error)) {
      struct stat dir {};
      if (::stat(project->path().c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) continue;
      if (!entered.emplace(dir.st_dev, dir.st_ino).second) continue;  // a link to one seen
      std::error_code inner;
      for (fs::directory_iterator it(project->path(), inner); !inner && it != end; it.increment(inner)) {
        const fs::path& file = it->path();
        if (!kivo_tovik_core::usage::helpers::is_jsonl_file(file)) continue;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        const std::string stem = file.stem().native();
        if (known.contains(stem)) {
          if (auto meta = metadata_from_project_jsonl(file)) out.push_back(SessionJob{std::move(*meta), file, true});
          continue;
        }
        if (keep == 0 || stem.empty() || !base::text::is_valid_utf8(stem)) continue;
        Found found{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, file};
        if (newest.size() < keep) {
          newest.push_back(std::move(found));
          std::push_heap(newest.begin(), newest.end(), newer);
        } else if (newer(found, newest.front())) {
          std::pop_heap(newest.begin(), newest.end(), newer);
          newest.back() = std::move(found);
          std::push_heap(newest.begin(), newest.end(), newer);
        }
      }
    }
    std::sort_heap(newest.begin(), newest.end(), newer);
    for (auto& found : newest) {
      auto meta = metadata_from_project_jsonl(found.file);
      if (!meta) continue;
      out.push_back(SessionJob{std::move(*meta), std::move(found.file), true});
    }
    return out;
  };
}

// The transcript `<session id>.jsonl` in a project directory of `projects`; nothing when
// the id is no file name or no project holds it.
std::optional<fs::path> find_project_transcript(const fs::path& projects, const std::string& session_id) {
  if (!session_reader::is_file_name_session_id(session_id)) return std::nullopt;
  const fs::path name = session_id + ".jsonl";
  std::error_code error;
  for (fs::directory_iterator it(projects, error), end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    if (!it->is_directory(kind_error)) continue;
    auto candidate = it->path() / name;
    if (fs::is_regular_file(candidate, kind_error)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> string_at_any(const Value& value, std::initializer_list<std::string_view> paths) {
  return kivo_tovik_core::usage::helpers::string_at_any(value, paths);
}

bool is_top_level_project_jsonl(const fs::path& projects_dir, const fs::path& file) {
  auto root = projects_dir.begin();
  auto it = file.begin();
  for (; root != projects_dir.end(); ++root, ++it) {
    if (root->empty()) continue;  // a trailing separator
    if (it == file.end() || *it != *root) return false;
  }
  return std::distance(it, file.end()) == 2;
}

std::optional<LocalSessionMetadata> metadata_from_project_jsonl(const fs::path& file) {
  const auto stem = file.stem().native();
  if (stem.empty() || !base::text::is_valid_utf8(stem)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::optional<std::string> cwd;
  std::optional<std::string> started_at;
  std::string line;
  for (std::size_t n = 0; n < kMetadataLines && (!cwd || !started_at) && std::getline(in, line); ++n) {
    if (!base::text::is_valid_utf8(line)) continue;
    const auto value = Value::parse(base::text::trim(line), nullptr, false);
    if (value.is_discarded()) continue;
    if (!cwd) cwd = string_at_any(value, {"cwd"});
    if (!started_at) started_at = string_at_any(value, {"timestamp", "created_at"});
  }
  LocalSessionMetadata meta;
  meta.session_id = stem;
  meta.cwd = cwd;
  meta.started_at = started_at;
  meta.kind = "history";
  meta.entrypoint = "cli";
  meta.pid = 0;
  Value raw = Value::object();
  raw["sessionId"] = stem;
  raw["pid"] = 0;
  raw["cwd"] = cwd ? Value(*cwd) : Value(nullptr);
  raw["startedAt"] = started_at ? Value(*started_at) : Value(nullptr);
  raw["kind"] = "history";
  raw["entrypoint"] = "cli";
  meta.raw = std::move(raw);
  return meta;
}

std::unordered_map<std::string, LocalSessionMetadata> scan_metadata_set(
    const fs::path& metadata_dir, const std::optional<fs::path>& desktop_registry_dir) {
  std::unordered_map<std::string, LocalSessionMetadata> set;
  for (auto& meta : session_reader::discover_local_session_metadata_in(metadata_dir)) {
    auto id = meta.session_id;
    set.insert_or_assign(std::move(id), std::move(meta));
  }
  if (!desktop_registry_dir) return set;
  for (auto& record : session_reader::discover_desktop_session_metadata_in(*desktop_registry_dir)) {
    if (auto it = set.find(record.cli_session_id); it != set.end()) {
      auto& meta = it->second;
      meta.desktop_session_id = record.session_id;
      meta.entrypoint = "desktop";
      if (!meta.cwd) meta.cwd = record.cwd;
      continue;
    }
    LocalSessionMetadata meta;
    meta.session_id = record.cli_session_id;
    meta.cwd = record.cwd;
    meta.started_at = record.created_at;
    meta.kind = "desktop";
    meta.entrypoint = "desktop";
    meta.desktop_session_id = record.session_id;
    meta.raw = std::move(record.raw);
    set.insert_or_assign(record.cli_session_id, std::move(meta));
  }
  return set;
}

std::optional<fs::path> resolve_session_jsonl_with_projects(const std::optional<fs::path>& projects_dir,
                                                            std::string_view cwd, std::string_view session_id) {
  if (!projects_dir) return session_reader::resolve_session_jsonl(cwd, session_id);
  if (!session_reader::is_file_name_session_id(session_id)) return std::nullopt;
  return *projects_dir / session_reader::project_directory_name(cwd) / (std::string(session_id) + ".jsonl");
}

bool messages_equal(const std::vector<Message>& a, const std::vector<Message>& b) { return a == b; }

std::vector<Message> appended_claude_messages(const ClaudeSessionCache* previous, const std::vector<Message>& messages) {
  if (previous == nullptr) return {};
  const std::size_t before = previous->message_count;
  if (messages.size() < before) return messages;
  // The cache keeps the last message only: an earlier change shows where it stood.
  if (before > 0 && (!previous->last_message || !(messages[before - 1] == *previous->last_message))) return messages;
  return {messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end()};
}

bool claude_session_changed(const ClaudeSessionCache& previous, const ClaudeSessionCache& next) {
  return previous.updated_at != next.updated_at || !(previous.metadata == next.metadata) ||
         previous.message_count != next.message_count || previous.last_message != next.last_message ||
         previous.transcript_path != next.transcript_path || previous.title != next.title ||
         previous.title_origin != next.title_origin;
}

std::optional<std::int64_t> file_modified_unix(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

boost::asio::awaitable<std::optional<TranscriptRead>> read_claude_jsonl(
    base::rt::Runtime& runtime, fs::path path, std::string session_id,
    kivo_tovik_core::usage::UsageCursorTable& cursors, std::shared_ptr<const ClaudeSessionCache> previous,
    std::shared_ptr<kivo_tovik_core::usage::store::UsageStore> usage_store) {
  auto chunk = co_await kivo_tovik_core::usage::read_local_jsonl_append(
      runtime, claude(), path, cursors, std::move(usage_store), previous == nullptr);
  if (!chunk) co_return std::nullopt;
  const title::ResolvedTitle before =
      previous ? title::ResolvedTitle{previous->title, previous->title_origin} : title::ResolvedTitle{};
  if (!chunk->reset && chunk->text.empty()) {
    if (!previous) co_return std::nullopt;
    co_return TranscriptRead{previous->message_count, previous->last_message, {}, previous->title,
                             previous->title_origin};
  }
  const bool full = chunk->reset;
  const std::uint64_t bytes = chunk->text.size();
  auto parsed = co_await runtime.spawn_blocking(
      parse_job(std::move(chunk->text), full, session_id, chunk->line_base, before));
  if (!parsed) co_return std::nullopt;
  TranscriptRead out;
  out.bytes_read = bytes;
  out.title = std::move(parsed->title.title);
  out.title_origin = parsed->title.origin;
  if (full) {
    out.appended = appended_claude_messages(previous.get(), parsed->messages);
    out.message_count = parsed->messages.size();
    if (!parsed->messages.empty()) out.last_message = parsed->messages.back();
  } else {
    out.message_count = previous->message_count + parsed->messages.size();
    out.last_message = parsed->messages.empty() ? previous->last_message : parsed->messages.back();
    out.appended = std::move(parsed->messages);
  }
  co_return out;
}

std::expected<std::vector<Message>, TranscriptReadError> read_transcript_messages(const fs::path& path,
                                                                                   const std::string& session_id) {
  const auto failed = [&](int error) {
    return std::unexpected(TranscriptReadError{
        error, "read Claude transcript " + base::text::from_utf8_lossy(path.native()) + ": " + std::strerror(error)});
  };
  const auto text = detail::read_whole_file(path);
  if (!text) return failed(text.error());
  return session_reader::parse_session_messages(complete_lines(*text), session_id);
}

q::SessionClientKind claude_client_kind(const LocalSessionMetadata& metadata) {
  const auto& text = metadata.entrypoint ? metadata.entrypoint : metadata.kind;
  if (!text) return q::ClientKnown::kUnknown;
  const auto lower = base::text::to_ascii_lower(*text);
  if (lower == "cli") return q::ClientKnown::kCli;
  if (lower == "desktop" || lower == "app") return q::ClientKnown::kDesktop;
  if (lower == "history" || lower == "jsonl") return q::ClientKnown::kUnknown;
  return q::SessionClientKind::custom(*text);
}

std::vector<q::SessionIdentityAlias> claude_identity_aliases(const LocalSessionMetadata& metadata) {
  std::vector<q::SessionIdentityAlias> out{{metadata.session_id, AliasKnown::kThreadId},
                                           {metadata.session_id, AliasKnown::kConversationId}};
  if (metadata.desktop_session_id) out.push_back({*metadata.desktop_session_id, AliasKnown::kTranscriptPath});
  return out;
}

q::SessionSummary session_summary(const q::SessionSourceInfo& source, const ClaudeSessionCache& entry) {
  q::SessionSummary out;
  out.key = source.key(entry.metadata.session_id);
  out.source = source;
  out.provider = claude();
  out.message_count = entry.message_count;
  out.updated_at_unix_seconds = entry.updated_at;
  out.title = entry.title;
  out.working_dir = entry.metadata.cwd;
  if (entry.last_message) out.preview = entry.last_message->text;
  out.identity_aliases = claude_identity_aliases(entry.metadata);
  out.client_kind = claude_client_kind(entry.metadata);
  if (out.client_kind->kind() == q::ClientKnown::kCli) out.surface_kind = SurfaceKnown::kCli;
  if (out.client_kind->kind() == q::ClientKnown::kDesktop) out.surface_kind = SurfaceKnown::kDesktop;
  if (entry.metadata.pid != 0) out.local_process_id = entry.metadata.pid;
  return out;
}

std::optional<ClaudeJsonlRepositoryConfig> ClaudeJsonlRepositoryConfig::default_all(const std::optional<fs::path>& home) {
  if (!home || home->empty()) return std::nullopt;
  const fs::path config = kivo_tovik_core::agent_homes::claude_config_dir(*home);
  return ClaudeJsonlRepositoryConfig{config / "sessions", config / "projects",
                                     session_reader::default_desktop_session_registry_dir(home), true};
}

std::optional<ClaudeJsonlRepositoryConfig> ClaudeJsonlRepositoryConfig::default_live(
    const std::optional<fs::path>& home) {
  auto config = default_all(home);
  if (config) config->include_all = false;
  return config;
}

ClaudeJsonlSessionRepository::ClaudeJsonlSessionRepository(
    base::rt::Runtime& runtime, ClaudeJsonlRepositoryConfig config,
    std::shared_ptr<kivo_tovik_core::usage::store::UsageStore> usage_store, LiveProcessValidator validator)
    : runtime_(runtime),
      config_(std::move(config)),
      source_(q::SessionSourceInfo::make(claude(), "jsonl", q::SourceKnown::kLocalFiles)),
      validator_(std::move(validator)),
      events_(event_sender()),
      usage_store_(std::move(usage_store)) {
  source_.label = "Claude JSONL";
}

std::shared_ptr<ClaudeJsonlSessionRepository> ClaudeJsonlSessionRepository::with_usage_store_and_live_process_validator(
    base::rt::Runtime& runtime, ClaudeJsonlRepositoryConfig config,
    std::shared_ptr<kivo_tovik_core::usage::store::UsageStore> usage_store, LiveProcessValidator validator) {
  return std::make_shared<ClaudeJsonlSessionRepository>(runtime, std::move(config), std::move(usage_store),
                                                        std::move(validator));
}

std::shared_ptr<ClaudeJsonlSessionRepository> ClaudeJsonlSessionRepository::with_usage_store(
    base::rt::Runtime& runtime, ClaudeJsonlRepositoryConfig config,
    std::shared_ptr<kivo_tovik_core::usage::store::UsageStore> usage_store) {
  return with_usage_store_and_live_process_validator(
      runtime, std::move(config), std::move(usage_store),
      [](const LocalSessionMetadata& meta) { return live_process::is_live_claude_process(meta.pid); });
}

std::shared_ptr<ClaudeJsonlSessionRepository> ClaudeJsonlSessionRepository::default_all(
    base::rt::Runtime& runtime, const std::optional<fs::path>& home) {
  auto config = ClaudeJsonlRepositoryConfig::default_all(home);
  if (!config) return nullptr;
  return with_usage_store(runtime, std::move(*config), nullptr);
}

std::shared_ptr<ClaudeJsonlSessionRepository> ClaudeJsonlSessionRepository::default_live(
    base::rt::Runtime& runtime, const std::optional<fs::path>& home) {
  auto config = ClaudeJsonlRepositoryConfig::default_live(home);
  if (!config) return nullptr;
  return with_usage_store(runtime, std::move(*config), nullptr);
}

q::SessionSourceInfo ClaudeJsonlSessionRepository::source() const { return source_; }

base::rt::BroadcastReceiver<q::SessionRepositoryEvent> ClaudeJsonlSessionRepository::subscribe() const {
  return events_.subscribe();
}

boost::asio::awaitable<ClaudeJsonlSessionRepository::Entry> ClaudeJsonlSessionRepository::cached(
    const std::string& session_id) {
  auto guard = co_await sessions_mutex_.lock();
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) co_return nullptr;
  co_return it->second;
}

boost::asio::awaitable<RefreshStats> ClaudeJsonlSessionRepository::refresh_session(SessionJob job) {
  RefreshStats stats;
  ++stats.sessions;
  auto previous = co_await cached(job.metadata.session_id);
  ClaudeSessionCache next;
  // A session known from a live-session file or the registry keeps that metadata.
  next.metadata = job.derived && previous && previous->metadata.kind != "history" ? previous->metadata : job.metadata;
  const auto& transcript = job.transcript;
  std::optional<TranscriptRead> read;
  if (transcript) {
    read = co_await read_claude_jsonl(runtime_, *transcript, next.metadata.session_id, cursors_, previous,
                                      usage_store_);
  }
  std::vector<Message> appended;
  title::ResolvedTitle resolved;
  if (read) {
    ++stats.transcripts_read;
    stats.bytes_read += read->bytes_read;
    next.message_count = read->message_count;
    next.last_message = std::move(read->last_message);
    appended = std::move(read->appended);
    resolved = {std::move(read->title), read->title_origin};
  } else if (previous) {
    next.message_count = previous->message_count;
    next.last_message = previous->last_message;
    resolved = {previous->title, previous->title_origin};
  }
  if (transcript) next.updated_at = file_modified_unix(*transcript);
  if (!next.updated_at && next.last_message) next.updated_at = next.last_message->created_at;
  next.transcript_path = transcript;
  next.title = resolved.title ? std::move(resolved.title) : (previous ? previous->title : std::nullopt);
  next.title_origin = resolved.origin != TitleOrigin::kNone
                          ? resolved.origin
                          : (previous ? previous->title_origin : TitleOrigin::kNone);
  const bool changed = !previous || claude_session_changed(*previous, next);
  std::optional<q::SessionRepositoryEvent> event;
  if (changed && !previous) {
    event.emplace();
    event->kind = q::SessionRepositoryEvent::Kind::kNewSession;
    event->summary = session_summary(source_, next);
  } else if (changed && !appended.empty()) {
    event.emplace();
    event->kind = q::SessionRepositoryEvent::Kind::kAppendedMessages;
    event->key = source_.key(next.metadata.session_id);
    event->messages = std::move(appended);
    if (next.transcript_path) event->path = base::text::from_utf8_lossy(next.transcript_path->native());
  }
  // An entry that did not change stays as it is: entries are immutable, so keeping the
  // one in place is the same as replacing it with its equal, and spares the allocator.
  if (!changed) co_return stats;
  auto id = next.metadata.session_id;
  auto entry = std::make_shared<const ClaudeSessionCache>(std::move(next));
  {
    auto guard = co_await sessions_mutex_.lock();
    sessions_.insert_or_assign(std::move(id), std::move(entry));
  }
  if (event) (void)events_.send(std::move(*event));
  co_return stats;
}

boost::asio::awaitable<void> ClaudeJsonlSessionRepository::refresh_sessions(const std::vector<SessionJob>& jobs,
                                                                            RefreshStats& stats) {
  // Sessions are independent: a window of them at once keeps the blocking pool busy
  // on a cold refresh of many transcripts.
  constexpr std::size_t kInFlight = 16;
  for (std::size_t first = 0; first < jobs.size(); first += kInFlight) {
    const auto last = std::min(jobs.size(), first + kInFlight);
    std::vector<base::rt::JoinHandle<RefreshStats>> handles;
    handles.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) handles.push_back(runtime_.spawn(refresh_session(jobs[i])));
    for (std::size_t i = 0; i < handles.size(); ++i) {
      auto done = co_await handles[i].join();
      if (!done) continue;
      stats.sessions += done->sessions;
      stats.transcripts_read += done->transcripts_read;
      stats.bytes_read += done->bytes_read;
    }
  }
}

boost::asio::awaitable<RefreshStats> ClaudeJsonlSessionRepository::refresh() {
  RefreshStats stats;
  // Sessions to bring up to date, gathered first: g++ 12 mishandles structured
  // bindings and temporaries that live across a co_await in a loop.
  std::vector<SessionJob> jobs;
  auto set = co_await runtime_.spawn_blocking(metadata_job(config_.metadata_dir, config_.desktop_registry_dir));
  std::unordered_set<std::string> seen;
  if (set) {
    for (auto it = set->begin(); it != set->end(); ++it) {
      if (!config_.include_all && !validator_(it->second)) continue;
      seen.insert(it->first);
      SessionJob job;
      if (it->second.cwd) {
        job.transcript = resolve_session_jsonl_with_projects(config_.projects_dir, *it->second.cwd, it->first);
      }
      job.metadata = std::move(it->second);
      jobs.push_back(std::move(job));
    }
  }
  co_await refresh_sessions(jobs, stats);
  if (config_.include_all && config_.projects_dir) {
    auto found = co_await runtime_.spawn_blocking(
        transcripts_job(*config_.projects_dir, seen, config_.kept_transcript_sessions));
    if (found) {
      co_await refresh_sessions(*found, stats);
      std::unordered_set<std::string> refreshed;
      for (const auto& job : *found) refreshed.insert(job.metadata.session_id);
      if (co_await forget_older_transcript_sessions(seen, refreshed)) co_await forget_unused_cursors();
    }
  }
  if (!config_.include_all) {
    std::vector<std::string> removed;
    {
      auto guard = co_await sessions_mutex_.lock();
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (seen.contains(it->first)) {
          ++it;
          continue;
        }
        removed.push_back(it->first);
        it = sessions_.erase(it);
      }
    }
    if (!removed.empty()) co_await forget_unused_cursors();
    for (auto& id : removed) {
      q::SessionRepositoryEvent event;
      event.kind = q::SessionRepositoryEvent::Kind::kRemovedSession;
      event.key = source_.key(std::move(id));
      (void)events_.send(std::move(event));
    }
  }
  {
    auto guard = co_await sessions_mutex_.lock();
    stats.cached_sessions = sessions_.size();
  }
  {
    std::lock_guard lock(cursors_.mutex);
    stats.read_positions = cursors_.cursors.size();
  }
  co_return stats;
}

boost::asio::awaitable<bool> ClaudeJsonlSessionRepository::forget_older_transcript_sessions(
    const std::unordered_set<std::string>& known, const std::unordered_set<std::string>& refreshed) {
  const std::size_t keep = config_.kept_transcript_sessions;
  auto guard = co_await sessions_mutex_.lock();
  // Sessions known only from a transcript: those this refresh read are kept; of the
  // others (a transcript no longer among the newest, or deleted) the newest fill what
  // room is left.
  std::size_t kept = 0;
  std::vector<std::pair<std::optional<std::int64_t>, std::string>> others;
  for (const auto& [id, entry] : sessions_) {
    if (known.contains(id)) continue;
    if (refreshed.contains(id)) {
      ++kept;
    } else {
      others.emplace_back(entry->updated_at, id);
    }
  }
  if (kept + others.size() <= keep) co_return false;
  std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first.has_value() && (!b.first.has_value() || *a.first > *b.first);
    return a.second < b.second;
  });
  const std::size_t room = keep > kept ? keep - kept : 0;
  for (std::size_t i = room; i < others.size(); ++i) sessions_.erase(others[i].second);
  co_return true;
}

boost::asio::awaitable<void> ClaudeJsonlSessionRepository::forget_unused_cursors() {
  std::unordered_set<std::string> paths;
  {
    auto guard = co_await sessions_mutex_.lock();
    for (const auto& [id, entry] : sessions_) {
      if (entry->transcript_path) paths.insert(base::text::from_utf8_lossy(entry->transcript_path->native()));
    }
  }
  std::lock_guard lock(cursors_.mutex);
  std::erase_if(cursors_.cursors, [&](const auto& cursor) { return !paths.contains(cursor.first); });
}

boost::asio::awaitable<std::expected<std::vector<q::SessionSummary>, TovikError>>
ClaudeJsonlSessionRepository::list_sessions(q::SessionFilter filter) {
  std::vector<q::SessionSummary> rows;
  {
    auto guard = co_await sessions_mutex_.lock();
    rows.reserve(sessions_.size());
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (filter.live_only && !validator_(it->second->metadata)) continue;
      auto summary = session_summary(source_, *it->second);
      if (filter.matches(summary)) rows.push_back(std::move(summary));
    }
  }
  q::sort_session_summaries_by_updated_desc(rows);
  co_return rows;
}

boost::asio::awaitable<std::expected<q::HistorySnapshot, TovikError>> ClaudeJsonlSessionRepository::get_history(
    q::SessionKey key) {
  if (!(key.provider == source_.provider) || key.source_id != source_.id) {
    co_return std::unexpected(TovikError(TovikError::Kind::kSessionNotFound, key.session_id));
  }
  q::HistorySnapshot snapshot;
  Entry entry;
  bool found_on_disk = false;  // then gone meanwhile is an error too
  {
    auto guard = co_await sessions_mutex_.lock();
    if (const auto it = sessions_.find(key.session_id); it != sessions_.end()) entry = it->second;
  }
  if (!entry) {
    // A session past the cache's bound is read from its transcript all the same.
    std::optional<fs::path> found;
    if (config_.include_all && config_.projects_dir) {
      std::function<std::optional<fs::path>()> find = [projects = *config_.projects_dir, id = key.session_id] {
        return find_project_transcript(projects, id);
      };
      if (auto looked = co_await runtime_.spawn_blocking(std::move(find))) found = std::move(*looked);
    }
    if (!found) co_return std::unexpected(TovikError(TovikError::Kind::kSessionNotFound, key.session_id));
    ClaudeSessionCache unlisted;
    unlisted.metadata.session_id = key.session_id;
    unlisted.transcript_path = std::move(found);
    unlisted.updated_at = file_modified_unix(*unlisted.transcript_path);
    entry = std::make_shared<const ClaudeSessionCache>(std::move(unlisted));
    found_on_disk = true;
  }
  snapshot.updated_at_unix_seconds = entry->updated_at;
  if (entry->transcript_path) {
    snapshot.path = base::text::from_utf8_lossy(entry->transcript_path->native());
    std::function<std::expected<std::vector<Message>, TranscriptReadError>()> read =
        [path = *entry->transcript_path, id = entry->metadata.session_id] { return read_transcript_messages(path, id); };
    auto messages = co_await runtime_.spawn_blocking(std::move(read));
    if (!messages) co_return std::unexpected(TovikError(TovikError::Kind::kIo, "read Claude transcript: " + messages.error()));
    if (*messages) {
      snapshot.messages = std::move(**messages);
    } else if (messages->error().error != ENOENT || entry->message_count > 0 || found_on_disk) {
      // Unreadable, or gone while the session had messages (a file being replaced): an
      // error the caller shows and asks again for, never an empty history. Only a
      // transcript not written yet is an empty one.
      co_return std::unexpected(TovikError(TovikError::Kind::kIo, messages->error().message));
    }
  }
  snapshot.key = std::move(key);
  snapshot.source = q::HistorySource::kLocalFile;
  snapshot.complete = true;
  co_return snapshot;
}

}  // namespace kivo_tovik_agent_claude::repository
