// The shipped `murmex` on an X11 desktop (see desktop_road.h) with an agent in a tmux pane
// that is gone without a SessionEnd: the agent runs its SessionStart hook through `sh -c`
// with the real kivo-hook-bridge, as agents run their hooks, and exits (a killed agent,
// or one whose hooks send no SessionEnd), so the pane shows its shell's prompt again. A
// held shortcut whose action targets that session types nothing into the shell, says the
// session has ended, and the session leaves the active list within seconds though no
// other hook comes.
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "desktop_road.h"

namespace murmex_desktop_road {
namespace {

using base::json::Value;

constexpr const char* kSession = "6f1c2a9e-0b7d-4c3e-9a51-7d2e8f4b1c03";

class DesktopAgentExit : public DesktopRoad {
 protected:
  void SetUp() override {
    tmux_dir = fs::path(::testing::TempDir()) / ("murmex-exit-tmux-" + std::to_string(::getpid()));
    fs::remove_all(tmux_dir);
    fs::create_directories(tmux_dir);
    murmex_env["TMUX_TMPDIR"] = tmux_dir.string();
    DesktopRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home = murmex->home;
    ASSERT_TRUE(rpc("agentIntegrations/setProviderEnabled", {{"provider", "claude"}, {"enabled", true}}));
    ASSERT_TRUE(rpc("agentIntegrations/setTerminalEnabled", {{"integrationId", "tmux"}, {"enabled", true}}));

    // The agent: its hook through a shell that does not exec the bridge, then it waits
    // for a line and exits, saying its pid first.
    std::ofstream(tmux_dir / "hook.json") << R"({"session_id":")" << kSession << R"(","cwd":")" << home.string()
                                          << R"("})";
    std::ofstream(tmux_dir / "agent.sh") << "echo agent-pid=$$\nsh -c \"KIVO_TOVIK_HOOK_REPORT=0 '"
                                         << KIVO_HOOK_BRIDGE_BINARY << "' --provider claude --event session_start < '"
                                         << (tmux_dir / "hook.json").string() << "'; true\"\nread line\n";
    ASSERT_TRUE(tmux({"-f", "/dev/null", "new-session", "-d", "-s", "agent", "-x", "120", "-y", "30", "env", "PS1=$ ",
                      "ENV=", "/bin/sh"}))
        << "tmux did not start";
    base::process::Command xterm{.program = "/usr/bin/xterm",
                                 .args = {"-class", "MurmexAgentTerm", "-geometry", "120x30", "-e", "/usr/bin/tmux",
                                          "attach", "-t", "agent"}};
    xterm.env = base::process::Environment::clean();
    xterm.env.set("DISPLAY", xvfb->display()).set("HOME", home.string()).set("PATH", "/usr/bin:/bin");
    xterm.env.set("TMUX_TMPDIR", tmux_dir.string());
    auto shown = base::process::Child::start(xterm, {.stderr_mode = base::process::ChildStderr::kCapture});
    ASSERT_TRUE(shown) << shown.error();
    terminal.emplace(std::move(*shown));

    ASSERT_TRUE(tmux({"send-keys", "-t", "agent", "-l", "sh '" + (tmux_dir / "agent.sh").string() + "'"}));
    ASSERT_TRUE(tmux({"send-keys", "-t", "agent", "Enter"}));
    ASSERT_TRUE(wait_line(std::string("[SessionLocation] bound provider=claude-code session_id=claude:") + kSession, 30s))
        << murmex->log() << pane();

    // Control+Alt+J held: dictation into exactly that session.
    bind_session_dictation("agent-pane", "claude-code", kSession);
  }

  void TearDown() override {
    if (terminal) {
      (void)terminal->kill();
      (void)terminal->wait(5s);
    }
    if (!home.empty()) (void)tmux({"kill-server"});
    DesktopRoad::TearDown();
    std::error_code ignored;
    if (!tmux_dir.empty()) fs::remove_all(tmux_dir, ignored);
  }

  // One loopback API call with the run's token: its body on a 200 answer.
  std::optional<std::string> rpc(const std::string& procedure, const Value& input) {
    base::process::Command curl{.program = "/usr/bin/curl",
                                .args = {"-sS", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}", "-X", "POST",
                                         "-H", "Authorization: Bearer " + murmex->token, "-H",
                                         "Content-Type: application/json", "--data-binary", "@-",
                                         "http://127.0.0.1:" + std::to_string(murmex->port) + "/rpc/" + procedure}};
    curl.input = base::json::write(Value{{"json", input}});
    auto out = base::process::run(curl, {.timeout = 40s});
    if (!out || !out->stdout_data.ends_with("\n200")) return std::nullopt;
    return out->stdout_data.substr(0, out->stdout_data.size() - 4);
  }
  bool listed_active() {
    const auto body = rpc("agentSessions/listActive", Value());
    return body && body->find(kSession) != std::string::npos;
  }

  std::optional<std::string> tmux(std::vector<std::string> args) const {
    base::process::Command command{.program = "/usr/bin/tmux", .args = std::move(args)};
    command.env = base::process::Environment::clean();
    command.env.set("HOME", home.empty() ? murmex->home.string() : home.string())
        .set("PATH", "/usr/bin:/bin")
        .set("TMUX_TMPDIR", tmux_dir.string());
    auto out = base::process::run(command, {.timeout = 10s});
    if (!out || !out->status.success()) return std::nullopt;
    return out->stdout_data;
  }
  [[nodiscard]] std::string pane() const {
    return tmux({"capture-pane", "-p", "-J", "-S", "-200", "-t", "agent"}).value_or("");
  }

  template <class Done>
  bool until(Done done, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      const auto pause = Clock::now() + 50ms;
      while (Clock::now() < pause) pump();
    }
    return true;
  }

  fs::path home;
  fs::path tmux_dir;
  std::optional<base::process::Child> terminal;
};

TEST_F(DesktopAgentExit, DictationToAnAgentGoneWithoutASessionEndTypesNothingIntoItsShell) {
  ASSERT_TRUE(until([&] { return listed_active(); }, 20s)) << "the session was never listed active";
  std::optional<int> agent;
  ASSERT_TRUE(until(
      [&] {
        const auto screen = pane();
        const auto at = screen.find("agent-pid=");
        if (at != std::string::npos) agent = std::atoi(screen.c_str() + at + 10);
        return agent.has_value();
      },
      10s))
      << pane();
  ASSERT_TRUE(tmux({"send-keys", "-t", "agent", "Enter"}));  // the agent exits: no SessionEnd
  ASSERT_TRUE(until([&] { return ::kill(*agent, 0) != 0; }, 10s)) << "the agent did not exit";

  const std::size_t from = lines.size();
  press_chord();
  speaker->play(speech);
  const bool told = wait_line("Agent session has ended", 20s, from);
  const auto spoken = Clock::now() + 10s;
  while (!speaker->idle() && Clock::now() < spoken) pump();
  release_chord();
  EXPECT_TRUE(told) << full_log();

  // The session leaves the active list within seconds, though no other hook comes.
  EXPECT_TRUE(until([&] { return !listed_active(); }, 15s)) << "the ended session is still listed";
  const auto settle = Clock::now() + 1s;  // anything typed would reach the shell by then
  while (Clock::now() < settle) pump();
  const auto screen = pane();
  EXPECT_EQ(screen.find(kFinal), std::string::npos) << screen;
  EXPECT_EQ(screen.find("not found"), std::string::npos) << screen;
}

}  // namespace
}  // namespace murmex_desktop_road
