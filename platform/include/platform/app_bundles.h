// Application bundles: the facts of an installed application's bundle (its identifier and
// the info-dictionary texts the catalog reads), and its icon rendered as a small PNG.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// What a bundle says of itself. A value that is missing, or not a text, is absent; texts
// are UTF-8 with invalid sequences replaced.
struct BundleInfo {
  std::optional<std::string> identifier{};    // CFBundleIdentifier
  std::optional<std::string> display_name{};  // CFBundleDisplayName
  std::optional<std::string> name{};          // CFBundleName
  std::optional<std::string> executable{};    // CFBundleExecutable
  std::optional<std::string> window_class{};  // a desktop entry's StartupWMClass
  friend bool operator==(const BundleInfo&, const BundleInfo&) = default;
};

// Reads bundles. Synchronous, thread-safe, keeps nothing between calls.
class BundleReader {
 public:
  virtual ~BundleReader() = default;
  // The bundle at `path`; none when there is none (no folder there). A folder without a
  // readable info dictionary is a bundle with nothing in it.
  [[nodiscard]] virtual std::optional<BundleInfo> open_bundle(const std::filesystem::path& path) = 0;
};

// The bundle reader of this machine: Contents/Info.plist read with libplist (XML and
// binary property lists), on Linux too; an XDG desktop entry (a ".desktop" file) reads as
// a bundle with its id, Name, Exec program's base name and StartupWMClass.
[[nodiscard]] std::shared_ptr<BundleReader> system_bundle_reader();

// Renders application icons. Main thread only (the caller checks).
class AppIconRenderer {
 public:
  virtual ~AppIconRenderer() = default;
  // The icon of the bundle at `bundle_path` drawn into 64 × 64 points, as PNG file bytes.
  // An error is the whole message ("NSWorkspace returned no icon for \"/Applications/X.app\"", ...).
  [[nodiscard]] virtual base::Result<std::string> render_icon_png(const std::filesystem::path& bundle_path) = 0;
};

// This machine's icon rendering: a desktop entry's Icon from the hicolor theme (a PNG as
// it is, an SVG drawn into 64 × 64 pixels; none found: "NSWorkspace returned no icon for
// <path>"); bundles have none on Linux ("NSWorkspace unavailable while resolving app icon").
[[nodiscard]] std::shared_ptr<AppIconRenderer> system_app_icon_renderer();

}  // namespace platform
