// WezTerm pane activation.
#include "murmex_text_injection/wezterm.h"

#include <unistd.h>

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

namespace {

constexpr std::string_view kFlatpakId = "org.wezfurlong.wezterm";

struct WeztermCommand {
  std::string executable;
  std::vector<std::string> leading_args;  // before the wezterm arguments
};

std::optional<std::string> on_path(std::string_view name, const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  auto found = base::process::find_executable(name, *path);
  if (!found) return std::nullopt;
  return found->string();
}

bool executable_file(const std::string& path) { return detail::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0; }

// A newer wezterm the user put on PATH (e.g. ~/.local/bin) wins over the distribution's;
// the login shell's PATH covers a desktop session started without the user's profile.
base::Result<WeztermCommand> find_wezterm(const Host& host) {
  const auto path = detail::env_value(host, "PATH");
  if (auto found = on_path("wezterm", path)) return WeztermCommand{*found, {}};
  std::optional<std::string> login;
  if (host.login_shell_path) login = host.login_shell_path();
  if (auto found = on_path("wezterm", login)) return WeztermCommand{*found, {}};
  for (const auto& fixed : host.wezterm_paths) {
    if (executable_file(fixed)) return WeztermCommand{fixed, {}};
  }
  std::vector<std::string> exports;
  if (auto home = detail::env_value(host, "HOME"); home && !home->empty()) {
    exports.push_back(*home + "/.local/share/flatpak/exports/bin");
  }
  exports.insert(exports.end(), host.flatpak_export_dirs.begin(), host.flatpak_export_dirs.end());
  for (const auto& dir : exports) {
    if (!detail::is_regular_file(dir + "/" + std::string(kFlatpakId))) continue;
    auto flatpak = on_path("flatpak", path);
    if (!flatpak) flatpak = on_path("flatpak", login);
    if (!flatpak && executable_file("/usr/bin/flatpak")) flatpak = "/usr/bin/flatpak";
    if (flatpak) return WeztermCommand{*flatpak, {"run", std::string(kFlatpakId)}};
  }
  return std::unexpected(std::string("wezterm was not found on PATH, the login shell's PATH or as a Flatpak"));
}

}  // namespace

base::Status activate_wezterm_pane(std::string_view pane_id, const std::optional<std::string>& socket_path,
                                   const Host& host) {
  const std::string_view pane = base::text::trim(pane_id);
  if (pane.empty() || !std::all_of(pane.begin(), pane.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(std::string("WezTerm pane identity must be a non-negative integer"));
  }
  auto found = find_wezterm(host);
  if (!found) return std::unexpected(found.error());
  std::vector<std::string> args = std::move(found->leading_args);
  for (const char* arg : {"cli", "--no-auto-start", "activate-pane", "--pane-id"}) args.emplace_back(arg);
  args.emplace_back(pane);
  base::process::Environment env = host.env;
  if (auto socket = detail::non_blank(socket_path)) {
    env.set("WEZTERM_UNIX_SOCKET", *socket);
  } else {
    env.remove("WEZTERM_UNIX_SOCKET");
  }
  auto ran = detail::run_tool(
      detail::ToolRun{.tool = "wezterm", .executable = found->executable,
                      .args = std::move(args),
                      .display_overrides = {}, .quote = false, .env = std::move(env)},
      host);
  if (!ran) return std::unexpected(ran.error());
  return platform::wake_carrier_app(wezterm_carrier(), host);
}

}  // namespace murmex_text_injection::wezterm
