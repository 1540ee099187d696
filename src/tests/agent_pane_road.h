// An agent's terminal on the road's X11 desktop (see desktop_road.h): a tmux server of the
// test's own, whose pane starts at an interactive shell and is shown in an xterm, with the
// shipped `murmex` watching Claude Code's hooks and tmux panes. The test types its agent
// into the pane and reads back what the pane shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop_road.h"

namespace murmex_desktop_road {

class AgentPaneRoad : public DesktopRoad {
 protected:
  // Called from the test's SetUp in place of DesktopRoad::SetUp: its tmux directory is
  // named after `prefix`; the test goes on only if neither skipped nor failed.
  void set_up_agent_pane(std::string_view prefix) {
    tmux_dir = fs::path(::testing::TempDir()) / (std::string(prefix) + std::to_string(::getpid()));
    fs::remove_all(tmux_dir);
    fs::create_directories(tmux_dir);
    murmex_env["TMUX_TMPDIR"] = tmux_dir.string();
    DesktopRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home = murmex->home;
    ASSERT_TRUE(rpc("agentIntegrations/setProviderEnabled", {{"provider", "claude"}, {"enabled", true}}));
    ASSERT_TRUE(rpc("agentIntegrations/setTerminalEnabled", {{"integrationId", "tmux"}, {"enabled", true}}));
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
  std::optional<std::string> rpc(const std::string& procedure, const base::json::Value& input) {
    base::process::Command curl{.program = "/usr/bin/curl",
                                .args = {"-sS", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}", "-X", "POST",
                                         "-H", "Authorization: Bearer " + murmex->token, "-H",
                                         "Content-Type: application/json", "--data-binary", "@-",
                                         "http://127.0.0.1:" + std::to_string(murmex->port) + "/rpc/" + procedure}};
    curl.input = base::json::write(base::json::Value{{"json", input}});
    auto out = base::process::run(curl, {.timeout = 40s});
    if (!out || !out->stdout_data.ends_with("\n200")) return std::nullopt;
    return out->stdout_data.substr(0, out->stdout_data.size() - 4);
  }
  bool listed_active(std::string_view session) {
    const auto body = rpc("agentSessions/listActive", base::json::Value());
    return body && body->find(session) != std::string::npos;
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
  void type_into_pane(const std::string& text) {
    ASSERT_TRUE(tmux({"send-keys", "-t", "agent", "-l", text}));
    ASSERT_TRUE(tmux({"send-keys", "-t", "agent", "Enter"}));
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

}  // namespace murmex_desktop_road
