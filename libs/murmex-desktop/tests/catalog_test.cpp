// The installed-application catalog over generated bundle trees (Info.plist files written
// with libplist, read back by the libplist reader) in temporary roots, on the real
// main-loop thread; icons through the rendering fake.
#include "murmex_desktop/catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "platform/app_bundles.h"
#include "platform/fake/capture_families.h"
#include "platform/fake/main_loop_thread.h"

namespace murmex_desktop::catalog {
namespace {

namespace fs = std::filesystem;
using platform::fake::InfoPlistFixture;

class CatalogTest : public ::testing::Test {
 protected:
  static fs::path fresh_dir() {
    static std::atomic<int> counter{0};
    auto made = fs::path(::testing::TempDir()) / ("catalog-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(made);
    return made;
  }
  CatalogTest() {
    fs::create_directories(system_root);
    fs::create_directories(home / "Applications");
  }
  ~CatalogTest() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  void bundle(const fs::path& app, std::optional<std::string> id, std::optional<std::string> name = std::nullopt,
              std::optional<std::string> executable = std::nullopt, bool binary = false) {
    InfoPlistFixture plist{.binary = binary};
    if (id) plist.strings.emplace_back("CFBundleIdentifier", *id);
    if (name) plist.strings.emplace_back("CFBundleName", *name);
    if (executable) plist.strings.emplace_back("CFBundleExecutable", *executable);
    ASSERT_TRUE(platform::fake::write_app_bundle(app, plist));
  }

  [[nodiscard]] CatalogServices services() {
    return CatalogServices{.main_thread = main.loop().get(),
                           .bundles = platform::system_bundle_reader(),
                           .icons = icons,
                           .system_applications = system_root,
                           .home = home};
  }
  // Runs `work` on the main-loop thread and gives its result.
  template <class F>
  auto on_main(F work) {
    return platform::run_on_main_thread_sync(*main.loop(), "test", std::move(work));
  }
  [[nodiscard]] std::vector<DesktopAppDescriptor> list() {
    auto apps = on_main([s = services()] { return list_desktop_apps(s); });
    EXPECT_TRUE(apps) << apps.error();
    return apps ? *apps : std::vector<DesktopAppDescriptor>{};
  }

  fs::path dir = fresh_dir();
  fs::path system_root = dir / "Applications";
  fs::path home = dir / "home";
  platform::fake::MainLoopThread main;
  std::shared_ptr<platform::fake::FakeAppIconRenderer> icons = std::make_shared<platform::fake::FakeAppIconRenderer>();
};

std::vector<std::string> ids(const std::vector<DesktopAppDescriptor>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.id);
  return out;
}

TEST_F(CatalogTest, ScansTwoFolderLevelsAndReadsEachBundle) {
  bundle(system_root / "Utilities" / "Terminal.app", "com.apple.Terminal", "Terminal", "Terminal", true);
  bundle(system_root / "One" / "Two" / "Two.app", "com.example.two", "Two");
  bundle(system_root / "One" / "Two" / "Three" / "Deep.app", "com.example.deep", "Deep");
  bundle(system_root / "NoId.app", std::nullopt, "No Identifier");
  bundle(system_root / "Plain Name.app", "com.example.plain");  // neither display nor bundle name
  bundle(system_root / "Outer.app", "com.example.outer", "Outer");
  bundle(system_root / "Outer.app" / "Contents" / "Helpers" / "Inner.app", "com.example.inner", "Inner");
  bundle(system_root / "Upper.APP" / "Hidden.app", "com.example.hidden", "Hidden");  // .APP is a folder
  bundle(dir / "elsewhere" / "Linked.app", "com.example.linked", "Linked");
  fs::create_directory_symlink(dir / "elsewhere", system_root / "Link");
  std::ofstream(system_root / "notes.txt") << "not an application";

  const auto apps = list();
  EXPECT_EQ(ids(apps), (std::vector<std::string>{"com.example.hidden", "com.example.linked", "com.example.outer",
                                                 "com.example.plain", "com.apple.Terminal", "com.example.two"}));
  const auto& terminal = apps[4];
  EXPECT_EQ(terminal.name, "Terminal");
  const fs::path canonical = fs::canonical(system_root / "Utilities" / "Terminal.app");
  EXPECT_EQ(terminal.path, canonical);
  EXPECT_EQ(terminal.icon_cache_key, "bundle:" + canonical.string());
  EXPECT_EQ(terminal.identity, (DesktopAppIdentity{.macos_bundle_ids = {"com.apple.Terminal"},
                                                   .macos_app_names = {"Terminal"},
                                                   .display_name = "Terminal"}));
  EXPECT_EQ(apps[3].name, "Plain Name");
  EXPECT_TRUE(apps[3].identity.macos_app_names.empty());
  // A folder reached through a link is scanned; the bundle's path is its canonical one.
  EXPECT_EQ(apps[1].path, fs::canonical(dir / "elsewhere" / "Linked.app"));
}

TEST_F(CatalogTest, SortsByNameThenIdentifierAsBytesAndKeepsTheSystemCopy) {
  bundle(system_root / "Notes.app", "com.example.notes", "Notes");
  bundle(home / "Applications" / "Notes.app", "com.example.notes", "Notes");
  bundle(system_root / "b-Tool.app", "com.b.tool", "beta");
  bundle(system_root / "Z-Tool.app", "com.z.tool", "Zeta");
  bundle(home / "Applications" / "Same2.app", "com.same.b", "Same");
  bundle(system_root / "Same1.app", "com.same.a", "Same");

  const auto apps = list();
  EXPECT_EQ(ids(apps), (std::vector<std::string>{"com.example.notes", "com.same.a", "com.same.b", "com.z.tool",
                                                 "com.b.tool"}));
  EXPECT_EQ(apps[0].path, fs::canonical(system_root / "Notes.app"));
}

TEST_F(CatalogTest, MissingRootsGiveAnEmptyListAndOtherThreadsAreRefused) {
  fs::remove_all(system_root);
  fs::remove_all(home);
  EXPECT_TRUE(list().empty());
  const auto s = services();
  EXPECT_EQ(list_desktop_apps(s).error(), "Desktop application discovery must run on the main thread");
  EXPECT_EQ(icon_from_cache_key(s, "bundle:/x.app").error(),
            "Desktop application icon resolution must run on the main thread");
  EXPECT_EQ(find_desktop_app_icon(s, {}).error(),
            "Desktop application icon resolution must run on the main thread");
  const fs::path png = dir / "made" / "icon.png";
  EXPECT_EQ(write_desktop_app_icon_png(s, {"bundle:/x.app", "/x.app"}, png).error(),
            "Desktop application icon rendering must run on the main thread");
  EXPECT_TRUE(fs::is_directory(png.parent_path()));  // the folder comes first
}

TEST_F(CatalogTest, IconsByKeyAndByIdentity) {
  bundle(system_root / "Safari.app", "com.apple.Safari", "Safari", "Safari");
  const fs::path safari = fs::canonical(system_root / "Safari.app");
  const std::string key = "bundle:" + safari.string();
  auto by_key = [&](std::string k) { return on_main([s = services(), k] { return icon_from_cache_key(s, k); }); };
  EXPECT_EQ(*by_key("  " + key + "\n"), (DesktopAppIcon{key, safari}));
  fs::create_directories(system_root / "Shout.APP");
  EXPECT_EQ(*by_key("bundle:" + (system_root / "Shout.APP").string()), std::nullopt);
  EXPECT_EQ(*by_key("bundle:" + (system_root / "Gone.app").string()), std::nullopt);
  EXPECT_EQ(*by_key("common:safari"), std::nullopt);

  auto by_identity = [&](DesktopAppIdentity id) {
    return on_main([s = services(), id] { return find_desktop_app_icon(s, id); });
  };
  // The executable name matches although the bundle identifiers differ.
  EXPECT_EQ(*by_identity({.macos_bundle_ids = {"com.other"}, .macos_app_names = {" safari "}}),
            (DesktopAppIcon{key, safari}));
  EXPECT_EQ(*by_identity({.macos_bundle_ids = {"com.nothing"}, .display_name = "Nothing"}), std::nullopt);
}

TEST_F(CatalogTest, RendersIconFilesThroughTheRenderer) {
  const fs::path png = dir / "cache" / "icons" / "a.png";
  const DesktopAppIcon icon{"bundle:/Applications/A.app", "/Applications/A.app"};
  ASSERT_TRUE(on_main([s = services(), icon, png] { return write_desktop_app_icon_png(s, icon, png); }));
  std::ifstream in(png, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto decoded = platform::fake::decode_png(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 64u);
  EXPECT_EQ(icons->renders(), (std::vector<fs::path>{"/Applications/A.app"}));
  // A new icon replaces the file whole (a temporary file renamed over it): one open
  // elsewhere keeps the old bytes, the path reads the new ones.
  const fs::path held = dir / "held.png";
  fs::create_hard_link(png, held);
  icons->set_png(std::string("new icon bytes"));
  ASSERT_TRUE(on_main([s = services(), icon, png] { return write_desktop_app_icon_png(s, icon, png); }));
  auto read = [](const fs::path& p) {
    std::ifstream file(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read(png), "new icon bytes");
  EXPECT_EQ(read(held), bytes) << "the old file was not written in place";
  EXPECT_EQ(fs::status(png).permissions() & fs::perms::all, fs::perms(0644));

  icons->set_png(std::string());
  EXPECT_EQ(on_main([s = services(), icon, png] { return write_desktop_app_icon_png(s, icon, png); }).error(),
            "Encoded app icon PNG is empty for \"/Applications/A.app\"");
  EXPECT_EQ(on_main([s = services(), png] {
              return write_desktop_app_icon_png(s, {"bundle:x", fs::path("/Applications/\xff.app")}, png);
            }).error(),
            "Desktop app icon path is not valid UTF-8: \"/Applications/\\xFF.app\"");
  icons->set_png(std::nullopt);
  icons->fail_with("NSWorkspace returned no icon for \"/Applications/A.app\"");
  EXPECT_EQ(on_main([s = services(), icon, png] { return write_desktop_app_icon_png(s, icon, png); }).error(),
            "NSWorkspace returned no icon for \"/Applications/A.app\"");
  // The product's renderer on Linux.
  auto linux_services = services();
  linux_services.icons = platform::system_app_icon_renderer();
  EXPECT_EQ(on_main([s = linux_services, icon, png] { return write_desktop_app_icon_png(s, icon, png); }).error(),
            "app icon: \"/Applications/A.app\" is no desktop entry");
}

TEST(IdentityMatches, BundleIdsThenAppNamesThenDisplayNames) {
  const DesktopAppIdentity app{.macos_bundle_ids = {"com.tencent.xinWeChat"},
                               .macos_app_names = {"WeChat"},
                               .display_name = "微信"};
  struct Case {
    const char* name;
    DesktopAppIdentity query;
    bool matches;
  };
  const Case cases[] = {
      {"bundle id, trimmed, case ignored", {.macos_bundle_ids = {" COM.tencent.xinwechat "}}, true},
      {"app name", {.macos_bundle_ids = {"com.other"}, .macos_app_names = {"wechat"}}, true},
      {"display name", {.display_name = "微信"}, true},
      {"display names are not trimmed", {.display_name = " 微信"}, false},
      {"windows fields play no part", {.windows_exes = {"WeChat"}}, false},
      {"empty query", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identity_matches(c.query, app), c.matches);
  }
}

}  // namespace
}  // namespace murmex_desktop::catalog

namespace murmex_desktop::catalog {
namespace {

TEST_F(CatalogTest, DesktopEntriesAreInstalledApplicationsWithTheirIcons) {
  const auto entries = dir / "share" / "applications";
  fs::create_directories(entries / "vendor");
  std::ofstream(entries / "org.example.Viewer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Viewer\nExec=/usr/bin/viewer %F\nIcon=viewer\n"
         "StartupWMClass=ViewerWindow\n";
  std::ofstream(entries / "vendor" / "tool.desktop") << "[Desktop Entry]\nType=Application\nName=Tool\nExec=tool\n";
  std::ofstream(entries / "secret.desktop") << "[Desktop Entry]\nType=Application\nName=Secret\nExec=s\nHidden=true\n";
  fs::create_directories(dir / "share" / "icons" / "hicolor" / "64x64" / "apps");
  std::ofstream(dir / "share" / "icons" / "hicolor" / "64x64" / "apps" / "viewer.png", std::ios::binary)
      << "\x89PNG viewer icon";
  auto s = services();
  s.entry_folders = {entries};
  s.icons = platform::system_app_icon_renderer();
  auto apps = on_main([s] { return list_desktop_apps(s); });
  ASSERT_TRUE(apps) << apps.error();
  ASSERT_EQ(ids(*apps), (std::vector<std::string>{"tool", "org.example.Viewer"}));
  const auto& viewer = (*apps)[1];
  EXPECT_EQ(viewer.name, "Viewer");
  EXPECT_EQ(viewer.identity, (DesktopAppIdentity{.macos_bundle_ids = {"org.example.Viewer"},
                                                 .macos_app_names = {"viewer", "ViewerWindow"},
                                                 .display_name = "Viewer"}));
  ASSERT_TRUE(viewer.icon_cache_key);
  auto icon = on_main([s, key = *viewer.icon_cache_key] { return icon_from_cache_key(s, key); });
  ASSERT_TRUE(icon && *icon);
  const auto png = dir / "cache" / "viewer.png";
  ASSERT_TRUE(on_main([s, i = **icon, png] { return write_desktop_app_icon_png(s, i, png); }));
  std::ifstream in(png, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "\x89PNG viewer icon");
  // An entry without an icon has the renderer's no-icon answer.
  const auto tool = DesktopAppIcon{*(*apps)[0].icon_cache_key, (*apps)[0].path};
  EXPECT_EQ(on_main([s, tool, png] { return write_desktop_app_icon_png(s, tool, png); }).error(),
            "the desktop entry names no icon for \"" + (*apps)[0].path.string() + "\"");
}

}  // namespace
}  // namespace murmex_desktop::catalog
