// The Codex JSONL session repository and its rollout-file functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "kivo_tovik_agent_codex/repository.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "kivo_tovik_agent_codex/session_reader/rollout.h"
#include "kivo_tovik_core/agent_homes.h"

namespace kivo_tovik_agent_codex::repository {
namespace {

namespace fs = std::filesystem;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::agent_surface::AliasKnown;
using kivo_tovik_protocol::agent_surface::SurfaceKnown;
using session_reader::CodexClientKind;
using session_reader::CodexHistoryItem;
using session_reader::CodexSessionPhase;
using Kind = CodexHistoryItem::Kind;

constexpr base::log::Target kRepositoryLog{"kivo_agent_codex::repository"};
constexpr std::size_t kEventCapacity = 256;
constexpr std::size_t kUuidBytes = 36;

AgentProvider codex() { return AgentProvider(AgentProvider::Kind::kCodex); }

base::rt::BroadcastSender<q::SessionRepositoryEvent> event_sender() {
  auto [sender, first_receiver] = base::rt::broadcast<q::SessionRepositoryEvent>(kEventCapacity);
  return std::move(sender);
}

q::SessionPhase summary_phase(CodexSessionPhase phase) {
  switch (phase) {
    case CodexSessionPhase::kRunning:
    case CodexSessionPhase::kContextCompacted:
      return q::SessionPhase::kProcessing;
    case CodexSessionPhase::kWaitingApproval:
      return q::SessionPhase::kWaitingApproval;
    case CodexSessionPhase::kWaitingUserInput:
      return q::SessionPhase::kWaitingInput;
    case CodexSessionPhase::kIdle:
    case CodexSessionPhase::kError:
      break;
  }
  return q::SessionPhase::kIdle;
}

// Up to `count` bytes from `offset`; nothing on a read or seek failure.
std::optional<std::string> read_range(std::ifstream& in, std::uint64_t offset, std::uint64_t count) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return std::nullopt;
  std::string out(count, '\0');
  in.read(out.data(), static_cast<std::streamsize>(count));
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Blocking: run on the blocking pool.
std::vector<CodexSessionSnapshot> scan_blocking(const fs::path& root) {
  std::vector<CodexSessionSnapshot> out;
  for (const auto& path : recent_local_jsonl_files(root, kScanFileLimit)) {
    auto snapshot = read_jsonl_summary_snapshot(path);
    if (!snapshot) continue;
    // Compared with the append reads' paths, which are canonical (a linked ~/.codex).
    if (snapshot->rollout_path) {
      std::error_code error;
      auto canonical = fs::canonical(*snapshot->rollout_path, error);
      if (!error) snapshot->rollout_path = std::move(canonical);
    }
    out.push_back(std::move(*snapshot));
  }
  return out;
}

}  // namespace

std::optional<fs::path> CodexJsonlRepositoryConfig::default_root(const std::optional<fs::path>& home) {
  if (!home || home->empty()) return std::nullopt;
  return kivo_tovik_core::agent_homes::codex_home(*home) / "sessions";
}

q::SessionSourceInfo jsonl_source() {
  auto source = q::SessionSourceInfo::make(codex(), "jsonl", q::SourceKnown::kLocalFiles);
  source.label = "Codex JSONL";
  return source;
}

q::SessionSourceInfo app_server_source() {
  auto source = q::SessionSourceInfo::make(codex(), "app-server", q::SourceKnown::kAppServer);
  source.label = "Codex app-server";
  return source;
}

std::optional<std::int64_t> timestamp_to_unix(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view whole = *text;
  const std::size_t sign = whole.starts_with('+') || whole.starts_with('-') ? 1 : 0;
  const std::string_view digits = whole.substr(sign);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // from_chars takes a minus sign but no plus sign.
    const std::string_view number = whole.starts_with('+') ? digits : whole;
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc() && ptr == number.data() + number.size()) return value;
    return std::nullopt;
  }
  auto parsed = base::time::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  const auto millis = base::time::to_unix_millis(parsed->instant);
  // Whole seconds, the fraction dropped.
  return millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
}

std::optional<std::uint64_t> file_modified_unix(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

fs::path normalize_path(const fs::path& path) {
  std::error_code error;
  auto canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

std::string session_id_from_file_name(const fs::path& path) {
  if (!path.has_stem()) return "unknown";
  const std::string stem = path.stem().native();
  if (stem.empty() || !base::text::is_valid_utf8(stem)) return "unknown";
  if (stem.size() >= kUuidBytes && stem.starts_with("rollout-")) {
    const std::string_view last = std::string_view(stem).substr(stem.size() - kUuidBytes);
    // Whole characters: the cut must not fall inside a multi-byte sequence.
    const bool whole = (static_cast<unsigned char>(last.front()) & 0xC0) != 0x80;
    if (whole && std::count(last.begin(), last.end(), '-') == 4) return std::string(last);
  }
  return stem;
}

std::vector<q::Message> codex_messages(const CodexSessionSnapshot& snapshot, std::optional<std::size_t> limit) {
  std::vector<q::Message> out;
  for (const auto& item : snapshot.items) {
    if (item.kind != Kind::kUserMessage && item.kind != Kind::kAssistantMessage) continue;
    q::Message message;
    message.id = item.id;
    message.role = item.kind == Kind::kUserMessage ? q::MessageRole::kUser : q::MessageRole::kAssistant;
    message.text = item.text;
    message.created_at = timestamp_to_unix(item.timestamp).value_or(0);
    out.push_back(std::move(message));
  }
  if (limit && *limit < out.size()) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(*limit));
  return out;
}

std::vector<q::Message> codex_messages_since(const CodexSessionSnapshot* previous,
                                             const CodexSessionSnapshot& current) {
  if (previous == nullptr) return {};
  auto now = codex_messages(current, std::nullopt);
  const auto before = codex_messages(*previous, std::nullopt);
  if (before.size() > now.size() || !std::equal(before.begin(), before.end(), now.begin())) return now;
  now.erase(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(before.size()));
  return now;
}

std::vector<q::SessionIdentityAlias> codex_identity_aliases(const std::string& session_id) {
  return {{session_id, AliasKnown::kThreadId},
          {session_id, AliasKnown::kConversationId},
          {session_id, AliasKnown::kTranscriptPath}};
}

q::SessionSummary snapshot_summary(const q::SessionSourceInfo& source, const CodexSessionSnapshot& snapshot,
                                   std::optional<std::size_t> message_limit) {
  q::SessionSummary summary;
  const auto count = codex_messages(snapshot, message_limit).size();
  if (count > 0) summary.message_count = count;
  summary.updated_at_unix_seconds = timestamp_to_unix(snapshot.updated_at);
  summary.key = source.key(snapshot.session_id);
  summary.source = source;
  summary.identity_aliases = codex_identity_aliases(snapshot.session_id);
  summary.title = snapshot.title;
  summary.working_dir = snapshot.cwd;
  summary.preview = snapshot.preview;
  summary.provider = codex();
  switch (snapshot.client_kind) {
    case CodexClientKind::kDesktop:
      summary.surface_kind = SurfaceKnown::kDesktop;
      summary.client_kind = q::ClientKnown::kDesktop;
      break;
    case CodexClientKind::kCli:
      summary.surface_kind = SurfaceKnown::kCli;
      summary.client_kind = q::ClientKnown::kCli;
      break;
    case CodexClientKind::kUnknown:
      // A past session known from its file only.
      summary.client_kind = q::ClientKnown::kUnknown;
      break;
  }
  if (snapshot.phase == CodexSessionPhase::kError) summary.health = q::SessionHealth::kError;
  summary.phase = summary_phase(snapshot.phase);
  return summary;
}

q::SessionSummary app_server_session_summary(const CodexSessionSnapshot& snapshot) {
  return snapshot_summary(app_server_source(), snapshot, std::nullopt);
}

q::HistorySnapshot app_server_history_snapshot(const CodexSessionSnapshot& snapshot) {
  q::HistorySnapshot history;
  history.updated_at_unix_seconds = timestamp_to_unix(snapshot.updated_at);
  history.key = app_server_source().key(snapshot.session_id);
  history.messages = codex_messages(snapshot, std::nullopt);
  history.source = q::HistorySource::kApi;
  history.complete = true;
  return history;
}

void merge_jsonl_snapshot(CodexSessionSnapshot& target, CodexSessionSnapshot source) {
  std::optional<std::string> meta_title;
  if (source.metadata && source.metadata->is_object()) {
    const auto it = source.metadata->find("title");
    if (it != source.metadata->end() && it->is_string() && !base::text::is_blank(it->get_ref<const std::string&>())) {
      meta_title = it->get<std::string>();
    }
  }
  if (meta_title) {
    target.title = std::move(meta_title);
  } else if (!target.title) {
    target.title = std::move(source.title);
  }
  if (source.cwd) target.cwd = std::move(source.cwd);
  if (source.updated_at) target.updated_at = std::move(source.updated_at);
  if (source.preview) target.preview = std::move(source.preview);
  if (source.metadata) target.metadata = std::move(source.metadata);
  target.phase = source.phase;
  for (auto& item : source.items) target.items.push_back(std::move(item));
}

std::vector<fs::path> recent_local_jsonl_files(const fs::path& root, std::size_t limit) {
  std::vector<std::pair<std::uint64_t, fs::path>> files;
  for (auto& path : kivo_tovik_core::usage::local_jsonl_files(root)) {
    const auto modified = file_modified_unix(path).value_or(0);
    files.emplace_back(modified, std::move(path));
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<fs::path> out;
  for (auto& [time, path] : files) {
    if (out.size() >= limit) break;
    out.push_back(std::move(path));
  }
  return out;
}

std::optional<CodexSessionSnapshot> read_jsonl_summary_snapshot(const fs::path& path) {
  namespace rollout = session_reader::rollout;
  const std::string stem_id = session_id_from_file_name(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  std::optional<CodexSessionSnapshot> result;
  if (size <= kWholeFileLimit) {
    auto text = read_range(in, 0, size);
    if (!text || !base::text::is_valid_utf8(*text)) return std::nullopt;
    result = rollout::parse_rollout_snapshot_from_line(*text, stem_id, path, 0);
  } else {
    auto head_bytes = read_range(in, 0, kHeadTailBytes);
    auto tail_bytes = read_range(in, size - kHeadTailBytes, kHeadTailBytes);
    if (!head_bytes || !tail_bytes) return std::nullopt;
    // The tail starts inside a line: drop up to and including its first line feed.
    if (const auto lf = tail_bytes->find('\n'); lf != std::string::npos) tail_bytes->erase(0, lf + 1);
    const std::string head_text = base::text::from_utf8_lossy(*head_bytes);
    const std::string tail_text = base::text::from_utf8_lossy(*tail_bytes);
    auto head = rollout::parse_rollout_snapshot_from_line(head_text, stem_id, path, 0);
    if (tail_text == head_text) {
      result = std::move(head);
    } else {
      auto tail = rollout::parse_rollout_snapshot_from_line(tail_text, head ? head->session_id : stem_id, path, 0);
      if (head && tail) {
        merge_jsonl_snapshot(*head, std::move(*tail));
        result = std::move(head);
      } else {
        result = head ? std::move(head) : std::move(tail);
      }
    }
  }
  if (result) {
    if (auto modified = file_modified_unix(path)) result->updated_at = std::to_string(*modified);
  }
  return result;
}

boost::asio::awaitable<std::optional<std::vector<CodexSessionSnapshot>>> scan_jsonl_summaries(
    base::rt::Runtime& runtime, fs::path root) {
  std::function<std::vector<CodexSessionSnapshot>()> job = [root = std::move(root)] { return scan_blocking(root); };
  auto scanned = co_await runtime.spawn_blocking(job);
  if (!scanned) {
    kRepositoryLog.warn("codex local summary refresh task failed: {}", scanned.error());
    co_return std::nullopt;
  }
  co_return std::move(*scanned);
}

std::shared_ptr<CodexJsonlSessionRepository> CodexJsonlSessionRepository::with_usage_store(
    CodexJsonlRepositoryConfig config, std::shared_ptr<kivo_tovik_core::usage::store::UsageStore> usage_store) {
  return std::make_shared<CodexJsonlSessionRepository>(std::move(config), std::move(usage_store));
}

CodexJsonlSessionRepository::CodexJsonlSessionRepository(
    CodexJsonlRepositoryConfig config, std::shared_ptr<kivo_tovik_core::usage::store::UsageStore> usage_store)
    : config_(std::move(config)),
      source_(jsonl_source()),
      events_(event_sender()),
      usage_store_(std::move(usage_store)) {}

q::SessionSourceInfo CodexJsonlSessionRepository::source() const { return source_; }

base::rt::BroadcastReceiver<q::SessionRepositoryEvent> CodexJsonlSessionRepository::subscribe() const {
  return events_.subscribe();
}

boost::asio::awaitable<std::expected<std::vector<q::SessionSummary>, TovikError>>
CodexJsonlSessionRepository::list_sessions(q::SessionFilter filter) {
  std::vector<q::SessionSummary> rows;
  if (filter.live_only) co_return rows;
  {
    auto guard = co_await snapshots_mutex_.lock();
    rows.reserve(snapshots_.size());
    for (const auto& [id, snapshot] : snapshots_) {
      auto summary = snapshot_summary(source_, snapshot, config_.message_limit);
      if (filter.matches(summary)) rows.push_back(std::move(summary));
    }
  }
  q::sort_session_summaries_by_updated_desc(rows);
  co_return rows;
}

boost::asio::awaitable<std::expected<q::HistorySnapshot, TovikError>> CodexJsonlSessionRepository::get_history(
    q::SessionKey key) {
  if (!(key.provider == source_.provider) || key.source_id != source_.id) {
    co_return std::unexpected(TovikError(TovikError::Kind::kSessionNotFound, key.session_id));
  }
  q::HistorySnapshot history;
  {
    auto guard = co_await snapshots_mutex_.lock();
    const auto it = snapshots_.find(key.session_id);
    if (it == snapshots_.end()) {
      co_return std::unexpected(TovikError(TovikError::Kind::kSessionNotFound, key.session_id));
    }
    history.updated_at_unix_seconds = timestamp_to_unix(it->second.updated_at);
    history.messages = codex_messages(it->second, config_.message_limit);
    if (it->second.rollout_path) history.path = base::text::from_utf8_lossy(it->second.rollout_path->native());
  }
  history.limit = config_.message_limit;
  history.key = std::move(key);
  history.source = q::HistorySource::kPartialTail;
  history.complete = false;
  co_return history;
}

void CodexJsonlSessionRepository::forget_cursor(const std::string& path_key) {
  std::lock_guard lock(cursors_.mutex);
  cursors_.cursors.erase(path_key);
}

bool CodexJsonlSessionRepository::has_cursor(const std::string& path_key) {
  std::lock_guard lock(cursors_.mutex);
  return cursors_.cursors.contains(path_key);
}

boost::asio::awaitable<void> CodexJsonlSessionRepository::insert(std::vector<CodexSessionSnapshot> snapshots) {
  auto guard = co_await snapshots_mutex_.lock();
  for (auto& snapshot : snapshots) {
    // The file's cursor no longer matches the cached snapshot: the next append read takes
    // the file whole again and replaces it.
    if (snapshot.rollout_path) {
      const std::string path_key = base::text::from_utf8_lossy(snapshot.rollout_path->native());
      forget_cursor(path_key);
      response_files_.erase(path_key);
    }
    std::string id = snapshot.session_id;
    snapshots_.insert_or_assign(std::move(id), std::move(snapshot));
  }
}

boost::asio::awaitable<void> CodexJsonlSessionRepository::refresh_from_files(base::rt::Runtime& runtime) {
  auto scanned = co_await scan_jsonl_summaries(runtime, config_.root);
  if (!scanned) co_return;
  // Newest first: an older file of the same session does not replace a newer one.
  std::reverse(scanned->begin(), scanned->end());
  co_await insert(std::move(*scanned));
}

boost::asio::awaitable<void> CodexJsonlSessionRepository::refresh_summaries(base::rt::Runtime& runtime) {
  // Never between an append read's lookup and its merge.
  auto refreshing = co_await refresh_mutex_.lock();
  // Files unchanged since the last listing (same size and modification time) are not
  // read again: their cached snapshot stands.
  std::unordered_map<std::string, FileStamp> unchanged_candidates;
  {
    auto guard = co_await snapshots_mutex_.lock();
    for (const auto& [id, snapshot] : snapshots_) {
      if (!snapshot.rollout_path) continue;
      const auto stamp = scanned_stamps_.find(snapshot.rollout_path->string());
      if (stamp != scanned_stamps_.end()) unchanged_candidates.insert(*stamp);
    }
  }
  struct Scanned {
    std::vector<CodexSessionSnapshot> read;       // newest first
    std::vector<fs::path> unchanged;              // canonical paths
    std::unordered_map<std::string, FileStamp> stamps;
  };
  std::function<Scanned()> scan_job = [root = config_.root, previous = std::move(unchanged_candidates)] {
    Scanned out;
    for (const auto& path : recent_local_jsonl_files(root, kScanFileLimit)) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      const FileStamp stamp{static_cast<std::uint64_t>(st.st_size),
                            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
      // Compared with the append reads' paths, which are canonical (a linked ~/.codex).
      const fs::path canonical = normalize_path(path);
      const std::string key = canonical.string();
      if (const auto it = previous.find(key); it != previous.end() && it->second == stamp) {
        out.unchanged.push_back(canonical);
        out.stamps.emplace(key, stamp);
        continue;
      }
      auto snapshot = read_jsonl_summary_snapshot(path);
      if (!snapshot) continue;
      if (snapshot->rollout_path) snapshot->rollout_path = canonical;
      out.stamps.emplace(key, stamp);
      out.read.push_back(std::move(*snapshot));
    }
    return out;
  };
  auto scanned_job = co_await runtime.spawn_blocking(std::move(scan_job));
  if (!scanned_job) {
    kRepositoryLog.warn("codex local summary refresh task failed: {}", scanned_job.error());
    co_return;
  }
  auto* scanned = &scanned_job->read;
  std::vector<q::SessionSummary> summaries;
  summaries.reserve(scanned->size() + scanned_job->unchanged.size());
  {
    auto guard = co_await snapshots_mutex_.lock();
    std::unordered_map<std::string, CodexSessionSnapshot> cache;
    std::unordered_set<std::string> kept_files;
    for (const auto& path : scanned_job->unchanged) {
      for (auto& [id, snapshot] : snapshots_) {
        if (!snapshot.rollout_path || *snapshot.rollout_path != path) continue;
        kept_files.insert(base::text::from_utf8_lossy(path.native()));
        summaries.push_back(snapshot_summary(source_, snapshot, config_.message_limit));
        cache.insert_or_assign(id, std::move(snapshot));
        break;
      }
    }
    scanned_stamps_ = std::move(scanned_job->stamps);
    for (auto& snapshot : *scanned) {
      std::string id = snapshot.session_id;
      const std::optional<std::string> path_key =
          snapshot.rollout_path ? std::optional<std::string>(base::text::from_utf8_lossy(snapshot.rollout_path->native()))
                                : std::nullopt;
      const auto cached = snapshots_.find(id);
      if (path_key && cached != snapshots_.end() && cached->second.rollout_path == snapshot.rollout_path &&
          has_cursor(*path_key)) {
        // The append reads keep this file's whole conversation: only what the file's head
        // and tail say of its state is taken, the messages stay as read.
        CodexSessionSnapshot kept = std::move(cached->second);
        snapshot.items.clear();
        merge_jsonl_snapshot(kept, std::move(snapshot));
        snapshot = std::move(kept);
        kept_files.insert(*path_key);
      } else if (path_key) {
        // A head-and-tail snapshot: the next append read takes the file whole.
        forget_cursor(*path_key);
      }
      summaries.push_back(snapshot_summary(source_, snapshot, config_.message_limit));
      cache.insert_or_assign(std::move(id), std::move(snapshot));
    }
    // Files outside the newest ones leave with their cursors: the cache holds no more
    // than a scan does.
    {
      std::lock_guard lock(cursors_.mutex);
      std::erase_if(cursors_.cursors, [&](const auto& entry) { return !kept_files.contains(entry.first); });
    }
    std::erase_if(response_files_, [&](const std::string& path) { return !kept_files.contains(path); });
    snapshots_.swap(cache);
  }
  for (auto& summary : summaries) {
    q::SessionRepositoryEvent event;
    event.kind = q::SessionRepositoryEvent::Kind::kNewSession;
    event.summary = std::move(summary);
    (void)events_.send(std::move(event));
  }
}

boost::asio::awaitable<void> CodexJsonlSessionRepository::refresh_appended(base::rt::Runtime& runtime,
                                                                           std::optional<std::string> session_id) {
  // One append read at a time, from the lookup of a file's snapshot to the merge of what
  // it gained, and no listing in between: nothing is folded in twice.
  auto refreshing = co_await refresh_mutex_.lock();
  std::vector<fs::path> files;
  if (session_id) {
    auto guard = co_await snapshots_mutex_.lock();
    if (const auto it = snapshots_.find(*session_id); it != snapshots_.end() && it->second.rollout_path) {
      files.push_back(*it->second.rollout_path);
    }
  }
  if (files.empty()) {
    // A copy: g++ 12 destroys a coroutine parameter captured by a lambda twice.
    const std::optional<std::string> wanted = session_id;
    std::function<std::vector<fs::path>()> list_job = [root = config_.root, wanted] {
      auto all = kivo_tovik_core::usage::local_jsonl_files(root);
      if (!wanted) return all;
      // A session the cache does not know yet: the files its name is in, when there are.
      std::vector<fs::path> named;
      for (const auto& path : all) {
        if (session_id_from_file_name(path) == *wanted) named.push_back(path);
      }
      return named.empty() ? all : named;
    };
    auto listed = co_await runtime.spawn_blocking(std::move(list_job));
    if (!listed) co_return;
    files = std::move(*listed);
  }
  const kivo_tovik_protocol::AgentProvider provider(kivo_tovik_protocol::AgentProvider::Kind::kCodex);
  for (const auto& found : files) {
    const fs::path path = normalize_path(found);
    std::string stem = "unknown";
    if (path.has_stem() && base::text::is_valid_utf8(path.stem().native())) stem = path.stem().string();
    std::optional<std::string> known;
    bool responses_before = false;
    const std::string path_key = base::text::from_utf8_lossy(path.native());
    {
      auto guard = co_await snapshots_mutex_.lock();
      responses_before = response_files_.contains(path_key);
      for (const auto& [id, snapshot] : snapshots_) {
        if (snapshot.rollout_path && *snapshot.rollout_path == path) {
          known = id;
          break;
        }
      }
    }
    // Without a cursor the cached snapshot (if any) did not come from these reads: the
    // file is read whole and replaces it. With one, only what was appended is read.
    const bool whole = !has_cursor(path_key);
    auto appended =
        co_await kivo_tovik_core::usage::read_local_jsonl_append(runtime, provider, path, cursors_, usage_store_, whole);
    if (!appended) continue;
    // A whole read stops where the cursor does, at the last line feed: a line still
    // being written is parsed once, by the read that finds it finished.
    if (appended->reset) appended->text.resize(appended->text.rfind('\n') + 1);
    if (appended->reset) responses_before = false;
    // Each message is written twice (a response item and an event message), and the
    // two may land in different reads: which of them counts is decided for the whole
    // file, not for each read.
    struct Parsed {
      std::optional<CodexSessionSnapshot> snapshot;
      bool responses_now = false;
    };
    std::function<Parsed()> parse_job = [text = std::move(appended->text), id = known.value_or(stem), path,
                                         line_base = appended->line_base, responses_before]() {
      Parsed out;
      if (!base::text::is_valid_utf8(text)) return out;
      out.responses_now = session_reader::rollout::has_response_messages(text);
      out.snapshot =
          session_reader::rollout::parse_rollout_snapshot_from_line(text, id, path, line_base, responses_before);
      if (out.snapshot) {
        if (auto modified = file_modified_unix(path)) out.snapshot->updated_at = std::to_string(*modified);
      }
      return out;
    };
    auto parsed_job = co_await runtime.spawn_blocking(std::move(parse_job));
    if (!parsed_job || !parsed_job->snapshot) continue;
    auto& parsed = parsed_job->snapshot;
    const bool responses_now = parsed_job->responses_now;
    q::SessionSummary summary;
    std::vector<q::Message> messages;
    {
      auto guard = co_await snapshots_mutex_.lock();
      const std::string key = known.value_or(parsed->session_id);
      const auto it = snapshots_.find(key);
      messages = codex_messages_since(it != snapshots_.end() ? &it->second : nullptr, *parsed);
      CodexSessionSnapshot result;
      if (!appended->reset && it != snapshots_.end()) {
        result = it->second;
        // The first response item of the file: the event messages read before are
        // twins of response items, which come now or came with this read.
        if (responses_now && !responses_before) {
          std::erase_if(result.items, [](const session_reader::CodexHistoryItem& item) {
            return item.is_message() && session_reader::rollout::is_event_message_id(item.id);
          });
        }
        merge_jsonl_snapshot(result, std::move(*parsed));
      } else {
        result = std::move(*parsed);
      }
      if (responses_before || responses_now) {
        response_files_.insert(path_key);
      } else {
        response_files_.erase(path_key);
      }
      summary = snapshot_summary(source_, result, config_.message_limit);
      snapshots_.insert_or_assign(key, std::move(result));
    }
    if (!known) {
      q::SessionRepositoryEvent event;
      event.kind = q::SessionRepositoryEvent::Kind::kNewSession;
      event.summary = summary;
      (void)events_.send(std::move(event));
    }
    if (!messages.empty()) {
      q::SessionRepositoryEvent event;
      event.kind = q::SessionRepositoryEvent::Kind::kAppendedMessages;
      event.key = summary.key;
      event.messages = std::move(messages);
      event.path = base::text::from_utf8_lossy(path.native());
      (void)events_.send(std::move(event));
    }
  }
}

}  // namespace kivo_tovik_agent_codex::repository
