// inject_text and prepare_target on terminal-window targets (tmux and cmux targets are
// covered with their backends).
#include "murmex_text_injection/inject.h"

#include <gtest/gtest.h>

#include "platform/fake/desktop_input.h"
#include "platform/fake/terminal_scripting.h"
#include "test_support.h"

namespace mti = murmex_text_injection;
using mti::types::TerminalWindowBackend;
using mti::types::TuiTarget;

namespace {

class WindowTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.desktop = &desktop_;
    host_.scripting = &fake_;
    host_.clock = &clock_;
    host_.tmux_paths = {};
    host_.env = base::process::Environment::inherit().set("PATH", "/nonexistent");
  }
  static TuiTarget window(std::optional<std::uint32_t> pid, std::optional<std::string> tty) {
    return {.id = "w", .name = "w",
            .backend = TerminalWindowBackend{.carrier_app = {.macos_bundle_id = "com.x.term", .macos_app_name = {},
                                                             .windows_exe = {}, .windows_app_user_model_id = {},
                                                             .display_name = "Term"},
                                             .title_keywords = {}, .process_id = pid, .tty = std::move(tty)},
            .current_directory = {}};
  }
  mti_test::FakeDesktop desktop_;
  platform::fake::FakeTerminalScripting fake_;
  mti_test::ManualClock clock_;
  mti::Host host_;
};

TEST_F(WindowTargets, TextIsNeverTypedIntoAPlainWindow) {
  EXPECT_EQ(mti::inject_text(window(7, "ttys1"), "hello", true, host_).error(),
            "Exact session delivery is unavailable for generic terminal windows");
  EXPECT_TRUE(fake_.log().empty());
  EXPECT_TRUE(desktop_.activated.empty() && desktop_.checked.empty());
}

// On Linux a location hint goes to the desktop layer's terminal window (up the process
// tree), never to the Terminal.app path.
TEST_F(WindowTargets, LocationHintsActivateTheTerminalWindowOfTheSession) {
  EXPECT_EQ(mti::prepare_target(window(std::nullopt, " "), host_).error(),
            "No terminal process id or tty location hint");
  ASSERT_TRUE(mti::prepare_target(window(424242, std::nullopt), host_));
  ASSERT_TRUE(mti::prepare_target(window(std::nullopt, " /dev/pts/3 "), host_));
  using Call = std::pair<std::optional<std::uint32_t>, std::optional<std::string>>;
  EXPECT_EQ(desktop_.terminals,
            (std::vector<Call>{{424242u, std::nullopt}, {std::nullopt, std::string("/dev/pts/3")}}));
  desktop_.terminal_result = std::unexpected(std::string("Failed to activate the terminal of /dev/pts/3: no process runs on it"));
  EXPECT_EQ(mti::prepare_target(window(std::nullopt, "/dev/pts/3"), host_).error(),
            "Failed to activate the terminal of /dev/pts/3: no process runs on it");
  EXPECT_TRUE(desktop_.activated.empty());
  EXPECT_TRUE(fake_.log().empty()) << "no scripting API is asked";
}

TEST_F(WindowTargets, WithoutHintsWakeThenVerify) {
  ASSERT_TRUE(mti::prepare_target(window(std::nullopt, std::nullopt), host_));
  EXPECT_EQ(desktop_.activated.size(), 1u);
  EXPECT_EQ(desktop_.checked.size(), 1u);
  EXPECT_EQ(desktop_.activated[0].display_name, "Term");

  desktop_.activate_result = std::unexpected(std::string("Failed to activate Term: refused"));
  EXPECT_EQ(mti::prepare_target(window(std::nullopt, std::nullopt), host_).error(), "Failed to activate Term: refused");
  EXPECT_EQ(desktop_.checked.size(), 1u);

  desktop_.activate_result = {};
  desktop_.frontmost_result = std::unexpected(std::string("Frontmost app mismatch: expected com.x.term, got a"));
  EXPECT_EQ(mti::prepare_target(window(std::nullopt, std::nullopt), host_).error(),
            "Frontmost app mismatch: expected com.x.term, got a");
  EXPECT_EQ(desktop_.checked.size(), 11u);

  // A host without a desktop focus layer answers a clear failure.
  EXPECT_EQ(mti::prepare_target(window(std::nullopt, std::nullopt), mti::Host{}).error(),
            "desktop focus layer is not set up");
}

TEST_F(WindowTargets, TheProductAdapterCarriesIdentitiesAndFocusErrorTexts) {
  auto focus = std::make_shared<platform::fake::FakeDesktopFocus>();
  mti::Host host = mti::with_desktop_focus(host_, focus);
  const mti::Host copy = host;  // the adapter lives as long as any copy of the host
  host = mti::Host{};
  ASSERT_TRUE(mti::prepare_target(window(std::nullopt, std::nullopt), copy));
  ASSERT_EQ(focus->activations().size(), 1u);
  EXPECT_EQ(focus->activations()[0], (platform::DesktopAppIdentity{.macos_bundle_ids = {"com.x.term"},
                                                                   .display_name = "Term"}));
  EXPECT_EQ(focus->frontmost_checks().size(), 1u);
  focus->set_frontmost_match(std::unexpected(platform::FocusError{false, "Term is not running (com.x.term)"}));
  EXPECT_EQ(mti::prepare_target(window(std::nullopt, std::nullopt), copy).error(), "Term is not running (com.x.term)");
  focus->set_activation_result(std::unexpected(platform::unsupported_focus_error("Linux")));
  EXPECT_EQ(mti::prepare_target(window(std::nullopt, std::nullopt), copy).error(),
            "Desktop app focus is unsupported on Linux");
}

}  // namespace
