// The Claude session repository over a real home directory: the metadata set, the
// transcript cache (appended bytes only, lines still being written, rewritten files,
// a bad byte), listings of the all-sessions and live repositories with their events,
// histories, and the transcript-derived metadata.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>

#include "kivo_tovik_agent_claude/repository.h"

namespace kivo_tovik_agent_claude::repository {
namespace {

namespace fs = std::filesystem;
using Value = base::json::Value;
using kivo_tovik_protocol::AgentProvider;
using q::MessageRole;

void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void append(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary | std::ios::app) << text; }

void set_mtime(const fs::path& path, std::int64_t unix_seconds) {
  const timespec times[2] = {{static_cast<time_t>(unix_seconds), 0}, {static_cast<time_t>(unix_seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

q::SessionFilter live_only() {
  q::SessionFilter filter;
  filter.live_only = true;
  return filter;
}
q::SessionFilter session(std::string id) {
  q::SessionFilter filter;
  filter.session_id = std::move(id);
  return filter;
}
q::SessionFilter source_id(std::string id) {
  q::SessionFilter filter;
  filter.source_ids = {std::move(id)};
  return filter;
}

std::string user_line(std::string_view text, std::string_view extra = "") {
  return std::string(R"({"type":"user",)") + std::string(extra) + R"("message":{"content":")" + std::string(text) +
         "\"}}\n";
}
std::string assistant_line(std::string_view text) {
  return std::string(R"({"type":"assistant","message":{"content":[{"type":"text","text":")") + std::string(text) +
         "\"}]}}\n";
}

// Processes the test declares running, by pid.
struct LivePids {
  std::mutex mutex;
  std::set<std::uint32_t> pids;
  bool operator()(const LocalSessionMetadata& meta) {
    std::lock_guard lock(mutex);
    return pids.contains(meta.pid);
  }
};

class ClaudeRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "claude-repo-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  std::shared_ptr<ClaudeJsonlSessionRepository> make(bool include_all) {
    auto config = include_all ? ClaudeJsonlRepositoryConfig::default_all(home_)
                              : ClaudeJsonlRepositoryConfig::default_live(home_);
    return ClaudeJsonlSessionRepository::with_usage_store_and_live_process_validator(
        runtime_, *config, nullptr, [live = live_](const LocalSessionMetadata& m) { return (*live)(m); });
  }
  fs::path projects() const { return home_ / ".claude/projects"; }
  void live_file(std::string_view id, std::uint32_t pid, std::string_view cwd) {
    spit(home_ / ".claude/sessions" / (std::string(id) + ".json"),
         R"({"sessionId":")" + std::string(id) + R"(","pid":)" + std::to_string(pid) + R"(,"cwd":")" +
             std::string(cwd) + R"(","kind":"interactive"})");
  }
  RefreshStats refresh(ClaudeJsonlSessionRepository& repo) { return runtime_.block_on(repo.refresh()); }
  std::vector<q::SessionSummary> list(ClaudeJsonlSessionRepository& repo, q::SessionFilter filter = {}) {
    auto rows = runtime_.block_on(repo.list_sessions(std::move(filter)));
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<q::SessionSummary>{};
  }
  std::expected<q::HistorySnapshot, TovikError> history(ClaudeJsonlSessionRepository& repo, q::SessionKey key) {
    return runtime_.block_on(repo.get_history(std::move(key)));
  }
  static std::vector<q::SessionRepositoryEvent> drain(base::rt::BroadcastReceiver<q::SessionRepositoryEvent>& rx) {
    std::vector<q::SessionRepositoryEvent> out;
    while (auto event = rx.try_recv()) out.push_back(std::move(*event));
    return out;
  }

  fs::path home_;
  base::rt::Runtime runtime_;
  std::shared_ptr<LivePids> live_ = std::make_shared<LivePids>();
};

TEST_F(ClaudeRepository, RefreshReadsOnlyAppendedBytesAndAnnouncesWhatIsNew) {
  live_file("s1", 0, "/w/app");
  const auto transcript = projects() / "-w-app/s1.jsonl";
  spit(transcript, user_line("first prompt", R"("uuid":"u1",)") + assistant_line("answer") + user_line("again"));
  auto repo = make(true);
  auto events = repo->subscribe();

  const auto first = refresh(*repo);
  EXPECT_EQ(first.bytes_read, fs::file_size(transcript));
  auto got = drain(events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, q::SessionRepositoryEvent::Kind::kNewSession);
  EXPECT_EQ(got[0].summary->message_count, 3u);

  // Two lines appended, one blank, and a line still being written.
  const std::string tail = "\n" + assistant_line("more");
  const std::string partial = R"({"type":"user","message":{"content":"late"}})";
  append(transcript, tail + partial);
  const auto second = refresh(*repo);
  EXPECT_EQ(second.bytes_read, tail.size());
  got = drain(events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, q::SessionRepositoryEvent::Kind::kAppendedMessages);
  EXPECT_EQ(got[0].key, repo->source().key("s1"));
  EXPECT_EQ(got[0].path, transcript.string());
  ASSERT_EQ(got[0].messages.size(), 1u);
  EXPECT_EQ(got[0].messages[0].id, session_reader::stable_message_id("s1", 4, MessageRole::kAssistant, "more"));

  // Once its line feed is written the late line gets its whole-file index.
  append(transcript, "\n");
  refresh(*repo);
  auto snapshot = history(*repo, repo->source().key("s1"));
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  const auto whole = session_reader::parse_session_messages(
      user_line("first prompt", R"("uuid":"u1",)") + assistant_line("answer") + user_line("again") + tail + partial,
      "s1");
  EXPECT_EQ(snapshot->messages, whole);
  EXPECT_EQ(snapshot->messages.front().id, "u1");
  EXPECT_EQ(snapshot->path, transcript.string());
  EXPECT_EQ(snapshot->source, q::HistorySource::kLocalFile);
  EXPECT_TRUE(snapshot->complete);
  EXPECT_EQ(snapshot->updated_at_unix_seconds, file_modified_unix(transcript));

  // Nothing new: no read, no event.
  drain(events);
  EXPECT_EQ(refresh(*repo).bytes_read, 0u);
  EXPECT_TRUE(drain(events).empty());

  // Rewritten shorter: a full read, and everything counts as appended.
  spit(transcript, user_line("rewritten"));
  refresh(*repo);
  got = drain(events);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].messages.size(), 1u);
  EXPECT_EQ(got[0].messages[0].text, "rewritten");
}

// The cache keeps what a listing shows (count, preview, title), not the messages: a
// history reads its transcript when asked, so it holds what the file holds now.
TEST_F(ClaudeRepository, HistoriesReadTheTranscriptWhenAsked) {
  live_file("s3", 0, "/w");
  const auto transcript = projects() / "-w/s3.jsonl";
  spit(transcript, user_line("one") + assistant_line("two"));
  auto repo = make(true);
  refresh(*repo);
  auto rows = list(*repo);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message_count, 2u);
  EXPECT_EQ(rows[0].preview, "two");
  append(transcript, user_line("three"));
  auto snapshot = history(*repo, repo->source().key("s3"));
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->messages.size(), 3u);
  EXPECT_EQ(snapshot->messages[2].text, "three");
  // The listing moves on at the next refresh, which reads the new line only.
  EXPECT_EQ(refresh(*repo).bytes_read, user_line("three").size());
  rows = list(*repo);
  EXPECT_EQ(rows[0].message_count, 3u);
  EXPECT_EQ(rows[0].preview, "three");
  // A transcript that cannot be read (gone while the session had messages, or something
  // else in its place mid-rotation) is an error, not an empty history; the next request
  // reads it again.
  fs::remove(transcript);
  snapshot = history(*repo, repo->source().key("s3"));
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind(), TovikError::Kind::kIo);
  fs::create_directory(transcript);
  snapshot = history(*repo, repo->source().key("s3"));
  ASSERT_FALSE(snapshot);
  EXPECT_NE(snapshot.error().text().find(transcript.string()), std::string::npos) << snapshot.error().text();
  fs::remove(transcript);
  spit(transcript, user_line("one") + assistant_line("two") + user_line("three"));
  snapshot = history(*repo, repo->source().key("s3"));
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(snapshot->messages.size(), 3u);
  // A session whose transcript is not written yet has an empty history.
  live_file("fresh", 0, "/w");
  refresh(*repo);
  snapshot = history(*repo, repo->source().key("fresh"));
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_TRUE(snapshot->messages.empty());
}

TEST_F(ClaudeRepository, ABadByteCostsOnlyItsLineAndAFullReadWaitsForAnUnfinishedLine) {
  live_file("s2", 0, "/w");
  const auto transcript = projects() / "-w/s2.jsonl";
  spit(transcript, user_line("ok one") + "{\"type\":\"user\",\"message\":{\"content\":\"bad \xff\"}}\n" +
                       assistant_line("ok two") + R"({"type":"user","message":{"content":"unfinished"}})");
  auto repo = make(true);
  refresh(*repo);
  auto snapshot = history(*repo, repo->source().key("s2"));
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->messages.size(), 2u);
  EXPECT_EQ(snapshot->messages[1].text, "ok two");
  append(transcript, "\n");
  refresh(*repo);
  snapshot = history(*repo, repo->source().key("s2"));
  ASSERT_EQ(snapshot->messages.size(), 3u);
  EXPECT_EQ(snapshot->messages[2].id, session_reader::stable_message_id("s2", 3, MessageRole::kUser, "unfinished"));
}

TEST_F(ClaudeRepository, LiveRepositoryKeepsRunningSessionsAndAnnouncesRemovals) {
  live_file("alive", 100, "/w");
  live_file("ended", 101, "/w");
  spit(home_ / "Library/Application Support/Claude/claude-code-sessions/d.json",
       R"({"sessionId":"local_9","cliSessionId":"desk","cwd":"/d","createdAt":"2025-01-01T00:00:00Z"})");
  live_->pids = {100};
  auto all = make(true);
  auto live = make(false);
  refresh(*all);
  refresh(*live);
  auto ids = [](const std::vector<q::SessionSummary>& rows) {
    std::set<std::string> out;
    for (const auto& row : rows) out.insert(row.key.session_id);
    return out;
  };
  EXPECT_EQ(ids(list(*all)), (std::set<std::string>{"alive", "ended", "desk"}));
  EXPECT_EQ(ids(list(*live)), (std::set<std::string>{"alive"}));
  EXPECT_EQ(ids(list(*all, live_only())), (std::set<std::string>{"alive"}));

  auto events = live->subscribe();
  {
    std::lock_guard lock(live_->mutex);
    live_->pids.clear();
  }
  refresh(*live);
  EXPECT_TRUE(list(*live).empty());
  const auto got = drain(events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, q::SessionRepositoryEvent::Kind::kRemovedSession);
  EXPECT_EQ(got[0].key, live->source().key("alive"));
  refresh(*all);
  EXPECT_EQ(list(*all).size(), 3u);  // the all-sessions repository never removes

  const auto rows = list(*all);
  const auto desk = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.key.session_id == "desk"; });
  ASSERT_NE(desk, rows.end());
  EXPECT_EQ(desk->client_kind, q::SessionClientKind(q::ClientKnown::kDesktop));
  EXPECT_EQ(desk->local_process_id, std::nullopt);
  ASSERT_EQ(desk->identity_aliases.size(), 3u);
  EXPECT_EQ(desk->identity_aliases[2].id, "local_9");
}

TEST_F(ClaudeRepository, TranscriptOnlyAndMisplacedTranscriptsAreFoundByTheTranscriptPass) {
  // Known only from its transcript.
  const auto lone = projects() / "-home-ana-app/lone.jsonl";
  spit(lone, std::string(R"({"type":"system","cwd":"/home/ana/app","timestamp":"2025-06-01T08:00:00Z"})") + "\n" +
                 user_line("  fix   the build ") + assistant_line("done"));
  // Known from a live file whose cwd does not give the directory Claude Code used.
  live_file("moved", 7, "/w/real");
  const auto misplaced = projects() / "-elsewhere/moved.jsonl";
  spit(misplaced, std::string(R"({"type":"ai-title","aiTitle":"Generated"})") + "\n" + user_line("prompt"));
  // Deeper files are not sessions.
  spit(projects() / "-home-ana-app/lone/sub.jsonl", user_line("sub"));

  auto live = make(false);
  live_->pids = {7};
  refresh(*live);
  auto rows = list(*live);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message_count, 0u);

  auto all = make(true);
  refresh(*all);
  rows = list(*all);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key.session_id);
    if (row.key.session_id == "lone") {
      EXPECT_EQ(row.client_kind, q::SessionClientKind(q::ClientKnown::kCli));
      EXPECT_EQ(row.surface_kind, kivo_tovik_protocol::agent_surface::AgentSurfaceKind(
                                      kivo_tovik_protocol::agent_surface::SurfaceKnown::kCli));
      EXPECT_EQ(row.local_process_id, std::nullopt);
      EXPECT_EQ(row.title, "fix the build");
      EXPECT_EQ(row.working_dir, "/home/ana/app");
      EXPECT_EQ(row.preview, "done");
    } else {
      EXPECT_EQ(row.key.session_id, "moved");
      EXPECT_EQ(row.title, "Generated");
      EXPECT_EQ(row.message_count, 1u);
      EXPECT_EQ(row.local_process_id, 7u);  // the live metadata is kept
      EXPECT_EQ(row.working_dir, "/w/real");
      EXPECT_EQ(row.client_kind, q::SessionClientKind::custom("interactive"));
    }
  }
}

TEST_F(ClaudeRepository, NewestFirstAndHistoriesOfThisRepositoryOnly) {
  live_file("old", 0, "/w");
  live_file("new", 0, "/w");
  live_file("empty", 0, "/nowhere");
  spit(projects() / "-w/old.jsonl", user_line("a"));
  spit(projects() / "-w/new.jsonl", user_line("b"));
  set_mtime(projects() / "-w/old.jsonl", 1'000);
  set_mtime(projects() / "-w/new.jsonl", 2'000);
  // An id that is no file name: listed, without a transcript.
  spit(home_ / ".claude/sessions/odd.json", R"({"sessionId":"../../etc/x","pid":0,"cwd":"/w"})");
  auto repo = make(true);
  refresh(*repo);
  const auto rows = list(*repo);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].key.session_id, "new");
  EXPECT_EQ(rows[1].key.session_id, "old");
  EXPECT_FALSE(rows[2].updated_at_unix_seconds);
  EXPECT_FALSE(rows[3].updated_at_unix_seconds);
  const auto odd = history(*repo, repo->source().key("../../etc/x"));
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->messages.empty());
  EXPECT_EQ(odd->path, std::nullopt);

  EXPECT_EQ(list(*repo, session("old")).size(), 1u);
  EXPECT_TRUE(list(*repo, source_id("other")).empty());
  for (const auto& key : {q::SessionKey{"jsonl", "old", AgentProvider(AgentProvider::Kind::kCodex)},
                          q::SessionKey{"other", "old", AgentProvider(AgentProvider::Kind::kClaudeCode)},
                          repo->source().key("missing")}) {
    const auto got = history(*repo, key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "session not found: " + key.session_id);
  }
}

// Sessions known only from a transcript are kept for the most recently modified
// transcripts: an older one leaves the cache with its read position, is not read again
// while it stays old, and its history is still read from its file.
TEST_F(ClaudeRepository, KeepsTheNewestTranscriptSessionsAndReadsAnOlderOneWhenAsked) {
  constexpr std::size_t kOlder = 40;
  const std::size_t files = kKeptTranscriptSessions + kOlder;
  auto transcript = [&](std::size_t i) {
    return projects() / ("-w-p" + std::to_string(i % 3)) / ("t" + std::to_string(i) + ".jsonl");
  };
  for (std::size_t i = 0; i < files; ++i) {
    spit(transcript(i), user_line("prompt " + std::to_string(i)) + assistant_line("answer " + std::to_string(i)));
    set_mtime(transcript(i), 1'000 + static_cast<std::int64_t>(i));
  }
  // A session of a live-session file stays whatever its transcript's age.
  live_file("live", 0, "/w/live");
  spit(projects() / "-w-live/live.jsonl", user_line("kept"));
  set_mtime(projects() / "-w-live/live.jsonl", 10);
  auto repo = make(true);

  const auto first = refresh(*repo);
  EXPECT_EQ(first.cached_sessions, kKeptTranscriptSessions + 1);
  EXPECT_EQ(first.read_positions, kKeptTranscriptSessions + 1);
  auto ids = [&] {
    std::set<std::string> out;
    for (const auto& row : list(*repo)) out.insert(row.key.session_id);
    return out;
  };
  auto listed = ids();
  EXPECT_EQ(listed.size(), kKeptTranscriptSessions + 1);
  EXPECT_TRUE(listed.contains("live"));
  EXPECT_TRUE(listed.contains("t" + std::to_string(kOlder)));
  EXPECT_TRUE(listed.contains("t" + std::to_string(files - 1)));
  EXPECT_FALSE(listed.contains("t" + std::to_string(kOlder - 1)));
  // Nothing changed: the older transcripts are not opened again.
  const auto again = refresh(*repo);
  EXPECT_EQ(again.bytes_read, 0u);
  EXPECT_EQ(again.cached_sessions, kKeptTranscriptSessions + 1);

  // An old session written to again is the newest: read whole, and the oldest kept goes.
  append(transcript(5), assistant_line("back"));
  const auto touched = refresh(*repo);
  EXPECT_EQ(touched.bytes_read, fs::file_size(transcript(5)));
  EXPECT_EQ(touched.read_positions, kKeptTranscriptSessions + 1);
  listed = ids();
  EXPECT_EQ(listed.size(), kKeptTranscriptSessions + 1);
  EXPECT_TRUE(listed.contains("t5"));
  EXPECT_FALSE(listed.contains("t" + std::to_string(kOlder)));

  // A transcript new since the last refresh is listed at once.
  spit(projects() / "-w-new/fresh.jsonl", user_line("new"));
  EXPECT_EQ(refresh(*repo).cached_sessions, kKeptTranscriptSessions + 1);
  EXPECT_TRUE(ids().contains("fresh"));

  const auto older = history(*repo, repo->source().key("t0"));
  ASSERT_TRUE(older) << older.error().display();
  ASSERT_EQ(older->messages.size(), 2u);
  EXPECT_EQ(older->messages[1].text, "answer 0");
  EXPECT_EQ(older->path, transcript(0).string());
  EXPECT_EQ(older->updated_at_unix_seconds, 1'000);
  EXPECT_TRUE(older->complete);
  EXPECT_EQ(older->messages, session_reader::parse_session_messages(
                                 user_line("prompt 0") + assistant_line("answer 0"), "t0"));
  // The live repository reads no transcript it does not list.
  EXPECT_FALSE(history(*make(false), repo->source().key("t0")));
}

TEST(ClaudeMetadata, SetMergesTheDesktopRegistry) {
  std::string pattern = (fs::temp_directory_path() / "claude-meta-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  spit(dir / "sessions/a.json", R"({"sessionId":"both","pid":5,"kind":"interactive","startedAt":"t0"})");
  spit(dir / "registry/x.json", R"({"sessionId":"local_1","cliSessionId":"both","cwd":"/from-registry"})");
  spit(dir / "registry/y.json", R"({"sessionId":"local_2","cliSessionId":"only","createdAt":99})");
  const auto set = scan_metadata_set(dir / "sessions", dir / "registry");
  ASSERT_EQ(set.size(), 2u);
  const auto& both = set.at("both");
  EXPECT_EQ(both.pid, 5u);
  EXPECT_EQ(both.kind, "interactive");
  EXPECT_EQ(both.entrypoint, "desktop");
  EXPECT_EQ(both.desktop_session_id, "local_1");
  EXPECT_EQ(both.cwd, "/from-registry");
  const auto& only = set.at("only");
  EXPECT_EQ(only.pid, 0u);
  EXPECT_EQ(only.kind, "desktop");
  EXPECT_EQ(only.started_at, "99");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TEST(ClaudeMetadata, FromTranscriptHeadAndTopLevelFiles) {
  std::string pattern = (fs::temp_directory_path() / "claude-meta-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  std::string late;
  for (int i = 0; i < 100; ++i) late += R"({"type":"x","timestamp":"t"})" "\n";
  late += R"({"cwd":"/too/late"})" "\n";
  spit(dir / "p/late.jsonl", late);
  spit(dir / "p/times.jsonl", std::string(R"({"timestamp":"","created_at":"2025-01-01T00:00:00Z","cwd":"/c"})") + "\n");
  const auto a = metadata_from_project_jsonl(dir / "p/late.jsonl");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->cwd, std::nullopt);
  EXPECT_EQ(a->started_at, "t");
  EXPECT_EQ(a->kind, "history");
  EXPECT_EQ(a->entrypoint, "cli");
  EXPECT_EQ(base::json::write(a->raw),
            R"({"sessionId":"late","pid":0,"cwd":null,"startedAt":"t","kind":"history","entrypoint":"cli"})");
  const auto b = metadata_from_project_jsonl(dir / "p/times.jsonl");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->started_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(b->cwd, "/c");
  EXPECT_FALSE(metadata_from_project_jsonl(dir / "p/missing.jsonl"));

  const fs::path root = "/h/.claude/projects";
  EXPECT_TRUE(is_top_level_project_jsonl(root, root / "-Users-ana-app/abc.jsonl"));
  EXPECT_FALSE(is_top_level_project_jsonl(root, root / "-Users-ana-app/abc/x.jsonl"));
  EXPECT_FALSE(is_top_level_project_jsonl(root, root / "abc.jsonl"));
  EXPECT_FALSE(is_top_level_project_jsonl(root, "/h/.claude/projects2/p/abc.jsonl"));
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TEST(ClaudeMetadata, ClientKinds) {
  struct Case {
    std::optional<std::string> entrypoint, kind;
    q::SessionClientKind want;
  };
  const Case cases[] = {
      {"CLI", "desktop", q::ClientKnown::kCli},   {std::nullopt, "App", q::ClientKnown::kDesktop},
      {"jsonl", std::nullopt, q::ClientKnown::kUnknown}, {std::nullopt, std::nullopt, q::ClientKnown::kUnknown},
      {"sdk-TS", "cli", q::SessionClientKind::custom("sdk-TS")},
  };
  for (const auto& c : cases) {
    LocalSessionMetadata meta;
    meta.entrypoint = c.entrypoint;
    meta.kind = c.kind;
    EXPECT_EQ(claude_client_kind(meta), c.want) << c.entrypoint.value_or("-") << " " << c.kind.value_or("-");
  }
  EXPECT_FALSE(ClaudeJsonlRepositoryConfig::default_all(std::nullopt));
  EXPECT_FALSE(ClaudeJsonlRepositoryConfig::default_live(std::nullopt));
}

}  // namespace
}  // namespace kivo_tovik_agent_claude::repository
