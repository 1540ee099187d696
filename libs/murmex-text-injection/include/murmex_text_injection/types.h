// The records of terminal text injection: targets (tmux pane, terminal window, cmux
// surface), carrier applications, listed tmux panes and cmux surfaces, and the compact
// JSON form of a target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/codec.h"

namespace murmex_text_injection::types {

// The desktop terminal application that holds a window; every field optional.
struct TuiCarrierApp {
  std::optional<std::string> macos_bundle_id{};
  std::optional<std::string> macos_app_name{};
  std::optional<std::string> windows_exe{};
  std::optional<std::string> windows_app_user_model_id{};
  std::optional<std::string> display_name{};
  friend bool operator==(const TuiCarrierApp&, const TuiCarrierApp&) = default;
};

struct TmuxBackend {
  std::string pane_id{};  // as tmux prints #{pane_id}
  // The server of the pane, as the hooks reported it (see Host::tmux_socket_path).
  std::optional<std::string> socket_path{};
  std::optional<std::uint32_t> server_pid{};
  friend bool operator==(const TmuxBackend&, const TmuxBackend&) = default;
};

struct TerminalWindowBackend {
  TuiCarrierApp carrier_app{};
  std::vector<std::string> title_keywords{};
  std::optional<std::uint32_t> process_id{};
  std::optional<std::string> tty{};
  friend bool operator==(const TerminalWindowBackend&, const TerminalWindowBackend&) = default;
};

struct CmuxBackend {
  std::optional<std::string> workspace_id{};
  std::optional<std::string> surface_id{};
  std::optional<std::string> panel_id{};
  std::optional<std::string> socket_path{};
  friend bool operator==(const CmuxBackend&, const CmuxBackend&) = default;
};

// How a target is reached; JSON {"kind": "tmux" | "terminal_window" | "cmux", ...}.
using TuiTargetBackend = std::variant<TmuxBackend, TerminalWindowBackend, CmuxBackend>;

struct TuiTarget {
  std::string id{};
  std::string name{};
  TuiTargetBackend backend{};
  std::optional<std::string> current_directory{};
  friend bool operator==(const TuiTarget&, const TuiTarget&) = default;
};

// One pane of `tmux list-panes -a`; the first five fields hold exactly what tmux printed.
struct TmuxPaneInfo {
  std::string pane_id{};
  std::string session_name{};
  std::string window_name{};
  std::string current_command{};
  std::string current_path{};
  std::string title{};
  std::optional<std::uint32_t> pid{};
  std::optional<std::string> tty{};
  friend bool operator==(const TmuxPaneInfo&, const TmuxPaneInfo&) = default;
};

// One terminal surface of the cmux tree; optional texts are trimmed and never blank.
struct CmuxSurfaceInfo {
  std::optional<std::string> window_ref{};
  std::string workspace_ref{};
  std::optional<std::string> pane_ref{};
  std::string surface_ref{};
  std::string title{};
  std::optional<std::uint32_t> pid{};
  std::optional<std::string> process_name{};
  std::optional<std::string> current_path{};
  std::optional<std::string> tty{};
  std::optional<std::string> socket_path{};
  std::string raw_json{};  // the surface object, compact, keys in ascending byte order
  friend bool operator==(const CmuxSurfaceInfo&, const CmuxSurfaceInfo&) = default;
};

constexpr auto json_record(base::json::Tag<TuiCarrierApp>) {
  using namespace base::json;
  return record<TuiCarrierApp>(
      "TuiCarrierApp", field("macosBundleId", &TuiCarrierApp::macos_bundle_id).skip_if_none(),
      field("macosAppName", &TuiCarrierApp::macos_app_name).skip_if_none(),
      field("windowsExe", &TuiCarrierApp::windows_exe).skip_if_none(),
      field("windowsAppUserModelId", &TuiCarrierApp::windows_app_user_model_id).skip_if_none(),
      field("displayName", &TuiCarrierApp::display_name).skip_if_none());
}

constexpr auto json_record(base::json::Tag<TmuxBackend>) {
  using namespace base::json;
  return record<TmuxBackend>("TmuxBackend", field("paneId", &TmuxBackend::pane_id),
                             field("socketPath", &TmuxBackend::socket_path).skip_if_none(),
                             field("serverPid", &TmuxBackend::server_pid).skip_if_none());
}

constexpr auto json_record(base::json::Tag<TerminalWindowBackend>) {
  using namespace base::json;
  return record<TerminalWindowBackend>(
      "TerminalWindowBackend", field("carrierApp", &TerminalWindowBackend::carrier_app),
      field("titleKeywords", &TerminalWindowBackend::title_keywords),
      field("processId", &TerminalWindowBackend::process_id).skip_if_none(),
      field("tty", &TerminalWindowBackend::tty).skip_if_none());
}

constexpr auto json_record(base::json::Tag<CmuxBackend>) {
  using namespace base::json;
  return record<CmuxBackend>("CmuxBackend", field("workspaceId", &CmuxBackend::workspace_id).skip_if_none(),
                             field("surfaceId", &CmuxBackend::surface_id).skip_if_none(),
                             field("panelId", &CmuxBackend::panel_id).skip_if_none(),
                             field("socketPath", &CmuxBackend::socket_path).skip_if_none());
}

constexpr auto json_union(base::json::Tag<TuiTargetBackend>) {
  using namespace base::json;
  return internally_tagged<TuiTargetBackend>("TuiTargetBackend", "kind", alternative("tmux"),
                                             alternative("terminal_window"), alternative("cmux"));
}

constexpr auto json_record(base::json::Tag<TuiTarget>) {
  using namespace base::json;
  return record<TuiTarget>("TuiTarget", field("id", &TuiTarget::id), field("name", &TuiTarget::name),
                           field("backend", &TuiTarget::backend),
                           field("currentDirectory", &TuiTarget::current_directory).skip_if_none());
}

// The compact JSON text of a target (key order as declared above).
[[nodiscard]] std::string to_json(const TuiTarget& target);

}  // namespace murmex_text_injection::types
