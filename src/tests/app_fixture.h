// A started application in a temporary home with the in-memory window registry.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app_lib/ipc/command_table.h"
#include "app_lib/platform_window_host.h"
#include "app_lib/run.h"
#include "base/json/codec.h"
#include "platform/fake/windows.h"

namespace app_lib::testing {

// A fresh directory under the test temporary directory, removed with the object.
struct TempHome {
  std::filesystem::path dir;
  TempHome() {
    static std::atomic<int> counter{0};
    dir = std::filesystem::path(::testing::TempDir()) /
          ("app-lib-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  [[nodiscard]] base::Paths paths() const { return base::Paths::rooted_at(dir); }
  [[nodiscard]] std::filesystem::path config_dir() const { return paths().config_dir() / kAppIdentifier; }
};

// Trials of a kill test: MURMEX_CRASH_TRIALS when set (1000 for the full run), else
// `fallback`, a number that keeps the suite quick.
inline int crash_trials(int fallback) {
  if (const char* text = std::getenv("MURMEX_CRASH_TRIALS")) return std::max(1, std::atoi(text));
  return fallback;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(AppOptions options = {}) {
    windows = std::make_shared<platform::fake::FakeWindows>();
    options.windows = std::make_shared<PlatformWindowHost>(windows);
    if (!options.paths && options.paths_error.empty()) options.paths = home.paths();
    options.worker_threads = 2;
    app = App::start(std::move(options));
  }

  [[nodiscard]] const AppHandle& handle() const { return app->handle(); }

  [[nodiscard]] ipc::CommandReply invoke(std::string_view name, std::string_view args_json = "{}",
                                         std::string_view label = "main") const {
    auto args = base::json::parse(args_json);
    EXPECT_TRUE(args) << args.error();
    return app->commands().invoke(handle(), name, label, *args);
  }

  // Emitted events named `event`, in order.
  [[nodiscard]] std::vector<platform::fake::EmittedEvent> emitted(std::string_view event) const {
    std::vector<platform::fake::EmittedEvent> out;
    for (auto& e : windows->emitted()) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }

  TempHome home;
  std::shared_ptr<platform::fake::FakeWindows> windows;
  std::unique_ptr<App> app;
};

}  // namespace app_lib::testing
