// The keyflow editor's application picker: the embedded catalog of common desktop
// applications merged with the installed ones, their icons as cached PNG files, and the
// three named commands the editor calls (the applications, one icon, the input methods).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/shortcut_actions/actions.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "murmex_desktop/catalog.h"

namespace app_lib::ipc {
class CommandTable;
}  // namespace app_lib::ipc

namespace app_lib::keyflows {

using shortcut::ShortcutAppTarget;

// One entry of the embedded catalog.
struct CommonDesktopAppPreset {
  std::string id;
  std::string label;
  std::string logo_id;
  std::string display_name;
  std::vector<std::string> macos_bundle_ids{};
  std::vector<std::string> macos_app_names{};
  std::vector<std::string> windows_exes{};
  std::vector<std::string> windows_app_user_model_ids{};

  // Whether the target names this application: display name (against displayName or
  // label), bundle identifier, application name, executable or AppUserModelID, each
  // trimmed and compared ignoring ASCII case; blank target fields are skipped.
  [[nodiscard]] bool matches(const ShortcutAppTarget& target) const;
  // Whether "{root}/{name}.app" exists for one of the macOS application names, in the
  // order of the roots.
  [[nodiscard]] bool is_available(const std::vector<std::filesystem::path>& roots) const;
  [[nodiscard]] murmex_desktop::catalog::DesktopAppIdentity desktop_app_identity() const;
};
constexpr auto json_record(base::json::Tag<CommonDesktopAppPreset>) {
  using namespace base::json;
  using T = CommonDesktopAppPreset;
  return record<T>("CommonDesktopAppPreset", field("id", &T::id), field("label", &T::label),
                   field("logoId", &T::logo_id), field("displayName", &T::display_name),
                   field("macosBundleIds", &T::macos_bundle_ids).defaulted(),
                   field("macosAppNames", &T::macos_app_names).defaulted(),
                   field("windowsExes", &T::windows_exes).defaulted(),
                   field("windowsAppUserModelIds", &T::windows_app_user_model_ids).defaulted());
}

// One entry of the picker.
struct KeyflowDesktopApp {
  std::string id;
  std::string label;
  std::optional<std::string> logo_id{};
  std::optional<std::string> icon_cache_key{};
  ShortcutAppTarget app{};
  bool available = false;
  bool common = false;
  friend bool operator==(const KeyflowDesktopApp&, const KeyflowDesktopApp&) = default;
};
constexpr auto json_record(base::json::Tag<KeyflowDesktopApp>) {
  using namespace base::json;
  using T = KeyflowDesktopApp;
  return record<T>("KeyflowDesktopApp", field("id", &T::id), field("label", &T::label),
                   field("logoId", &T::logo_id).skip_if_none(), field("iconCacheKey", &T::icon_cache_key).skip_if_none(),
                   field("app", &T::app), field("available", &T::available),
                   field("common", &T::common).defaulted().skip_if_default());
}

// The embedded catalog's JSON text.
[[nodiscard]] std::string_view common_desktop_app_catalog_json();
// Parses a catalog: "Failed to parse common app catalog: ..." or the first refused preset.
[[nodiscard]] base::Result<std::vector<CommonDesktopAppPreset>> parse_common_desktop_app_presets(
    std::string_view json);
// The embedded catalog, parsed once per process (empty, with an error logged, when it
// does not parse).
[[nodiscard]] const std::vector<CommonDesktopAppPreset>& common_desktop_app_presets();
// The preset whose id is the rest of a trimmed "common:" key, ignoring ASCII case.
[[nodiscard]] std::optional<CommonDesktopAppPreset> common_app_preset_for_icon_cache_key(std::string_view key);

// The picker entry of an installed application.
[[nodiscard]] KeyflowDesktopApp keyflow_desktop_app_from_platform(const murmex_desktop::catalog::DesktopAppDescriptor& app);
// Catalog entries first (an installed match through its preset), then the installed
// applications no preset matches. Main thread only.
[[nodiscard]] base::Result<std::vector<KeyflowDesktopApp>> list_keyflow_desktop_apps_blocking(
    const murmex_desktop::catalog::CatalogServices& services);

// The icon file's name for a key: "bundle-" or "windows-icon-" and the key's FNV-1a 64 in
// 16 lower-case hexadecimal digits, else the key with unsafe characters as "-"; ".png".
[[nodiscard]] std::string keyflow_desktop_app_icon_cache_file_name(std::string_view key);
// Where icon files live: "keyflow-app-icons" in the application's cache folder.
inline constexpr std::string_view kIconCacheFolder = "keyflow-app-icons";
// An icon file kept at most this large is served as it is.
inline constexpr std::uintmax_t kIconCacheFileLimit = 262144;
// The PNG file's path for the key, rendered on the main thread unless a cached file
// serves; none when there is no icon. Blocks (run on a blocking worker).
[[nodiscard]] base::Result<std::optional<std::string>> resolve_keyflow_desktop_app_icon_blocking(
    const AppHandle& app, std::string_view icon_cache_key);

// The catalog services of the application (its main thread, bundle reader, icon renderer,
// application folders and home).
[[nodiscard]] murmex_desktop::catalog::CatalogServices keyflow_catalog_services(const AppHandle& app);

// "list_keyflow_desktop_apps", "resolve_keyflow_desktop_app_icon", "list_keyflow_input_methods".
void register_keyflow_desktop_app_commands(ipc::CommandTable& table);

}  // namespace app_lib::keyflows
