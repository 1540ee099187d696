// Terminal focus readiness: the expected terminal of a context, verified input, the
// stability poll on the runtime clock and the carrier step.
#include <gtest/gtest.h>

#include <filesystem>

#include "accessibility_bus_fixture.h"
#include "app_lib/session_location/voice.h"
#include "base/runtime/clock.h"
#include "location_fixture.h"
#include "murmex_desktop/desktop_focus.h"
#include "platform/accessibility.h"
#include "platform/x11/desktop.h"
#include "xvfb_fixture.h"

namespace app_lib::session_location::test {
namespace {

using delivery::ExpectedTerminalApp;
using namespace voice::readiness;

TEST(ExpectedTerminal, FromContext) {
  struct Case {
    const char* name;
    std::optional<std::string> bundle, program, pane;
    std::optional<ExpectedTerminalApp> want;
  };
  const Case cases[] = {
      {"wezterm path", std::nullopt, " /Applications/WezTerm.app/Contents/MacOS/wezterm-gui ", "3",
       ExpectedTerminalApp{{"com.github.wez.wezterm", "org.wezfurlong.wezterm"}, {"wezterm-gui", "wezterm"}, true}},
      {"backslashes", " com.example.T ", "C:\\Tools\\Term.exe", std::nullopt,
       ExpectedTerminalApp{{"com.example.T"}, {"Term.exe"}, false}},
      {"blank everywhere", "  ", " ", "  ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalContext context;
    context.terminal_bundle_id = c.bundle;
    context.terminal_program = c.program;
    context.wezterm_pane_id = c.pane;
    EXPECT_EQ(ExpectedTerminalApp::from_context(context), c.want);
  }
}

TEST(ExpectedTerminal, VerifiedInput) {
  auto snapshot = [](std::optional<std::string> bundle, std::optional<std::string> exe, bool focused,
                     std::optional<std::string> role, std::optional<std::string> subrole) {
    platform::TextInputFocusSnapshot s;
    s.app = platform::FocusedApp{"macOS", std::move(bundle), std::move(exe), "T", 9u};
    s.focused = focused;
    s.role = std::move(role);
    s.subrole = std::move(subrole);
    return s;
  };
  const ExpectedTerminalApp wez{{"com.github.wez.wezterm"}, {"wezterm-gui"}, true};
  const ExpectedTerminalApp iterm{{"com.googlecode.iterm2"}, {}, false};
  const auto window = snapshot("com.googlecode.ITERM2", {}, false, "AXWindow", "AXStandardWindow");
  EXPECT_FALSE(iterm.has_verified_input(window));
  EXPECT_TRUE(iterm.has_verified_input(snapshot("COM.googlecode.iterm2", {}, true, {}, {})));
  EXPECT_TRUE(wez.has_verified_input(snapshot({}, "/opt/wez/WezTerm-GUI", false, "AXWindow", "AXStandardWindow")));
  EXPECT_FALSE(wez.has_verified_input(snapshot({}, "/opt/wez/wezterm-gui", false, "AXWindow", "axstandardwindow")));
  EXPECT_FALSE(wez.has_verified_input(snapshot("com.other", {}, true, {}, {})));
  EXPECT_EQ(focused_app_summary(platform::FocusedApp{"macOS", std::nullopt, std::nullopt, "T", std::nullopt}),
            "name=T identity=- pid=- executable=-");
}

class Readiness : public LocationTest {
 protected:
  const ExpectedTerminalApp expected{{"com.googlecode.iterm2"}, {}, false};
  platform::FocusedApp iterm = delivery::test::mac_app("com.googlecode.iterm2", 41, "iTerm2");
  platform::FocusedApp other = delivery::test::mac_app("com.other", 42);

  // The focus answers `script(ms since start)`; every probe's time is recorded.
  void script(std::function<platform::FocusResult<platform::TextInputFocusSnapshot>(std::int64_t)> at) {
    focus->set_focus_script([this, at] {
      const auto t = ms(clock->now()).count();
      probes.push_back(t);
      return at(t);
    });
  }
  TerminalInputWait wait(std::function<bool()> wanted = {}) {
    return drive(wait_for_terminal_focused_input(app, expected, std::move(wanted)));
  }
  std::vector<std::int64_t> probes;
};

TEST_F(Readiness, ReadyOnceStableFor150msOnTheClock) {
  script([this](std::int64_t t) { return delivery::test::focused_input(t < 200 ? other : iterm); });
  auto waited = wait();
  ASSERT_TRUE(std::holds_alternative<InputReady>(waited));
  EXPECT_EQ(std::get<InputReady>(waited).app.platform_identity, "com.googlecode.iterm2");
  // Verified first at 200 ms, stable at 350 ms.
  EXPECT_EQ(probes, (std::vector<std::int64_t>{0, 100, 200, 300, 400}));
}

TEST_F(Readiness, AFlickerRestartsTheStabilityInterval) {
  script([this](std::int64_t t) -> platform::FocusResult<platform::TextInputFocusSnapshot> {
    if (t == 200) return std::unexpected(platform::FocusError{false, "AX busy"});
    return delivery::test::focused_input(iterm);
  });
  ASSERT_TRUE(std::holds_alternative<InputReady>(wait()));
  EXPECT_EQ(probes.back(), 500);  // stable again from 300 ms
}

TEST_F(Readiness, ALateStableCandidateIsAcceptedAndOtherwiseItTimesOut) {
  // Verified from 1300 ms: stable at the probe of 1500 ms, the limit, and still taken.
  script([this](std::int64_t t) { return delivery::test::focused_input(t < 1300 ? other : iterm); });
  ASSERT_TRUE(std::holds_alternative<InputReady>(wait()));
  EXPECT_EQ(probes.back(), 1500);

  probes.clear();
  const auto started = ms(clock->now()).count();
  script([](std::int64_t) -> platform::FocusResult<platform::TextInputFocusSnapshot> {
    return std::unexpected(platform::FocusError{false, "AX busy"});
  });
  ASSERT_TRUE(std::holds_alternative<InputTimedOut>(wait()));
  EXPECT_EQ(probes.back() - started, 1500);
  EXPECT_EQ(probes.size(), 16u);
}

TEST_F(Readiness, NoLongerWantedWinsOverAStableCandidate) {
  script([this](std::int64_t) { return delivery::test::focused_input(iterm); });
  int asked = 0;
  auto waited = wait([this, &asked] {
    ++asked;
    return probes.back() < 200;  // the probe at 200 ms has a stable candidate
  });
  EXPECT_TRUE(std::holds_alternative<InputNoLongerWanted>(waited));
  EXPECT_EQ(asked, 3);
}

TEST_F(Readiness, TheCarrierIsBroughtForwardOnlyWhenNamed) {
  TerminalContext none;
  none.terminal_program = "  ";
  EXPECT_TRUE(drive(foreground_carrier(app, none)));
  EXPECT_TRUE(focus->activations().empty());

  TerminalContext iterm_context;
  iterm_context.terminal_bundle_id = " com.googlecode.iterm2 ";
  iterm_context.terminal_program = "iTerm.app";
  EXPECT_TRUE(drive(foreground_carrier(app, iterm_context)));
  ASSERT_EQ(focus->activations().size(), 1u);
  EXPECT_EQ(focus->activations()[0],
            (platform::DesktopAppIdentity{{"com.googlecode.iterm2"}, {}, {"iTerm.app"}, {}, "iTerm.app"}));

  focus->set_activation_result(std::unexpected(platform::FocusError{false, "iTerm.app is not installed"}));
  EXPECT_EQ(drive(foreground_carrier(app, iterm_context)), base::fail("iTerm.app is not installed"));
}

// A terminal that is on the accessibility bus (a GTK window's VTE terminal, focused) on a
// real X11 session: the probe of the desktop focus proves its input, and the wait answers
// Ready.
TEST_F(Readiness, AFocusedTerminalOnTheAccessibilityBusIsReady) {
  namespace at = platform::atspi::testing;
  namespace xt = platform::x11::testing;
  auto server = xt::Xvfb::start();
  if (!server) {
    if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
    FAIL() << server.error();
  }
  auto bus = at::AccessibilityBus::start();
  if (!bus) {
    if (at::skip_without_accessibility()) GTEST_SKIP() << bus.error();
    FAIL() << bus.error();
  }
  auto wm = xt::start_openbox((*server)->display());
  ASSERT_TRUE(wm) << wm.error();
  auto desktop = platform::x11::open_desktop({.display = (*server)->display()});
  ASSERT_TRUE(desktop) << desktop.error();
  auto window = at::GtkWindow::start({{"DISPLAY", (*server)->display()}, {"GDK_BACKEND", "x11"}}, "readiness-terminal");
  ASSERT_TRUE(window) << window.error();
  if (!(*window)->has_terminal()) GTEST_SKIP() << "no VTE (gir1.2-vte-2.91) for the terminal";
  ASSERT_TRUE((*window)->focus("terminal"));
  services->focus = murmex_desktop::make_platform_desktop_focus(
      desktop->focus, murmex_desktop::DesktopServices{.windows = platform::system_window_list(),
                                                      .workspace = platform::system_workspace(),
                                                      .accessibility = platform::open_accessibility_bus(),
                                                      .clipboard = desktop->clipboard,
                                                      .keys = desktop->keys,
                                                      .clock = std::make_shared<base::rt::RealClock>()});
  // The session's terminal program, as a session's context names it.
  TerminalContext context;
  context.terminal_program = std::filesystem::canonical("/usr/bin/python3").string();
  const auto terminal = ExpectedTerminalApp::from_context(context);
  ASSERT_TRUE(terminal);
  auto waited = drive(wait_for_terminal_focused_input(app, *terminal, {}));
  ASSERT_TRUE(std::holds_alternative<InputReady>(waited)) << "the terminal's input was not proven";
  EXPECT_EQ(std::get<InputReady>(waited).app.process_id, static_cast<std::uint32_t>((*window)->pid()));

  ASSERT_TRUE((*window)->focus("button"));
  EXPECT_TRUE(std::holds_alternative<InputTimedOut>(drive(wait_for_terminal_focused_input(app, *terminal, {}))))
      << "a focused button proves no input";
}

}  // namespace
}  // namespace app_lib::session_location::test
