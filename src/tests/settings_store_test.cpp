// The settings file: typed reads, read-modify-write saves, removal and their error
// texts; concurrent savers; an unparsable file kept aside; a writer killed mid-write.
#include "app_lib/settings_store.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "base/process/child.h"

namespace app_lib {
namespace {

using namespace std::chrono_literals;
using settings_store::SettingsFile;
using testing::TempHome;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class SettingsStoreTest : public testing::AppTest {
 protected:
  [[nodiscard]] std::filesystem::path settings() const { return home.config_dir() / "settings.json"; }
};

TEST_F(SettingsStoreTest, SavesReadsAndKeepsOtherKeys) {
  EXPECT_FALSE(settings_store::load_config_value<bool>(handle(), "flag"));  // no file
  ASSERT_TRUE(settings_store::save_config_value(handle(), "flag", true));
  ASSERT_TRUE(settings_store::save_config_value(handle(), "name", std::string("murmex")));
  ASSERT_TRUE(settings_store::save_config_value(handle(), "flag", false));

  EXPECT_EQ(settings_store::load_config_value<bool>(handle(), "flag"), false);
  EXPECT_EQ(settings_store::load_config_value<std::string>(handle(), "name"), "murmex");
  EXPECT_FALSE(settings_store::load_config_value<bool>(handle(), "name"));     // another type
  EXPECT_FALSE(settings_store::load_config_value<bool>(handle(), "missing"));  // no key
  // Pretty-printed with two spaces, keys in the order first written.
  EXPECT_EQ(read_file(settings()), "{\n  \"flag\": false,\n  \"name\": \"murmex\"\n}");
  struct stat info {};
  ASSERT_EQ(::stat(settings().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(settings_store::remove_config_value(handle(), "flag"));
  EXPECT_FALSE(settings_store::load_config_value<bool>(handle(), "flag"));
  EXPECT_EQ(settings_store::load_config_value<std::string>(handle(), "name"), "murmex");
}

TEST_F(SettingsStoreTest, ErrorTexts) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: settings.json is a directory
    bool save;            // save, else remove
    const char* error;    // nullptr: success; else the expected prefix
  };
  const Case cases[] = {
      {"remove without file", "", false, nullptr},
      {"remove from non-object", "[1, 2]", false, "Settings config must be a JSON object"},
      {"remove from unparsable", "{oops", false, "Failed to parse config: "},
      {"save over unreadable", nullptr, true, "Failed to read config: "},
      {"remove from unreadable", nullptr, false, "Failed to read config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(settings());
    if (c.content == nullptr) {
      std::filesystem::create_directories(settings());
    } else if (*c.content != '\0') {
      write_file(settings(), c.content);
    }
    auto status = c.save ? settings_store::save_config_value(handle(), "k", 1)
                         : settings_store::remove_config_value(handle(), "k");
    if (c.error == nullptr) {
      EXPECT_TRUE(status) << status.error();
    } else {
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().starts_with(c.error)) << status.error();
    }
  }
  std::filesystem::remove_all(settings());
}

TEST(SettingsStore, UnknownDirectoryFailsSavesAndReadsNothing) {
  auto windows = std::make_shared<platform::fake::FakeWindows>();
  AppHandle app(AppParts{.paths_error = "resolve home directory: HOME is not set",
                         .windows = std::make_shared<PlatformWindowHost>(windows)});
  auto saved = settings_store::save_config_value(app, "k", 1);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "resolve config dir: resolve home directory: HOME is not set");
  EXPECT_FALSE(settings_store::load_config_value<int>(app, "k"));
}

TEST_F(SettingsStoreTest, UnparsableFileIsKeptAsideBeforeASaveStartsAfresh) {
  const std::string corrupt = "{\"llm_config\": {\"apiKey\": \"sk-1\"},,, truncated";
  write_file(settings(), corrupt);
  EXPECT_FALSE(settings_store::load_config_value<int>(handle(), "k"));

  ASSERT_TRUE(settings_store::save_config_value(handle(), "k", 7));
  EXPECT_EQ(settings_store::load_config_value<int>(handle(), "k"), 7);
  std::vector<std::filesystem::path> backups;
  for (const auto& entry : std::filesystem::directory_iterator(home.config_dir())) {
    if (entry.path().filename().string().starts_with("settings.json.corrupt-")) backups.push_back(entry.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(backups[0]), corrupt);

  // A second corruption keeps its own backup beside the first.
  write_file(settings(), "[]");
  ASSERT_TRUE(settings_store::save_config_value(handle(), "k", 8));
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.config_dir())) {
    count += entry.path().filename().string().starts_with("settings.json.corrupt-") ? 1 : 0;
  }
  EXPECT_EQ(count, 2u);
}

TEST_F(SettingsStoreTest, ConcurrentSavesOfDifferentKeysLoseNothing) {
  constexpr int kThreads = 12;
  constexpr int kKeysPerThread = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int k = 0; k < kKeysPerThread; ++k) {
        auto saved = settings_store::save_config_value(handle(), "t" + std::to_string(t) + "_k" + std::to_string(k),
                                                       t * 1000 + k);
        EXPECT_TRUE(saved) << saved.error();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeysPerThread; ++k) {
      EXPECT_EQ(settings_store::load_config_value<int>(handle(), "t" + std::to_string(t) + "_k" + std::to_string(k)),
                t * 1000 + k);
    }
  }
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(home.config_dir())) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
}

// A conditional save writes only while the key holds what the caller read (absent when
// nothing was read), in the file and within a batch; otherwise the file is left as it is.
TEST_F(SettingsStoreTest, ASaveIfUnchangedWritesOnlyOverTheValueRead) {
  using Json = base::json::Value;
  struct Case {
    const char* name;
    std::optional<Json> expected;
    bool writes;
  };
  const std::vector<Case> cases = {
      {"the value read", Json::parse(R"({"n":1})"), true},
      {"another value", Json::parse(R"({"n":2})"), false},
      {"absent, while the key is there", std::nullopt, false},
  };
  for (const bool batched : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (batched ? " (batched)" : ""));
      write_file(settings(), R"({"k":{"n":1},"other":true})");
      const std::string before = read_file(settings());
      {
        std::optional<settings_store::WriteBatch> batch;
        if (batched) batch.emplace(handle());
        auto saved = settings_store::save_config_json_if_unchanged(handle(), "k", c.expected, Json(7));
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(*saved, c.writes);
      }
      if (c.writes) {
        EXPECT_EQ(settings_store::load_config_value<int>(handle(), "k"), 7);
        EXPECT_EQ(settings_store::load_config_value<bool>(handle(), "other"), true);
      } else {
        EXPECT_EQ(read_file(settings()), before);
      }
    }
  }
  // Absent: no key, no file, or a file that does not parse (kept aside as any save does).
  ASSERT_TRUE(settings_store::remove_config_value(handle(), "k"));
  EXPECT_EQ(settings_store::save_config_json_if_unchanged(handle(), "k", std::nullopt, Json(1)), true);
  std::filesystem::remove(settings());
  EXPECT_EQ(settings_store::save_config_json_if_unchanged(handle(), "k", Json(1), Json(2)), false);
  EXPECT_FALSE(std::filesystem::exists(settings()));
  EXPECT_EQ(settings_store::save_config_json_if_unchanged(handle(), "k", std::nullopt, Json(3)), true);
  write_file(settings(), "{not json");
  EXPECT_EQ(settings_store::save_config_json_if_unchanged(handle(), "k", Json(3), Json(4)), false);
  EXPECT_EQ(read_file(settings()), "{not json");
  EXPECT_EQ(settings_store::save_config_json_if_unchanged(handle(), "k", std::nullopt, Json(5)), true);
  EXPECT_EQ(settings_store::load_config_value<int>(handle(), "k"), 5);
}

// Saves and removals of one thread's batch reach the file in one write at commit; reads
// see them before; another thread's save waits for the commit and keeps the batch's keys.
TEST_F(SettingsStoreTest, WriteBatchWritesOnceAtCommit) {
  ASSERT_TRUE(settings_store::save_config_value(handle(), "kept", 1));
  ASSERT_TRUE(settings_store::save_config_value(handle(), "gone", 2));
  const std::string before = read_file(settings());
  {
    std::thread other;
    settings_store::WriteBatch batch(handle());
    ASSERT_TRUE(settings_store::save_config_value(handle(), "a", 10));
    ASSERT_TRUE(settings_store::save_config_value(handle(), "b", std::string("x")));
    ASSERT_TRUE(settings_store::save_config_value(handle(), "a", 11));
    ASSERT_TRUE(settings_store::remove_config_value(handle(), "gone"));
    {
      settings_store::WriteBatch nested(handle());  // joins the open batch
      ASSERT_TRUE(settings_store::save_config_value(handle(), "c", true));
    }
    EXPECT_EQ(read_file(settings()), before);  // nothing written yet
    EXPECT_EQ(settings_store::load_config_value<int>(handle(), "a"), 11);
    EXPECT_FALSE(settings_store::load_config_value<int>(handle(), "gone"));
    std::optional<int> seen_by_other;
    std::thread reader([&] { seen_by_other = settings_store::load_config_value<int>(handle(), "a"); });
    reader.join();
    EXPECT_EQ(seen_by_other, 11);
    // Waits for the commit, then writes on top of it.
    other = std::thread([this] { EXPECT_TRUE(settings_store::save_config_value(handle(), "late", 5)); });
    EXPECT_TRUE(batch.commit());
    other.join();
    EXPECT_EQ(read_file(settings()),
              "{\n  \"kept\": 1,\n  \"a\": 11,\n  \"b\": \"x\",\n  \"c\": true,\n  \"late\": 5\n}");
    // After the commit a save takes its own write again.
    ASSERT_TRUE(settings_store::save_config_value(handle(), "d", 4));
    EXPECT_EQ(settings_store::load_config_value<int>(handle(), "d"), 4);
  }

  // A batch that changes nothing writes nothing; removing an absent key neither.
  const auto stamp = std::filesystem::last_write_time(settings());
  const std::string now = read_file(settings());
  {
    settings_store::WriteBatch batch(handle());
    ASSERT_TRUE(settings_store::remove_config_value(handle(), "never"));
  }
  ASSERT_TRUE(settings_store::remove_config_value(handle(), "never"));
  EXPECT_EQ(read_file(settings()), now);
  EXPECT_EQ(std::filesystem::last_write_time(settings()), stamp);
}

// Over a file that does not hold an object a batch stands aside: each change reports
// and handles the file as it would alone.
TEST_F(SettingsStoreTest, WriteBatchOverAnUnparsableFileLetsEachChangeWrite) {
  write_file(settings(), "[1, 2]");
  settings_store::WriteBatch batch(handle());
  auto removed = settings_store::remove_config_value(handle(), "k");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Settings config must be a JSON object");
  ASSERT_TRUE(settings_store::save_config_value(handle(), "k", 3));  // kept aside, started afresh
  EXPECT_EQ(read_file(settings()), "{\n  \"k\": 3\n}");
  ASSERT_TRUE(batch.commit());
}

TEST(SettingsStoreCrash, KilledWriterNeverLeavesAHalfWrittenFile) {
  TempHome home;
  const auto path = home.dir / "settings.json";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto child = base::process::Child::start(
        {.program = SETTINGS_WRITER_BINARY, .args = {path.string()}},
        {.stderr_mode = base::process::ChildStderr::kCapture});
    ASSERT_TRUE(child) << child.error();
    auto ready = child->read_line(10s);
    ASSERT_TRUE(ready && *ready) << child->stderr_data();
    ASSERT_EQ(**ready, "ready");
    // Let it get well into its loop: wait until the file shows a later round.
    for (int i = 0; i < 100000; ++i) {
      auto value = SettingsFile(path).load("key_1");
      if (value && (*value)["round"].get<unsigned long>() > 20u + static_cast<unsigned long>(round) * 5) break;
    }
    ASSERT_TRUE(child->kill());
    auto status = child->wait(10s);
    ASSERT_TRUE(status) << status.error();

    auto parsed = base::json::parse(read_file(path));
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(parsed->is_object());
    for (const auto& [key, value] : parsed->items()) {
      ASSERT_TRUE(value.contains("padding")) << key;
      EXPECT_GE(value["padding"].get<std::string>().size(), 64u * 1024) << key;
    }
  }
}

// SIGKILL at random moments of a writer that reports each save it completed. After
// every kill the file reads whole, each value is one save's own (its padding matches
// its round), and no key holds less than the last save reported for it: at most the
// one save in flight when the kill came is newer.
TEST(SettingsStoreCrash, KillAtRandomMomentsKeepsEveryCommittedValue) {
  TempHome home;
  const auto dir = home.dir / "killed";
  std::filesystem::create_directories(dir);
  const auto path = dir / "settings.json";
  const int trials = testing::crash_trials(40);
  std::mt19937 rng(20261217);
  std::map<std::string, unsigned long> committed;  // key -> last round reported saved
  unsigned long next_round = 0;
  int killed_mid_save = 0;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    auto child = base::process::Child::start(
        {.program = SETTINGS_WRITER_BINARY, .args = {path.string(), "--ack", std::to_string(next_round)}},
        {.stderr_mode = base::process::ChildStderr::kCapture});
    ASSERT_TRUE(child) << child.error();
    // The moment: right at the start, or after some saves, plus a short spin.
    const int saves_before_kill = static_cast<int>(rng() % 12);
    unsigned long last_saved = next_round;
    bool any_saved = false;
    for (int i = 0; i < saves_before_kill; ++i) {
      // A bound for a hung writer only: a save rewrites a few hundred KiB, which a writer
      // starved of CPU on a loaded machine can take seconds over.
      auto line = child->read_line(60s);
      ASSERT_TRUE(line && *line) << child->stderr_data();
      last_saved = std::stoul(line->value().substr(6));
      any_saved = true;
    }
    // A random moment, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    ASSERT_TRUE(child->kill());
    auto status = child->wait(10s);
    ASSERT_TRUE(status) << status.error();
    // Saves reported after the last line read still count as committed.
    while (true) {
      auto line = child->read_line(2s);
      ASSERT_TRUE(line) << line.error();
      if (!*line) break;
      last_saved = std::stoul(line->value().substr(6));
      any_saved = true;
    }
    if (any_saved) {
      for (unsigned long r = next_round; r <= last_saved; ++r) committed["key_" + std::to_string(r % 4)] = r;
    }
    const unsigned long in_flight = any_saved ? last_saved + 1 : next_round;

    if (!std::filesystem::exists(path)) {
      ASSERT_TRUE(committed.empty());
    } else {
      auto parsed = base::json::parse(read_file(path));
      ASSERT_TRUE(parsed) << parsed.error();
      ASSERT_TRUE(parsed->is_object());
    }
    for (int k = 0; k < 4; ++k) {
      const std::string key = "key_" + std::to_string(k);
      auto value = SettingsFile(path).load(key);
      const auto known = committed.find(key);
      if (!value) {
        ASSERT_EQ(known, committed.end()) << key << " lost";
        continue;
      }
      const auto round = (*value)["round"].get<unsigned long>();
      const auto& padding = (*value)["padding"].get_ref<const std::string&>();
      ASSERT_EQ(padding, std::string(64 * 1024 + round % 4096, static_cast<char>('a' + round % 26))) << key;
      if (known != committed.end()) {
        ASSERT_GE(round, known->second) << key << " lost a committed save";
      }
      ASSERT_LE(round, in_flight) << key;
      if (round == in_flight) {
        committed[key] = round;
        ++killed_mid_save;
      }
    }
    next_round = in_flight + 1;
  }
  // An unparsable file would have been moved aside: none was.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "settings.json" || entry.path().extension() == ".tmp") << name;
  }
  std::printf("settings.json: %d kills, %d after the last save reached the file\n", trials, killed_mid_save);
}

}  // namespace
}  // namespace app_lib
