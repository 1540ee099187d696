#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_codex/repository.h"
#include "kivo_tovik_agent_codex/session_reader/rollout.h"

// A namespace of the file's own: its helpers keep their short names beside those of the
// other test files that share its unit.
namespace codex_repository_test {
namespace {

namespace fs = std::filesystem;
namespace repo = kivo_tovik_agent_codex::repository;
namespace q = kivo_tovik_protocol::session_query;
using kivo_tovik_agent_codex::session_reader::CodexSessionSnapshot;
using kivo_tovik_agent_codex::session_reader::CodexSessionPhase;
using Value = base::json::Value;

class TempDir {
 public:
  TempDir() {
    char dir[] = "/tmp/codex-repo-XXXXXX";
    path_ = ::mkdtemp(dir);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text, std::int64_t mtime = 0) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (mtime != 0) {
    struct utimbuf times {static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    ::utime(path.c_str(), &times);
  }
}

std::string user(const std::string& text, const std::string& ts = "2025-03-01T10:15:30.250Z") {
  return R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":)" +
         Value(text).dump() + "}]}}\n";
}
std::string answer(const std::string& text) {
  return R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":)" +
         Value(text).dump() + "}]}}\n";
}

TEST(CodexRepository, SessionIdsFromFileNames) {
  const struct {
    const char* file;
    const char* id;
  } cases[] = {
      {"rollout-a-0199a0b1-2c3d-4e5f-8a9b-0c1d2e3f4a5b.jsonl", "0199a0b1-2c3d-4e5f-8a9b-0c1d2e3f4a5b"},
      {"notes.jsonl", "notes"},
      // 40 bytes, but the last 36 hold three dashes.
      {"rollout-0199a0b12c3d4e5f-8a9b-0c1d2e3f4a.jsonl", "rollout-0199a0b12c3d4e5f-8a9b-0c1d2e3f4a"},
      {"\xff\xfe.jsonl", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(repo::session_id_from_file_name(fs::path("/x") / c.file), c.id);
  }
}

TEST(CodexRepository, Timestamps) {
  EXPECT_EQ(repo::timestamp_to_unix("1760000000"), 1760000000);
  EXPECT_EQ(repo::timestamp_to_unix("-5"), -5);
  EXPECT_EQ(repo::timestamp_to_unix("+7"), 7);
  EXPECT_EQ(repo::timestamp_to_unix("2025-03-01T10:15:30.250Z"), 1740824130);
  EXPECT_EQ(repo::timestamp_to_unix("2025-03-01T11:15:30+01:00"), 1740824130);
  EXPECT_EQ(repo::timestamp_to_unix("yesterday"), std::nullopt);
  EXPECT_EQ(repo::timestamp_to_unix("99999999999999999999"), std::nullopt);
  EXPECT_EQ(repo::timestamp_to_unix(std::nullopt), std::nullopt);
}

// Whole up to 262,144 bytes, head and tail beyond; a small file that is not UTF-8 is
// refused, a large one decoded with replacements.
TEST(CodexRepository, FileSizeBoundary) {
  TempDir dir;
  const std::string meta = R"({"type":"session_meta","payload":{"id":"sid","cwd":"/head","title":"Head title"}})" "\n";
  const std::string last = user("last prompt") + answer("last answer");
  auto padded = [&](std::uint64_t size) {
    std::string text = meta;
    const std::string pad_line = R"({"type":"noise","payload":{}})" "\n";
    while (text.size() + pad_line.size() + last.size() <= size) text += pad_line;
    text += std::string(size - text.size() - last.size() - 1, ' ') + "\n" + last;
    EXPECT_EQ(text.size(), size);
    return text;
  };
  const auto whole = dir.path() / "whole.jsonl";
  write_file(whole, padded(repo::kWholeFileLimit), 1700000000);
  auto s = repo::read_jsonl_summary_snapshot(whole);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->session_id, "sid");
  EXPECT_EQ(s->items.size(), 2u);
  EXPECT_EQ(s->updated_at, "1700000000");

  // One byte more: head and tail.
  const std::string big = padded(repo::kWholeFileLimit + 1);
  const auto large = dir.path() / "large.jsonl";
  write_file(large, big, 1700000001);
  s = repo::read_jsonl_summary_snapshot(large);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->session_id, "sid");
  EXPECT_EQ(s->cwd, "/head");
  EXPECT_EQ(s->title, "Head title");
  EXPECT_EQ(s->preview, "last answer");
  EXPECT_EQ(s->phase, CodexSessionPhase::kIdle);
  EXPECT_EQ(s->updated_at, "1700000001");

  const auto bad_small = dir.path() / "bad-small.jsonl";
  write_file(bad_small, meta + "\xff\n");
  EXPECT_FALSE(repo::read_jsonl_summary_snapshot(bad_small).has_value());
  const auto bad_large = dir.path() / "bad-large.jsonl";
  write_file(bad_large, "\xff" + big);
  EXPECT_TRUE(repo::read_jsonl_summary_snapshot(bad_large).has_value());
  EXPECT_FALSE(repo::read_jsonl_summary_snapshot(dir.path() / "missing.jsonl").has_value());
}

TEST(CodexRepository, RecentFilesNewestFirstThenByPath) {
  TempDir dir;
  write_file(dir.path() / "2025/b.jsonl", "{}", 1000);
  write_file(dir.path() / "2025/a.jsonl", "{}", 1000);
  write_file(dir.path() / "c.jsonl", "{}", 2000);
  write_file(dir.path() / "d.txt", "{}", 3000);
  const auto files = repo::recent_local_jsonl_files(dir.path(), 2);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], dir.path() / "c.jsonl");
  EXPECT_EQ(files[1], dir.path() / "2025/a.jsonl");
}

TEST(CodexRepository, MessagesSince) {
  auto snapshot_of = [](int count, const std::string& second = "m1") {
    CodexSessionSnapshot s;
    s.session_id = "s";
    for (int i = 0; i < count; ++i) {
      kivo_tovik_agent_codex::session_reader::CodexHistoryItem item;
      item.id = "id" + std::to_string(i);
      item.text = i == 1 ? second : "m" + std::to_string(i);
      s.items.push_back(item);
    }
    return s;
  };
  const auto previous = snapshot_of(3);
  auto since = repo::codex_messages_since(&previous, snapshot_of(5));
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].id, "id3");
  EXPECT_EQ(repo::codex_messages_since(&previous, snapshot_of(5, "changed")).size(), 5u);
  EXPECT_EQ(repo::codex_messages_since(&previous, snapshot_of(2)).size(), 2u);
  EXPECT_TRUE(repo::codex_messages_since(nullptr, snapshot_of(5)).empty());
}

TEST(CodexRepository, ListsAndReadsTheCachedSnapshots) {
  base::rt::Runtime runtime;
  TempDir dir;
  std::string long_session = R"({"type":"session_meta","payload":{"id":"long","cwd":"/w","source":"cli"}})" "\n";
  for (int i = 0; i < 55; ++i) long_session += (i % 2 == 0 ? user("p" + std::to_string(i)) : answer("a" + std::to_string(i)));
  write_file(dir.path() / "2025/rollout-long.jsonl", long_session, 2000);
  write_file(dir.path() / "tools.jsonl",
             R"({"type":"response_item","payload":{"type":"function_call","call_id":"c","name":"shell"}})" "\n", 1000);
  const auto repository = repo::CodexJsonlSessionRepository::with_usage_store({dir.path(), 40}, nullptr);
  runtime.block_on(repository->refresh_from_files(runtime));
  auto rows = runtime.block_on(repository->list_sessions({}));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  const auto& row = rows->front();
  EXPECT_EQ(row.key, (q::SessionKey{"jsonl", "long", kivo_tovik_protocol::AgentProvider(kivo_tovik_protocol::AgentProvider::Kind::kCodex)}));
  EXPECT_EQ(row.message_count, 40u);
  EXPECT_EQ(row.updated_at_unix_seconds, 2000);
  EXPECT_EQ(row.title, "p0");
  EXPECT_EQ(row.working_dir, "/w");
  EXPECT_EQ(row.client_kind, q::SessionClientKind(q::ClientKnown::kCli));
  EXPECT_EQ(row.identity_aliases.size(), 3u);
  EXPECT_EQ(rows->back().message_count, std::nullopt);
  EXPECT_EQ(rows->back().phase, q::SessionPhase::kProcessing);
  EXPECT_EQ(rows->back().client_kind, q::SessionClientKind(q::ClientKnown::kUnknown));

  q::SessionFilter live;
  live.live_only = true;
  EXPECT_TRUE(runtime.block_on(repository->list_sessions(live))->empty());

  auto history = runtime.block_on(repository->get_history(row.key));
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->messages.size(), 40u);
  EXPECT_EQ(history->messages.back().text, "p54");
  EXPECT_EQ(history->messages.back().created_at, 1740824130);
  EXPECT_EQ(history->source, q::HistorySource::kPartialTail);
  EXPECT_FALSE(history->complete);
  EXPECT_EQ(history->limit, 40u);
  EXPECT_EQ(history->path, (dir.path() / "2025/rollout-long.jsonl").string());

  for (auto key : {repo::app_server_source().key("long"),
                   q::SessionKey{"jsonl", "long", kivo_tovik_protocol::AgentProvider(
                                                      kivo_tovik_protocol::AgentProvider::Kind::kClaudeCode)},
                   repository->source().key("absent")}) {
    auto missing = runtime.block_on(repository->get_history(key));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "session not found: " + key.session_id);
  }
}

// Appends read between list refreshes, as the application lists before each history
// read: every message once, a line finished across two reads once, through a linked
// root as well.
TEST(CodexRepository, IncrementalReadsShowEachMessageOnce) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked root" : "plain root");
    base::rt::Runtime runtime;
    TempDir dir;
    const fs::path real = dir.path() / "real";
    fs::create_directories(real);
    fs::path root = real;
    if (linked) {
      root = dir.path() / "link";
      fs::create_directory_symlink(real, root);
    }
    const fs::path file = real / "2025" / "rollout-s1.jsonl";
    write_file(file, R"({"type":"session_meta","payload":{"id":"s1","cwd":"/w"}})" "\n" + user("one") + answer("two"));
    const auto append = [&](const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::app) << text; };
    const auto repository = repo::CodexJsonlSessionRepository::with_usage_store({root, 100}, nullptr);
    const auto texts = [&] {
      std::vector<std::string> out;
      auto history = runtime.block_on(repository->get_history(repository->source().key("s1")));
      EXPECT_TRUE(history.has_value());
      if (history) {
        for (const auto& message : history->messages) out.push_back(message.text);
      }
      return out;
    };
    const auto list_then_read = [&] {
      runtime.block_on(repository->refresh_summaries(runtime));
      runtime.block_on(repository->refresh_appended(runtime));
    };
    list_then_read();
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two"}));
    append(user("three"));
    list_then_read();
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "three"}));
    runtime.block_on(repository->refresh_appended(runtime));
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "three"}));

    const std::string four = answer("four");
    append(four.substr(0, 25));
    runtime.block_on(repository->refresh_appended(runtime));
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "three"}));
    append(four.substr(25));
    runtime.block_on(repository->refresh_appended(runtime));
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "three", "four"}));
    list_then_read();
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "three", "four"}));
    auto rows = runtime.block_on(repository->list_sessions({}));
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), 1u);
  }
}

// Bytes this process has read so far (every read call, page cache included).
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

// A history read as the application does it without an app server (list, then read the
// session's file) reads a long file whole once; later reads take only what it gained, and
// the other files are not touched again while they do not change.
TEST(CodexRepository, HistoryReadsTakeOnlyWhatChanged) {
  base::rt::Runtime runtime;
  TempDir dir;
  const fs::path file = dir.path() / "2025" / "rollout-big.jsonl";
  std::string text = R"({"type":"session_meta","payload":{"id":"big","cwd":"/w"}})" "\n";
  const std::string filler(1000, 'x');
  for (int i = 0; i < 3000; ++i) text += (i % 2 == 0 ? user("p" + std::to_string(i) + filler) : answer("a" + filler));
  write_file(file, text);
  for (int i = 0; i < 20; ++i) {
    write_file(dir.path() / "2025" / ("rollout-other" + std::to_string(i) + ".jsonl"),
               R"({"type":"session_meta","payload":{"id":"o)" + std::to_string(i) + R"("}})" "\n" + user("hi"));
  }
  const auto repository = repo::CodexJsonlSessionRepository::with_usage_store({dir.path(), 40}, nullptr);
  const auto list_then_read = [&] {
    const auto before = bytes_read();
    runtime.block_on(repository->refresh_summaries(runtime));
    runtime.block_on(repository->refresh_appended(runtime, std::string("big")));
    return bytes_read() - before;
  };
  const auto last_text = [&] {
    auto history = runtime.block_on(repository->get_history(repository->source().key("big")));
    EXPECT_TRUE(history.has_value());
    return history && !history->messages.empty() ? history->messages.back().text : std::string();
  };
  const auto first = list_then_read();
  EXPECT_GE(first, text.size());
  EXPECT_EQ(last_text(), "a" + filler);
  // Nothing changed: neither the listing nor the history read reads a file.
  EXPECT_LT(list_then_read(), 64u * 1024);
  // One line appended: the listing reads that file's head and tail, the history read
  // the new line only.
  std::ofstream(file, std::ios::binary | std::ios::app) << user("latest");
  EXPECT_LT(list_then_read(), 2 * repo::kHeadTailBytes + 64u * 1024);
  EXPECT_EQ(last_text(), "latest");
  auto history = runtime.block_on(repository->get_history(repository->source().key("big")));
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->messages.size(), 40u);
  EXPECT_EQ(history->messages[history->messages.size() - 2].text, "a" + filler);
  // The listing still shows every file.
  EXPECT_EQ(runtime.block_on(repository->list_sessions({}))->size(), 21u);
}

// Listings and append reads started together, as concurrent requests do: each message
// shows once after every round.
TEST(CodexRepository, AListingDuringAnAppendReadDoublesNothing) {
  base::rt::Runtime runtime;
  TempDir dir;
  const fs::path file = dir.path() / "2025" / "rollout-s1.jsonl";
  write_file(file, R"({"type":"session_meta","payload":{"id":"s1","cwd":"/w"}})" "\n" + user("m0"));
  const auto repository = repo::CodexJsonlSessionRepository::with_usage_store({dir.path(), 1000}, nullptr);
  std::vector<std::string> expected{"m0"};
  for (int round = 1; round <= 40; ++round) {
    const std::string text = "m" + std::to_string(round);
    std::ofstream(file, std::ios::binary | std::ios::app) << user(text);
    expected.push_back(text);
    auto both = [&]() -> boost::asio::awaitable<void> {
      auto read = runtime.spawn(repository->refresh_appended(runtime, std::string("s1")));
      auto list = runtime.spawn(repository->refresh_summaries(runtime));
      auto again = runtime.spawn(repository->refresh_appended(runtime));
      (void)co_await read.join();
      (void)co_await list.join();
      (void)co_await again.join();
    };
    runtime.block_on(both());
    runtime.block_on(repository->refresh_appended(runtime, std::string("s1")));
    auto history = runtime.block_on(repository->get_history(repository->source().key("s1")));
    ASSERT_TRUE(history.has_value());
    std::vector<std::string> texts;
    for (const auto& message : history->messages) texts.push_back(message.text);
    ASSERT_EQ(texts, expected) << "round " << round;
  }
}

std::string event(const std::string& kind, const std::string& text) {
  return R"({"type":"event_msg","payload":{"type":")" + kind + R"(","message":)" + Value(text).dump() + "}}\n";
}

// Codex writes each message twice, as a response item and as an event message; when
// the two land in different reads, the message still shows once. A file of event
// messages alone keeps them all.
TEST(CodexRepository, AMessageWhoseTwinComesInAnotherReadShowsOnce) {
  const std::string meta = R"({"type":"session_meta","payload":{"id":"s1","cwd":"/w"}})" "\n";
  const struct {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> texts;
  } cases[] = {
      {"response item first", {meta + user("hi"), event("user_message", "hi") + answer("yo"), event("agent_message", "yo")},
       {"hi", "yo"}},
      {"event message first", {meta + event("user_message", "hi"), user("hi") + event("agent_message", "yo"), answer("yo")},
       {"hi", "yo"}},
      {"event messages only", {meta + event("user_message", "a"), event("agent_message", "b")}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::rt::Runtime runtime;
    TempDir dir;
    const fs::path file = dir.path() / "2025" / "rollout-s1.jsonl";
    write_file(file, "");
    const auto repository = repo::CodexJsonlSessionRepository::with_usage_store({dir.path(), 100}, nullptr);
    for (const auto& text : c.reads) {
      std::ofstream(file, std::ios::binary | std::ios::app) << text;
      runtime.block_on(repository->refresh_appended(runtime));
    }
    auto history = runtime.block_on(repository->get_history(repository->source().key("s1")));
    ASSERT_TRUE(history.has_value());
    std::vector<std::string> texts;
    for (const auto& message : history->messages) texts.push_back(message.text);
    EXPECT_EQ(texts, c.texts);
  }
}

TEST(CodexRepository, MergeTakesTheTailsStateAndKeepsTheHeadsIdentity) {
  CodexSessionSnapshot head;
  head.session_id = "h";
  head.title = "head";
  head.cwd = "/h";
  head.items.resize(1);
  CodexSessionSnapshot tail;
  tail.session_id = "t";
  tail.metadata = Value{{"title", " From meta "}};
  tail.phase = CodexSessionPhase::kRunning;
  tail.preview = "p";
  tail.items.resize(2);
  repo::merge_jsonl_snapshot(head, tail);
  EXPECT_EQ(head.session_id, "h");
  EXPECT_EQ(head.title, " From meta ");
  EXPECT_EQ(head.cwd, "/h");
  EXPECT_EQ(head.preview, "p");
  EXPECT_EQ(head.phase, CodexSessionPhase::kRunning);
  EXPECT_EQ(head.items.size(), 3u);
}

}  // namespace
}  // namespace codex_repository_test
