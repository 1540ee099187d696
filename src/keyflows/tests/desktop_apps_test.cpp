// The keyflow application picker driven through the command table with JSON: bundle trees
// generated in the temporary home (Info.plist written with libplist), icons rendered by
// the rendering fake on the real main-loop thread and cached in the cache folder; the
// embedded catalog; and the screenshot step copying the fake screen to the clipboard.
#include "app_lib/keyflows/desktop_apps.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app_lib/ipc/command_table.h"
#include "app_lib/screenshot_quick_ask/clipboard_capture.h"
#include "keyflow_fixture.h"
#include "platform/fake/capture_families.h"
#include "platform/fake/desktop_families.h"

namespace app_lib::keyflows {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using ::platform::fake::InfoPlistFixture;

class KeyflowPicker : public test::KeyflowTest {
 protected:
  KeyflowPicker() {
    fs::create_directories(system_apps);
    auto& keyflow = app.state<KeyflowServices>();
    keyflow.bundles = ::platform::system_bundle_reader();
    keyflow.app_icons = icons;
    keyflow.applications_folder = system_apps;
    keyflow.entry_folders.emplace();  // none of this machine's
    app.manage(std::make_shared<ipc::CommandTable>());
    register_keyflow_desktop_app_commands(app.state<ipc::CommandTable>());
  }

  void bundle(const fs::path& path, std::string id, std::string name, std::string executable) {
    ASSERT_TRUE(::platform::fake::write_app_bundle(
        path, InfoPlistFixture{.strings = {{"CFBundleIdentifier", id},
                                           {"CFBundleName", name},
                                           {"CFBundleExecutable", executable}},
                               .binary = true}));
  }
  ipc::CommandReply invoke(std::string_view name, std::string_view args = "{}") {
    auto parsed = base::json::parse(args);
    EXPECT_TRUE(parsed) << parsed.error();
    return app.state<ipc::CommandTable>().invoke(app, name, "main", *parsed);
  }
  Value apps() {
    auto listed = invoke("list_keyflow_desktop_apps");
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : Value::array();
  }
  ipc::CommandReply icon(std::string_view key) {
    return invoke("resolve_keyflow_desktop_app_icon", base::json::write(Value{{"iconCacheKey", key}}));
  }
  [[nodiscard]] fs::path icon_folder() const {
    return home.paths().cache_dir() / kAppIdentifier / kIconCacheFolder;
  }

  fs::path system_apps = home.dir / "System" / "Applications";
  fs::path user_apps = home.dir / "Applications";  // HOME is the temporary home
  std::shared_ptr<::platform::fake::FakeAppIconRenderer> icons =
      std::make_shared<::platform::fake::FakeAppIconRenderer>();
};

TEST_F(KeyflowPicker, InstalledApplicationsAppearThroughTheirPresets) {
  bundle(user_apps / "WeChat.app", "com.tencent.xinWeChat", "WeChat", "WeChat");
  bundle(system_apps / "Zed.app", "dev.zed.Zed", "Zed", "zed");
  fs::create_directories(system_apps / "Safari.app");  // there, but no bundle identifier
  const Value list = apps();
  ASSERT_EQ(list.size(), 19u) << list.dump();
  EXPECT_EQ(list[0], Value::parse(R"({"id": "common:wechat", "label": "微信", "logoId": "wechat",
      "iconCacheKey": "common:wechat",
      "app": {"macosBundleId": "com.tencent.xinWeChat", "macosAppName": "WeChat", "displayName": "WeChat"},
      "available": true, "common": true})"));
  const auto by_id = [&](std::string_view id) {
    for (const auto& e : list) {
      if (e["id"] == id) return e;
    }
    return Value();
  };
  EXPECT_EQ(by_id("common:safari")["available"], true);  // found by its path alone
  EXPECT_EQ(by_id("common:safari")["iconCacheKey"], "common:safari");
  EXPECT_EQ(by_id("common:gmail"), Value::parse(R"({"id": "common:gmail", "label": "Gmail", "logoId": "gmail",
      "app": {"displayName": "Gmail"}, "available": false, "common": true})"));
  const std::string zed = fs::canonical(system_apps / "Zed.app").string();
  EXPECT_EQ(list[18], Value::parse(R"({"id": "dev.zed.Zed", "label": "Zed", "iconCacheKey": "bundle:)" + zed +
                                   R"(", "app": {"macosBundleId": "dev.zed.Zed", "macosAppName": "zed",
      "displayName": "Zed"}, "available": true})"));
  for (const auto& e : list) EXPECT_NE(e["id"], "com.tencent.xinWeChat") << "listed twice";
}

TEST_F(KeyflowPicker, NothingInstalledGivesTheCatalogUnavailable) {
  const Value list = apps();
  ASSERT_EQ(list.size(), 18u);
  for (const auto& e : list) {
    SCOPED_TRACE(e.dump());
    EXPECT_TRUE(e["id"].get<std::string>().starts_with("common:"));
    EXPECT_EQ(e["available"], false);
    EXPECT_EQ(e["common"], true);
    EXPECT_FALSE(e.contains("iconCacheKey"));
  }
  EXPECT_EQ(list[10]["app"], Value::parse(R"({"macosBundleId": "com.openai.codex", "macosAppName": "Codex",
      "windowsExe": "ChatGPT.exe", "windowsAppUserModelId": "OpenAI.Codex_2p2nqsd0c76g0!App",
      "displayName": "Codex Desktop"})"));
}

TEST_F(KeyflowPicker, BundleIconsRenderOnceThenServeFromTheCache) {
  bundle(system_apps / "Safari.app", "com.apple.Safari", "Safari", "Safari");
  const std::string key = "bundle:" + fs::canonical(system_apps / "Safari.app").string();
  const std::string name = keyflow_desktop_app_icon_cache_file_name(key);
  EXPECT_TRUE(std::regex_match(name, std::regex("bundle-[0-9a-f]{16}\\.png"))) << name;
  const std::string path = (icon_folder() / name).string();

  EXPECT_EQ(icon(key), Value(path));
  EXPECT_EQ(icon(key), Value(path));
  EXPECT_EQ(icons->renders().size(), 1u);
  std::ifstream in(path, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(::platform::fake::decode_png(png));

  for (const auto& [size, renders] : {std::pair{kIconCacheFileLimit, 1u}, std::pair{kIconCacheFileLimit + 1, 2u}}) {
    SCOPED_TRACE(size);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    EXPECT_EQ(icon(key), Value(path));
    EXPECT_EQ(icons->renders().size(), renders);
  }
  EXPECT_LT(fs::file_size(path), kIconCacheFileLimit);  // rendered again, not the oversized file
  fs::remove(path);
  fs::create_directory(path);  // not a regular file: removed and rendered (the empty folder goes)
  EXPECT_EQ(icon(key), Value(path));
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(KeyflowPicker, CommonKeysFindTheirPresetsInstalledApplication) {
  bundle(user_apps / "WeChat.app", "com.tencent.xinWeChat", "WeChat", "WeChat");
  EXPECT_EQ(icon("common:WeChat"), Value((icon_folder() / "common-WeChat.png").string()));
  EXPECT_EQ(icons->renders(), (std::vector<fs::path>{fs::canonical(user_apps / "WeChat.app")}));
  EXPECT_EQ(icon("common:nothing-here"), Value(nullptr));  // an installed-bundle key of nothing
  EXPECT_EQ(icon("common:safari"), Value(nullptr));        // a preset with nothing installed
  EXPECT_EQ(icon("bundle:/nowhere/Gone.app"), Value(nullptr));
  EXPECT_EQ(icons->renders().size(), 1u);
  icons->fail_with("NSWorkspace returned no icon for \"x\"");
  EXPECT_EQ(icon("common:wechat"), base::fail("NSWorkspace returned no icon for \"x\""));
  EXPECT_EQ(invoke("resolve_keyflow_desktop_app_icon", "{}").error(), "missing field `iconCacheKey`");
}

TEST_F(KeyflowPicker, InputMethodsComeFromTheMainThread) {
  input_sources->set_sources({{"com.apple.keylayout.US", "U.S.", true}, {"com.apple.inputmethod.SCIM", "拼音", true},
                              {"hidden", "Hidden", false}});
  EXPECT_EQ(invoke("list_keyflow_input_methods"), Value::parse(R"([{"id": "com.apple.keylayout.US", "name": "U.S."},
      {"id": "com.apple.inputmethod.SCIM", "name": "拼音"}])"));
}

TEST_F(KeyflowPicker, TheScreenshotStepCopiesTheScreenAsPng) {
  auto images = std::make_shared<::platform::fake::FakeCaptureImages>();
  const ::platform::fake::GeneratedImage screen{.width = 32, .height = 20};
  images->set_display_image(screen);
  const murmex_desktop::capture::CaptureServices capture_services{
      std::make_shared<::platform::fake::FakeWindowList>(), std::make_shared<::platform::fake::FakeWorkspace>(),
      images, clipboard};
  capture = [capture_services] {
    auto copied = screenshot_quick_ask::capture_current_screen_to_clipboard(capture_services);
    if (!copied) return base::Status(std::unexpected(copied.error()));
    return base::Status{};
  };
  Keyflow k{.id = "shot", .name = "Shot", .description = {}, .logo_id = std::nullopt, .library_categories = {},
            .built_in = false, .steps = {Screenshot{}}, .created_at_ms = 1, .updated_at_ms = 1};
  store(base::json::encode(std::vector<Keyflow>{k}));
  ASSERT_TRUE(run("shot"));
  const auto content = clipboard->content();
  ASSERT_EQ(content.items.size(), 1u);
  EXPECT_EQ(content.items[0].type, "image/png");
  auto decoded = ::platform::fake::decode_png(content.items[0].data);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 32u);
  EXPECT_TRUE(decoded->pixels == ::platform::fake::generated_rgba(screen));
}

TEST(CommonDesktopAppCatalog, ParsesOnceAndRefusesBadPresets) {
  const auto& presets = common_desktop_app_presets();
  ASSERT_EQ(presets.size(), 18u);
  EXPECT_EQ(presets.front().id, "wechat");
  EXPECT_EQ(presets.back().id, "iterm2");
  EXPECT_EQ(&presets, &common_desktop_app_presets());
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"([{"id": "a", "id": "b", "label": "L", "logoId": "l", "displayName": "D"}])",
       "Failed to parse common app catalog: duplicate field `id`"},
      {R"([{"id": "a", "label": "L", "logoId": "l", "displayName": "D"},
           {"id": "a", "label": "L", "logoId": "l", "displayName": "D"}])", "Duplicate common app preset id: a"},
      {R"([{"id": " ", "label": "L", "logoId": "l", "displayName": "D"}])", "Common app preset id is required"},
      {R"([{"id": "a", "label": "", "logoId": "l", "displayName": "D"}])", "Common app preset label is required: a"},
      {R"([{"id": "a", "label": "L", "logoId": " ", "displayName": "D"}])", "Common app preset logoId is required: a"},
      {R"([{"id": "a", "label": "L", "logoId": "l", "displayName": ""}])",
       "Common app preset displayName is required: a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(parse_common_desktop_app_presets(c.json), base::fail(c.error));
  }
  auto unknown_keys = parse_common_desktop_app_presets(
      R"([{"id": "a", "label": "L", "logoId": "l", "displayName": "D", "extra": 1}])");
  ASSERT_TRUE(unknown_keys);
  EXPECT_TRUE((*unknown_keys)[0].macos_app_names.empty());
}

TEST(CommonDesktopAppCatalog, MatchesTargetsAndNamesIconFiles) {
  const auto wechat = *common_app_preset_for_icon_cache_key(" common:WECHAT ");
  EXPECT_EQ(wechat.id, "wechat");
  struct Case {
    const char* name;
    ShortcutAppTarget target;
    bool matches;
  };
  using O = std::optional<std::string>;
  const auto target = [](O bundle, O app, O exe, O display) {
    return ShortcutAppTarget{bundle, app, exe, std::nullopt, display};
  };
  const Case cases[] = {
      {"label as display name", target({}, {}, {}, " 微信 "), true},
      {"bundle id", target("COM.TENCENT.XINWECHAT", {}, {}, {}), true},
      {"app name", target({}, "wechat", {}, {}), true},
      {"windows exe", target({}, {}, "wechat.EXE", {}), true},
      {"blank fields skipped", target(" ", {}, {}, ""), false},
      {"another app", target("com.apple.Safari", {}, {}, "Safari"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wechat.matches(c.target), c.matches);
  }
  EXPECT_EQ(common_app_preset_for_icon_cache_key("bundle:wechat"), std::nullopt);
  EXPECT_EQ(keyflow_desktop_app_icon_cache_file_name("common:wechat"), "common-wechat.png");
  EXPECT_EQ(keyflow_desktop_app_icon_cache_file_name("bundle:/Applications/Safari.app"), "bundle-01a4151bdc31310f.png");
  EXPECT_EQ(keyflow_desktop_app_icon_cache_file_name("windows-icon:C:\\a.exe").size(), 13u + 16u + 4u);
  EXPECT_EQ(keyflow_desktop_app_icon_cache_file_name("a/b 微信.x"), "a-b----x.png");
  EXPECT_EQ(keyflow_desktop_app_icon_cache_file_name("bundle"), "bundle.png");
}

}  // namespace
}  // namespace app_lib::keyflows
