// The installed-application scan over the application folders, identity matching and
// icon files.
#include "murmex_desktop/catalog.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "base/debug_quoted.h"
#include "base/files/safe_write.h"
#include "base/text.h"
#include "platform/app_bundles.h"
#include "platform/main_thread.h"

namespace murmex_desktop::catalog {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppExtension = ".app";
constexpr std::string_view kEntryExtension = ".desktop";
// A root and up to two folder levels below it.
constexpr int kDeepestScannedLevel = 2;

base::Status on_main_thread(const CatalogServices& s, std::string_view operation) {
  if (s.main_thread == nullptr || !s.main_thread->is_main_thread()) {
#if defined(__APPLE__)
    return base::fail(std::string(operation) + " must run on the macOS main thread");
#else
    return base::fail(std::string(operation) + " must run on the main thread");
#endif
  }
  return {};
}

// A path as its debug form shows it: quoted with escapes, bytes that are not UTF-8 as \xNN.
std::string quoted_path(const fs::path& path) {
  const std::string bytes = path.string();
  if (base::text::is_valid_utf8(bytes)) return base::text::debug_quoted(bytes);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::string_view piece = std::string_view(bytes).substr(i, length);
    if (piece.size() == length && base::text::is_valid_utf8(piece)) {
      const std::string quoted = base::text::debug_quoted(piece);
      out.append(quoted, 1, quoted.size() - 2);
      i += length;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[lead >> 4];
      out += kHex[lead & 0xF];
      ++i;
    }
  }
  out += '"';
  return out;
}

std::optional<DesktopAppDescriptor> read_bundle(const CatalogServices& s, const fs::path& found) {
  std::error_code ec;
  fs::path canonical = fs::canonical(found, ec);
  if (ec) canonical = found;
  const std::string canonical_text = canonical.string();
  std::optional<std::string> key;
  if (base::text::is_valid_utf8(canonical_text)) key = std::string(kBundleKeyPrefix) + canonical_text;
  if (!base::text::is_valid_utf8(found.string())) return std::nullopt;
  auto bundle = s.bundles->open_bundle(found);
  if (!bundle || !bundle->identifier) return std::nullopt;
  const std::string& id = *bundle->identifier;
  std::string name;
  if (bundle->display_name) {
    name = *bundle->display_name;
  } else if (bundle->name) {
    name = *bundle->name;
  } else if (auto stem = found.stem().string(); !stem.empty()) {
    name = base::text::from_utf8_lossy(stem);
  } else {
    name = id;
  }
  // A desktop entry's id, Exec program and window class are its bundle identifier and
  // application names: the names activation matches against a running window.
  DesktopAppIdentity identity{.macos_bundle_ids = {id}, .display_name = name};
  if (bundle->executable) identity.macos_app_names.push_back(*bundle->executable);
  if (bundle->window_class && bundle->window_class != bundle->executable) {
    identity.macos_app_names.push_back(*bundle->window_class);
  }
  return DesktopAppDescriptor{.id = id,
                              .name = std::move(name),
                              .identity = std::move(identity),
                              .icon_cache_key = std::move(key),
                              .path = std::move(canonical)};
}

void collect_apps(const CatalogServices& s, const fs::path& folder, int depth, std::vector<DesktopAppDescriptor>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& entry = it->path();
    if (entry.extension() == kAppExtension || entry.extension() == kEntryExtension) {
      if (auto app = read_bundle(s, entry)) out.push_back(std::move(*app));
      continue;
    }
    std::error_code kind_ec;
    if (depth < kDeepestScannedLevel && fs::is_directory(entry, kind_ec)) collect_apps(s, entry, depth + 1, out);
  }
}

bool equal_trimmed(std::string_view a, std::string_view b) {
  return base::text::equals_ignore_ascii_case(base::text::trim(a), base::text::trim(b));
}

bool any_common(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (equal_trimmed(x, y)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<fs::path> application_roots(const CatalogServices& s) {
  std::vector<fs::path> roots{s.system_applications};
  if (s.home) roots.push_back(*s.home / "Applications");
  roots.insert(roots.end(), s.entry_folders.begin(), s.entry_folders.end());
  return roots;
}

base::Result<std::vector<DesktopAppDescriptor>> list_desktop_apps(const CatalogServices& s) {
  if (auto ok = on_main_thread(s, "Desktop application discovery"); !ok) return std::unexpected(ok.error());
  std::vector<DesktopAppDescriptor> apps;
  for (const auto& root : application_roots(s)) collect_apps(s, root, 0, apps);
  std::stable_sort(apps.begin(), apps.end(), [](const DesktopAppDescriptor& a, const DesktopAppDescriptor& b) {
    if (a.name != b.name) return a.name < b.name;  // std::string compares bytes as unsigned
    return a.id < b.id;
  });
  apps.erase(std::unique(apps.begin(), apps.end(),
                         [](const DesktopAppDescriptor& kept, const DesktopAppDescriptor& next) {
                           return kept.id == next.id;
                         }),
             apps.end());
  return apps;
}

base::Result<std::optional<DesktopAppIcon>> icon_from_cache_key(const CatalogServices& s, std::string_view key) {
  if (auto ok = on_main_thread(s, "Desktop application icon resolution"); !ok) return std::unexpected(ok.error());
  const std::string_view trimmed = base::text::trim(key);
  if (!trimmed.starts_with(kBundleKeyPrefix)) return std::optional<DesktopAppIcon>{};
  const fs::path path(std::string(trimmed.substr(kBundleKeyPrefix.size())));
  std::error_code ec;
  const bool named = path.extension() == kAppExtension || path.extension() == kEntryExtension;
  if (!named || !fs::exists(fs::status(path, ec)) || ec) {
    return std::optional<DesktopAppIcon>{};
  }
  return std::optional<DesktopAppIcon>(DesktopAppIcon{std::string(trimmed), path});
}

base::Result<std::optional<DesktopAppIcon>> find_desktop_app_icon(const CatalogServices& s,
                                                                 const DesktopAppIdentity& identity) {
  if (auto ok = on_main_thread(s, "Desktop application icon resolution"); !ok) return std::unexpected(ok.error());
  auto apps = list_desktop_apps(s);
  if (!apps) return std::unexpected(apps.error());
  for (const auto& app : *apps) {
    if (!identity_matches(identity, app.identity)) continue;
    if (!app.icon_cache_key) return std::optional<DesktopAppIcon>{};
    return std::optional<DesktopAppIcon>(DesktopAppIcon{*app.icon_cache_key, app.path});
  }
  return std::optional<DesktopAppIcon>{};
}

base::Status write_desktop_app_icon_png(const CatalogServices& s, const DesktopAppIcon& icon,
                                        const fs::path& png_path) {
  if (png_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(png_path.parent_path(), ec);
    if (ec) return base::fail("Failed to create icon cache dir: " + ec.message());
  }
  if (auto ok = on_main_thread(s, "Desktop application icon rendering"); !ok) return ok;
  const std::string bundle = icon.bundle_path.string();
  if (!base::text::is_valid_utf8(bundle)) {
    return base::fail("Desktop app icon path is not valid UTF-8: " + quoted_path(icon.bundle_path));
  }
  auto png = s.icons->render_icon_png(icon.bundle_path);
  if (!png) return std::unexpected(png.error());
  if (png->empty()) return base::fail("Encoded app icon PNG is empty for " + quoted_path(icon.bundle_path));
  // A temporary file renamed over the old icon: a reader never sees half an image.
  if (auto written = base::files::replace_file(png_path, *png, {.new_file_mode = 0644}); !written) {
    return base::fail("Failed to write app icon cache: " + written.error());
  }
  return {};
}

bool identity_matches(const DesktopAppIdentity& query, const DesktopAppIdentity& app) {
  if (any_common(query.macos_bundle_ids, app.macos_bundle_ids)) return true;
  if (any_common(query.macos_app_names, app.macos_app_names)) return true;
  return !query.display_name.empty() && !app.display_name.empty() &&
         base::text::equals_ignore_ascii_case(query.display_name, app.display_name);
}

}  // namespace murmex_desktop::catalog
