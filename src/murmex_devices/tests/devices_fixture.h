// An application for the device management tests: the emulated keyboards, a real main
// loop on a thread of its own, the command table, the settings state over a settings file
// in a temporary home, and the module's state over the emulators.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "../../tests/app_fixture.h"
#include "app_lib/app_settings.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/murmex_devices/devices.h"
#include "app_lib/murmex_devices/keymaps.h"
#include "app_lib/platform_window_host.h"
#include "app_lib/voice_session/keyboard_audio.h"
#include "base/log/testing/capture_sink.h"
#include "emulated_keyboards.h"
#include "platform/fake/main_loop_thread.h"
#include "platform/fake/windows.h"

namespace app_lib::murmex_devices::test {

namespace ka = voice_input::keyboard_audio;

class DevicesTest : public ::testing::Test {
 protected:
  explicit DevicesTest(std::shared_ptr<base::rt::Clock> runtime_clock = nullptr)
      : rt(base::rt::RuntimeOptions{.worker_threads = 2, .clock = std::move(runtime_clock)}) {}

  void SetUp() override {
    previous_level_ = base::log::level();
    base::log::set_level(base::log::Level::debug);
    (void)app.manage(std::make_shared<ipc::CommandTable>());
    app_settings::manage_defaults(app);
    manage_murmex_devices(app, {.keyboard = &keyboards.platform,
                                .audio = keyboards.audio(),
                                .remote_scan_window = std::chrono::milliseconds(0)});
    register_commands(app.state<ipc::CommandTable>());
    keyboards.track(rt, registry());
    keyboards.start_pacing();
  }
  void TearDown() override {
    // Background routing of a deferred discovery ends before the keyboards go.
    {
      auto settled = keyboard_state().discovery_lock->blocking_lock();
    }
    keyboards.close_prepared();
    // The device management holds the application's handle: let go of it, so the managed
    // state goes with the test (an application's exit does this in the product).
    keyboard_state().devices.reset();
    // The runtime stops while the emulated keyboards, their host, central, ledger and
    // clock (members the device management points at) are still there. A routing task
    // ends its frame, and with it a copy of the application's handle, only after it
    // gave the discovery lock back; the last copy of the handle, let go on a worker,
    // would take the managed state (the shared central, the keepalive ledger on the
    // keyboards' clock) down after these members had gone.
    rt.shutdown();
    base::log::set_level(previous_level_);
  }

  [[nodiscard]] ka::KeyboardAudioSubscriptionState& keyboard_state() const {
    return app.state<ka::KeyboardAudioSubscriptionState>();
  }
  [[nodiscard]] std::shared_ptr<Qv71640SubscriptionRegistry> registry() const { return keyboard_state().registry; }
  [[nodiscard]] std::optional<KeyboardAudioTarget> prepared() {
    return rt.block_on(registry()->prepared_target());
  }
  // Waits (blocking) for any deferred routing still running.
  void settle() { auto guard = keyboard_state().discovery_lock->blocking_lock(); }

  [[nodiscard]] ipc::CommandReply invoke(std::string_view name, std::string_view args = "{}") const {
    auto parsed = base::json::parse(args);
    EXPECT_TRUE(parsed) << parsed.error();
    return app.state<ipc::CommandTable>().invoke(app, name, "main", *parsed);
  }
  [[nodiscard]] std::vector<std::string> emitted(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : windows->emitted()) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }
  [[nodiscard]] std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  base::rt::Runtime rt;
  EmulatedKeyboards keyboards;
  app_lib::testing::TempHome home;
  platform::fake::MainLoopThread main_loop;
  std::shared_ptr<platform::fake::FakeWindows> windows = std::make_shared<platform::fake::FakeWindows>();
  AppHandle app{AppParts{.paths = home.paths(), .paths_error = {},
                         .windows = std::make_shared<PlatformWindowHost>(windows), .runtime = &rt,
                         .main_thread = main_loop.loop()}};
  base::log::testing::CaptureSink logs;

 private:
  base::log::Level previous_level_ = base::log::Level::info;
};

}  // namespace app_lib::murmex_devices::test
