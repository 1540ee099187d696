// The live-process check: names that look like Claude Code, a process table laid out
// in a directory for the lookup rules, and real processes of this machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>

#include "base/process/child.h"
#include "kivo_tovik_agent_claude/live_process.h"

namespace kivo_tovik_agent_claude::live_process {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "claude-proc-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
};

// A command line as /proc holds it: each argument followed by a NUL.
std::string cmdline(std::initializer_list<std::string_view> args) {
  std::string out;
  for (const auto arg : args) {
    out.append(arg);
    out.push_back('\0');
  }
  return out;
}

TEST(ClaudeProcessNames, LooksLikeClaude) {
  for (const char* yes : {"claude", "/usr/local/bin/claude", "Claude", "claude.js", "claude-code"}) {
    EXPECT_TRUE(name_looks_like_claude(yes)) << yes;
  }
  for (const char* no : {"node", "claude-code-helper", "claude2", "", ".."}) {
    EXPECT_FALSE(name_looks_like_claude(no)) << no;
  }
}

TEST(ClaudeLiveProcess, LookupRulesOverAProcessTable) {
  TempDir proc;
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::string comm;
    std::optional<std::string> exe;  // link target
    std::string cmdline;             // NUL-separated
    bool live;
  };
  const Case cases[] = {
      {"node running the package", 10, "node\n", "/usr/bin/node",
       cmdline({"node", "/opt/homebrew/lib/node_modules/@anthropic-ai/claude-code/cli.js"}), true},
      {"executable name", 11, "MainThread\n", "/home/a/.local/bin/claude", cmdline({"x"}), true},
      {"backslashes and capitals", 12, "tool\n", std::nullopt, cmdline({"tool", "C:\\Tools\\Claude"}), true},
      {"any argument ending in /claude", 13, "vim\n", "/usr/bin/vim", cmdline({"vim", "notes/claude"}), true},
      {"helper", 14, "claude-code-helper\n", "/usr/bin/claude-code-helper",
       cmdline({"claude-code-helper", "--x"}), false},
      {"invalid UTF-8 argument skipped", 15, "sh\n", std::nullopt, cmdline({"sh", "\xff/claude"}), false},
  };
  for (const auto& c : cases) {
    const auto dir = proc.dir / std::to_string(c.pid);
    fs::create_directories(dir);
    std::ofstream(dir / "comm") << c.comm;
    std::ofstream(dir / "cmdline", std::ios::binary) << c.cmdline;
    if (c.exe) fs::create_symlink(*c.exe, dir / "exe");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_live_claude_process_in(proc.dir, c.pid), c.live);
  }
  EXPECT_FALSE(is_live_claude_process_in(proc.dir, 0));
  EXPECT_FALSE(is_live_claude_process_in(proc.dir, 99));
}

TEST(ClaudeLiveProcess, RealProcesses) {
  EXPECT_FALSE(is_live_claude_process(0));
  EXPECT_FALSE(is_live_claude_process(static_cast<std::uint32_t>(::getpid())));  // the test binary
  // A process whose program file is named claude.
  TempDir tmp;
  fs::copy_file("/bin/sleep", tmp.dir / "claude");
  fs::permissions(tmp.dir / "claude", fs::perms::owner_all);
  auto child = base::process::Child::start({.program = (tmp.dir / "claude").string(), .args = {"30"}});
  ASSERT_TRUE(child) << child.error();
  const auto pid = static_cast<std::uint32_t>(child->pid());
  EXPECT_TRUE(is_live_claude_process(pid));
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait(std::chrono::seconds(5)));
  EXPECT_FALSE(is_live_claude_process(pid));
}

}  // namespace
}  // namespace kivo_tovik_agent_claude::live_process
