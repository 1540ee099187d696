// Allow rules in Claude Code's settings: the append rules and their errors, the file
// as written (sorted keys, no trailing line break, other keys kept, a link kept), and
// concurrent writers that all land.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "kivo_tovik_agent_claude/permissions.h"

namespace kivo_tovik_agent_claude::permissions {
namespace {

namespace fs = std::filesystem;
using Value = base::json::Value;

Value json(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value) << value.error();
  return value ? *value : Value();
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "claude-perm-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
};

TEST(ClaudeAllowRules, AppendsTrimmedNewRulesAndRefusesMalformedSettings) {
  struct Case {
    std::string name;
    std::string settings;
    std::vector<std::string> rules;
    std::string expected;  // settings afterwards, or the error text
    bool added;
    bool error;
  };
  const Case cases[] = {
      {"created", "{}", {" Bash(git) ", "Bash(git *)"}, R"j({"permissions":{"allow":["Bash(git)","Bash(git *)"]}})j",
       true, false},
      {"present and blank skipped", R"j({"permissions":{"allow":["Bash(git)",7],"deny":[]}})j", {"Bash(git)", "  ", "x"},
       R"j({"permissions":{"allow":["Bash(git)",7,"x"],"deny":[]}})j", true, false},
      {"nothing new", R"({"permissions":{"allow":["a"]}})", {"a", ""}, R"({"permissions":{"allow":["a"]}})", false,
       false},
      {"not an object", "[]", {"a"}, "Claude settings must be a JSON object", false, true},
      {"permissions not an object", R"({"permissions":[]})", {"a"},
       "Claude settings permissions must be a JSON object", false, true},
      {"allow not an array", R"({"permissions":{"allow":"Bash"}})", {"a"},
       "Claude settings permissions.allow must be an array", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value settings = json(c.settings);
    auto added = append_scoped_allow_rules(settings, c.rules);
    if (c.error) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error(), c.expected);
      EXPECT_EQ(settings, json(c.settings));
    } else {
      ASSERT_TRUE(added) << added.error();
      EXPECT_EQ(*added, c.added);
      EXPECT_EQ(base::json::write(settings), c.expected);
    }
  }
  EXPECT_EQ(claude_settings_path(std::nullopt).error(), "Claude settings home directory is unavailable");
  EXPECT_EQ(claude_settings_path(fs::path("/h")), fs::path("/h/.claude/settings.json"));
}

TEST(ClaudeAllowRules, PersistsThroughALinkWithSortedKeysAndKeepsOtherSettings) {
  TempDir temp;
  fs::create_directories(temp.dir / "dotfiles");
  fs::create_directories(temp.dir / ".claude");
  const fs::path real = temp.dir / "dotfiles" / "claude.json";
  { std::ofstream(real) << R"({"zeta":1,"hooks":{"b":[],"a":[]},"permissions":{"deny":["x"]}})"; }
  ::chmod(real.c_str(), 0644);
  const fs::path path = temp.dir / ".claude" / "settings.json";
  fs::create_symlink(real, path);

  ASSERT_TRUE(persist_scoped_allow_rules_blocking(path, {"Bash(git)", "Bash(git *)"}));
  EXPECT_TRUE(fs::is_symlink(path));
  const std::string text = slurp(real);
  EXPECT_EQ(text,
            "{\n  \"hooks\": {\n    \"a\": [],\n    \"b\": []\n  },\n  \"permissions\": {\n    \"allow\": [\n"
            "      \"Bash(git)\",\n      \"Bash(git *)\"\n    ],\n    \"deny\": [\n      \"x\"\n    ]\n  },\n"
            "  \"zeta\": 1\n}");
  struct stat info {};
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // Nothing new: the file is not rewritten.
  const auto before = fs::last_write_time(real);
  ASSERT_TRUE(persist_scoped_allow_rules_blocking(path, {"Bash(git)"}));
  EXPECT_EQ(fs::last_write_time(real), before);

  // A file that is no JSON, or an allow that is no list, fails and stays as it was.
  { std::ofstream(real) << R"({"permissions":{"allow":"Bash"}})"; }
  auto refused = persist_scoped_allow_rules_blocking(path, {"Bash(ls)"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Claude settings permissions.allow must be an array");
  EXPECT_EQ(slurp(real), R"({"permissions":{"allow":"Bash"}})");
  { std::ofstream(real) << "{"; }
  auto broken = persist_scoped_allow_rules_blocking(path, {"Bash(ls)"});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("parse Claude settings: ")) << broken.error();

  // A missing file and folder are created.
  const fs::path fresh = temp.dir / "new-home" / ".claude" / "settings.json";
  ASSERT_TRUE(persist_scoped_allow_rules_blocking(fresh, {"Bash(make)"}));
  EXPECT_EQ(slurp(fresh), "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(make)\"\n    ]\n  }\n}");
}

TEST(ClaudeAllowRules, ConcurrentWritersAllLand) {
  TempDir temp;
  const fs::path path = temp.dir / ".claude" / "settings.json";
  constexpr int kWriters = 32;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      EXPECT_TRUE(persist_scoped_allow_rules_blocking(path, {"Bash(tool" + std::to_string(i) + ")"}));
    });
  }
  for (auto& writer : writers) writer.join();
  const Value settings = json(slurp(path));
  ASSERT_EQ(settings["permissions"]["allow"].size(), static_cast<std::size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) {
    const std::string rule = "Bash(tool" + std::to_string(i) + ")";
    EXPECT_NE(std::find(settings["permissions"]["allow"].begin(), settings["permissions"]["allow"].end(), rule),
              settings["permissions"]["allow"].end())
        << rule;
  }
}

}  // namespace
}  // namespace kivo_tovik_agent_claude::permissions
