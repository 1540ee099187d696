// The cmux backend: executable choice, target commands and the surface tree walk.
#include "murmex_text_injection/cmux.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "base/text.h"
#include "runner.h"

namespace murmex_text_injection::cmux {
namespace {

constexpr auto kBundleTail = "Contents/Resources/bin/cmux";

bool inside_cmux_bundle(const std::string& path) {
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return false;
  return base::text::to_ascii_lower(resolved.string()).find("/cmux.app/") != std::string::npos;
}

std::string cmux_executable(const Host& host) {
  for (const auto& path : detail::path_candidates(host, "cmux")) {
    if (!detail::is_regular_file(path)) continue;
    if (base::text::to_ascii_lower(path).find("/applications/cmux.app/") != std::string::npos) continue;
    if (inside_cmux_bundle(path)) return path;
  }
  std::vector<std::string> bundles = host.cmux_bundles;
  if (const auto home = detail::env_value(host, "HOME")) {
    bundles.push_back((std::filesystem::path(*home) / "Applications/cmux.app").string());
    bundles.push_back((std::filesystem::path(*home) / "Applications/CMux.app").string());
  }
  for (const auto& bundle : bundles) {
    const std::string path = (std::filesystem::path(bundle) / kBundleTail).string();
    if (detail::is_regular_file(path)) return path;
  }
  return {};
}

base::Result<std::string> run(std::vector<std::string> args, std::vector<std::optional<std::string>> display,
                              const std::optional<std::string>& socket_path, const Host& host) {
  base::process::Environment env = host.env;
  if (auto socket = detail::non_blank(socket_path)) env.set("CMUX_SOCKET_PATH", *socket);
  return detail::run_tool(detail::ToolRun{.tool = "cmux", .executable = cmux_executable(host),
                                          .args = std::move(args), .display_overrides = std::move(display),
                                          .quote = true, .env = std::move(env)},
                          host);
}

struct Refs {
  std::string surface;
  std::string panel;
  std::optional<std::string> workspace;
  std::optional<std::string> socket;
};

base::Result<Refs> target_refs(const types::TuiTarget& target) {
  const auto* backend = std::get_if<types::CmuxBackend>(&target.backend);
  if (backend == nullptr) return std::unexpected(std::string("Target is not a cmux target"));
  auto surface = detail::non_blank(backend->surface_id);
  if (!surface) return std::unexpected(std::string("CMUX target requires surfaceId"));
  Refs refs{.surface = *surface, .panel = detail::non_blank(backend->panel_id).value_or(*surface),
            .workspace = detail::non_blank(backend->workspace_id), .socket = backend->socket_path};
  return refs;
}

void add_workspace(std::vector<std::string>& args, const Refs& refs) {
  if (refs.workspace) {
    args.emplace_back("--workspace");
    args.push_back(*refs.workspace);
  }
}

std::optional<std::uint32_t> pid_field(const base::json::Value& object) {
  for (const char* key : {"pid", "process_id", "processId"}) {
    const auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v);
    } else if (it->is_number_integer()) {
      const auto v = it->get<std::int64_t>();
      if (v >= 0 && v <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(v);
    } else if (it->is_string()) {
      if (auto v = detail::parse_u32(it->get_ref<const std::string&>())) return v;
    }
  }
  return std::nullopt;
}

// Compact JSON with object keys in ascending byte order at every level.
std::string sorted_json(const base::json::Value& value) {
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  try {
    const nlohmann::json sorted = nlohmann::json::parse(value.dump(-1, ' ', false, kReplace));
    return sorted.dump(-1, ' ', false, kReplace);
  } catch (const std::exception&) {
    return value.dump(-1, ' ', false, kReplace);  // keys then stay in document order
  }
}

const base::json::Value* array_at(const base::json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return nullptr;
  return &*it;
}

}  // namespace

base::Result<std::string> run_cmux_with_socket(const std::vector<std::string>& args,
                                               const std::optional<std::string>& socket_path, const Host& host) {
  return run(args, {}, socket_path, host);
}

std::string shell_quote(std::string_view value) { return detail::shell_quote(value); }

std::optional<std::string> string_field(const base::json::Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  for (const auto key : keys) {
    const auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) continue;
    const std::string_view trimmed = base::text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

base::Status activate_cmux_target(const types::TuiTarget& target, const Host& host) {
  auto refs = target_refs(target);
  if (!refs) return std::unexpected(refs.error());
  std::vector<std::string> args{"focus-panel", "--panel", refs->panel};
  add_workspace(args, *refs);
  auto focused = run_cmux_with_socket(args, refs->socket, host);
  if (!focused) return std::unexpected(focused.error());
  return {};
}

base::Status send_text_to_cmux_target(const types::TuiTarget& target, std::string_view text, bool submit,
                                      const Host& host) {
  auto refs = target_refs(target);
  if (!refs) return std::unexpected(refs.error());
  if (text.empty()) return {};
  std::vector<std::string> args{"send", "--surface", refs->surface};
  add_workspace(args, *refs);
  args.emplace_back("--");
  args.emplace_back(text);
  std::vector<std::optional<std::string>> display(args.size());
  display.back() = detail::hidden_text(text);
  auto typed = run(args, display, refs->socket, host);
  if (!typed) return std::unexpected(typed.error());
  if (submit) {
    std::vector<std::string> enter{"send-key-panel", "--panel", refs->panel};
    add_workspace(enter, *refs);
    enter.emplace_back("enter");
    auto entered = run_cmux_with_socket(enter, refs->socket, host);
    if (!entered) return std::unexpected(entered.error());
  }
  return {};
}

base::Result<std::vector<types::CmuxSurfaceInfo>> discover_cmux_surfaces(const Host& host) {
  return discover_cmux_surfaces_with_socket(std::nullopt, host);
}

base::Result<std::vector<types::CmuxSurfaceInfo>> discover_cmux_surfaces_with_socket(
    const std::optional<std::string>& socket_path, const Host& host) {
  auto output = run_cmux_with_socket({"tree", "--all", "--json", "--id-format", "both"}, socket_path, host);
  if (!output) return std::unexpected(output.error());
  auto tree = base::json::parse(*output);
  if (!tree) return base::fail("parse cmux tree json", tree.error());
  const base::json::Value* windows = tree->is_object() ? array_at(*tree, "windows") : nullptr;
  if (windows == nullptr) return std::unexpected(std::string("cmux tree json is missing windows"));

  const auto socket = detail::non_blank(socket_path);
  std::vector<types::CmuxSurfaceInfo> surfaces;
  for (const auto& window : *windows) {
    if (!window.is_object()) continue;
    const auto window_ref = string_field(window, {"ref", "id", "uuid"});
    const auto* workspaces = array_at(window, "workspaces");
    if (workspaces == nullptr) continue;
    for (const auto& workspace : *workspaces) {
      if (!workspace.is_object()) continue;
      const auto workspace_ref = string_field(workspace, {"ref", "id", "uuid"});
      const auto* panes = array_at(workspace, "panes");
      if (!workspace_ref || panes == nullptr) continue;
      for (const auto& pane : *panes) {
        if (!pane.is_object()) continue;
        const auto pane_ref = string_field(pane, {"ref", "id", "uuid", "pane_ref", "paneRef"});
        const auto* list = array_at(pane, "surfaces");
        if (list == nullptr) continue;
        for (const auto& surface : *list) {
          if (!surface.is_object()) continue;
          if (string_field(surface, {"type", "surface_type", "surfaceType"}) != std::optional<std::string>("terminal")) {
            continue;
          }
          auto surface_ref = string_field(surface, {"ref", "id", "uuid", "surface_ref", "surfaceRef"});
          if (!surface_ref) continue;
          surfaces.push_back(types::CmuxSurfaceInfo{
              .window_ref = window_ref,
              .workspace_ref = *workspace_ref,
              .pane_ref = pane_ref,
              .surface_ref = std::move(*surface_ref),
              .title = string_field(surface, {"title", "name", "label"}).value_or("CMUX terminal"),
              .pid = pid_field(surface),
              .process_name = string_field(surface, {"process_name", "processName", "command", "cmd", "executable"}),
              .current_path = string_field(surface, {"current_path", "currentPath", "cwd", "path", "workingDirectory"}),
              .tty = string_field(surface, {"tty", "terminal_tty", "terminalTty"}),
              .socket_path = socket,
              .raw_json = sorted_json(surface),
          });
        }
      }
    }
  }
  return surfaces;
}

}  // namespace murmex_text_injection::cmux
