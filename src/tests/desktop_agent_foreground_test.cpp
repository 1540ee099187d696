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

#include "agent_pane_road.h"

namespace murmex_desktop_road {
namespace {

constexpr const char* kHeldSession = "0e3b7d52-6c1a-4f8e-b9d4-2a7c5e1f9b60";
constexpr const char* kNotInForeground = "Agent is not in the foreground of its pane";

class DesktopAgentForeground : public AgentPaneRoad {
 protected:
  void SetUp() override {
    set_up_agent_pane("murmex-fg-tmux-");
    if (IsSkipped() || HasFatalFailure()) return;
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
    type_into_pane("sh '" + (tmux_dir / "agent.sh").string() + "'");
    ASSERT_TRUE(wait_line(std::string("[SessionLocation] bound provider=claude-code session_id=claude:") + kHeldSession, 30s))
        << murmex->log() << pane();
    bind_session_dictation("agent-pane", "claude-code", kHeldSession);
  }

  [[nodiscard]] std::string got() const {
    std::ifstream in(received);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The foreground process group's leader of the pane, by name.
  [[nodiscard]] std::string foreground() const {
    return tmux({"display-message", "-p", "-t", "agent", "#{pane_current_command}"}).value_or("");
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

  fs::path received;
};

TEST_F(DesktopAgentForeground, WordsGoToTheAgentOnlyWhileItHoldsItsPane) {
  ASSERT_TRUE(until([&] { return listed_active(kHeldSession); }, 20s)) << "the session was never listed active";
  ASSERT_TRUE(until([&] { return pane().find("agent-ready") != std::string::npos; }, 10s)) << pane();
  // Its hook's `bash -lc` is long gone: the session stays past the daemon's looks.
  const auto looked = Clock::now() + 6s;
  while (Clock::now() < looked) pump();
  ASSERT_TRUE(listed_active(kHeldSession)) << "the session ended while its agent runs\n" << full_log();

  // In the foreground: the words reach the agent.
  EXPECT_TRUE(dictate_and_hear("[VoiceDelivery] delivery attempt")) << full_log();
  EXPECT_TRUE(until([&] { return got() == std::string(kFinal) + "\n"; }, 10s)) << got() << "\n" << pane();

  // Suspended with Ctrl+Z: refused, nothing reaches the shell, the session stays.
  ASSERT_TRUE(tmux({"send-keys", "-t", "agent", "C-z"}));
  ASSERT_TRUE(until([&] { return foreground().starts_with("sh"); }, 10s)) << pane();
  EXPECT_TRUE(dictate_and_hear(std::string(kNotInForeground) + ": it is suspended")) << full_log();
  EXPECT_EQ(pane().find(kFinal), std::string::npos) << pane();
  EXPECT_EQ(pane().find("not found"), std::string::npos) << pane();
  EXPECT_TRUE(listed_active(kHeldSession));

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
