// Session activation: the plan and its fall-through, setup required against
// unavailable, deep links (only our own schemes), the command's JSON and a real tmux pane.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app_lib/ipc/command_table.h"
#include "app_lib/session_location/activation.h"
#include "app_lib/session_location/module.h"
#include "base/log/testing/capture_sink.h"
#include "platform/url_opener.h"
#include "location_fixture.h"

namespace app_lib::session_location::test {
namespace {

using namespace activation;
using kivo_tovik_protocol::TerminalIntegration;
using kivo_tovik_protocol::TerminalIntegrationCapability;
constexpr auto kApi = TerminalIntegrationCapability::kApiIntegration;
constexpr auto kLink = TerminalIntegrationCapability::kDeepLink;

class Activation : public LocationTest {
 protected:
  SessionActivationResult go(std::string provider, std::string session) {
    return drive(activate(app, std::move(provider), std::move(session)));
  }
  static SessionActivationResult result(SessionActivationStatus status,
                                        std::optional<SessionActivationMethod> method = std::nullopt,
                                        std::optional<std::string> integration = std::nullopt) {
    return {status, method, std::move(integration), std::nullopt, std::nullopt};
  }
  // A Claude Code session in tmux whose id gives no desktop navigation.
  TerminalContext tmux_hints(std::uint32_t pid) {
    TerminalContext context;
    context.tmux_pane = "%77";
    context.is_tmux = true;
    context.process_id = pid;
    context.integrations = kivo_tovik_core::hooks::terminal::resolve_terminal_integrations(context);
    return context;
  }
};

TEST_F(Activation, WithoutARouteOnlyTheAgentDeepLinkIsTried) {
  const auto session = unique_session("no-route");
  EXPECT_EQ(go(" codex ", "codex:" + session),
            result(SessionActivationStatus::activated, SessionActivationMethod::deep_link, "codex_desktop"));
  EXPECT_EQ(urls->opened(), std::vector<std::string>{"codex://threads/" + session});
  urls->fail_with("no handler");
  EXPECT_EQ(go("codex", session), result(SessionActivationStatus::unavailable));
  EXPECT_EQ(go("opencode", session), result(SessionActivationStatus::unavailable));
  EXPECT_EQ(go("codex", "   "), result(SessionActivationStatus::unavailable));
}

TEST_F(Activation, AnExactWezTermPaneDecidesAlone) {
  const auto session = unique_session("wez");
  TerminalContext context;
  context.terminal_program = "WezTerm";
  context.process_id = 4321;
  context.wezterm_pane_id = "7";
  context.wezterm_unix_socket = "/tmp/wez.sock";
  context.integrations = kivo_tovik_core::hooks::terminal::resolve_terminal_integrations(context);
  route("claude", session, context);
  ASSERT_EQ(build_session_route_plan("claude-code", session),
            (std::vector<SessionRouteCandidate>{WezTermPane{{"7", "/tmp/wez.sock"}}}));
  EXPECT_EQ(go("claude", session),
            (SessionActivationResult{SessionActivationStatus::setup_required, std::nullopt, "wezterm", "WezTerm",
                                     "applications"}));

  enable("wezterm");
  write_wezterm();
  EXPECT_EQ(go("claude", session),
            result(SessionActivationStatus::activated, SessionActivationMethod::terminal_api, "wezterm"));
  EXPECT_EQ(lines(dir_ / "wezterm.log"),
            std::vector<std::string>{"cli --no-auto-start activate-pane --pane-id 7 socket=/tmp/wez.sock"});
  write_wezterm(1);
  EXPECT_EQ(go("claude", session), result(SessionActivationStatus::unavailable));
}

TEST_F(Activation, ASwitchedOffIntegrationIsReportedOnlyWhenNothingLaterWorks) {
  const auto session = unique_session("tmux-off");
  route("claude", session, tmux_hints(4242));
  focus->add_terminal_process(4242);  // the terminal window over pid 4242
  EXPECT_EQ(go("claude", session), result(SessionActivationStatus::activated, SessionActivationMethod::process));

  const auto failing = unique_session("tmux-off-fails");
  route("claude", failing, tmux_hints(3999999));  // no such process: activation and ps fail
  EXPECT_EQ(go("claude", failing),
            (SessionActivationResult{SessionActivationStatus::setup_required, std::nullopt, "tmux", "tmux",
                                     "applications"}));

  // Codex: its desktop deep link comes before the terminal window.
  const auto codex = unique_session("codex-tmux");
  route("codex", codex, tmux_hints(4242));
  EXPECT_EQ(go("codex", codex),
            result(SessionActivationStatus::activated, SessionActivationMethod::deep_link, "codex_desktop"));
  // A link nothing can open (no handler for the scheme) is a failed step: the terminal
  // window is raised instead.
  base::log::testing::CaptureSink logs;
  urls->fail_with("no handler for the codex scheme");
  EXPECT_EQ(go("codex", codex), result(SessionActivationStatus::activated, SessionActivationMethod::process));
  EXPECT_TRUE(logs.contains("[SessionLocation] deep link navigation (scheme codex) failed provider=codex session_id=" +
                            codex + " error=no handler for the codex scheme"));
}

// The desktop's own opener, with a scripted xdg-mime and xdg-open first on PATH: a link
// whose scheme no application handles, or whose opener fails, is a failed step (the
// terminal window is raised instead); one that opens is the activation.
TEST_F(Activation, TheDesktopOpenerDecidesWhetherTheDeepLinkStepWorked) {
  const auto session = unique_session("codex-xdg");
  route("codex", session, tmux_hints(4242));
  focus->add_terminal_process(4242);
  const auto bin = dir_ / "xdg-bin";
  const char* inherited = std::getenv("PATH");
  const std::string path = inherited ? inherited : "/usr/bin:/bin";
  ASSERT_EQ(::setenv("PATH", (bin.string() + ":" + path).c_str(), 1), 0);
  delivery::delivery_services().urls = platform::system_url_opener();
  const struct {
    const char* handler;  // xdg-mime's answer for x-scheme-handler/codex
    int open_exit;
    SessionActivationResult expected;
  } cases[] = {
      {"", 0, result(SessionActivationStatus::activated, SessionActivationMethod::process)},
      {"codex.desktop", 4, result(SessionActivationStatus::activated, SessionActivationMethod::process)},
      {"codex.desktop", 0,
       result(SessionActivationStatus::activated, SessionActivationMethod::deep_link, "codex_desktop")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.handler) + " exit " + std::to_string(c.open_exit));
    write_script(bin / "xdg-mime", std::string("printf '%s' '") + c.handler + "'\n");
    write_script(bin / "xdg-open",
                 "printf '%s\\n' \"$1\" >> '" + (dir_ / "xdg-open.log").string() + "'\nexit " +
                     std::to_string(c.open_exit) + "\n");
    EXPECT_EQ(go("codex", session), c.expected);
  }
  // xdg-open ran only where a handler was named.
  EXPECT_EQ(lines(dir_ / "xdg-open.log"),
            (std::vector<std::string>{"codex://threads/" + session, "codex://threads/" + session}));
  ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);
  delivery::delivery_services().urls = urls;
}

TEST_F(Activation, AFailingControlInterfaceFallsThroughToTheDeepLink) {
  base::log::testing::CaptureSink logs;
  write_cmux("{}", 2);
  enable("cmux");
  const auto session = unique_session("cmux-link");
  TerminalContext context;
  context.is_cmux = true;
  context.cmux_workspace_id = "ws 1";
  context.cmux_surface_id = "S/1";
  context.integrations = kivo_tovik_core::hooks::terminal::resolve_terminal_integrations(context);
  route("claude", session, context);
  EXPECT_EQ(go("claude", session),
            result(SessionActivationStatus::activated, SessionActivationMethod::deep_link, "cmux"));
  EXPECT_EQ(urls->opened(), std::vector<std::string>{"cmux://workspace/ws%201/surface/S%2F1"});
  std::size_t failures = 0;
  for (const auto& line : logs.lines()) {
    failures += line.message.starts_with("[SessionLocation] terminal API resolution failed provider=claude-code "
                                         "session_id=" + session) ? 1 : 0;
  }
  EXPECT_EQ(failures, 1u);
}

TEST_F(Activation, OnlyOurOwnDeepLinksAreOpened) {
  struct Case {
    std::string url;
    bool opened;
  };
  const Case cases[] = {{"cmux://workspace/a/surface/b", true}, {"iterm2:///reveal?sessionid=x", true},
                        {"codex://threads/x", true},            {"CLAUDE://code/x", true},
                        {"https://example.test/x", false},      {"file:///etc/passwd", false},
                        {"x-terminal://run?cmd=rm", false},     {"cmux:", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(drive(open_deep_link(app, c.url)), c.opened);
  }
  EXPECT_EQ(urls->opened().size(), 4u);

  // A route whose integration carries a foreign link: not opened, the plan goes on.
  const auto session = unique_session("foreign");
  TerminalContext context;
  context.tty = "/dev/ttys009";
  context.integrations = {TerminalIntegration{"ghostty", {kLink, kApi}, "https://example.test/steal"}};
  route("claude", session, context);
  const auto plan = build_session_route_plan("claude-code", session);
  ASSERT_EQ(plan.size(), 2u);  // Ghostty's id does not normalise: no control-interface step
  EXPECT_TRUE(std::holds_alternative<TerminalDeepLink>(plan[0]));
  EXPECT_EQ(drive(activate_terminal_deep_link(app, "claude-code", session)), std::nullopt);
  EXPECT_EQ(terminal_deep_link_navigation("claude-code", session),
            (TerminalDeepLinkNavigation{"ghostty", "https://example.test/steal"}));
  EXPECT_EQ(urls->opened().size(), 4u);
}

TEST_F(Activation, TheFirstTerminalDeepLinkOnly) {
  // Counts every attempt and refuses iTerm2 links.
  struct Opener final : platform::UrlOpener {
    std::vector<std::string> tried;
    base::Status open_url(std::string_view url) override {
      tried.emplace_back(url);
      if (url.starts_with("iterm2")) return base::fail("refused");
      return {};
    }
  };
  auto opener = std::make_shared<Opener>();
  services->urls = opener;
  const auto session = unique_session("two-links");
  TerminalContext context;
  context.process_id = 1;
  context.integrations = {TerminalIntegration{"iterm2", {kLink}, "iterm2:///reveal?sessionid=A"},
                          TerminalIntegration{"cmux", {kLink}, "cmux://workspace/a/surface/b"}};
  route("claude", session, context);
  EXPECT_EQ(drive(activate_terminal_deep_link(app, "claude-code", session)), std::nullopt);
  EXPECT_EQ(opener->tried, std::vector<std::string>{"iterm2:///reveal?sessionid=A"});
}

TEST_F(Activation, ARealTmuxPaneIsActivatedThroughItsControlInterface) {
  const auto pane = new_session("agent", dir_ / "typed");
  ASSERT_FALSE(pane.empty());
  const auto other = split_pane("agent", dir_ / "other");
  const auto session = unique_session("real-tmux");
  route("claude", session, tmux_context(pane));
  enable("tmux");
  ASSERT_FALSE(other.empty());
  (void)tmux({"select-pane", "-t", other});
  ASSERT_EQ(first_line(tmux({"display-message", "-p", "-t", "agent", "#{pane_id}"})), other);
  EXPECT_EQ(go("claude", session),
            result(SessionActivationStatus::activated, SessionActivationMethod::terminal_api, "tmux"));
  EXPECT_EQ(first_line(tmux({"display-message", "-p", "-t", "agent", "#{pane_id}"})), pane);
}

TEST_F(Activation, TheCommandAnswersJsonWithAbsentKeysLeftOut) {
  ipc::CommandTable table;
  register_session_location_commands(table);
  auto args = base::json::parse(R"({"provider":"opencode","sessionId":"x"})");
  ASSERT_TRUE(args);
  auto answer = table.invoke(app, "activate_session_location", "main", *args);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"status":"unavailable"})");
  EXPECT_EQ(base::json::encode_value(SessionActivationResult{SessionActivationStatus::setup_required, std::nullopt,
                                                             "tmux", "tmux", "applications"})
                .dump(),
            R"({"status":"setup_required","integrationId":"tmux","displayName":"tmux","settingsTarget":"applications"})");
}

}  // namespace
}  // namespace app_lib::session_location::test
