// This machine's screen capture (none without an X11 session), the icons of desktop
// entries, and the bundle reader over Contents/Info.plist with libplist (desktop entries
// read as bundles too).
#include <plist/plist.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/debug_quoted.h"
#include "base/text.h"
#include "platform/app_bundles.h"
#include "platform/desktop_entries.h"
#include "wayland/installed.h"
#include "x11/installed.h"
#include "platform/capture_images.h"

namespace platform {
namespace {

class LinuxCaptureImages final : public CaptureImages {
 public:
  std::optional<std::string> unsupported_platform() const override { return std::string("Linux"); }
  std::unique_ptr<CaptureImage> region_image(const CaptureRect&) override { return nullptr; }
  std::unique_ptr<CaptureImage> main_display_image() override { return nullptr; }
};

// Desktop entries' icons from the icon theme; bundles have no icon here.
class LinuxAppIconRenderer final : public AppIconRenderer {
 public:
  base::Result<std::string> render_icon_png(const std::filesystem::path& path) override {
    if (path.extension() != ".desktop") {
      return base::fail("app icon: " + base::text::debug_quoted(path.string()) + " is no desktop entry");
    }
    const auto entry = read_desktop_entry(path);
    // The theme beside the entry's own applications folder first, then the system's.
    auto folders = desktop_entry_folders();
    auto own = path.parent_path();
    while (own.has_relative_path() && own.filename() != "applications") own = own.parent_path();
    folders.insert(folders.begin(), own.filename() == "applications" ? own : path.parent_path());
    const auto file = entry && entry->icon ? find_icon_file(folders, *entry->icon) : std::nullopt;
    if (!file) {
      return base::fail(std::string(entry && entry->icon ? "the icon theme has no icon " + *entry->icon
                                                         : "the desktop entry names no icon") +
                        " for " + base::text::debug_quoted(path.string()));
    }
    return icon_png(*file);
  }
};

// An info dictionary larger than this is not read (real ones are a few KiB).
constexpr std::uintmax_t kInfoPlistLimit = 4u << 20;

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::optional<std::string> string_value(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(item, &length);
  if (text == nullptr) return std::nullopt;
  return base::text::from_utf8_lossy(std::string_view(text, static_cast<std::size_t>(length)));
}

// A desktop entry as a bundle: its id, name, the base name of its Exec program and its
// window class; a hidden entry has no identifier (it is not listed).
BundleInfo desktop_entry_info(const std::filesystem::path& path) {
  BundleInfo info;
  const auto entry = read_desktop_entry(path);
  if (!entry || entry->hidden) return info;
  info.identifier = entry->id;
  info.name = entry->name;
  if (entry->exec) {
    if (auto words = exec_arguments(*entry->exec)) info.executable = std::filesystem::path(words->front()).filename().string();
  }
  info.window_class = entry->startup_wm_class;
  return info;
}

class PlistBundleReader final : public BundleReader {
 public:
  std::optional<BundleInfo> open_bundle(const std::filesystem::path& path) override {
    if (path.extension() == ".desktop") return desktop_entry_info(path);
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
    BundleInfo info;
    const auto plist_path = path / "Contents" / "Info.plist";
    const auto size = std::filesystem::file_size(plist_path, ec);
    if (ec || size == 0 || size > kInfoPlistLimit) return info;
    std::ifstream in(plist_path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return info;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    PlistPtr owned(root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return info;
    info.identifier = string_value(root, "CFBundleIdentifier");
    info.display_name = string_value(root, "CFBundleDisplayName");
    info.name = string_value(root, "CFBundleName");
    info.executable = string_value(root, "CFBundleExecutable");
    return info;
  }
};

}  // namespace

std::shared_ptr<CaptureImages> system_capture_images() {
  if (const auto* wayland = wayland::detail::installed_wayland_desktop(); wayland && wayland->capture) {
    return wayland->capture;
  }
  if (const auto* x11 = x11::detail::installed_x11_desktop()) return x11->capture;
  return std::make_shared<LinuxCaptureImages>();
}
std::shared_ptr<AppIconRenderer> system_app_icon_renderer() { return std::make_shared<LinuxAppIconRenderer>(); }
std::shared_ptr<BundleReader> system_bundle_reader() { return std::make_shared<PlistBundleReader>(); }

}  // namespace platform
