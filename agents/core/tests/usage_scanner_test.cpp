// The usage log scanner over small log trees written by the tests: partial lines,
// appends between scans, rotated and truncated files, bad lines, link cycles.
#include "kivo_tovik_core/usage/scanner.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "kivo_tovik_core/usage/helpers.h"

namespace kivo_tovik_core::usage {
namespace {

namespace fs = std::filesystem;
using store::MemoryUsageStore;

const AgentProvider kClaude = AgentProvider::Kind::kClaudeCode;
const AgentProvider kCodex = AgentProvider::Kind::kCodex;

std::string claude_line(int input, std::string_view uuid) {
  return R"({"type":"assistant","uuid":")" + std::string(uuid) + R"(","sessionId":"sess","cwd":"/w/proj",)" +
         R"("message":{"model":"claude-x","usage":{"input_tokens":)" + std::to_string(input) + R"(,"output_tokens":1}}})" +
         "\n";
}

std::string token_count(int input, int output) {
  return R"({"type":"event_msg","timestamp":"2025-06-01T10:00:0)" + std::to_string(input % 10) +
         R"(Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" + std::to_string(input) +
         R"(,"output_tokens":)" + std::to_string(output) + "}}}}\n";
}

class UsageScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kvu-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    base::rt::RuntimeOptions options;
    options.worker_threads = 2;
    runtime_ = std::make_unique<base::rt::Runtime>(options);
    store_ = std::make_shared<MemoryUsageStore>();
  }
  void TearDown() override {
    runtime_.reset();
    fs::remove_all(root_);
  }

  static void write(const fs::path& p, std::string_view text, bool append = false) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
    out << text;
  }
  // Moves the modification time so that an append of equal size is still noticed.
  static void touch_later(const fs::path& p) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  }

  ScanStats scan(std::vector<UsageScanRoot> roots) {
    GlobalUsageCollector collector(std::move(roots));
    return runtime_->block_on(collector.scan(*runtime_, store_));
  }
  ScanStats scan_claude() { return scan({{root_ / "claude", kClaude, true}}); }
  std::vector<UsageRecord> records() { return runtime_->block_on(store_->records()); }
  UsageFileCursor cursor(const AgentProvider& p, const fs::path& file) {
    return *runtime_->block_on(store_->get_cursor(p, file.string()));
  }

  fs::path root_;
  std::unique_ptr<base::rt::Runtime> runtime_;
  std::shared_ptr<MemoryUsageStore> store_;
};

TEST_F(UsageScannerTest, PartialLastLineWaitsForItsLineFeed) {
  const auto file = root_ / "claude/proj/s.jsonl";
  const auto first = claude_line(1, "a") + claude_line(2, "b");
  const auto third = claude_line(3, "c");
  write(file, first + third.substr(0, 20));
  auto stats = scan_claude();
  EXPECT_EQ(stats.records, 2u);
  EXPECT_EQ(cursor(kClaude, file).offset, first.size());
  EXPECT_EQ(cursor(kClaude, file).lines_seen, 2u);

  write(file, third.substr(20), true);
  stats = scan_claude();
  EXPECT_EQ(stats.bytes_read, third.size());
  const auto all = records();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].id, "c");
  EXPECT_EQ(all[2].line_offset, first.size());
  EXPECT_EQ(all[2].project, "proj");
  EXPECT_EQ(all[2].model, "claude-x");
}

TEST_F(UsageScannerTest, UnchangedFilesAreNotOpenedAgain) {
  write(root_ / "claude/p/a.jsonl", claude_line(1, "a"));
  write(root_ / "claude/p/b.jsonl", claude_line(2, "b"));
  EXPECT_EQ(scan_claude().files_read, 2u);
  const auto again = scan_claude();
  EXPECT_EQ(again.files_seen, 2u);
  EXPECT_EQ(again.files_read, 0u);
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(UsageScannerTest, ReplacedOrTruncatedFilesAreReadFromTheStart) {
  struct Case {
    const char* name;
    bool replace;  // new inode, else truncated in place
  };
  for (const Case c : {Case{"replaced", true}, Case{"truncated", false}}) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<MemoryUsageStore>();
    const auto file = root_ / "claude/p/s.jsonl";
    write(file, claude_line(1, "a") + claude_line(2, "b") + claude_line(3, "c"));
    scan_claude();
    if (c.replace) {
      write(root_ / "tmp.jsonl", claude_line(7, "z"));
      fs::rename(root_ / "tmp.jsonl", file);
    } else {
      ::truncate(file.c_str(), 0);
      write(file, claude_line(7, "z"));
    }
    touch_later(file);
    scan_claude();
    const auto all = records();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].id, "z");
    EXPECT_EQ(all[3].line_offset, 0u);
    EXPECT_EQ(cursor(kClaude, file).lines_seen, 1u);
    fs::remove_all(root_ / "claude");
  }
}

TEST_F(UsageScannerTest, BadLinesAreSkippedAndCounted) {
  const auto file = root_ / "claude/p/s.jsonl";
  write(file, claude_line(1, "a") + "{\"usage\":\xff\xfe}\n" + "{not json usage\n" + "\n" + claude_line(2, "b"));
  const auto stats = scan_claude();
  EXPECT_EQ(stats.lines, 5u);
  EXPECT_EQ(stats.skipped_lines, 2u);
  const auto all = records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].id, "b");
}

TEST_F(UsageScannerTest, LinesWithoutUsageNeedlesStillParsedWhenEscaped) {
  // Once a file's context is known, lines that cannot carry usage are passed over
  // unparsed; a key spelled with \u escapes must still be seen.
  const auto file = root_ / "claude/p/s.jsonl";
  write(file, claude_line(1, "a") + R"({"uuid":"e","message":{"\u0075sage":{"inp\u0075t_tokens":5}}})" "\n" +
                  R"({"type":"user","message":{"content":"plain text"}})" "\n");
  const auto stats = scan_claude();
  EXPECT_EQ(stats.lines, 3u);
  const auto all = records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].id, "e");
  EXPECT_EQ(all[1].input_tokens, 5u);
}

TEST_F(UsageScannerTest, LinkCyclesEndAndLinkedEntriesAreNotScanned) {
  const auto dir = root_ / "claude/p";
  write(dir / "s.jsonl", claude_line(1, "a"));
  fs::create_directory_symlink(root_ / "claude", dir / "loop");
  fs::create_symlink(dir / "s.jsonl", root_ / "claude/link.jsonl");
  const auto stats = scan_claude();
  EXPECT_EQ(stats.files_seen, 1u);
  EXPECT_EQ(records().size(), 1u);
  // The listing follows links but enters each directory once.
  const auto files = local_jsonl_files(root_ / "claude");
  EXPECT_EQ(files.size(), 2u);  // s.jsonl and link.jsonl
}

TEST_F(UsageScannerTest, RootsMissingOrNotRecursive) {
  write(root_ / "claude/top.jsonl", claude_line(1, "a"));
  write(root_ / "claude/sub/deep.jsonl", claude_line(2, "b"));
  const auto stats = scan({{root_ / "missing", kClaude, true}, {root_ / "claude", kClaude, false}});
  EXPECT_EQ(stats.files_seen, 1u);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].id, "a");
  EXPECT_TRUE(local_jsonl_files(root_ / "missing").empty());
}

TEST_F(UsageScannerTest, CodexTokenCountAppendsYieldOneSummaryWhenTotalsGrow) {
  const auto file = root_ / "codex/2025/rollout-x.jsonl";
  const std::vector<UsageScanRoot> roots{{root_ / "codex", kCodex, true}};
  write(file, R"({"type":"session_meta","payload":{"id":"","cwd":"/w/app","model":"gpt-5"}})" "\n" +
                  token_count(60, 5) + token_count(100, 20));
  scan(roots);
  auto all = records();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].input_tokens, 100u);
  EXPECT_EQ(all[0].output_tokens, 20u);
  EXPECT_EQ(all[0].session_id, "rollout-x");  // the empty id falls through to the file stem
  EXPECT_EQ(all[0].project, "app");
  EXPECT_EQ(all[0].model, "gpt-5");

  write(file, token_count(100, 20), true);  // no growth
  scan(roots);
  EXPECT_EQ(records().size(), 1u);
  write(file, token_count(130, 26), true);
  scan(roots);
  all = records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].input_tokens, 30u);
  EXPECT_EQ(all[1].total_tokens, 36u);
  EXPECT_EQ(all[1].line_offset, fs::file_size(file));
}

TEST_F(UsageScannerTest, ReadLocalJsonlAppendIncrementalAndFromStart) {
  const auto file = root_ / "claude/p/s.jsonl";
  const auto one = claude_line(1, "a");
  const auto two = claude_line(2, "b");
  write(file, one);
  UsageCursorTable table;
  auto read = [&](std::shared_ptr<store::UsageStore> s, bool from_start) {
    return runtime_->block_on(read_local_jsonl_append(*runtime_, kClaude, file, table, std::move(s), from_start));
  };
  auto first = read(nullptr, false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->reset);
  EXPECT_EQ(first->text, one);
  // Nothing new: the cursor stays in the table, so the next read after an append
  // gives only the appended line.
  EXPECT_FALSE(read(nullptr, false));
  ASSERT_EQ(table.cursors.size(), 1u);
  write(file, two, true);
  auto appended = read(nullptr, false);
  ASSERT_TRUE(appended);
  EXPECT_FALSE(appended->reset);
  EXPECT_EQ(appended->text, two);
  EXPECT_EQ(appended->line_base, 1u);
  write(file, one);

  // Through a store: a first read, an append, then a read from the start.
  ASSERT_TRUE(read(store_, false));
  write(file, two + "{\"partial", true);
  auto next = read(store_, false);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->reset);
  EXPECT_EQ(next->text, two);
  EXPECT_EQ(next->line_base, 1u);
  EXPECT_EQ(records().size(), 2u);
  auto whole = read(store_, true);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->reset);
  EXPECT_EQ(whole->line_base, 0u);
  EXPECT_EQ(whole->text, one + two + "{\"partial");
  EXPECT_EQ(records().size(), 2u);
  EXPECT_FALSE(runtime_->block_on(
      read_local_jsonl_append(*runtime_, kClaude, root_ / "none.jsonl", table, store_, false)));
}

TEST(UsageScanRoots, DefaultRoots) {
  const auto roots = GlobalUsageCollector::default_roots(fs::path("/home/u"));
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[0].path, "/home/u/.config/claude/projects");
  EXPECT_EQ(roots[1].path, "/home/u/.claude/projects");
  EXPECT_EQ(roots[2].path, "/home/u/.codex/sessions");
  EXPECT_EQ(roots[3].path, "/home/u/.codex/archived_sessions");
  EXPECT_EQ(roots[3].provider, kCodex);
  EXPECT_EQ(roots[1].provider, kClaude);
  EXPECT_TRUE(GlobalUsageCollector::default_roots(std::nullopt).empty());
}

TEST(MemoryUsageStore, CursorsRecordsAndPruning) {
  base::rt::Runtime runtime;
  MemoryUsageStore s;
  auto c1 = UsageFileCursor::make(kClaude, "/p", FileMetadata{1, 0, 0, 0});
  auto c2 = c1;
  c2.offset = 9;
  runtime.block_on(s.put_cursor(c1));
  runtime.block_on(s.put_cursor(c2));
  auto other = c1;
  other.provider = kCodex;
  runtime.block_on(s.put_cursor(other));
  EXPECT_EQ(runtime.block_on(s.get_cursor(kClaude, "/p"))->offset, 9u);
  EXPECT_EQ(runtime.block_on(s.cursor_count()), 2u);

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const auto record = [](std::string id, std::optional<std::string> session, std::optional<std::string> at) {
    UsageRecord r;
    r.id = std::move(id);
    r.provider = kClaude;
    r.session_id = std::move(session);
    r.timestamp = std::move(at);
    return r;
  };
  const auto dated = record("d", "s", "2025-01-01T00:00:00Z");
  const auto old = record("o", "s", std::to_string(now - 7200));
  const auto bare = record("b", std::nullopt, std::nullopt);
  runtime.block_on(s.append_records({dated, old, bare}));
  runtime.block_on(s.append_records({dated}));
  EXPECT_EQ(runtime.block_on(s.records()).size(), 4u);
  EXPECT_EQ(runtime.block_on(s.records_for_session(kClaude, "s")).size(), 3u);
  EXPECT_TRUE(runtime.block_on(s.records_for_session(kCodex, "s")).empty());
  runtime.block_on(s.prune_records_before(now - 3600));
  std::string ids;
  for (const auto& r : runtime.block_on(s.records())) ids += r.id;
  EXPECT_EQ(ids, "dbd");
}

}  // namespace
}  // namespace kivo_tovik_core::usage
