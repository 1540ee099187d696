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

}

// PATH first (a user's newer wezterm in ~/.local/bin), then the login shell's PATH, then
// the fixed locations, then WezTerm's Flatpak through `flatpak run`.
TEST_F(WeztermFake, LooksForWeztermOnPathThenTheLoginPathThenFixedThenFlatpak) {
  for (const char* tool : {"login/wezterm", "fixed/wezterm", "tools/flatpak"}) {
    mti_test::write_recorder(dir_ / tool, dir_ / (std::string(tool).substr(0, std::string(tool).find('/')) + ".log"),
                             "WEZTERM_UNIX_SOCKET");
  }
  mti_test::write_script(dir_ / "exports/org.wezfurlong.wezterm", "exit 0\n");
  const std::string pane_args = "cli\n--no-auto-start\nactivate-pane\n--pane-id\n7\nenv=<unset>\n--end--\n";
  struct Case {
    const char* name;
    bool on_path;
    bool on_login_path;
    bool fixed;
    bool flatpak;
    const char* log;  // the log of the tool that ran
    std::string ran;  // its arguments before wezterm's
  };
  const Case cases[] = {
      {"PATH wins over everything", true, true, true, true, "wezterm.log", ""},
      {"the login shell's PATH", false, true, true, true, "login.log", ""},
      {"a fixed location", false, false, true, true, "fixed.log", ""},
      {"the Flatpak", false, false, false, true, "tools.log", "run\norg.wezfurlong.wezterm\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"wezterm.log", "login.log", "fixed.log", "tools.log"}) {
      std::filesystem::remove(dir_ / name);
    }
    host_.env = base::process::Environment::clean()
                    .set("PATH", c.on_path ? dir_ / "bin" + ":" + dir_ / "tools"
                                           : dir_ / "tools")
                    .set("HOME", dir_ / "home");
    host_.login_shell_path = [&]() -> std::optional<std::string> {
      if (!c.on_login_path) return std::nullopt;
      return dir_ / "login";
    };
    host_.wezterm_paths = {dir_ / "missing/wezterm"};
    if (c.fixed) host_.wezterm_paths.push_back(dir_ / "fixed/wezterm");
    host_.flatpak_export_dirs = {c.flatpak ? dir_ / "exports" : dir_ / "missing"};
    ASSERT_TRUE(mti::wezterm::activate_wezterm_pane("7", std::nullopt, host_));
    EXPECT_EQ(mti_test::read_file(dir_ / c.log), c.ran + pane_args);
  }
  host_.flatpak_export_dirs = {dir_ / "missing"};
  host_.env = base::process::Environment::clean().set("PATH", dir_ / "tools");
  host_.login_shell_path = {};
  host_.wezterm_paths = {};
  EXPECT_EQ(mti::wezterm::activate_wezterm_pane("7", std::nullopt, host_).error(),
            "wezterm was not found on PATH, the login shell's PATH or as a Flatpak");
}

}  // namespace
