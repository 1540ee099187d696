// WezTerm pane activation against a fake wezterm program.
#include "murmex_text_injection/wezterm.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace mti = murmex_text_injection;

namespace {

class WeztermFake : public ::testing::Test {
 protected:
  void SetUp() override {
    mti_test::write_recorder(tool_, log_, "WEZTERM_UNIX_SOCKET");
    host_.env = base::process::Environment::inherit()
                    .set("PATH", dir_ / "bin")
                    .set("WEZTERM_UNIX_SOCKET", "/inherited.sock");
    host_.wezterm_paths = {dir_ / "missing/wezterm"};
    host_.desktop = &desktop_;
  }

  mti_test::TempDir dir_;
  std::string tool_ = dir_ / "bin/wezterm";
  std::string log_ = dir_ / "wezterm.log";
  mti_test::FakeDesktop desktop_;
  mti::Host host_;
};

TEST_F(WeztermFake, ActivatesThePaneWithTheSocketThenWakesWezTerm) {
  struct Case {
    std::optional<std::string> socket;
    const char* env;
  };
  for (const auto& c : {Case{std::nullopt, "<unset>"}, Case{" ", "<unset>"}, Case{" /tmp/wez.sock ", "/tmp/wez.sock"}}) {
    std::filesystem::remove(log_);
    ASSERT_TRUE(mti::wezterm::activate_wezterm_pane(" 12 ", c.socket, host_));
    EXPECT_EQ(mti_test::read_file(log_),
              std::string("cli\n--no-auto-start\nactivate-pane\n--pane-id\n12\nenv=") + c.env + "\n--end--\n");
  }
  ASSERT_EQ(desktop_.activated.size(), 3u);
  EXPECT_EQ(desktop_.activated[0],
            (mti::DesktopAppIdentity{{"com.github.wez.wezterm", "org.wezfurlong.wezterm"},
                                     {"WezTerm"},
                                     {"wezterm-gui.exe", "wezterm-gui"},
                                     {},
                                     "WezTerm"}));

  desktop_.activate_result = std::unexpected(std::string("WezTerm is not installed (com.github.wez.wezterm)"));
  EXPECT_EQ(mti::wezterm::activate_wezterm_pane("3", std::nullopt, host_).error(),
            "WezTerm is not installed (com.github.wez.wezterm)");
}

TEST_F(WeztermFake, RefusesBadIdentitiesAndReportsFailures) {
  for (const char* bad : {"", "  ", "-1", "1a", "+1", "1 2"}) {
    EXPECT_EQ(mti::wezterm::activate_wezterm_pane(bad, std::nullopt, host_).error(),
              "WezTerm pane identity must be a non-negative integer")
        << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(log_));

  mti_test::write_recorder(tool_, log_, "WEZTERM_UNIX_SOCKET", "/nonexistent", 1, "no such pane");
  EXPECT_EQ(mti::wezterm::activate_wezterm_pane("7", "/s s", host_).error(),
            "Command: " + tool_ + " cli --no-auto-start activate-pane --pane-id 7\nError: no such pane");
  mti_test::write_recorder(tool_, log_, "WEZTERM_UNIX_SOCKET", "/nonexistent", 2);
  EXPECT_EQ(mti::wezterm::activate_wezterm_pane("7", std::nullopt, host_).error(),
            "Command: " + tool_ + " cli --no-auto-start activate-pane --pane-id 7\nError: wezterm exited with status 2");
  EXPECT_TRUE(desktop_.activated.empty());

  // A fixed location comes before PATH.
  const std::string fixed_log = dir_ / "fixed.log";
  mti_test::write_recorder(dir_ / "fixed/wezterm", fixed_log, "WEZTERM_UNIX_SOCKET");
  host_.wezterm_paths = {dir_ / "missing/wezterm", dir_ / "fixed/wezterm"};
  ASSERT_TRUE(mti::wezterm::activate_wezterm_pane("7", std::nullopt, host_));
  EXPECT_TRUE(std::filesystem::exists(fixed_log));
}

}  // namespace
