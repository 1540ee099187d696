// Session voice target preparation: the routes in order (WezTerm first, the tmux pane
// of a real server, skipped routes, the provider app, the general activation), the
// leases they build, the still-wanted check at every check point, route_generation.
#include <gtest/gtest.h>

#include "app_lib/session_location/voice.h"
#include "app_lib/shortcut/completion_continuation.h"
#include "base/hash.h"
#include "base/runtime/runtime.h"
#include "location_fixture.h"

namespace app_lib::session_location::test {
namespace {

namespace mti = murmex_text_injection;
using namespace shortcut;
using delivery::SessionDeliveryLease;
using delivery::SessionDirectMode;
using delivery::SessionProviderAppMode;
using delivery::SessionTerminalMode;
using voice::route_generation;

TEST(RouteGeneration, EachPartEndsWithItsOwnSeparatorAndLeadingZerosStay) {
  EXPECT_NE(route_generation("a", "b"), route_generation("ab", ""));
  EXPECT_NE(route_generation("a", "b"), route_generation("", "ab"));
  EXPECT_EQ(route_generation("tmux", "{}"), route_generation("tmux", "{}"));
  // Find inputs whose hash has leading zero nibbles: the text keeps all 16 digits.
  for (int i = 0, found = 0; found < 2 && i < 100000; ++i) {
    const std::string b = std::to_string(i);
    base::hash::SipHasher13 hasher;
    hasher.write_str("x");
    hasher.write_str(b);
    if (hasher.finish() >> 56 != 0) continue;
    ++found;
    const auto text = route_generation("x", b);
    EXPECT_EQ(text.size(), 16u);
    EXPECT_TRUE(text.starts_with("00")) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  }
}

class Preparation : public LocationTest {
 protected:
  SessionVoiceTargetPreparation prepare(SessionVoiceTarget target, std::function<bool()> wanted = {}) {
    return drive(voice::prepare_session_voice_target(app, std::move(target), std::move(wanted)));
  }
};

TEST_F(Preparation, ATmuxPaneGivesADirectLeaseAndEveryCheckPointCanStopIt) {
  const auto pane = new_session("agent", dir_ / "typed");
  const auto other = split_pane("agent", dir_ / "other");
  ASSERT_FALSE(other.empty());
  (void)tmux({"select-pane", "-t", other});
  const auto session = unique_session("direct");
  route("claude", session, tmux_context(pane));
  enable("tmux");

  int calls = 0;
  auto prepared = prepare(SessionVoiceTarget::configured(" Claude ", "  " + session + " ", "a1"), [&calls] {
    ++calls;
    return true;
  });
  ASSERT_TRUE(std::holds_alternative<SessionPrepared>(prepared));
  const auto& ready = std::get<SessionPrepared>(prepared);
  const auto target = mti::types::TuiTarget{.id = "session-location-tmux-" + pane, .name = "tmux " + pane,
                                            .backend = mti::types::TmuxBackend{.pane_id = pane, .socket_path = {},
                                                                               .server_pid = server_pid()},
                                            .current_directory = {}};
  const std::string json = mti::types::to_json(target);
  EXPECT_EQ(ready.lease, (SessionDeliveryLease{"claude-code", session, "configured:a1", "configured",
                                               route_generation("tmux", json),
                                               SessionDirectMode{"tmux", json, delivery::SessionVoiceRouteMethod::Tmux}}));
  EXPECT_EQ(ready.focused_app, std::nullopt);
  EXPECT_EQ(first_line(tmux({"display-message", "-p", "-t", "agent", "#{pane_id}"})), pane);
  ASSERT_EQ(focus->activations().size(), 1u);  // the carrier (the terminal program) brought forward
  EXPECT_EQ(focus->activations()[0].windows_exes, std::vector<std::string>{"tmux"});
  EXPECT_EQ(read_file(dir_ / "typed"), "");
  ASSERT_EQ(calls, 4);

  for (int stop_at = 1; stop_at <= calls; ++stop_at) {
    SCOPED_TRACE(stop_at);
    int asked = 0;
    auto stopped = prepare(SessionVoiceTarget::configured("claude", session, "a1"), [&asked, stop_at] {
      return ++asked < stop_at;
    });
    EXPECT_TRUE(std::holds_alternative<SessionPreparationCancelled>(stopped));
  }
}

TEST_F(Preparation, TheWezTermRouteIsDecidedFirst) {
  const auto session = unique_session("wez-first");
  TerminalContext context;
  context.terminal_program = "WezTerm";
  context.wezterm_pane_id = " 7 ";
  context.integrations = kivo_tovik_core::hooks::terminal::resolve_terminal_integrations(context);
  route("claude", session, context);
  enable("tmux");
  EXPECT_EQ(std::get<SessionSetupRequired>(prepare(SessionVoiceTarget::configured("claude", session, "a"))).display_name,
            "WezTerm");

  enable("wezterm");
  write_wezterm();
  focus->set_focus(delivery::test::focused_input(
      delivery::test::mac_app("com.github.wez.wezterm", 70, "WezTerm")));
  auto prepared = prepare(SessionVoiceTarget::configured("claude", session, "a"));
  ASSERT_TRUE(std::holds_alternative<SessionPrepared>(prepared));
  const auto& ready = std::get<SessionPrepared>(prepared);
  EXPECT_EQ(ready.lease.route_generation, route_generation("wezterm", "pane=7;socket="));
  const auto& mode = std::get<SessionTerminalMode>(ready.lease.mode);
  EXPECT_EQ(mode.integration_id, "wezterm");
  EXPECT_EQ(mode.wezterm_identity, (delivery::WezTermIdentity{"7", std::nullopt}));
  EXPECT_EQ(mode.iterm2_session, std::nullopt);
  EXPECT_TRUE(mode.expected_app.accepts_standard_window);
  ASSERT_TRUE(ready.focused_app);
  EXPECT_EQ(ready.focused_app->platform_identity, "com.github.wez.wezterm");

  write_wezterm(1);
  EXPECT_TRUE(std::holds_alternative<SessionUnavailable>(prepare(SessionVoiceTarget::configured("claude", session, "a"))));
}

// tmux hands WezTerm's variables on to every pane of a server started in WezTerm: an
// agent in such a pane is reached through tmux, the innermost carrier.
TEST_F(Preparation, InsideTmuxTheTmuxPaneIsTheRouteThoughWezTermsPaneCameThrough) {
  const auto pane = new_session("agent", dir_ / "typed");
  const auto session = unique_session("wez-in-tmux");
  TerminalContext context = tmux_context(pane);
  context.wezterm_pane_id = "7";
  route("claude", session, context);
  enable("tmux");
  enable("wezterm");
  write_wezterm();
  auto prepared = prepare(SessionVoiceTarget::configured("claude", session, "a"));
  ASSERT_TRUE(std::holds_alternative<SessionPrepared>(prepared));
  const auto& mode = std::get<SessionPrepared>(prepared).lease.mode;
  ASSERT_TRUE(std::holds_alternative<SessionDirectMode>(mode));
  EXPECT_EQ(std::get<SessionDirectMode>(mode).integration_id, "tmux");
  EXPECT_EQ(read_file(dir_ / "wezterm.log"), "");
}

// tmux types without the focus: a terminal the desktop cannot raise (a focus layer that
// activates nothing, no window named after the carrier) still leaves a direct lease.
TEST_F(Preparation, ATmuxPaneIsATargetWhenItsCarrierCannotBeRaised) {
  const auto pane = new_session("agent", dir_ / "typed");
  const auto session = unique_session("no-raise");
  route("claude", session, tmux_context(pane));
  enable("tmux");
  focus->set_activation_result(std::unexpected(platform::FocusError{true, "Desktop app focus is unsupported on Linux"}));
  auto prepared = prepare(SessionVoiceTarget::configured("claude", session, "a"));
  ASSERT_TRUE(std::holds_alternative<SessionPrepared>(prepared));
  const auto lease = std::get<SessionPrepared>(prepared).lease;
  ASSERT_TRUE(std::holds_alternative<SessionDirectMode>(lease.mode));
  EXPECT_EQ(focus->activations().size(), 1u);  // it was asked
  auto revalidated = drive(voice::revalidate_session_delivery(app, lease));
  ASSERT_TRUE(std::holds_alternative<mti::types::TuiTarget>(revalidated));
  ASSERT_TRUE(drive(voice::inject_direct_session_text(app, std::get<mti::types::TuiTarget>(revalidated), "run it")));
  EXPECT_EQ(wait_for(dir_ / "typed", "run it\n"), "run it\n");
}

TEST_F(Preparation, AnUnadvertisedPaneIsSkippedForTheLaterRoutes) {
  const auto session = unique_session("unadvertised");
  TerminalContext context;
  context.tmux_pane = "%5";
  context.is_tmux = true;
  context.process_id = 4243;
  context.integrations = {{"tmux", {kivo_tovik_protocol::TerminalIntegrationCapability::kDeepLink}, std::nullopt}};
  route("claude", session, context);
  enable("tmux");
  focus->add_terminal_process(4243);
  const auto prepared = prepare(SessionVoiceTarget::configured("claude", session, "a"));
  ASSERT_TRUE(std::holds_alternative<SessionNavigatedOnly>(prepared));
  EXPECT_EQ(std::get<SessionNavigatedOnly>(prepared).route_method, "Process");
}

TEST_F(Preparation, TheProviderAppRouteWaitsForTheAppInFront) {
  const std::string session = "5b2f7c3e-9d41-4a8e-8c6f-2e1d0b9a7c55";
  focus->set_frontmost_external(delivery::test::mac_app("com.anthropic.claudefordesktop", 80, "Claude"));
  ClaimedCompletionContinuation claimed{"completion-9", "feed-1", "claude-code", session, "surface-4"};
  // The opener waits for the desktop's handler: never on an async worker.
  std::atomic<int> opened_on_worker{0};
  urls->on_open([&](const std::string&) { opened_on_worker += base::rt::Runtime::on_worker_thread() ? 1 : 0; });
  auto prepared = prepare(SessionVoiceTarget::from_completion(claimed));
  EXPECT_EQ(opened_on_worker.load(), 0);
  ASSERT_TRUE(std::holds_alternative<SessionPrepared>(prepared));
  const auto& lease = std::get<SessionPrepared>(prepared).lease;
  EXPECT_EQ(lease.completion_key, "completion-9");
  EXPECT_EQ(lease.surface_generation, "surface-4");
  const std::string link = "claude://resume?session=" + session;
  EXPECT_EQ(urls->opened(), std::vector<std::string>{link});
  EXPECT_EQ(lease.route_generation, route_generation("claude_desktop_code", link));
  EXPECT_EQ(std::get<SessionProviderAppMode>(lease.mode).client_id, "claude_desktop_code");

  // Another app stays in front: opened, but nothing verified.
  focus->set_frontmost_external(delivery::test::mac_app("com.other", 81));
  const auto navigated = prepare(SessionVoiceTarget::configured("claude", session, "a"));
  EXPECT_EQ(std::get<SessionNavigatedOnly>(navigated).route_method, "ProviderApp");
  urls->fail_with("no handler");
  EXPECT_TRUE(std::holds_alternative<SessionUnavailable>(prepare(SessionVoiceTarget::configured("claude", session, "a"))));
}

TEST_F(Preparation, UnknownProvidersAndBlankSessionsAreUnavailable) {
  EXPECT_TRUE(std::holds_alternative<SessionUnavailable>(prepare(SessionVoiceTarget::configured("opencode", "s", "a"))));
  EXPECT_TRUE(std::holds_alternative<SessionUnavailable>(prepare(SessionVoiceTarget::configured("codex", "   ", "a"))));
  EXPECT_TRUE(std::holds_alternative<SessionPreparationCancelled>(
      prepare(SessionVoiceTarget::configured("opencode", "s", "a"), [] { return false; })));
}

}  // namespace
}  // namespace app_lib::session_location::test
