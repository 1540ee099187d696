// The installed applications: the bundles in the application folders (a root and up to
// two folder levels below it) with their identifiers, names and executables, matching
// against a target identity, the bundle behind an icon cache key or an identity, and an
// application's icon rendered as a 64 × 64 PNG file. Main thread only: every public
// operation refuses to run anywhere else. Nothing is cached; every call rescans.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/desktop_focus.h"

namespace platform {
class AppIconRenderer;
class BundleReader;
class MainThread;
}  // namespace platform

namespace murmex_desktop::catalog {

using platform::DesktopAppIdentity;

// One installed application.
struct DesktopAppDescriptor {
  std::string id;    // the bundle identifier
  std::string name;  // display name, else bundle name, else file name, else identifier
  DesktopAppIdentity identity{};
  std::optional<std::string> icon_cache_key{};  // "bundle:" + canonical path; none when not UTF-8
  std::filesystem::path path{};                 // canonical, else as found
  friend bool operator==(const DesktopAppDescriptor&, const DesktopAppDescriptor&) = default;
};

// Where an icon comes from.
struct DesktopAppIcon {
  std::string cache_key;
  std::filesystem::path bundle_path;
  friend bool operator==(const DesktopAppIcon&, const DesktopAppIcon&) = default;
};

inline constexpr std::string_view kBundleKeyPrefix = "bundle:";

// What the catalog works over. `main_thread` decides which thread may call; `home` is the
// user's home folder (none: no home applications folder).
struct CatalogServices {
  platform::MainThread* main_thread = nullptr;
  std::shared_ptr<platform::BundleReader> bundles;
  std::shared_ptr<platform::AppIconRenderer> icons;
  std::filesystem::path system_applications{"/Applications"};
  std::optional<std::filesystem::path> home{};
  // Folders of XDG desktop entries, scanned after the others (Linux).
  std::vector<std::filesystem::path> entry_folders{};
};

// The roots scanned, in order: the system folder, "Applications" in the home folder, then
// the desktop entry folders. A root holds ".app" bundles and ".desktop" entries.
[[nodiscard]] std::vector<std::filesystem::path> application_roots(const CatalogServices& services);

// Sorted by name then bundle identifier (bytes), neighbours with one identifier once.
// Missing or unreadable folders and broken bundles only shorten the list.
[[nodiscard]] base::Result<std::vector<DesktopAppDescriptor>> list_desktop_apps(const CatalogServices& services);
// A trimmed "bundle:" key naming an existing ".app" (or ".desktop") path; none otherwise.
[[nodiscard]] base::Result<std::optional<DesktopAppIcon>> icon_from_cache_key(const CatalogServices& services,
                                                                             std::string_view key);
// The first installed application matching the identity; none without a match, or when
// that application has no icon cache key.
[[nodiscard]] base::Result<std::optional<DesktopAppIcon>> find_desktop_app_icon(const CatalogServices& services,
                                                                               const DesktopAppIdentity& identity);
// Renders the icon into `png_path` (replacing a file there), creating its folder first.
[[nodiscard]] base::Status write_desktop_app_icon_png(const CatalogServices& services, const DesktopAppIcon& icon,
                                                      const std::filesystem::path& png_path);

// Whether the query names the installed application: a common bundle identifier, else a
// common application name (both trimmed, ASCII case ignored), else equal non-empty
// display names (ASCII case ignored).
[[nodiscard]] bool identity_matches(const DesktopAppIdentity& query, const DesktopAppIdentity& app);

}  // namespace murmex_desktop::catalog
