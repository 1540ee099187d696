// The application start: managed state, the ordered set-up steps, start-up service
// status and its event, stored settings applied, window close hiding, exit hooks.
#include "app_lib/run.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "app_lib/app_settings.h"
#include "app_lib/settings/config.h"
#include "app_lib/settings_store.h"
#include "app_lib/startup_service.h"
#include "base/log/testing/capture_sink.h"

namespace app_lib {
namespace {

using startup_service::StartupServiceStatus;

class RunTest : public testing::AppTest {};

TEST_F(RunTest, StartsWithManagedStateAndReportsStartupServices) {
  EXPECT_EQ(handle().state<config::ActiveModelsState>().value.asr, "murmex-cloud/seed-asr");
  EXPECT_EQ(app_settings::get_locale(handle()), "en");
  EXPECT_EQ(app_settings::get_theme(handle()), "dark");

  auto services = invoke("get_startup_services");
  ASSERT_TRUE(services) << services.error();
  ASSERT_EQ(services->size(), 1u);
  EXPECT_EQ((*services)[0]["id"], "app_settings");
  EXPECT_EQ((*services)[0]["status"], "ready");

  auto changes = emitted("startup-service-changed");
  ASSERT_EQ(changes.size(), 2u);
  auto first = base::json::parse(changes[0].payload);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["status"], "pending");
  EXPECT_EQ((*first)["message"], "Loading application settings");
  auto second = base::json::parse(changes[1].payload);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["status"], "ready");
  EXPECT_TRUE((*second)["message"].is_null());
}

TEST(RunState, MissingManagedStateStopsTheProgram) {
  auto windows = std::make_shared<platform::fake::FakeWindows>();
  AppHandle app(AppParts{.windows = std::make_shared<PlatformWindowHost>(windows)});
  EXPECT_DEATH((void)app.state<app_settings::Locale>(),
               "state\\(\\) called before manage\\(\\) for app_lib::app_settings::Locale");
}

TEST_F(RunTest, StoredSettingsAreAppliedAtStartAndLegacyKeyRemoved) {
  app->exit();
  ASSERT_TRUE(settings_store::SettingsFile(home.config_dir() / "settings.json").save("locale", "zh-CN"));
  ASSERT_TRUE(settings_store::SettingsFile(home.config_dir() / "settings.json").save("theme", "light"));
  ASSERT_TRUE(settings_store::SettingsFile(home.config_dir() / "settings.json").save("sidebar_show_pet", false));
  ASSERT_TRUE(settings_store::SettingsFile(home.config_dir() / "settings.json").save("agent_bindings", "old"));
  start();
  EXPECT_EQ(app_settings::get_locale(handle()), "zh");
  EXPECT_EQ(app_settings::get_theme(handle()), "light");
  EXPECT_EQ(app_settings::get_sidebar_visibility(handle()), (app_settings::SidebarVisibility{true, false}));
  EXPECT_FALSE(settings_store::load_config_json(handle(), "agent_bindings"));
}

TEST_F(RunTest, SetupStepsRunInOrderAndAbsentOnesAreSkipped) {
  app->exit();
  std::vector<std::string> ran;
  base::log::testing::CaptureSink sink;
  base::log::set_level(base::log::Level::debug);
  AppOptions options;
  options.modules.push_back([&ran](const AppHandle& h) {
    auto& steps = h.state<SetupSteps>();
    steps.fill("menu_and_tray", [&ran](const AppHandle&) { ran.push_back("menu_and_tray"); });
    steps.fill("service_base_urls", [&ran](const AppHandle&) { ran.push_back("service_base_urls"); });
    steps.fill("voice_product_runtime", [&ran](const AppHandle& a) {
      // Earlier steps have run, later ones not yet.
      EXPECT_EQ(app_settings::get_locale(a), "en");
      ran.push_back("voice_product_runtime");
    });
  });
  start(std::move(options));
  base::log::set_level(base::log::Level::info);
  EXPECT_EQ(ran, (std::vector<std::string>{"service_base_urls", "voice_product_runtime", "menu_and_tray"}));
  EXPECT_TRUE(sink.contains("[Setup] step local_api_server is not built; skipped"));
  EXPECT_DEATH(handle().state<SetupSteps>().fill("theme", [](const AppHandle&) {}), "set-up step filled twice: theme");
  EXPECT_DEATH(handle().state<SetupSteps>().fill("nonsense", [](const AppHandle&) {}), "unknown set-up step: nonsense");
}

TEST_F(RunTest, ClosingAWindowHidesItUnlessAGuardRefuses) {
  ASSERT_TRUE(windows->create("main", {}));
  ASSERT_TRUE(windows->create("companion", {}));
  auto& closing = handle().state<WindowCloseHandling>();
  closing.add_guard([](const AppHandle&, std::string_view label) { return label == "companion"; });

  EXPECT_FALSE(closing.on_close_requested(handle(), "main"));
  EXPECT_EQ(windows->is_visible("main"), false);
  EXPECT_TRUE(windows->exists("main"));
  EXPECT_FALSE(closing.on_close_requested(handle(), "companion"));
  EXPECT_EQ(windows->is_visible("companion"), true);

  ASSERT_TRUE(invoke("open_main_window"));
  EXPECT_EQ(windows->is_visible("main"), true);
  EXPECT_EQ(windows->is_focused("main"), true);
}

TEST_F(RunTest, ExitHooksRunOnceInOrder) {
  std::vector<std::string> ran;
  auto& hooks = handle().state<ExitHooks>();
  hooks.add("software remapping", [&](const AppHandle&) { ran.push_back("remap"); });
  hooks.add("codex runtime", [&](const AppHandle&) { ran.push_back("codex"); });
  app->exit();
  app->exit();
  EXPECT_EQ(ran, (std::vector<std::string>{"remap", "codex"}));
}

// A managed object that holds a handle (as stores, servers and flows do) would keep the
// application alive through it; exit lets go of the managed state, the last registered
// first, while the earlier objects are still there to look up.
TEST_F(RunTest, ExitLetsGoOfManagedObjectsThatHoldTheHandle) {
  struct Earlier {};
  struct HoldsHandle {
    HoldsHandle(AppHandle handle, std::vector<std::string>* list) : app(std::move(handle)), released(list) {}
    HoldsHandle(const HoldsHandle&) = delete;
    HoldsHandle& operator=(const HoldsHandle&) = delete;
    AppHandle app;
    std::vector<std::string>* released;
    ~HoldsHandle() {
      released->push_back(app.try_state<Earlier>() ? "holder, earlier still there" : "holder after earlier");
    }
  };
  std::vector<std::string> released;
  app->exit();
  AppOptions options;
  options.modules.push_back([&released](const AppHandle& h) {
    h.manage(std::make_shared<Earlier>());
    h.manage(std::make_shared<HoldsHandle>(h, &released));
  });
  start(std::move(options));
  std::weak_ptr<HoldsHandle> holder = handle().state_ptr<HoldsHandle>();
  const AppHandle kept = handle();
  app->exit();
  EXPECT_TRUE(holder.expired());
  EXPECT_EQ(released, (std::vector<std::string>{"holder, earlier still there"}));
  EXPECT_EQ(kept.try_state<Earlier>(), nullptr);
  app.reset();
}

TEST_F(RunTest, SettingsCommandsWriteTheirKeysAndFailedWritesChangeNothing) {
  ASSERT_TRUE(invoke("set_locale", R"({"locale":"zh"})"));
  EXPECT_EQ(settings_store::load_config_value<std::string>(handle(), "locale"), "zh");

  // A directory where settings.json goes makes every write fail.
  std::filesystem::remove(home.config_dir() / "settings.json");
  std::filesystem::create_directories(home.config_dir() / "settings.json");
  auto failed = invoke("set_theme", R"({"theme":"light"})");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to read config: ")) << failed.error();
  EXPECT_EQ(app_settings::get_theme(handle()), "dark");
  EXPECT_FALSE(invoke("set_sidebar_visibility", R"({"showDevices":false,"showPet":false})"));
  EXPECT_EQ(app_settings::get_sidebar_visibility(handle()), (app_settings::SidebarVisibility{true, true}));
  EXPECT_EQ(app_settings::get_locale(handle()), "zh");
}

}  // namespace
}  // namespace app_lib
