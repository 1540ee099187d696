// Front-window checks over the desktop layer's window title and a manual clock; iTerm2 and Terminal.app
// on the scripted ScriptingBridge model, the pid climb through the real ps.
#include "murmex_text_injection/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/process/child.h"
#include "platform/fake/terminal_scripting.h"
#include "test_support.h"

namespace mti = murmex_text_injection;
using mti::types::TuiCarrierApp;
using namespace std::chrono_literals;

namespace {

class FrontWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    title(" My Work Tree \xC3\x84rger\n");
    // A program named osascript on PATH is never run: the title is the desktop layer's.
    mti_test::write_recorder(dir_ / "bin/osascript", log_, "HOME", dir_ / "title", 0, "");
    host_.env = base::process::Environment::inherit().set("PATH", dir_ / "bin");
    host_.desktop = &desktop_;
    host_.clock = &clock_;
  }
  void TearDown() override { EXPECT_EQ(mti_test::read_file(log_), "") << "osascript ran"; }
  void title(const std::string& text) { desktop_.title_result = text; }

  mti_test::TempDir dir_;
  std::string log_ = dir_ / "osascript.log";
  mti_test::FakeDesktop desktop_;
  mti_test::ManualClock clock_;
  mti::Host host_;
  TuiCarrierApp carrier_{.macos_bundle_id = "com.x.term", .macos_app_name = {}, .windows_exe = {},
                         .windows_app_user_model_id = {}, .display_name = {}};
};

TEST_F(FrontWindow, OneCheckMatchesKeywordsIgnoringCase) {
  struct Case {
    std::vector<std::string> keywords;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {{}, std::nullopt},
      {{"nothing", "WORK"}, std::nullopt},
      {{""}, std::nullopt},
      {{"\xC3\xA4rger"}, std::nullopt},
      {{"zzz", " work"}, std::nullopt},
      {{"zzz", "work  "}, "Front window title did not match target: My Work Tree \xC3\x84rger"},
  };
  for (const auto& c : cases) {
    const auto status = mti::platform::platform_verify_frontmost(carrier_, c.keywords, host_);
    EXPECT_EQ(status.has_value(), !c.error.has_value()) << c.keywords.size();
    if (c.error && !status) {
      EXPECT_EQ(status.error(), *c.error);
    }
  }
  EXPECT_EQ(desktop_.title_reads, cases.size() - 1);  // none for the empty keyword list
  EXPECT_EQ(desktop_.checked.at(0), (mti::DesktopAppIdentity{{"com.x.term"}, {}, {}, {}, "com.x.term"}));
}

TEST_F(FrontWindow, OneCheckFailures) {
  desktop_.frontmost_result = std::unexpected(std::string("Frontmost app mismatch: expected com.x.term, got a.b"));
  EXPECT_EQ(mti::platform::platform_verify_frontmost(carrier_, {"x"}, host_).error(),
            "Frontmost app mismatch: expected com.x.term, got a.b");
  EXPECT_EQ(desktop_.title_reads, 0u);
  desktop_.frontmost_result = {};

  desktop_.title_result = std::unexpected(std::string("The front window has no title"));
  EXPECT_EQ(mti::platform::platform_verify_frontmost(carrier_, {"x"}, host_).error(), "The front window has no title");
}

TEST_F(FrontWindow, RetriesOnTheClockAndStopsOnLastingFocusErrors) {
  EXPECT_FALSE(mti::platform::verify_frontmost_terminal(carrier_, {"zzz"}, host_));
  EXPECT_EQ(desktop_.checked.size(), 10u);
  EXPECT_EQ(clock_.pauses(), std::vector<std::chrono::milliseconds>(9, 100ms));

  for (const char* lasting : {"Term is not installed (com.x.term)", "Term is not running (com.x.term)",
                              "Desktop app focus is unsupported on linux", "Desktop app target Term has no macOS identity"}) {
    desktop_.checked.clear();
    desktop_.frontmost_result = std::unexpected(std::string(lasting));
    EXPECT_EQ(mti::platform::verify_frontmost_terminal(carrier_, {}, host_).error(), lasting);
    EXPECT_EQ(mti::platform::verify_frontmost_terminal_with_timeout(carrier_, {}, 1000, host_).error(), lasting);
    EXPECT_EQ(desktop_.checked.size(), 2u) << lasting;
  }
  EXPECT_EQ(clock_.pauses().size(), 9u);
}

TEST_F(FrontWindow, TimeLimitCutsTheLastPause) {
  auto status = mti::platform::verify_frontmost_terminal_with_timeout(carrier_, {"zzz"}, 250, host_);
  EXPECT_EQ(status.error(), "Front window title did not match target: My Work Tree \xC3\x84rger");
  EXPECT_EQ(desktop_.checked.size(), 4u);
  EXPECT_EQ(clock_.pauses(), (std::vector<std::chrono::milliseconds>{100ms, 100ms, 50ms}));

  desktop_.checked.clear();
  EXPECT_FALSE(mti::platform::verify_frontmost_terminal_with_timeout(carrier_, {"zzz"}, 0, host_));
  EXPECT_EQ(desktop_.checked.size(), 1u);
  desktop_.checked.clear();
  EXPECT_FALSE(mti::platform::verify_frontmost_terminal_with_timeout(carrier_, {"zzz"}, 60000, host_));
  EXPECT_EQ(desktop_.checked.size(), 10u);
  title("the zzz window");
  EXPECT_TRUE(mti::platform::verify_frontmost_terminal_with_timeout(carrier_, {"ZZZ"}, 250, host_));
}

constexpr const char* kIterm = "com.googlecode.iterm2";
constexpr const char* kGuid = "ABCDEF01-2345-6789-ABCD-EF0123456789";

class Scripting : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.scripting = &fake_;
    host_.clock = &clock_;
  }
  [[nodiscard]] bool logged(const std::string& entry) const {
    const auto log = fake_.log();
    return std::find(log.begin(), log.end(), entry) != log.end();
  }
  platform::fake::FakeTerminalScripting fake_;
  mti_test::ManualClock clock_;
  mti::Host host_;
};

TEST_F(Scripting, ITerm2SelectsTheSessionAndReturnsTheUpperCaseGuid) {
  using Fake = platform::fake::FakeTerminalScripting;
  Fake::Tab first{.tty = {}, .sessions = {"OTHER"}, .current = 0, .sticky_current = false};
  Fake::Tab second{.tty = {}, .sessions = {std::nullopt, std::string(kGuid)}, .current = 0, .sticky_current = false};
  fake_.add_application(kIterm, Fake::App{.windows = {Fake::Window{{first, second}}}, .has_url = true});

  auto guid = mti::platform::activate_iterm2_session(" w0t1p1:abcdef01-2345-6789-abcd-ef0123456789 ", host_);
  ASSERT_TRUE(guid) << guid.error();
  EXPECT_EQ(*guid, kGuid);
  for (const char* entry : {"select_window com.googlecode.iterm2 0", "select_tab com.googlecode.iterm2 0 1",
                            "select_session com.googlecode.iterm2 0 1 1", "activate com.googlecode.iterm2"}) {
    EXPECT_TRUE(logged(entry)) << entry;
  }
  EXPECT_TRUE(clock_.pauses().empty());

  EXPECT_EQ(mti::platform::activate_iterm2_session("00000000-0000-0000-0000-000000000000", host_).error(),
            "iTerm2 session is no longer available: 00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(mti::platform::macos::iterm2::session_guid_matches(std::nullopt, kGuid));
  EXPECT_FALSE(mti::platform::macos::iterm2::session_guid_matches("abcdef01-2345-6789-abcd-ef0123456789", kGuid));
}

TEST_F(Scripting, ITerm2ThatIgnoresTheSelectionFailsAfterFiveChecks) {
  using Fake = platform::fake::FakeTerminalScripting;
  Fake::Tab tab{.tty = {}, .sessions = {"OTHER", std::string(kGuid)}, .current = 0, .sticky_current = true};
  fake_.add_application(kIterm, Fake::App{.windows = {Fake::Window{{tab}}}, .has_url = true});
  EXPECT_EQ(mti::platform::activate_iterm2_session(kGuid, host_).error(),
            std::string("iTerm2 did not select requested session ") + kGuid);
  EXPECT_EQ(clock_.pauses(), std::vector<std::chrono::milliseconds>(5, 50ms));
}

TEST_F(Scripting, ITerm2IdentitiesAreCheckedBeforeAnyAppleEvent) {
  const std::string g = "abcdef01-2345-6789-abcd-ef0123456789";
  struct Case {
    std::string identity;
    const char* error;
  };
  const std::vector<Case> cases{
      {"w1t2p:" + g, "iTerm2 session identity has an invalid location prefix"},
      {"wt1p0:" + g, "iTerm2 session identity has an invalid location prefix"},
      {"x1t2p3:" + g, "iTerm2 session identity has an invalid location prefix"},
      {"w1t2p3x:" + g, "iTerm2 session identity has an invalid location prefix"},
      {":" + g, "iTerm2 session identity has an invalid location prefix"},
      {"abcdef0123456789abcdef0123456789", "iTerm2 session identity is not a valid session GUID"},
      {"{" + g + "}", "iTerm2 session identity is not a valid session GUID"},
      {"w1t2p3:" + g + ":x", "iTerm2 session identity is not a valid session GUID"},
      {"", "iTerm2 session identity is not a valid session GUID"},
      {"abcdef01-2345-6789-abcd-ef012345678g", "iTerm2 session identity is not a valid session GUID"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mti::platform::activate_iterm2_session(c.identity, host_).error(), c.error) << c.identity;
  }
  EXPECT_TRUE(fake_.log().empty());

  // The machine's own services: Linux has no ScriptingBridge.
  EXPECT_EQ(mti::platform::activate_iterm2_session(g, mti::Host{}).error(),
            "iTerm2 ScriptingBridge application is unavailable");
}

TEST_F(Scripting, TerminalAppTabFoundByTtyEitherWayRound) {
  using Fake = platform::fake::FakeTerminalScripting;
  Fake::Tab unreadable{.tty = std::nullopt, .sessions = {}, .current = {}, .sticky_current = false};
  Fake::Tab bare{.tty = "ttys003", .sessions = {}, .current = {}, .sticky_current = false};
  Fake::Tab full{.tty = "/dev/ttys004", .sessions = {}, .current = {}, .sticky_current = false};
  fake_.add_application("com.apple.Terminal",
                        Fake::App{.windows = {Fake::Window{{unreadable}}, Fake::Window{{bare, full}}}, .has_url = true});

  ASSERT_TRUE(mti::platform::macos::activate_terminal_app_location(std::nullopt, " /dev/ttys003 ", host_));
  EXPECT_TRUE(logged("set_selected_tab com.apple.Terminal 1 0"));
  EXPECT_TRUE(logged("set_index com.apple.Terminal 1 1"));
  EXPECT_TRUE(logged("open com.apple.Terminal"));
  ASSERT_TRUE(mti::platform::macos::activate_terminal_app_location(std::nullopt, "ttys004", host_));
  EXPECT_TRUE(logged("set_selected_tab com.apple.Terminal 1 1"));

  EXPECT_EQ(mti::platform::macos::activate_terminal_app_location(std::nullopt, "ttys009", host_).error(),
            "No Terminal.app process id or tty location hint");
}

TEST_F(Scripting, TerminalAppClimbsTheProcessTreeWithTheRealPs) {
  auto child = base::process::Child::start({.program = "/bin/sleep", .args = {"30"}, .working_dir = {}, .env = {},
                                            .input = {}});
  ASSERT_TRUE(child) << child.error();
  const auto shell_pid = static_cast<std::uint32_t>(child->pid());
  const auto terminal_pid = static_cast<std::uint32_t>(::getpid());
  fake_.add_running_application(terminal_pid, true);

  ASSERT_TRUE(mti::platform::macos::activate_terminal_app_location(shell_pid, "ttys999", host_));
  const std::vector<std::string> expected{"application com.apple.Terminal", "activate_pid " + std::to_string(shell_pid) + " 3",
                                          "activate_pid " + std::to_string(terminal_pid) + " 3"};
  auto log = fake_.log();
  EXPECT_EQ(log, expected);  // no Terminal.app scripting application here, so the climb

  // A refusing application with no ps to climb further.
  fake_.add_running_application(shell_pid, false);
  host_.env = base::process::Environment::inherit().set("PATH", "/nonexistent");
  EXPECT_EQ(mti::platform::macos::activate_terminal_app_location(shell_pid, std::nullopt, host_).error(),
            "Failed to activate macOS application pid " + std::to_string(shell_pid));
  (void)child->kill();
}

TEST_F(Scripting, BlankTtyWithoutProcessSendsNoAppleEvent) {
  EXPECT_EQ(mti::platform::macos::activate_terminal_app_location(std::nullopt, "  ", host_).error(),
            "No Terminal.app process id or tty location hint");
  EXPECT_TRUE(fake_.log().empty());
}

}  // namespace
