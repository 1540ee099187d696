// The JSON form of terminal targets and the desktop identity of a carrier.
#include "murmex_text_injection/types.h"

#include <gtest/gtest.h>

#include "murmex_text_injection/platform.h"

namespace mti = murmex_text_injection;
using namespace mti::types;

namespace {

TEST(TuiTargetJson, GoldenTexts) {
  const TuiCarrierApp full{.macos_bundle_id = "com.apple.Terminal", .macos_app_name = "Terminal",
                           .windows_exe = "wt.exe", .windows_app_user_model_id = "Microsoft.WT",
                           .display_name = "Terminal"};
  struct Case {
    TuiTarget target;
    const char* json;
  };
  const std::vector<Case> cases{
      {{"session-location-tmux-%3", "tmux %3", TmuxBackend{"%3"}, "/work/repo"},
       R"({"id":"session-location-tmux-%3","name":"tmux %3","backend":{"kind":"tmux","paneId":"%3"},"currentDirectory":"/work/repo"})"},
      {{"t", "tmux %1", TmuxBackend{"%1", "/tmp/tmux-1000/work", 4242u}, std::nullopt},
       R"({"id":"t","name":"tmux %1","backend":{"kind":"tmux","paneId":"%1","socketPath":"/tmp/tmux-1000/work","serverPid":4242}})"},
      {{"w", "win", TerminalWindowBackend{TuiCarrierApp{}, {}, std::nullopt, std::nullopt}, std::nullopt},
       R"({"id":"w","name":"win","backend":{"kind":"terminal_window","carrierApp":{},"titleKeywords":[]}})"},
      {{"w", "win", TerminalWindowBackend{full, {"repo", "zsh"}, 4242u, "/dev/ttys003"}, std::nullopt},
       R"({"id":"w","name":"win","backend":{"kind":"terminal_window","carrierApp":{"macosBundleId":"com.apple.Terminal","macosAppName":"Terminal","windowsExe":"wt.exe","windowsAppUserModelId":"Microsoft.WT","displayName":"Terminal"},"titleKeywords":["repo","zsh"],"processId":4242,"tty":"/dev/ttys003"}})"},
      {{"c", "cmux", CmuxBackend{}, std::nullopt}, R"({"id":"c","name":"cmux","backend":{"kind":"cmux"}})"},
      {{"c", "cmux", CmuxBackend{"ws", "sf", "pn", "/tmp/cmux.sock"}, ""},
       R"({"id":"c","name":"cmux","backend":{"kind":"cmux","workspaceId":"ws","surfaceId":"sf","panelId":"pn","socketPath":"/tmp/cmux.sock"},"currentDirectory":""})"},
      {{"c", "cmux", CmuxBackend{std::nullopt, "sf", std::nullopt, std::nullopt}, std::nullopt},
       R"({"id":"c","name":"cmux","backend":{"kind":"cmux","surfaceId":"sf"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.target), c.json);
}

TEST(CarrierIdentity, ListsTrimmedValuesAndPicksTheDisplayName) {
  const auto empty = mti::platform::desktop_focus_target({});
  EXPECT_EQ(empty, (mti::DesktopAppIdentity{{}, {}, {}, {}, "Target app"}));

  const auto bundle_only = mti::platform::desktop_focus_target({.macos_bundle_id = " com.x.term ", .macos_app_name = {},
                                                                .windows_exe = {}, .windows_app_user_model_id = {},
                                                                .display_name = {}});
  EXPECT_EQ(bundle_only, (mti::DesktopAppIdentity{{"com.x.term"}, {}, {}, {}, "com.x.term"}));

  const auto blanks = mti::platform::desktop_focus_target({.macos_bundle_id = "b", .macos_app_name = "  ",
                                                           .windows_exe = " Term.exe ", .windows_app_user_model_id = "m",
                                                           .display_name = " "});
  EXPECT_EQ(blanks, (mti::DesktopAppIdentity{{"b"}, {}, {"Term.exe"}, {"m"}, "Term.exe"}));
}

}  // namespace
