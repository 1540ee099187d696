// WezTerm pane activation.
#include "murmex_text_injection/wezterm.h"

#include <algorithm>

#include "base/text.h"
#include "murmex_text_injection/platform.h"
#include "runner.h"

namespace murmex_text_injection::wezterm {

types::TuiCarrierApp wezterm_carrier() {
  return types::TuiCarrierApp{.macos_bundle_id = "com.github.wez.wezterm", .macos_app_name = "WezTerm",
                              .windows_exe = "wezterm-gui.exe", .windows_app_user_model_id = std::nullopt,
                              .display_name = "WezTerm"};
}

base::Status activate_wezterm_pane(std::string_view pane_id, const std::optional<std::string>& socket_path,
                                   const Host& host) {
  const std::string_view pane = base::text::trim(pane_id);
  if (pane.empty() || !std::all_of(pane.begin(), pane.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(std::string("WezTerm pane identity must be a non-negative integer"));
  }
  std::string executable = "wezterm";
  bool found = false;
  for (const auto& path : host.wezterm_paths) {
    if (detail::is_regular_file(path)) {
      executable = path;
      found = true;
      break;
    }
  }
  if (!found) {
    for (const auto& path : detail::path_candidates(host, "wezterm")) {
      if (detail::is_regular_file(path)) {
        executable = path;
        break;
      }
    }
  }
  base::process::Environment env = host.env;
  if (auto socket = detail::non_blank(socket_path)) {
    env.set("WEZTERM_UNIX_SOCKET", *socket);
  } else {
    env.remove("WEZTERM_UNIX_SOCKET");
  }
  auto ran = detail::run_tool(
      detail::ToolRun{.tool = "wezterm", .executable = executable,
                      .args = {"cli", "--no-auto-start", "activate-pane", "--pane-id", std::string(pane)},
                      .display_overrides = {}, .quote = false, .env = std::move(env)},
      host);
  if (!ran) return std::unexpected(ran.error());
  return platform::wake_carrier_app(wezterm_carrier(), host);
}

}  // namespace murmex_text_injection::wezterm
