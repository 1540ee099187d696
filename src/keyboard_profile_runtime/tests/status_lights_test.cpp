// Status lights end to end: hook events from the real kivo-hook-bridge through the session
// store's forwarder light keys 0 to 2 of the emulated QV71640 and set its idle timeout;
// the repeat filter, a burst and the idle backlight after a voice flow.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <gmock/gmock.h>

#include <fmt/format.h>

#include <mutex>

#include "app_lib/local_data.h"
#include "app_lib/murmex_devices/lighting.h"
#include "app_lib/session_store/host.h"
#include "base/log/sink.h"
#include "base/process/run.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_core/hooks/daemon.h"
#include "murmex_keyboard/qv71640/hid/protocol.h"
#include "profile_fixture.h"
#include "../../tests/hook_host_fixture.h"

namespace app_lib::keyboard_profile_runtime::test {
namespace {

using namespace std::chrono_literals;
using agent_status_lighting::StatusLightsState;
using kivo_tovik_protocol::PetState;
using Rgb = std::array<std::uint8_t, 3>;

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kGreen{0x00, 0xff, 0x00};
constexpr Rgb kGold{0xff, 0xd7, 0x00};
constexpr Rgb kRed{0xcc, 0x00, 0x00};

class StatusLightsTest : public ProfileTest {
 protected:
  void start_lights(bool hooks) {
    keyboards.plug_usb_qv71640();
    std::vector<std::function<void(const AppHandle&)>> before;
    std::vector<std::function<void(AppOptions&)>> after;
    if (hooks) {
      const std::filesystem::path dir = home.dir;
      before.emplace_back([dir](const AppHandle& handle) {
        handle.manage(app_lib::testing::hook_host_in(dir, KIVO_HOOK_BRIDGE_BINARY));
      });
      after.emplace_back([](AppOptions& options) { session_store::register_session_store_module(options); });
    }
    start(std::move(before), std::move(after));
    select_usb_qv71640();
    if (hooks) {
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.dir / ".kivo-hooks" / "kivo.sock"); }));
    }
  }

  // The bridge reads a non-approval event's input for at most 100 ms and goes on without
  // it; a pipe fed after the start can miss that on a loaded machine, so the input is a
  // file that is whole before the bridge starts.
  void bridge(const std::string& event, const std::string& input) {
    const auto file = home.dir / ("hook-input-" + std::to_string(++inputs_));
    std::ofstream(file, std::ios::binary) << input;
    base::process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", R"(exec "$0" --provider claude --event "$1" < "$2")", KIVO_HOOK_BRIDGE_BINARY, event,
                    file.string()};
    command.env = base::process::Environment::clean();
    command.env.set("HOME", home.dir.string());
    base::process::RunOptions options;
    options.timeout = 30s;
    auto output = base::process::run(command, options);
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->status.code.value_or(-1), 0);
  }

  [[nodiscard]] Rgb key(std::size_t index) const {
    const auto entry = keyboards.usb.custom_lighting(index);
    return {entry[1], entry[2], entry[3]};
  }
  [[nodiscard]] std::uint16_t idle_timeout() const {
    const auto block = keyboards.usb.function_info();
    return static_cast<std::uint16_t>(block[15] | (block[16] << 8));
  }
  [[nodiscard]] bool lit(Rgb k1, Rgb k2, Rgb k3, std::uint16_t timeout) const {
    return key(0) == k1 && key(1) == k2 && key(2) == k3 && idle_timeout() == timeout;
  }
  void light(const std::string& provider, const std::string& session, PetState state) const {
    handle().state<session_store::KeyboardStatusLight>().apply_status_backlight_for_pet_state(provider, session, state);
  }
  [[nodiscard]] std::size_t timeout_writes() const {
    return logged("[MurmexKeyboard] native idle backlight timeout applied");
  }
  // Waits until every status task started so far has ended.
  void settle() const {
    auto guard = handle().state<StatusLightsState>().apply_lock.blocking_lock();
  }

  int inputs_ = 0;
};

TEST_F(StatusLightsTest, HookEventsFromTheBridgeLightTheKeyboard) {
  start_lights(true);
  save_setting("work_modes_config", R"({"statusBacklightTimeoutSeconds":60})");

  bridge("user_prompt_submit", R"({"session_id":"s-1","prompt":"build it"})");
  ASSERT_TRUE(eventually([&] { return lit(kBlack, kGold, kBlack, 65535); })) << idle_timeout();
  bridge("stop", R"({"session_id":"s-1","last_assistant_message":"done"})");
  ASSERT_TRUE(eventually([&] { return lit(kGreen, kBlack, kBlack, 60); })) << idle_timeout();
  EXPECT_GE(logged("[KeyboardProfileRuntime] status lights applied status_mode=combined provider=claude-code"), 2u);

  // Per agent: key 1 follows s-1, key 2 follows s-2; a session never seen shows idle.
  save_setting("work_modes_config", R"({"statusBacklightMode":"per_agent","statusBacklightTimeoutSeconds":60,
      "classicActions":[{"type":"select_agent","agentTarget":{"provider":"claude-code","sessionId":"s-1"}},
                        {"type":"select_agent","agentTarget":{"provider":"claude","sessionId":"s-2"}}]})");
  bridge("user_prompt_submit", R"({"session_id":"s-2","prompt":"next"})");
  ASSERT_TRUE(eventually([&] { return lit(kGreen, kGold, kBlack, 65535); }));
  // The keys show the prompt's projection; the same event's state change comes after it
  // and is a repeat. Only then is the forwarder done with the event, and the direct call
  // below the newest state.
  ASSERT_TRUE(eventually([&] {
    // (The repeat names the status mode of the last event read, which may still be the
    // one before the change.)
    std::size_t repeats = 0;
    for (const auto& line : logs.lines()) {
      repeats += line.message.find("status lights duplicate event skipped status_mode=") != std::string::npos &&
                 line.message.find(" provider=claude-code session_id=claude:s-2 state=Busy") != std::string::npos;
    }
    return repeats == 1;
  }));
  // A provider spelled "Claude" and a "claude:" prefix still name the binding of key 2.
  light("Claude", "claude:s-2", PetState::kPending);
  ASSERT_TRUE(eventually([&] { return lit(kGreen, kRed, kBlack, 65535); }));
  light("openclaw", "o-1", PetState::kBusy);
  ASSERT_TRUE(eventually([&] { return logged("reason=no_matching_agent_binding") == 1; }));
  EXPECT_TRUE(keyboards.usb.violations().empty());
}

TEST_F(StatusLightsTest, RepeatsBurstsAndVoiceFlowExits) {
  start_lights(false);
  save_setting("work_modes_config", R"({"statusBacklightTimeoutSeconds":30})");

  light("codex", "c-1", PetState::kBusy);
  ASSERT_TRUE(eventually([&] { return timeout_writes() == 1; }));
  light("codex", "c-1", PetState::kBusy);
  // The repeat is logged with the status mode of the last event read.
  EXPECT_TRUE(eventually([&] {
    return logged("[KeyboardProfileRuntime] status lights duplicate event skipped status_mode=combined provider=codex "
                  "session_id=c-1 state=Busy") == 1u;
  }));
  filter_clock->advance(1500ms);
  light("codex", "c-1", PetState::kBusy);
  EXPECT_TRUE(eventually([&] { return logged("duplicate event skipped") == 2u; }));
  filter_clock->advance(100ms);
  light("codex", "c-1", PetState::kBusy);
  ASSERT_TRUE(eventually([&] { return timeout_writes() == 2; }));
  EXPECT_EQ(logged("duplicate event skipped"), 2u);

  // A burst while a task holds the lock: only the newest writes, with one timeout write.
  {
    auto held = handle().state<StatusLightsState>().apply_lock.blocking_lock();
    light("codex", "a", PetState::kIdle);
    light("codex", "b", PetState::kBusy);
    light("codex", "c", PetState::kPending);
  }
  ASSERT_TRUE(eventually([&] { return timeout_writes() == 3; }));
  settle();
  EXPECT_TRUE(lit(kBlack, kBlack, kRed, 65535));
  EXPECT_EQ(timeout_writes(), 3u);

  // One voice flow reported twice restores the idle timeout once.
  auto keyboard = agent_status_lighting::keyboard_management_services();
  keyboard->apply_idle_backlight_after_voice_flow_exit(handle(), voice_surface::VoiceSurfaceRevision{7});
  keyboard->apply_idle_backlight_after_voice_flow_exit(handle(), voice_surface::VoiceSurfaceRevision{7});
  ASSERT_TRUE(eventually([&] { return timeout_writes() == 4; }));
  settle();
  EXPECT_EQ(idle_timeout(), 30);
  EXPECT_EQ(logged("[KeyboardProfileRuntime] voice flow idle backlight timeout applied surface_revision=7 "
                   "timeout_seconds=30"),
            1u);
  EXPECT_EQ(timeout_writes(), 4u);

  // Clearing local data forgets the last flow (and the last event): both apply again.
  ASSERT_TRUE(handle().state<local_data::LocalDataReset>().run(handle()));
  keyboard->apply_idle_backlight_after_voice_flow_exit(handle(), voice_surface::VoiceSurfaceRevision{7});
  ASSERT_TRUE(eventually([&] { return timeout_writes() == 5; }));
  settle();
  light("codex", "c", PetState::kPending);
  ASSERT_TRUE(eventually([&] { return timeout_writes() == 6; }));
  settle();

  // Switched off (timeout 0): events and flows are skipped.
  ASSERT_TRUE(invoke("set_keyboard_profile_runtime_config", R"({"config":{"statusBacklightTimeoutSeconds":0}})"));
  light("codex", "c-2", PetState::kIdle);
  ASSERT_TRUE(eventually([&] { return logged("status lights event skipped status_mode=combined reason=disabled") == 1; }));
  keyboard->apply_idle_backlight_after_voice_flow_exit(handle(), voice_surface::VoiceSurfaceRevision{8});
  ASSERT_TRUE(eventually([&] {
    return logged("voice flow idle backlight timeout skipped reason=disabled surface_revision=8") == 1;
  }));
  EXPECT_EQ(timeout_writes(), 6u);
}

// A keyboard that refuses a status write keeps it for the end of its back-off (2 s). The
// kept write belongs to its run: once the user has switched the status lights off, it is
// dropped (before, the busy colours and the 65535 s timeout came back after the save);
// and it writes the settings of its moment, not those of its event (here a timeout
// changed meanwhile).
TEST_F(StatusLightsTest, AWriteKeptInABackOffEndsWithItsRunAndWritesTheSettingsOfItsMoment) {
  namespace cmd = murmex_keyboard::qv71640::hid::protocol::cmd;
  start_lights(false);
  save_setting("work_modes_config", R"({"statusBacklightTimeoutSeconds":30})");
  auto& devices = handle().state<murmex_devices::RuntimeLightingDevices>();
  const auto replayed = [&] {
    return eventually([&] {
      std::lock_guard lock(devices.state_mu);
      return !devices.replay_armed;
    });
  };
  // Refused twice (the write and its retry): the back-off starts, and the event's
  // lighting and timeout are kept.
  const auto refused_event = [&](const std::string& session, PetState state) {
    const std::size_t refusals = logged("[MurmexKeyboard] runtime lighting failed source=");
    const std::size_t skips = logged("native idle backlight timeout skipped");
    keyboards.usb.fail_status(cmd::kSetCustomLighting);
    keyboards.usb.fail_status(cmd::kSetCustomLighting);
    light("codex", session, state);
    ASSERT_TRUE(eventually([&] {
      return logged("[MurmexKeyboard] runtime lighting failed source=") == refusals + 2 &&
             logged("native idle backlight timeout skipped") == skips + 1;
    }));
    settle();
  };

  light("codex", "c-1", PetState::kIdle);
  ASSERT_TRUE(eventually([&] { return lit(kGreen, kBlack, kBlack, 30); }));
  settle();
  refused_event("c-1", PetState::kBusy);
  ASSERT_TRUE(invoke("set_keyboard_profile_runtime_config", R"({"config":{"statusBacklightTimeoutSeconds":0}})"));
  ASSERT_TRUE(replayed());
  EXPECT_TRUE(lit(kGreen, kBlack, kBlack, 30)) << "a kept write came back after the lights were switched off; "
                                                  "timeout "
                                               << idle_timeout();
  EXPECT_EQ(logged("written after the back-off"), 0u);

  ASSERT_TRUE(invoke("set_keyboard_profile_runtime_config", R"({"config":{"statusBacklightTimeoutSeconds":30}})"));
  light("codex", "c-2", PetState::kBusy);
  ASSERT_TRUE(eventually([&] { return lit(kBlack, kGold, kBlack, 65535); }));
  settle();
  refused_event("c-2", PetState::kIdle);
  ASSERT_TRUE(invoke("set_keyboard_profile_runtime_config", R"({"config":{"statusBacklightTimeoutSeconds":60}})"));
  ASSERT_TRUE(eventually([&] { return lit(kGreen, kBlack, kBlack, 60); }))
      << "the kept idle state was not written with the timeout of its moment: " << idle_timeout();
  ASSERT_TRUE(replayed());
  EXPECT_TRUE(lit(kGreen, kBlack, kBlack, 60));
  EXPECT_TRUE(keyboards.usb.violations().empty());
}

TEST_F(StatusLightsTest, WithoutAKeyboardNothingIsWritten) {
  start_lights(false);
  keyboards.host.remove_device(EmulatedKeyboards::kUsbPath);
  light("codex", "c-1", PetState::kPending);
  ASSERT_TRUE(eventually([&] {
    return logged("[KeyboardProfileRuntime] status lights not applied status_mode=combined reason=no_supported_device") ==
           1u;
  }));
  settle();
  EXPECT_EQ(logged("status lights task ended with error"), 0u);
  EXPECT_EQ(logged("native idle backlight timeout update started"), 0u);

  // A storm of events without a keyboard: each skip is a warning once, not once per event.
  for (int i = 2; i <= 6; ++i) {
    light("codex", "c-" + std::to_string(i), i % 2 == 0 ? PetState::kBusy : PetState::kIdle);
    ASSERT_TRUE(eventually([&] { return logged("status lights event projected") == static_cast<std::size_t>(i); }));
  }
  // The last event's task holds the apply lock from its projection to its end.
  { auto done = handle().state<StatusLightsState>().apply_lock.blocking_lock(); }
  settle();
  EXPECT_EQ(warned("[MurmexKeyboard] runtime lighting skipped"), 1u);
  EXPECT_EQ(warned("[KeyboardProfileRuntime] status lights not applied"), 1u);
}

// Reading the work modes may save them back normalised (here a removed "single" form):
// that file I/O runs on the blocking pool, never on a runtime worker.
TEST_F(StatusLightsTest, SettingsAreReadOffTheRuntimeWorkers) {
  start_lights(false);
  struct Where final : base::log::Sink {
    std::mutex mu;
    std::vector<bool> on_worker;
    void write(const base::log::Record& record) override {
      if (record.message.find("migrating removed single/multi profile config") == std::string_view::npos) return;
      std::lock_guard lock(mu);
      on_worker.push_back(base::rt::Runtime::on_worker_thread());
    }
    std::vector<bool> seen() {
      std::lock_guard lock(mu);
      return on_worker;
    }
  };
  auto where = std::make_shared<Where>();
  base::log::add_sink(where);
  save_setting("work_modes_config", R"({"mode":"single","statusBacklightTimeoutSeconds":60})");
  light("claude", "s-1", PetState::kBusy);
  const bool migrated = eventually([&] { return !where->seen().empty(); });
  settle();
  // The start's keymap restore reads the settings once as well, and may come after the
  // old form was written: what it migrated is counted before the repeat.
  const std::size_t before_repeat = where->seen().size();
  // The same event again, reported from a runtime worker as the session store's forwarder
  // does: the repeat is skipped, and its log still reads the settings off the worker.
  save_setting("work_modes_config", R"({"mode":"single","statusBacklightTimeoutSeconds":60})");
  auto repeat = [this]() -> boost::asio::awaitable<void> {
    light("claude", "s-1", PetState::kBusy);
    co_return;
  };
  handle().runtime().block_on(repeat());
  const bool repeat_logged = eventually([&] { return logged("duplicate event skipped") == 1u; });
  settle();
  base::log::remove_sink(where);
  ASSERT_TRUE(migrated);
  ASSERT_TRUE(repeat_logged);
  // The repeat reads no settings at all: the old form written again is not migrated.
  EXPECT_EQ(where->seen().size(), before_repeat);
  EXPECT_THAT(where->seen(), ::testing::Each(false));
}

}  // namespace
}  // namespace app_lib::keyboard_profile_runtime::test
