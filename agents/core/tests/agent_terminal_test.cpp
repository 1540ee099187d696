// Whether an agent holds its terminal, read from /proc for programs in a real tmux
// pane at an interactive shell: one in the foreground holds it; a stopped job (Ctrl+Z),
// a job behind the foreground one, and a program whose child editor reads the terminal
// do not; the pane at its prompt is back at its shell.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process/run.h"
#include "kivo_tovik_core/hooks/agent_process.h"

namespace {

namespace hs = kivo_tovik_core::hooks::session;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The process whose command line is exactly `args`; none yet.
std::optional<std::uint32_t> process_with(const std::vector<std::string>& args) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (hs::process_arguments(pid) == args) return pid;
  }
  return std::nullopt;
}

class AgentTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef __linux__
    GTEST_SKIP() << "read from /proc";
#endif
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
    char pattern[] = "/tmp/agent-terminal-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    socket_ = (dir_ / "tmux.sock").string();
    pane_ = line(tmux({"-f", "/dev/null", "new-session", "-d", "-P", "-F", "#{pane_id}", "-x", "120", "-y", "40", "env",
                       "PS1=$ ", "ENV=", "/bin/sh"}));
    ASSERT_FALSE(pane_.empty());
    tty_ = line(tmux({"display-message", "-p", "-t", pane_, "#{pane_tty}"}));
    ASSERT_TRUE(tty_.starts_with("/dev/"));
    const auto shell = static_cast<std::uint32_t>(std::stoul(line(tmux({"display-message", "-p", "-t", pane_, "#{pane_pid}"}))));
    ASSERT_TRUE(eventually([&] {
      const auto status = hs::process_status(shell);
      return status && status->foreground == static_cast<long long>(shell);
    }));
  }
  void TearDown() override {
    if (!socket_.empty()) (void)tmux({"kill-server"});
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket_});
    auto out = base::process::run({.program = "/usr/bin/tmux", .args = std::move(args), .working_dir = {},
                                   .env = base::process::Environment::inherit().remove("TMUX"), .input = {}});
    return out ? out->stdout_data : std::string();
  }
  static std::string line(const std::string& text) { return text.substr(0, text.find('\n')); }
  void type(const std::string& text) {
    (void)tmux({"send-keys", "-t", pane_, "-l", text});
    (void)tmux({"send-keys", "-t", pane_, "Enter"});
  }
  hs::TerminalHold hold(std::uint32_t pid) { return hs::agent_terminal(pid, tty_).hold; }

  fs::path dir_;
  std::string socket_;
  std::string pane_;
  std::string tty_;
};

TEST_F(AgentTerminal, OnlyTheForegroundJobThatReadsItsTerminalHoldsIt) {
  EXPECT_EQ(hs::terminal_back_at_shell(tty_), std::optional<bool>(true));

  // A job behind the foreground one.
  type("sleep 7301 & cat");
  std::optional<std::uint32_t> behind, front;
  ASSERT_TRUE(eventually([&] {
    behind = process_with({"sleep", "7301"});
    front = process_with({"cat"});
    return behind && front && hold(*front) == hs::TerminalHold::kHolds;
  }));
  const hs::AgentTerminal sleeper = hs::agent_terminal(*behind, tty_);
  EXPECT_EQ(sleeper.hold, hs::TerminalHold::kBehind);
  EXPECT_EQ(sleeper.holder_name, "cat");
  EXPECT_EQ(hs::describe(sleeper), "cat holds its terminal");
  EXPECT_EQ(hs::agent_terminal(*front, std::string_view("/dev/null")).hold, hs::TerminalHold::kOtherTerminal);
  EXPECT_EQ(hs::terminal_back_at_shell(tty_), std::optional<bool>(false));

  // Suspended with Ctrl+Z: the shell has the terminal back; after fg the job holds it again.
  (void)tmux({"send-keys", "-t", pane_, "C-z"});
  ASSERT_TRUE(eventually([&] { return hold(*front) == hs::TerminalHold::kStopped; }));
  EXPECT_EQ(hs::describe(hs::agent_terminal(*front, tty_)), "it is suspended");
  EXPECT_TRUE(hs::process_running(*front));
  EXPECT_TRUE(eventually([&] { return hs::terminal_back_at_shell(tty_) == std::optional<bool>(true); }));
  type("fg");
  EXPECT_TRUE(eventually([&] { return hold(*front) == hs::TerminalHold::kHolds; }));
  (void)tmux({"send-keys", "-t", pane_, "C-c"});
  ASSERT_TRUE(eventually([&] { return !hs::process_running(*front); }));

  // A program that started an editor in its own group hands the terminal to it.
  type("sh -c 'vi -n -u NONE; echo edited'");
  std::optional<std::uint32_t> agent;
  ASSERT_TRUE(eventually([&] {
    agent = process_with({"sh", "-c", "vi -n -u NONE; echo edited"});
    return agent && process_with({"vi", "-n", "-u", "NONE"}) && hold(*agent) == hs::TerminalHold::kHandedOver;
  }));
  const hs::AgentTerminal editing = hs::agent_terminal(*agent, tty_);
  EXPECT_EQ(editing.holder_name, "vi");
  EXPECT_EQ(hs::describe(editing), "vi, which it started, holds its terminal");
  (void)tmux({"send-keys", "-t", pane_, "Escape"});
  type(":q!");
  EXPECT_TRUE(eventually([&] { return !hs::process_running(*agent); }));
  (void)tmux({"send-keys", "-t", pane_, "-l", "kill %1"});
  (void)tmux({"send-keys", "-t", pane_, "Enter"});
}

TEST(ShellRole, CommandLinesOfShells) {
  using R = hs::ShellRole;
  const std::vector<std::pair<std::vector<std::string>, R>> cases = {
      {{"-bash"}, R::kInteractive},
      {{"/bin/sh"}, R::kInteractive},
      {{"bash", "-l"}, R::kInteractive},
      {{"bash", "--login", "-i"}, R::kInteractive},
      {{"bash", "-o", "vi"}, R::kInteractive},
      {{"sh", "-c", "x"}, R::kCommand},
      {{"bash", "-lc", "x"}, R::kCommand},
      {{"sh", "-ec", "x"}, R::kCommand},
      {{"zsh", "--login", "-c", "x"}, R::kCommand},
      {{"/bin/sh", "/path/wrapper", "--provider", "claude"}, R::kCommand},
      {{"fish", "--command=x"}, R::kCommand},
      {{"tmux", "new-session"}, R::kNotAShell},
      {{"node", "-c", "x"}, R::kNotAShell},
      {{}, R::kNotAShell},
  };
  for (const auto& [args, role] : cases) {
    EXPECT_EQ(hs::shell_role(args), role) << (args.empty() ? std::string("(none)") : args.front());
  }
}

}  // namespace
