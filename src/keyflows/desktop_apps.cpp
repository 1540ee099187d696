// The keyflow application picker: the embedded catalog of common applications, the merge
// with the installed ones, the icon file cache and the picker's named commands.
#include "app_lib/keyflows/desktop_apps.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "app_lib/ipc/command_table.h"
#include "app_lib/keyflows/platform.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "platform/app_bundles.h"
#include "platform/desktop_entries.h"

namespace app_lib::keyflows {

namespace {

namespace fs = std::filesystem;
namespace catalog = murmex_desktop::catalog;

constexpr base::log::Target kDesktopAppsLog{"app_lib::keyflows::desktop_apps"};

constexpr std::string_view kCommonKeyPrefix = "common:";
constexpr std::string_view kWindowsIconKeyPrefix = "windows-icon:";

// The common desktop applications the picker offers first, in their order.
constexpr std::string_view kCommonDesktopAppCatalog = R"json([
  {"id": "wechat", "label": "微信", "logoId": "wechat", "displayName": "微信", "macosBundleIds": ["com.tencent.xinWeChat"], "macosAppNames": ["WeChat", "微信"], "windowsExes": ["WeChat.exe"]},
  {"id": "feishu", "label": "飞书 / Lark", "logoId": "feishu", "displayName": "飞书", "macosBundleIds": ["com.larksuite.Feishu", "com.bytedance.ee.lark"], "macosAppNames": ["Feishu", "Lark", "飞书"], "windowsExes": ["Feishu.exe", "Lark.exe"]},
  {"id": "wecom", "label": "企业微信", "logoId": "wecom", "displayName": "企业微信", "macosBundleIds": ["com.tencent.WeWorkMac"], "macosAppNames": ["企业微信", "WeCom", "WeWork"], "windowsExes": ["WXWork.exe", "WeCom.exe"]},
  {"id": "qq", "label": "QQ", "logoId": "qq", "displayName": "QQ", "macosBundleIds": ["com.tencent.qq"], "macosAppNames": ["QQ"], "windowsExes": ["QQ.exe"]},
  {"id": "dingtalk", "label": "钉钉", "logoId": "dingtalk", "displayName": "钉钉", "macosBundleIds": ["com.alibaba.DingTalkMac"], "macosAppNames": ["DingTalk", "钉钉"], "windowsExes": ["DingTalk.exe"]},
  {"id": "chrome", "label": "Google Chrome", "logoId": "chrome", "displayName": "Google Chrome", "macosBundleIds": ["com.google.Chrome"], "macosAppNames": ["Google Chrome"], "windowsExes": ["chrome.exe"]},
  {"id": "edge", "label": "Microsoft Edge", "logoId": "msedge", "displayName": "Microsoft Edge", "macosBundleIds": ["com.microsoft.edgemac"], "macosAppNames": ["Microsoft Edge"], "windowsExes": ["msedge.exe"]},
  {"id": "safari", "label": "Safari", "logoId": "safari", "displayName": "Safari", "macosBundleIds": ["com.apple.Safari"], "macosAppNames": ["Safari"]},
  {"id": "vscode", "label": "Visual Studio Code", "logoId": "vscode", "displayName": "Visual Studio Code", "macosBundleIds": ["com.microsoft.VSCode"], "macosAppNames": ["Visual Studio Code"], "windowsExes": ["Code.exe"]},
  {"id": "cursor", "label": "Cursor", "logoId": "cursor", "displayName": "Cursor", "macosBundleIds": ["com.todesktop.230313mzl4w4u92"], "macosAppNames": ["Cursor"], "windowsExes": ["Cursor.exe"]},
  {"id": "codex", "label": "Codex Desktop", "logoId": "codex", "displayName": "Codex Desktop", "macosBundleIds": ["com.openai.codex"], "macosAppNames": ["Codex"], "windowsExes": ["ChatGPT.exe"], "windowsAppUserModelIds": ["OpenAI.Codex_2p2nqsd0c76g0!App"]},
  {"id": "figma", "label": "Figma", "logoId": "figma", "displayName": "Figma", "macosBundleIds": ["com.figma.Desktop"], "macosAppNames": ["Figma"], "windowsExes": ["Figma.exe"]},
  {"id": "framer", "label": "Framer", "logoId": "framer", "displayName": "Framer", "macosBundleIds": ["com.framer.desktop"], "macosAppNames": ["Framer"], "windowsExes": ["Framer.exe"]},
  {"id": "gmail", "label": "Gmail", "logoId": "gmail", "displayName": "Gmail"},
  {"id": "notion", "label": "Notion", "logoId": "notion", "displayName": "Notion", "macosBundleIds": ["notion.id"], "macosAppNames": ["Notion"], "windowsExes": ["Notion.exe"]},
  {"id": "claude", "label": "Claude Desktop", "logoId": "claude-code", "displayName": "Claude Desktop", "macosBundleIds": ["com.anthropic.claudefordesktop"], "macosAppNames": ["Claude"], "windowsExes": ["Claude.exe"]},
  {"id": "terminal", "label": "Terminal", "logoId": "terminal", "displayName": "Terminal", "macosBundleIds": ["com.apple.Terminal"], "macosAppNames": ["Terminal"], "windowsExes": ["WindowsTerminal.exe"]},
  {"id": "iterm2", "label": "iTerm2", "logoId": "iterm2", "displayName": "iTerm2", "macosBundleIds": ["com.googlecode.iterm2"], "macosAppNames": ["iTerm"]}
])json";

bool same_text(std::string_view a, std::string_view b) {
  return base::text::equals_ignore_ascii_case(base::text::trim(a), base::text::trim(b));
}

bool matches_one_of(const std::optional<std::string>& target, const std::vector<std::string>& values) {
  if (!target || base::text::is_blank(*target)) return false;
  return std::any_of(values.begin(), values.end(), [&](const std::string& v) { return same_text(*target, v); });
}

std::optional<std::string> first_of(const std::vector<std::string>& values) {
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::string common_key(std::string_view preset_id) { return std::string(kCommonKeyPrefix) + std::string(preset_id); }

std::string hashed_name(std::string_view prefix, std::string_view key) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(base::hash::fnv1a_64(key)));
  return std::string(prefix) + digits;
}

fs::path icon_cache_folder(const base::Paths& paths) { return paths.cache_dir() / kAppIdentifier / kIconCacheFolder; }

// On the main thread: whether an icon was found and written into `file`.
base::Result<bool> render_icon(const catalog::CatalogServices& services, std::string_view key, const fs::path& file) {
  base::Result<std::optional<catalog::DesktopAppIcon>> icon = std::optional<catalog::DesktopAppIcon>{};
  if (auto preset = common_app_preset_for_icon_cache_key(key)) {
    icon = catalog::find_desktop_app_icon(services, preset->desktop_app_identity());
  } else {
    icon = catalog::icon_from_cache_key(services, key);
  }
  if (!icon) return std::unexpected(icon.error());
  if (!*icon) return false;
  if (auto written = catalog::write_desktop_app_icon_png(services, **icon, file); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

// ---- commands ----

struct IconArgs {
  std::string icon_cache_key;
};
constexpr auto json_record(base::json::Tag<IconArgs>) {
  using namespace base::json;
  return record<IconArgs>("IconArgs", field("iconCacheKey", &IconArgs::icon_cache_key));
}

using AppList = base::Result<std::vector<KeyflowDesktopApp>>;
using IconPath = base::Result<std::optional<std::string>>;

std::function<AppList()> list_job(AppHandle app) {
  return [app = std::move(app)]() -> AppList {
    auto services = keyflow_catalog_services(app);
    return run_on_main_thread_sync(app, "List desktop applications",
                                   [services] { return list_keyflow_desktop_apps_blocking(services); });
  };
}

std::function<IconPath()> icon_job(AppHandle app, std::string key) {
  return [app = std::move(app), key = std::move(key)] { return resolve_keyflow_desktop_app_icon_blocking(app, key); };
}

// The list and the icon rendering run on the main thread; the worker that waits for them
// is a blocking-pool thread, so no async worker is held meanwhile.
boost::asio::awaitable<AppList> list_command(ipc::CommandContext context, ipc::NoArgs) {
  auto job = list_job(context.app);
  auto handle = context.app.runtime().spawn_blocking_handle(std::move(job));
  auto outcome = co_await handle.join();
  if (!outcome) co_return base::fail("List desktop applications task failed", outcome.error().message);
  co_return std::move(*outcome);
}

boost::asio::awaitable<IconPath> icon_command(ipc::CommandContext context, IconArgs args) {
  auto job = icon_job(context.app, std::move(args.icon_cache_key));
  auto handle = context.app.runtime().spawn_blocking_handle(std::move(job));
  auto outcome = co_await handle.join();
  if (!outcome) co_return base::fail("Desktop app icon task failed", outcome.error().message);
  co_return std::move(*outcome);
}

}  // namespace

bool CommonDesktopAppPreset::matches(const ShortcutAppTarget& target) const {
  if (target.display_name && !base::text::is_blank(*target.display_name) &&
      (same_text(*target.display_name, display_name) || same_text(*target.display_name, label))) {
    return true;
  }
  return matches_one_of(target.macos_bundle_id, macos_bundle_ids) ||
         matches_one_of(target.macos_app_name, macos_app_names) || matches_one_of(target.windows_exe, windows_exes) ||
         matches_one_of(target.windows_app_user_model_id, windows_app_user_model_ids);
}

bool CommonDesktopAppPreset::is_available(const std::vector<fs::path>& roots) const {
  for (const auto& name : macos_app_names) {
    for (const auto& root : roots) {
      std::error_code ec;
      if (fs::exists(root / (name + ".app"), ec)) return true;
    }
  }
  return false;
}

catalog::DesktopAppIdentity CommonDesktopAppPreset::desktop_app_identity() const {
  return catalog::DesktopAppIdentity{.macos_bundle_ids = macos_bundle_ids,
                                     .macos_app_names = macos_app_names,
                                     .windows_exes = windows_exes,
                                     .windows_app_user_model_ids = windows_app_user_model_ids,
                                     .display_name = display_name};
}

std::string_view common_desktop_app_catalog_json() { return kCommonDesktopAppCatalog; }

base::Result<std::vector<CommonDesktopAppPreset>> parse_common_desktop_app_presets(std::string_view json) {
  auto presets = base::json::decode<std::vector<CommonDesktopAppPreset>>(json);
  if (!presets) return base::fail("Failed to parse common app catalog", presets.error());
  std::vector<std::string_view> seen;
  for (const auto& p : *presets) {
    if (std::find(seen.begin(), seen.end(), p.id) != seen.end()) {
      return base::fail("Duplicate common app preset id: " + p.id);
    }
    seen.push_back(p.id);
    if (base::text::is_blank(p.id)) return base::fail("Common app preset id is required");
    if (base::text::is_blank(p.label)) return base::fail("Common app preset label is required: " + p.id);
    if (base::text::is_blank(p.logo_id)) return base::fail("Common app preset logoId is required: " + p.id);
    if (base::text::is_blank(p.display_name)) {
      return base::fail("Common app preset displayName is required: " + p.id);
    }
  }
  return presets;
}

const std::vector<CommonDesktopAppPreset>& common_desktop_app_presets() {
  static const std::vector<CommonDesktopAppPreset> presets = [] {
    auto parsed = parse_common_desktop_app_presets(kCommonDesktopAppCatalog);
    if (!parsed) {
      kDesktopAppsLog.error("[Keyflow] failed to parse common app catalog: {}", parsed.error());
      return std::vector<CommonDesktopAppPreset>{};
    }
    return std::move(*parsed);
  }();
  return presets;
}

std::optional<CommonDesktopAppPreset> common_app_preset_for_icon_cache_key(std::string_view key) {
  const std::string_view trimmed = base::text::trim(key);
  if (!trimmed.starts_with(kCommonKeyPrefix)) return std::nullopt;
  const std::string_view id = trimmed.substr(kCommonKeyPrefix.size());
  for (const auto& preset : common_desktop_app_presets()) {
    if (base::text::equals_ignore_ascii_case(preset.id, id)) return preset;
  }
  return std::nullopt;
}

KeyflowDesktopApp keyflow_desktop_app_from_platform(const catalog::DesktopAppDescriptor& app) {
  return KeyflowDesktopApp{.id = app.id,
                           .label = app.name,
                           .icon_cache_key = app.icon_cache_key,
                           .app = ShortcutAppTarget{.macos_bundle_id = first_of(app.identity.macos_bundle_ids),
                                                    .macos_app_name = first_of(app.identity.macos_app_names),
                                                    .windows_exe = std::nullopt,
                                                    .windows_app_user_model_id = std::nullopt,
                                                    .display_name = app.identity.display_name},
                           .available = true,
                           .common = false};
}

base::Result<std::vector<KeyflowDesktopApp>> list_keyflow_desktop_apps_blocking(
    const catalog::CatalogServices& services) {
  auto inventory = catalog::list_desktop_apps(services);
  if (!inventory) return std::unexpected(inventory.error());
  std::vector<KeyflowDesktopApp> installed;
  installed.reserve(inventory->size());
  for (const auto& app : *inventory) installed.push_back(keyflow_desktop_app_from_platform(app));

  const auto& presets = common_desktop_app_presets();
  const auto roots = catalog::application_roots(services);
  std::vector<bool> through_preset(installed.size(), false);
  std::vector<KeyflowDesktopApp> out;
  out.reserve(presets.size() + installed.size());
  for (const auto& preset : presets) {
    const KeyflowDesktopApp* found = nullptr;
    const KeyflowDesktopApp* first_match = nullptr;
    for (std::size_t i = 0; i < installed.size(); ++i) {
      if (!preset.matches(installed[i].app)) continue;
      through_preset[i] = true;
      if (first_match == nullptr) first_match = &installed[i];
      if (found == nullptr && installed[i].icon_cache_key) found = &installed[i];
    }
    if (found == nullptr) found = first_match;
    KeyflowDesktopApp entry{.id = common_key(preset.id), .label = preset.label, .logo_id = preset.logo_id,
                            .common = true};
    if (found != nullptr) {
      entry.app = found->app;
      const bool windows_icon = found->icon_cache_key && found->icon_cache_key->starts_with(kWindowsIconKeyPrefix);
      entry.icon_cache_key = windows_icon ? *found->icon_cache_key : common_key(preset.id);
      entry.available = true;
    } else {
      entry.app = ShortcutAppTarget{.macos_bundle_id = first_of(preset.macos_bundle_ids),
                                    .macos_app_name = first_of(preset.macos_app_names),
                                    .windows_exe = first_of(preset.windows_exes),
                                    .windows_app_user_model_id = first_of(preset.windows_app_user_model_ids),
                                    .display_name = preset.display_name};
      entry.available = preset.is_available(roots);
      if (entry.available) entry.icon_cache_key = common_key(preset.id);
    }
    out.push_back(std::move(entry));
  }
  for (std::size_t i = 0; i < installed.size(); ++i) {
    if (!through_preset[i]) out.push_back(std::move(installed[i]));
  }
  return out;
}

std::string keyflow_desktop_app_icon_cache_file_name(std::string_view key) {
  std::string name;
  if (key.size() > 6 && key.starts_with("bundle:")) {
    name = hashed_name("bundle-", key);
  } else if (key.size() > 12 && key.starts_with(kWindowsIconKeyPrefix)) {
    name = hashed_name("windows-icon-", key);
  } else {
    name.reserve(key.size());
    for (const char c : key) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte & 0xC0) == 0x80) continue;  // the rest of a character already written as "-"
      const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      name.push_back(kept ? c : '-');
    }
  }
  return name + ".png";
}

catalog::CatalogServices keyflow_catalog_services(const AppHandle& app) {
  auto services = keyflow_services(app);
  catalog::CatalogServices out{.main_thread = app.main_thread(), .bundles = services->bundles,
                               .icons = services->app_icons};
  if (!out.bundles) out.bundles = ::platform::system_bundle_reader();
  if (!out.icons) out.icons = ::platform::system_app_icon_renderer();
  if (!services->applications_folder.empty()) out.system_applications = services->applications_folder;
  if (auto paths = app.paths()) out.home = paths->home();
  out.entry_folders = services->entry_folders ? *services->entry_folders : ::platform::desktop_entry_folders();
  return out;
}

base::Result<std::optional<std::string>> resolve_keyflow_desktop_app_icon_blocking(const AppHandle& app,
                                                                                  std::string_view key) {
  auto paths = app.paths();
  if (!paths) return base::fail("Failed to get app cache dir", paths.error());
  const fs::path folder = icon_cache_folder(*paths);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail("Failed to create icon cache", ec.message());
  const fs::path file = folder / keyflow_desktop_app_icon_cache_file_name(key);
  const auto path_text = [&] { return base::text::from_utf8_lossy(file.string()); };

  std::error_code status_ec;
  if (fs::is_regular_file(file, status_ec)) {
    std::error_code size_ec;
    const auto size = fs::file_size(file, size_ec);
    if (!size_ec && size <= kIconCacheFileLimit) return std::optional<std::string>(path_text());
  }
  std::error_code remove_ec;
  fs::remove(file, remove_ec);  // a stale, oversized or odd entry; errors show up when writing

  auto services = keyflow_catalog_services(app);
  std::string owned_key(key);
  auto written = run_on_main_thread_sync(app, "Resolve desktop app icon",
                                         [&services, &owned_key, &file] { return render_icon(services, owned_key, file); });
  if (!written) return std::unexpected(written.error());
  if (!*written) return std::optional<std::string>{};
  std::error_code exists_ec;
  if (!fs::exists(fs::status(file, exists_ec)) || exists_ec) return std::optional<std::string>{};
  return std::optional<std::string>(path_text());
}

void register_keyflow_desktop_app_commands(ipc::CommandTable& table) {
  table.add_async<ipc::NoArgs>("list_keyflow_desktop_apps", list_command);
  table.add_async<IconArgs>("resolve_keyflow_desktop_app_icon", icon_command);
  table.add_sync<ipc::NoArgs>("list_keyflow_input_methods", [](const ipc::CommandContext& c, ipc::NoArgs) {
    auto services = keyflow_services(c.app);
    return run_on_main_thread_sync(c.app, "List input methods",
                                   [services] { return platform::list_input_methods(*services->input_sources); });
  });
}

}  // namespace app_lib::keyflows
