// The shipped `murmex` on an X11 desktop (see desktop_road.h) with an agent in a tmux
// pane at an interactive shell, whose SessionStart hook runs the real kivo-hook-bridge
// through `bash -lc`: the session stays listed past the daemon's looks at its agent, and
// a held shortcut bound to it types the words into the agent; once the agent is
// suspended with Ctrl+Z the words are refused, naming why, and nothing reaches the
// shell; after fg they reach the agent again; while the agent has an editor open on its
// terminal they are refused and the editor gets nothing.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "desktop_road.h"

namespace murmex_desktop_road {
namespace {

using base::json::Value;

constexpr const char* kHeldSession = "0e3b7d52-6c1a-4f8e-b9d4-2a7c5e1f9b60";
constexpr const char* kNotInForeground = "Agent is not in the foreground of its pane";

class DesktopAgentForeground : public DesktopRoad {
 protected:
  void SetUp() override {
    tmux_dir = fs::path(::testing::TempDir()) / ("murmex-fg-tmux-" + std::to_string(::getpid()));
    fs::remove_all(tmux_dir);
    fs::create_directories(tmux_dir);
    murmex_env["TMUX_TMPDIR"] = tmux_dir.string();
    DesktopRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home = murmex->home;
    ASSERT_TRUE(rpc("agentIntegrations/setProviderEnabled", {{"provider", "claude"}, {"enabled", true}}));
    ASSERT_TRUE(rpc("agentIntegrations/setTerminalEnabled", {{"integrationId", "tmux"}, {"enabled", true}}));

    // The agent: its hook through `bash -lc` (which stays: more than one command), then
    // it records every line typed to it; the line "edit" opens an editor on its terminal.
    received = tmux_dir / "received";
    std::ofstream(tmux_dir / "hook.json") << R"({"session_id":")" << kHeldSession << R"(","cwd":")" << home.string()
                                          << R"("})";
    std::ofstream(tmux_dir / "agent.sh")
        << "bash -lc \"KIVO_TOVIK_HOOK_REPORT=0 '" << KIVO_HOOK_BRIDGE_BINARY
        << "' --provider claude --event session_start < '" << (tmux_dir / "hook.json").string() << "' || true\"\n"
        << "stty -echo\necho agent-ready\n"
        << "while IFS= read -r line; do\n"
        << "  if [ \"$line\" = edit ]; then vi -n -u NONE; continue; fi\n"
        << "  printf '%s\\n' \"$line\" >> '" << received.string() << "'\ndone\n";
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

    type_into_pane("sh '" + (tmux_dir / "agent.sh").string() + "'");
    ASSERT_TRUE(wait_line(std::string("[SessionLocation] bound provider=claude-code session_id=claude:") + kHeldSession, 30s))
        << murmex->log() << pane();
    bind_session_dictation("agent-pane", "claude-code", kHeldSession);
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
    return body && body->find(kHeldSession) != std::string::npos;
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
  [[nodiscard]] std::string got() const {
    std::ifstream in(received);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The foreground process group's leader of the pane, by name.
  [[nodiscard]] std::string foreground() const {
    return tmux({"display-message", "-p", "-t", "agent", "#{pane_current_command}"}).value_or("");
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

  // Holds the bound shortcut while the words play, then lets go; true once a line from
  // the press on holds `said`.
  bool dictate_and_hear(std::string_view said) {
    const std::size_t from = lines.size();
    press_chord();
    speaker->play(speech);
    const auto spoken = Clock::now() + 20s;
    while (!speaker->idle() && Clock::now() < spoken) pump();
    const auto tail = Clock::now() + 300ms;
    while (Clock::now() < tail) pump();
    release_chord();
    const bool heard = wait_line(said, 30s, from);
    const auto settle = Clock::now() + 1500ms;  // anything typed reaches the pane by then
    while (Clock::now() < settle) pump();
    return heard;
  }

  fs::path home;
  fs::path tmux_dir;
  fs::path received;
  std::optional<base::process::Child> terminal;
};

TEST_F(DesktopAgentForeground, WordsGoToTheAgentOnlyWhileItHoldsItsPane) {
  ASSERT_TRUE(until([&] { return listed_active(); }, 20s)) << "the session was never listed active";
  ASSERT_TRUE(until([&] { return pane().find("agent-ready") != std::string::npos; }, 10s)) << pane();
  // Its hook's `bash -lc` is long gone: the session stays past the daemon's looks.
  const auto looked = Clock::now() + 6s;
  while (Clock::now() < looked) pump();
  ASSERT_TRUE(listed_active()) << "the session ended while its agent runs\n" << full_log();

  // In the foreground: the words reach the agent.
  EXPECT_TRUE(dictate_and_hear("[VoiceDelivery] delivery attempt")) << full_log();
  EXPECT_TRUE(until([&] { return got() == std::string(kFinal) + "\n"; }, 10s)) << got() << "\n" << pane();

  // Suspended with Ctrl+Z: refused, nothing reaches the shell, the session stays.
  ASSERT_TRUE(tmux({"send-keys", "-t", "agent", "C-z"}));
  ASSERT_TRUE(until([&] { return foreground().starts_with("sh"); }, 10s)) << pane();
  EXPECT_TRUE(dictate_and_hear(std::string(kNotInForeground) + ": it is suspended")) << full_log();
  EXPECT_EQ(pane().find(kFinal), std::string::npos) << pane();
  EXPECT_EQ(pane().find("not found"), std::string::npos) << pane();
  EXPECT_TRUE(listed_active());

  // After fg: the words reach the agent again.
  type_into_pane("fg");
  ASSERT_TRUE(until([&] { return pane().find("agent.sh") != std::string::npos; }, 10s)) << pane();
  EXPECT_TRUE(dictate_and_hear("[VoiceDelivery] delivery attempt")) << full_log();
  EXPECT_TRUE(until([&] { return got() == std::string(kFinal) + "\n" + kFinal + "\n"; }, 10s)) << got() << "\n" << pane();

  // An editor the agent opened on its terminal: refused, the editor gets nothing.
  type_into_pane("edit");
  ASSERT_TRUE(until([&] { return pane().find("~") != std::string::npos; }, 10s)) << pane();
  EXPECT_TRUE(dictate_and_hear(std::string(kNotInForeground) + ": vi, which it started, holds its terminal"))
      << full_log();
  EXPECT_EQ(pane().find(kFinal), std::string::npos) << pane();
  EXPECT_EQ(got(), std::string(kFinal) + "\n" + kFinal + "\n");
  // What murmex said at each refusal, and what the agent received in all.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.find("[SessionVoice] exact session refused") != std::string::npos) {
      std::printf("murmex: %s\n", lines[i].text.substr(lines[i].text.find("[SessionVoice]")).c_str());
    }
  }
  std::printf("the agent received: %s", got().c_str());
}

}  // namespace
}  // namespace murmex_desktop_road
