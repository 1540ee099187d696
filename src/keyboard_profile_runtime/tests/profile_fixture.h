// An application for the keyboard profile tests: the emulated keyboards behind the device
// management, a real main loop, fake global shortcuts, the shortcut and keyboard profile
// modules (and, when asked, the session store with its hook daemon on a socket in the
// temporary home), the settings file in that home, and a manual clock for the status
// lights' repeat filter.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "../../murmex_devices/tests/emulated_keyboards.h"
#include "../../tests/app_fixture.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/keyboard_profile_runtime/profile.h"
#include "app_lib/keyboard_profile_runtime/status_lights.h"
#include "app_lib/murmex_devices/devices.h"
#include "app_lib/murmex_devices/keymaps.h"
#include "app_lib/platform_window_host.h"
#include "app_lib/run.h"
#include "app_lib/settings_store.h"
#include "app_lib/shortcut_core/registry.h"
#include "base/log/testing/capture_sink.h"
#include "base/runtime/clock.h"
#include "platform/fake/main_loop_thread.h"
#include "platform/fake/shortcuts.h"
#include "platform/fake/windows.h"

namespace app_lib::keyboard_profile_runtime::test {

using murmex_devices::test::EmulatedKeyboards;

// Polls `done` every 5 ms for up to 20 s.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_level_ = base::log::level();
    base::log::set_level(base::log::Level::debug);
  }
  void TearDown() override {
    if (app) app->exit();
    app.reset();
    base::log::set_level(previous_level_);
  }

  // Extra modules run before the keyboard profile runtime's.
  void start(std::vector<std::function<void(const AppHandle&)>> before = {},
             std::vector<std::function<void(AppOptions&)>> after = {}) {
    AppOptions options;
    options.paths = home.paths();
    windows = std::make_shared<platform::fake::FakeWindows>();
    options.windows = std::make_shared<PlatformWindowHost>(windows);
    options.worker_threads = 2;
    options.main_thread = main_loop.loop();
    options.modules.emplace_back([this](const AppHandle& handle) {
      murmex_devices::manage_murmex_devices(handle, {.keyboard = &keyboards.platform,
                                                     .audio = keyboards.audio(),
                                                     .remote_scan_window = std::chrono::milliseconds(0)});
      murmex_devices::register_commands(handle.state<ipc::CommandTable>());
    });
    for (auto& m : before) options.modules.push_back(std::move(m));
    shortcut::register_shortcut_module(options, shortcut::ShortcutPlatform{shortcuts, keys, false});
    RefreshShortcutsServices refresh;
    refresh.register_shortcuts = [this](const AppHandle& a) -> base::Status {
      registrations++;
      if (registration_hook) registration_hook();
      if (fail_registration) return base::fail("registration refused");
      return shortcut::register_all_shortcuts(a);
    };
    refresh.before_replace = [this](const AppHandle& a) {
      if (auto hook = std::exchange(before_replace, nullptr)) hook(a);
    };
    register_keyboard_profile_runtime_module(options, {.refresh = std::move(refresh), .clock = filter_clock});
    for (auto& m : after) m(options);
    app = App::start(std::move(options));
  }

  [[nodiscard]] const AppHandle& handle() const { return app->handle(); }
  [[nodiscard]] ipc::CommandReply invoke(std::string_view name, std::string_view args_json = "{}") const {
    auto args = base::json::parse(args_json);
    EXPECT_TRUE(args) << args.error();
    return app->commands().invoke(handle(), name, "main", *args);
  }
  // Lines at warn that contain `text`.
  [[nodiscard]] std::size_t warned(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) {
      n += line.level == base::log::Level::warn && line.message.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  [[nodiscard]] std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  [[nodiscard]] base::json::Value settings() const {
    auto text = base::json::parse(read_file(home.config_dir() / settings_store::kSettingsFileName));
    return text ? *text : base::json::Value();
  }
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void save_setting(std::string_view key, std::string_view json) {
    auto value = base::json::parse(json);
    ASSERT_TRUE(value) << value.error();
    ASSERT_TRUE(settings_store::save_config_json(handle(), key, *value));
  }
  // The QV71640 over USB selected in an enabled device configuration.
  void select_usb_qv71640() {
    save_setting(murmex_devices::model::kDeviceConfigKey,
                 R"({"enabled":true,"selectedDeviceId":"28e9:3297:usb:singleton","modelId":"QV71640-Veltrane",
                     "keyMode":"keymap","keyBindings":[],"lighting":{"mode":"static","brightness":80}})");
  }

  EmulatedKeyboards keyboards;
  app_lib::testing::TempHome home;
  platform::fake::MainLoopThread main_loop;
  std::shared_ptr<platform::fake::FakeWindows> windows;
  std::shared_ptr<platform::fake::FakeGlobalShortcuts> shortcuts = std::make_shared<platform::fake::FakeGlobalShortcuts>();
  std::shared_ptr<platform::fake::FakeKeyState> keys = std::make_shared<platform::fake::FakeKeyState>();
  std::shared_ptr<base::rt::ManualClock> filter_clock = std::make_shared<base::rt::ManualClock>();
  std::atomic<int> registrations{0};
  std::atomic<bool> fail_registration{false};
  std::function<void(const AppHandle&)> before_replace;
  std::function<void()> registration_hook;  // runs inside every refresh registration
  base::log::testing::CaptureSink logs;
  std::unique_ptr<App> app;

 private:
  base::log::Level previous_level_ = base::log::Level::info;
};

}  // namespace app_lib::keyboard_profile_runtime::test
