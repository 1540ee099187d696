// Revalidation of session delivery leases and the reply command: real tmux panes
// (text and Enter land in the session's pane, never its neighbour), stale routes after a
// server restart, ended and forgotten sessions, every refusal in check order, the WezTerm
// route checks and the iTerm2 identity comparison.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app_lib/agent_session_conversation/observed.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/session_location/module.h"
#include "app_lib/session_location/voice.h"
#include "location_fixture.h"

namespace app_lib::session_location::test {
namespace {

namespace mti = murmex_text_injection;
namespace observed = agent_session_conversation::observed;
using delivery::SessionDeliveryLease;
using delivery::SessionDirectMode;
using delivery::SessionRevalidation;
using delivery::SessionTerminalMode;
using delivery::WezTermIdentity;
using voice::SendAgentSessionReplyRequest;

class LocationSessionDelivery : public LocationTest {
 protected:
  LocationSessionDelivery() { (void)app.manage(observed::new_observed_agent_sessions_state()); }

  void observe(const std::string& session, kivo_tovik_protocol::SessionPhase phase) {
    auto& state = app.state<observed::ObservedAgentSessionsState>();
    (void)state.sessions.observe("claude-code", session, phase, std::nullopt, 1);
  }
  static SessionDeliveryLease direct_lease(const std::string& session,
                                           delivery::SessionVoiceRouteMethod method = delivery::SessionVoiceRouteMethod::Tmux) {
    return SessionDeliveryLease{"claude-code", session, "configured:a", "configured", "gen",
                                SessionDirectMode{method == delivery::SessionVoiceRouteMethod::Tmux ? "tmux" : "cmux",
                                                  "{}", method}};
  }
  SessionRevalidation revalidate(SessionDeliveryLease lease) {
    return drive(voice::revalidate_session_delivery(app, std::move(lease)));
  }
  base::Status reply(std::string provider, std::string session, std::string text) {
    return drive(voice::send_agent_session_reply(app, SendAgentSessionReplyRequest{std::move(provider),
                                                                                   std::move(session),
                                                                                   std::move(text)}));
  }
  static std::string refusal(const SessionRevalidation& answer) {
    const auto* text = std::get_if<std::string>(&answer);
    return text ? *text : std::string("<not refused>");
  }
};

TEST_F(LocationSessionDelivery, ATmuxSessionGetsItsPaneAndTheReplyLandsThereOnly) {
  const auto typed = dir_ / "typed";
  const auto neighbour = dir_ / "neighbour";
  const auto pane = new_session("agent", typed);
  const auto other = split_pane("agent", neighbour);
  ASSERT_FALSE(other.empty());
  const auto session = unique_session("reply");
  route("claude", session, tmux_context(pane));
  observe(session, kivo_tovik_protocol::SessionPhase::kProcessing);
  enable("tmux");

  const auto answer = revalidate(direct_lease(session));
  ASSERT_TRUE(std::holds_alternative<TuiTarget>(answer)) << refusal(answer);
  EXPECT_EQ(std::get<mti::types::TmuxBackend>(std::get<TuiTarget>(answer).backend).pane_id, pane);

  // Through the command, as the pages send it: the text trimmed, inner breaks kept.
  ipc::CommandTable table;
  register_session_location_commands(table);
  base::json::Value args = base::json::Value::object();
  args["request"] = base::json::Value{{"provider", " Claude "}, {"sessionId", session}, {"text", "\n  run the tests  \n"}};
  auto sent = table.invoke(app, "send_agent_session_reply", "main", args);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->is_null());
  EXPECT_TRUE(reply("claude", session, "then $(id) 'quoted'"));
  const std::string expected = "run the tests\nthen $(id) 'quoted'\n";
  EXPECT_EQ(wait_for(typed, expected), expected);
  EXPECT_EQ(read_file(neighbour), "");

  auto missing = base::json::parse(R"({"request":{"provider":"claude","sessionId":"x"}})");
  EXPECT_FALSE(table.invoke(app, "send_agent_session_reply", "main", *missing));
}

TEST_F(LocationSessionDelivery, AStaleRouteIsRefusedUntilTheNewServersHooksArrive) {
  const auto typed = dir_ / "typed";
  const auto pane = new_session("agent", typed);
  const auto session = unique_session("stale");
  route("claude", session, tmux_context(pane));
  observe(session, kivo_tovik_protocol::SessionPhase::kProcessing);
  enable("tmux");
  ASSERT_TRUE(std::holds_alternative<TuiTarget>(revalidate(direct_lease(session))));

  // The server restarts; its first pane gets the old identifier, running something else.
  (void)tmux({"kill-server"});
  const auto fresh = dir_ / "fresh";
  // The old server may still hold its socket for a moment after kill-server returns.
  std::string restarted;
  for (int attempt = 0; attempt < 100 && restarted.empty(); ++attempt) {
    restarted = new_session("shell", fresh);
    if (restarted.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(restarted, pane);
  EXPECT_EQ(refusal(revalidate(direct_lease(session))), "Session delivery target is no longer available");
  EXPECT_EQ(reply("claude", session, "rm -rf build"), base::fail("Exact Agent reply target is unavailable"));

  // New hooks from the new server: the route follows it.
  route("claude", session, tmux_context(pane));
  EXPECT_TRUE(std::holds_alternative<TuiTarget>(revalidate(direct_lease(session))));
  EXPECT_TRUE(reply("claude", session, "echo ok"));
  EXPECT_EQ(wait_for(fresh, "echo ok\n"), "echo ok\n");
}

TEST_F(LocationSessionDelivery, EndedAndForgottenSessionsAreRefused) {
  const auto pane = new_session("agent", dir_ / "typed");
  enable("tmux");
  const auto ended = unique_session("ended");
  route("claude", ended, tmux_context(pane));
  observe(ended, kivo_tovik_protocol::SessionPhase::kEnded);
  EXPECT_EQ(refusal(revalidate(direct_lease(ended))), "Agent session has ended");
  EXPECT_EQ(reply("claude", ended, "x"), base::fail("Agent session has ended"));

  // No longer observed: the pane must prove it is the session's; with nothing to
  // check it is refused.
  const auto forgotten = unique_session("forgotten");
  TerminalContext bare;
  bare.tmux_pane = pane;
  bare.is_tmux = true;
  bare.integrations = kivo_tovik_core::hooks::terminal::resolve_terminal_integrations(bare);
  route("claude", forgotten, bare);
  EXPECT_EQ(refusal(revalidate(direct_lease(forgotten))), "Session delivery target is no longer available");
  const auto proven = unique_session("proven");
  route("claude", proven, tmux_context(pane));
  EXPECT_TRUE(std::holds_alternative<TuiTarget>(revalidate(direct_lease(proven))));

  // The hooks' tty is another pane's: refused even for a live session.
  const auto moved = unique_session("moved");
  TerminalContext on_other_tty = tmux_context(pane);
  on_other_tty.tty = "/dev/pts/999";
  route("claude", moved, on_other_tty);
  observe(moved, kivo_tovik_protocol::SessionPhase::kIdle);
  EXPECT_EQ(refusal(revalidate(direct_lease(moved))), "Session delivery target is no longer available");
  EXPECT_EQ(read_file(dir_ / "typed"), "");
}

// With no agent process known for the session (none watched, the hooks' own gone), a
// pane back at its interactive shell has lost its agent: nothing is typed there. A pane
// that runs a program, or a session whose hooks' process still runs and holds the pane,
// takes the text; a hooks' process that runs off the pane does not.
TEST_F(LocationSessionDelivery, WithNoAgentProcessKnownAPaneBackAtItsShellGetsNothing) {
  enable("tmux");
  const auto shell = first_line(tmux({"-f", "/dev/null", "new-session", "-d", "-P", "-F", "#{pane_id}", "-s", "shell",
                                      "-x", "120", "-y", "40", "env", "PS1=$ ", "ENV=", "/bin/sh"}));
  ASSERT_FALSE(shell.empty());
  for (int i = 0; i < 500 && first_line(tmux({"display-message", "-p", "-t", shell, "#{pane_current_command}"})) != "sh";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto program = new_session("agent", dir_ / "typed");
  const auto at_shell = unique_session("at-shell");
  const auto gone_hook = unique_session("gone-hook");
  const auto in_program = unique_session("in-program");
  const auto named = unique_session("named");
  TerminalContext gone = tmux_context(shell);
  gone.process_id = 0x7FFFFFF0;  // names nothing running
  // The hooks' process runs and holds the program's pane; another runs off the shell's.
  TerminalContext running = tmux_context(program);
  running.process_id = static_cast<std::uint32_t>(
      std::stoul(first_line(tmux({"display-message", "-p", "-t", program, "#{pane_pid}"}))));
  const auto elsewhere = unique_session("elsewhere");
  TerminalContext off_pane = tmux_context(shell);
  off_pane.process_id = static_cast<std::uint32_t>(::getpid());
  route("claude", at_shell, tmux_context(shell));
  route("claude", gone_hook, gone);
  route("claude", in_program, tmux_context(program));
  route("claude", named, running);
  route("claude", elsewhere, off_pane);
  for (const auto& s : {at_shell, gone_hook, in_program, named, elsewhere}) {
    observe(s, kivo_tovik_protocol::SessionPhase::kIdle);
  }

  EXPECT_EQ(refusal(revalidate(direct_lease(at_shell))), "Agent session has ended");
  EXPECT_EQ(reply("claude", at_shell, "echo typed"), base::fail("Agent session has ended"));
  EXPECT_EQ(refusal(revalidate(direct_lease(gone_hook))), "Agent session has ended");
  EXPECT_TRUE(std::holds_alternative<TuiTarget>(revalidate(direct_lease(in_program))));
  EXPECT_TRUE(std::holds_alternative<TuiTarget>(revalidate(direct_lease(named))));
  EXPECT_TRUE(refusal(revalidate(direct_lease(elsewhere))).starts_with("Agent is not in the foreground of its pane: "));
  const auto off_reply = reply("claude", elsewhere, "echo typed");
  ASSERT_FALSE(off_reply);
  EXPECT_TRUE(off_reply.error().starts_with("Agent is not in the foreground of its pane: ")) << off_reply.error();
  EXPECT_EQ(tmux({"capture-pane", "-p", "-t", shell}).find("echo typed"), std::string::npos);
}

TEST_F(LocationSessionDelivery, DirectRefusalsInCheckOrder) {
  const auto pane = new_session("agent", dir_ / "typed");
  EXPECT_EQ(refusal(revalidate(direct_lease(unique_session("none")))), "Session delivery route is no longer available");

  const auto no_context = unique_session("no-context");
  route("claude", no_context, std::nullopt);
  EXPECT_EQ(refusal(revalidate(direct_lease(no_context))), "Session delivery route lost terminal context");

  const auto session = unique_session("order");
  route("claude", session, tmux_context(pane));
  observe(session, kivo_tovik_protocol::SessionPhase::kIdle);
  EXPECT_EQ(refusal(revalidate(direct_lease(session))), "Session delivery capability is no longer enabled");
  enable("tmux");
  EXPECT_EQ(refusal(revalidate(direct_lease(session, delivery::SessionVoiceRouteMethod::Cmux))),
            "Session delivery capability is no longer enabled");  // cmux is not advertised

  // Advertised through a deep-link-only entry does not count.
  const auto link_only = unique_session("link-only");
  TerminalContext linked = tmux_context(pane);
  linked.integrations = {{"tmux", {kivo_tovik_protocol::TerminalIntegrationCapability::kDeepLink}, std::nullopt}};
  route("claude", link_only, linked);
  EXPECT_EQ(refusal(revalidate(direct_lease(link_only))), "Session delivery capability is no longer enabled");
  EXPECT_EQ(reply("claude", link_only, "x"), base::fail("Agent reply target does not advertise the tmux API integration"));

  // The pane is gone and the context has nothing else: no target.
  const auto gone = unique_session("gone");
  TerminalContext gone_context = tmux_context(pane);
  gone_context.tmux_pane = "%404";
  gone_context.tmux_session = std::nullopt;
  route("claude", gone, gone_context);
  EXPECT_EQ(refusal(revalidate(direct_lease(gone))), "Session delivery target is no longer available");

  // Now a terminal window: not direct-capable.
  const auto windowed = unique_session("windowed");
  TerminalContext window = gone_context;
  window.process_id = 4444;
  route("claude", windowed, window);
  EXPECT_EQ(refusal(revalidate(direct_lease(windowed))), "Session delivery target is no longer direct-capable");
  EXPECT_EQ(reply("claude", windowed, "x"), base::fail("Exact Agent reply requires a cmux or tmux target"));
}

TEST_F(LocationSessionDelivery, ReplyRefusalsInCheckOrder) {
  const auto pane = new_session("agent", dir_ / "typed");
  struct Case {
    std::string provider, session, text, error;
  };
  const auto no_context = unique_session("reply-no-context");
  route("claude", no_context, std::nullopt);
  const auto off = unique_session("reply-off");
  route("claude", off, tmux_context(pane));
  observe(off, kivo_tovik_protocol::SessionPhase::kIdle);
  // An ended session's target is stale, but the switch and the advertisement are
  // answered first.
  const auto ended_off = unique_session("reply-ended-off");
  route("claude", ended_off, tmux_context(pane));
  observe(ended_off, kivo_tovik_protocol::SessionPhase::kEnded);
  const auto ended_link_only = unique_session("reply-ended-link-only");
  TerminalContext linked = tmux_context(pane);
  linked.integrations = {{"tmux", {kivo_tovik_protocol::TerminalIntegrationCapability::kDeepLink}, std::nullopt}};
  route("claude", ended_link_only, linked);
  observe(ended_link_only, kivo_tovik_protocol::SessionPhase::kEnded);
  const Case cases[] = {
      {"opencode", "s", "x", "Unsupported Agent reply provider"},
      {"claude", "  ", "x", "Agent reply sessionId is required"},
      {"claude", "s", " \n\t ", "Agent reply text is required"},
      {"claude", unique_session("reply-none"), "x", "Agent reply route is no longer available"},
      {"claude", no_context, "x", "Agent reply route has no terminal context"},
      {"claude", off, "x", "Agent reply requires the enabled tmux integration"},
      {"claude", ended_off, "x", "Agent reply requires the enabled tmux integration"},
      {"claude", ended_link_only, "x", "Agent reply target does not advertise the tmux API integration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(reply(c.provider, c.session, c.text), base::fail(c.error));
  }
  EXPECT_EQ(read_file(dir_ / "typed"), "");

  const TuiTarget window{.id = "w", .name = "w", .backend = mti::types::TerminalWindowBackend{}, .current_directory = {}};
  EXPECT_EQ(drive(voice::inject_direct_session_text(app, window, "x")),
            base::fail("Session delivery injection failed: Exact session delivery is unavailable for generic terminal "
                       "windows"));
}

TEST(WezTermRouteCheck, EachChangedFactInOrder) {
  const WezTermIdentity lease{"7", "/tmp/a.sock"};
  struct Case {
    const char* name;
    std::string integration;
    bool enabled, advertised;
    WezTermIdentity current;
    std::string current_generation;
    std::string error;
  };
  const Case cases[] = {
      {"other integration", "iterm2", true, true, lease, "g", "Session delivery capability is no longer enabled"},
      {"switched off, not advertised", "wezterm", false, false, lease, "g",
       "Session delivery capability is no longer enabled"},
      {"not advertised", "wezterm", true, false, lease, "g", "Session WezTerm capability is no longer advertised"},
      {"other pane", "wezterm", true, true, {"8", "/tmp/a.sock"}, "g", "Session WezTerm identity changed"},
      {"other socket", "wezterm", true, true, {"7", "/tmp/b.sock"}, "g", "Session WezTerm identity changed"},
      {"socket gone", "wezterm", true, true, {"7", std::nullopt}, "g", "Session WezTerm identity changed"},
      {"generation", "wezterm", true, true, lease, "h", "Session WezTerm route generation changed"},
      {"unchanged", "wezterm", true, true, lease, "g", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = voice::wezterm_route::validate_delivery_route(c.integration, c.enabled, c.advertised, lease,
                                                                      c.current, "g", c.current_generation);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

TEST(ITerm2Identity, SameGuidIgnoringCaseForTheExactIntegrationOnly) {
  EXPECT_TRUE(voice::iterm2_session_identity_matches("iterm2", "ab-CD", "AB-cd"));
  EXPECT_FALSE(voice::iterm2_session_identity_matches("iTerm2", "ab", "ab"));
  EXPECT_FALSE(voice::iterm2_session_identity_matches("iterm2", "ab", "abc"));
}

TEST_F(LocationSessionDelivery, AWezTermLeaseIsCheckedAndItsInputAwaited) {
  const auto session = unique_session("wez-lease");
  TerminalContext context;
  context.wezterm_pane_id = "7";
  context.integrations = {{"wezterm", {kivo_tovik_protocol::TerminalIntegrationCapability::kApiIntegration}, {}}};
  route("claude", session, context);
  enable("wezterm");
  write_wezterm();
  const auto expected = *delivery::ExpectedTerminalApp::from_context(context);
  const SessionDeliveryLease lease{"claude-code", session, "k", "g",
                                   voice::route_generation("wezterm", "pane=7;socket="),
                                   SessionTerminalMode{"wezterm", expected, std::nullopt, WezTermIdentity{"7", {}}}};
  platform::TextInputFocusSnapshot window;
  window.app = delivery::test::mac_app("com.github.wez.wezterm", 70, "WezTerm");
  window.role = "AXWindow";
  window.subrole = "AXStandardWindow";
  focus->set_focus(window);
  const auto answer = revalidate(lease);
  ASSERT_TRUE(std::holds_alternative<delivery::SessionFocusedInput>(answer)) << refusal(answer);
  EXPECT_TRUE(std::get<delivery::SessionFocusedInput>(answer).accept_window_proof);

  focus->set_focus(delivery::test::focused_input(delivery::test::mac_app("com.other", 71)));
  EXPECT_EQ(refusal(revalidate(lease)), "Session terminal focused input changed or is unavailable");
  write_wezterm(1);
  EXPECT_TRUE(refusal(revalidate(lease)).starts_with("Session WezTerm activation failed: ")) << refusal(revalidate(lease));
}

// The routes other than a tmux pane look at the terminal their context names (the hooks'
// tty): with no agent process known, a terminal back at its shell has lost its agent; a
// running agent that does not hold it is refused with why; a terminal that cannot be
// looked at gets the text without Enter.
TEST_F(LocationSessionDelivery, OtherRoutesLookAtTheirOwnTerminal) {
  const auto shell = first_line(tmux({"-f", "/dev/null", "new-session", "-d", "-P", "-F", "#{pane_id}", "-s", "shell",
                                      "-x", "120", "-y", "40", "env", "PS1=$ ", "ENV=", "/bin/sh"}));
  ASSERT_FALSE(shell.empty());
  for (int i = 0; i < 500 && first_line(tmux({"display-message", "-p", "-t", shell, "#{pane_current_command}"})) != "sh";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto program = new_session("agent", dir_ / "typed");
  const std::uint32_t program_pid =
      static_cast<std::uint32_t>(std::stoul(first_line(tmux({"display-message", "-p", "-t", program, "#{pane_pid}"}))));
  enable("wezterm");
  enable("cmux");
  write_wezterm();
  platform::TextInputFocusSnapshot window;
  window.app = delivery::test::mac_app("com.github.wez.wezterm", 70, "WezTerm");
  window.role = "AXWindow";
  window.subrole = "AXStandardWindow";
  focus->set_focus(window);

  struct Case {
    const char* name;
    std::optional<std::string> tty;
    std::optional<std::uint32_t> process;
    std::string refused;                // empty: delivered
    std::optional<std::string> without_enter;
  };
  const std::string not_in_foreground = "Agent is not in the foreground of its pane: ";
  const std::vector<Case> cases = {
      {"back at its shell", pane_tty(shell), std::nullopt, "Agent session has ended", std::nullopt},
      {"running a program", pane_tty(program), std::nullopt, "", std::nullopt},
      {"no terminal to look at", std::nullopt, std::nullopt, "", std::string(voice::kNoAgentFactsWithoutEnter)},
      {"its agent holds it", pane_tty(program), program_pid, "", std::nullopt},
      {"its agent runs elsewhere", pane_tty(shell), static_cast<std::uint32_t>(::getpid()), not_in_foreground,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A WezTerm pane.
    const auto session = unique_session("wez");
    TerminalContext context;
    context.wezterm_pane_id = "7";
    context.tty = c.tty;
    context.process_id = c.process;
    context.integrations = {{"wezterm", {kivo_tovik_protocol::TerminalIntegrationCapability::kApiIntegration}, {}}};
    route("claude", session, context);
    const auto expected = *delivery::ExpectedTerminalApp::from_context(context);
    const SessionDeliveryLease lease{"claude-code", session, "k", "g",
                                     voice::route_generation("wezterm", "pane=7;socket="),
                                     SessionTerminalMode{"wezterm", expected, std::nullopt, WezTermIdentity{"7", {}}}};
    const auto answer = revalidate(lease);
    if (c.refused.empty()) {
      ASSERT_TRUE(std::holds_alternative<delivery::SessionFocusedInput>(answer)) << refusal(answer);
      EXPECT_EQ(std::get<delivery::SessionFocusedInput>(answer).without_enter, c.without_enter);
    } else {
      EXPECT_TRUE(refusal(answer).starts_with(c.refused)) << refusal(answer);
    }

    // A cmux surface on the same terminal.
    if (!c.tty) continue;
    write_cmux(R"({"windows":[{"ref":"w1","workspaces":[{"ref":"ws-1","panes":[{"ref":"pane-1","surfaces":[)"
               R"({"type":"terminal","ref":"S-1","title":"agent","tty":")" + *c.tty + R"(","pid":700}]}]}]}]})");
    const auto surface_session = unique_session("cmux");
    TerminalContext surface;
    surface.is_cmux = true;
    surface.cmux_surface_id = "S-1";
    surface.cmux_workspace_id = "ws-1";
    surface.tty = c.tty;
    surface.process_id = c.process;
    surface.integrations = kivo_tovik_core::hooks::terminal::resolve_terminal_integrations(surface);
    route("claude", surface_session, surface);
    observe(surface_session, kivo_tovik_protocol::SessionPhase::kIdle);
    const auto direct = revalidate(direct_lease(surface_session, delivery::SessionVoiceRouteMethod::Cmux));
    if (c.refused.empty()) {
      EXPECT_TRUE(std::holds_alternative<TuiTarget>(direct)) << refusal(direct);
    } else {
      EXPECT_TRUE(refusal(direct).starts_with(c.refused)) << refusal(direct);
    }
  }
}

}  // namespace
}  // namespace app_lib::session_location::test
