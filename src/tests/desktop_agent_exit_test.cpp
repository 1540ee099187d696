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

#include "agent_pane_road.h"

namespace murmex_desktop_road {
namespace {

constexpr const char* kSession = "6f1c2a9e-0b7d-4c3e-9a51-7d2e8f4b1c03";

class DesktopAgentExit : public AgentPaneRoad {
 protected:
  void SetUp() override {
    set_up_agent_pane("murmex-exit-tmux-");
    if (IsSkipped() || HasFatalFailure()) return;
    // The agent: its hook through a shell that does not exec the bridge, then it waits
    // for a line and exits, saying its pid first.
    std::ofstream(tmux_dir / "hook.json") << R"({"session_id":")" << kSession << R"(","cwd":")" << home.string()
                                          << R"("})";
    std::ofstream(tmux_dir / "agent.sh") << "echo agent-pid=$$\nsh -c \"KIVO_TOVIK_HOOK_REPORT=0 '"
                                         << KIVO_HOOK_BRIDGE_BINARY << "' --provider claude --event session_start < '"
                                         << (tmux_dir / "hook.json").string() << "'; true\"\nread line\n";
    type_into_pane("sh '" + (tmux_dir / "agent.sh").string() + "'");
    ASSERT_TRUE(wait_line(std::string("[SessionLocation] bound provider=claude-code session_id=claude:") + kSession, 30s))
        << murmex->log() << pane();

    // Control+Alt+J held: dictation into exactly that session.
    bind_session_dictation("agent-pane", "claude-code", kSession);
  }
};

TEST_F(DesktopAgentExit, DictationToAnAgentGoneWithoutASessionEndTypesNothingIntoItsShell) {
  ASSERT_TRUE(until([&] { return listed_active(kSession); }, 20s)) << "the session was never listed active";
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
  EXPECT_TRUE(until([&] { return !listed_active(kSession); }, 15s)) << "the ended session is still listed";
  const auto settle = Clock::now() + 1s;  // anything typed would reach the shell by then
  while (Clock::now() < settle) pump();
  const auto screen = pane();
  EXPECT_EQ(screen.find(kFinal), std::string::npos) << screen;
  EXPECT_EQ(screen.find("not found"), std::string::npos) << screen;
}

}  // namespace
}  // namespace murmex_desktop_road
