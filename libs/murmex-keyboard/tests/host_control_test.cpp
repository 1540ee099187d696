#include "murmex_keyboard/qv71640/audio/host_control.h"

#include <atomic>
#include <functional>
#include <mutex>

#include "murmex_keyboard/qv71640/audio/lease_ledger.h"
#include "qv71640_fixture.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class HostControlTest : public murmex_keyboard::testing::Qv71640Fixture {
 protected:
  Qv71640HostControl prepare(bool host_mode = true) {
    auto control = Qv71640HostControl::prepare_with_mode_policy(
        host, clock, "  " + std::string(murmex_keyboard::testing::Qv71640Emulator::kDefaultPath) + "\n", host_mode);
    if (!control) ADD_FAILURE() << control.error().detail();
    keyboard.clear_requests();
    return std::move(*control);
  }
};

TEST_F(HostControlTest, PreparationSwitchesToHostModeOnlyWhenAsked) {
  EXPECT_EQ(keyboard.function_info()[31], 1);
  {
    auto control = prepare(false);
    EXPECT_EQ(keyboard.function_info()[31], 1);
    EXPECT_TRUE(logged(Level::debug, "QV71640 host control prepared mode=preserved_for_interactive_selection startup_lease=released"));
  }
  auto control = prepare();
  EXPECT_FALSE(control.microphone_lease_held());
  EXPECT_EQ(keyboard.function_info()[31], 2);
  EXPECT_TRUE(logged(Level::debug, "QV71640 host control prepared mode=updated startup_lease=released"));
  EXPECT_TRUE(logged(Level::debug,
                     "QV71640 firmware state phase=connection_prepared light_mode=10(other) light_enabled=true "
                     "light_level=50 ble_off_led_time_s=300 microphone_mode=2(host)"));
  auto again = prepare();
  EXPECT_TRUE(logged(Level::debug, "QV71640 host control prepared mode=unchanged startup_lease=released"));

  auto blank = Qv71640HostControl::prepare_with_mode_policy(host, clock, " \t", true);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().kind(), Qv71640FailureKind::InvalidConfiguration);
  EXPECT_EQ(blank.error().detail(), "QV71640 host-control HID path must not be empty");
  const auto contexts = host.contexts_created();
  ASSERT_FALSE(Qv71640HostControl::prepare_with_mode_policy(host, clock, " ", true).has_value());
  EXPECT_EQ(host.contexts_created(), contexts);  // nothing was opened

  auto missing = Qv71640HostControl::prepare_with_mode_policy(host, clock, "/dev/hidraw9", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Qv71640FailureKind::DeviceUnavailable);
  // Linux's words for a node that vanished: the keyboard may be on its way back.
  EXPECT_EQ(missing.error().recovery(), Qv71640RecoveryAction::ReprepareSameDevice);
  EXPECT_EQ(missing.error().detail(),
            "open QV71640 host-control HID: open QV71640 HID path: Failed to open a device with path '/dev/hidraw9': "
            "No such file or directory");
}

// The lease after a start and a stop answered in each way the keyboard can.
TEST_F(HostControlTest, LeaseTable) {
  struct Case {
    std::string name;
    std::function<void(murmex_keyboard::testing::Qv71640Emulator&)> script;
    std::optional<std::string> detail;
    Qv71640RecoveryAction recovery;
    bool lease_after;
  };
  const std::vector<Case> cases = {
      {"acknowledged", [](auto&) {}, std::nullopt, Qv71640RecoveryAction::None, false},
      {"refused", [](auto& k) { k.fail_status(0x46); },
       "stop QV71640 microphone: send 0x46: QV71640 command 0x46 failed: response_result=0x0f",
       Qv71640RecoveryAction::ReleaseSubscription, true},
      {"timed out", [](auto& k) { k.silence(0x46); },
       "stop QV71640 microphone: send 0x46: timeout waiting for QV71640 command 0x46 response after 2000ms",
       Qv71640RecoveryAction::ReleaseSubscription, true},
      {"disconnected", [](auto& k) { k.endpoint()->fail_writes("device disconnected"); },
       "stop QV71640 microphone: send 0x46: write QV71640 command 0x46: device disconnected",
       Qv71640RecoveryAction::ReprepareSameDevice, false},
  };
  for (const Case& c : cases) {
    keyboard.endpoint()->fail_writes(std::nullopt);
    auto control = prepare();
    ASSERT_TRUE(control.start().has_value()) << c.name;
    EXPECT_TRUE(control.microphone_lease_held());
    EXPECT_EQ(keyboard.microphone_runtime(), 2);
    c.script(keyboard);
    auto stopped = on_clock([&] { return control.stop(); });
    EXPECT_EQ(control.microphone_lease_held(), c.lease_after) << c.name;
    if (!c.detail) {
      EXPECT_TRUE(stopped.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(stopped.has_value()) << c.name;
    EXPECT_EQ(stopped.error().kind(), Qv71640FailureKind::DeviceUnavailable) << c.name;
    EXPECT_EQ(stopped.error().recovery(), c.recovery) << c.name;
    EXPECT_EQ(stopped.error().detail(), *c.detail) << c.name;
  }
  EXPECT_TRUE(logged(Level::warn, "retains the microphone lease after an unacknowledged 0x46; a bounded stop retry is still owed: "));
  EXPECT_TRUE(logged(Level::debug, "released the microphone lease without a 0x46 acknowledgement; the device is disconnected"));
}

TEST_F(HostControlTest, StartsAndStopsSendOnlyWhatIsOwed) {
  auto control = prepare();
  EXPECT_TRUE(control.stop().has_value());
  EXPECT_TRUE(control.stop_after_media_stall().has_value());
  EXPECT_THAT(keyboard.requests(), IsEmpty());

  keyboard.silence(0x45);
  auto start = on_clock([&] { return control.start(); });
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().recovery(), Qv71640RecoveryAction::ReleaseSubscription);
  EXPECT_THAT(start.error().detail(), HasSubstr("start QV71640 microphone: send 0x45: timeout waiting"));
  EXPECT_TRUE(control.microphone_lease_held());
  keyboard.clear_requests();
  EXPECT_TRUE(control.stop().has_value());
  EXPECT_THAT(keyboard.commands(), ElementsAre(0x46));

  keyboard.clear_requests();
  ASSERT_TRUE(control.start().has_value());
  // The firmware state is read before every start, whatever the log level.
  EXPECT_THAT(keyboard.commands(), ElementsAre(0x14, 0x14, 0x45));
  EXPECT_TRUE(logged(Level::info, "QV71640 microphone control accepted command=0x45 transport=direct_ap wrapper=none "
                                  "control_accepted=true microphone_ready=false command_response_ms=0; waiting for "
                                  "first post-command valid FFF1 packet"));
  ASSERT_TRUE(control.stop_after_media_stall().has_value());
  EXPECT_FALSE(control.microphone_lease_held());
  EXPECT_TRUE(logged(Level::debug, "stopped microphone after media source teardown command=0x46 deadline_ms=500"));

  base::log::set_level(Level::info);
  keyboard.clear_requests();
  ASSERT_TRUE(control.start().has_value());
  EXPECT_THAT(keyboard.commands(), ElementsAre(0x14, 0x14, 0x45));
}

TEST_F(HostControlTest, RecoveryStopBehindALockHeldOverOneSecondSendsNothing) {
  auto control = prepare();
  ASSERT_TRUE(control.start().has_value());
  keyboard.clear_requests();
  std::unique_lock busy(control.client().path_locks()->transaction_lock());
  auto stopped = on_clock([&] { return control.stop_after_media_stall(); }, 5ms);
  busy.unlock();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().detail(),
            "stop QV71640 microphone after media stall within 500ms: send recovery 0x46: timeout after 1000ms waiting "
            "for the QV71640 AP transaction handle");
  EXPECT_TRUE(control.microphone_lease_held());
  EXPECT_THAT(keyboard.requests(), IsEmpty());

  // Freed within the second, the stop goes out.
  std::atomic<bool> held{false};
  std::thread holder([&] {
    std::unique_lock lock(control.client().path_locks()->transaction_lock());
    held = true;
    while (clock.pending() == 0) std::this_thread::yield();
    lock.unlock();
    clock.advance(5ms);
  });
  while (!held) std::this_thread::yield();
  std::expected<void, Qv71640Error> forced = control.force_stop(500ms);
  holder.join();
  EXPECT_TRUE(forced.has_value());
  EXPECT_THAT(keyboard.commands(), ElementsAre(0x46));
  EXPECT_FALSE(control.microphone_lease_held());
}

TEST_F(HostControlTest, StatusProbes) {
  auto control = prepare();
  EXPECT_EQ(control.microphone_runtime().kind(), MicrophoneRuntimeProbe::Kind::Idle);
  EXPECT_EQ(control.microphone_runtime().diagnostic(), "0x47 runtime=idle");
  keyboard.set_microphone_runtime(1);
  const auto other = control.microphone_runtime();
  EXPECT_EQ(other.kind(), MicrophoneRuntimeProbe::Kind::Unknown);
  EXPECT_EQ(other.diagnostic(), "0x47 runtime=other(1) last_error=0 trigger_index=3 control_mode=host raw_0x47_data=01 00 03 02");
  keyboard.set_microphone_runtime(2);
  EXPECT_EQ(control.media_timeout_disposition(),
            "0x47 runtime=working last_error=0 trigger_index=3 control_mode=host raw_0x47_data=02 00 03 02");
  keyboard.fail_status(0x47);
  EXPECT_EQ(control.microphone_runtime().diagnostic(),
            "0x47 status unavailable: QV71640 command 0x47 failed: response_result=0x0f");
}

// Reconciliation before a preparation, through the real control on the emulator.
TEST_F(HostControlTest, LedgerReconciliationTable) {
  LeaseLedger ledger(clock);
  const std::string id = "  PERIPH-A ";
  {
    auto control = prepare();
    EXPECT_EQ(ledger.reconcile_prepared_lease(id, control).value(), LeaseReconcileOutcome::AlreadyIdle);
    EXPECT_THAT(keyboard.commands(), ElementsAre(0x47));
    EXPECT_EQ(ledger.reopen_cooldown_remaining(id), 0ms);
  }
  {
    auto control = prepare();
    ledger.record_outstanding_stop(id);
    EXPECT_TRUE(ledger.is_outstanding("periph-a"));
    EXPECT_EQ(ledger.reconcile_prepared_lease(id, control).value(), LeaseReconcileOutcome::Released);
    EXPECT_THAT(keyboard.commands(), ElementsAre(0x47, 0x46, 0x47));
    EXPECT_FALSE(ledger.is_outstanding(id));
    EXPECT_EQ(ledger.reopen_cooldown_remaining(id), 1000ms);
  }
  {
    auto control = prepare();
    keyboard.set_microphone_runtime(2);
    keyboard.keep_recording_after_stop(true);
    auto busy = ledger.reconcile_prepared_lease(id, control);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind(), Qv71640FailureKind::MicrophoneBusy);
    EXPECT_EQ(busy.error().recovery(), Qv71640RecoveryAction::ReleaseSubscription);
    EXPECT_EQ(busy.error().detail(),
              "QV71640 firmware microphone was still held after 2 bounded 0x46 attempts; initial 0x47 runtime=working; "
              "last QV71640 acknowledged 0x46 on attempt 2 but still reports a working microphone; 0x47 runtime=working");
    EXPECT_THAT(keyboard.commands(), ElementsAre(0x47, 0x46, 0x47, 0x46, 0x47));
    EXPECT_TRUE(ledger.is_outstanding(id));  // the stop is still owed to the next preparation
    EXPECT_TRUE(logged(Level::warn, "QV71640 firmware microphone is still held before FFF1 preparation key=periph-a"));
  }
  {
    auto control = prepare();
    keyboard.endpoint()->fail_writes("device disconnected");
    EXPECT_EQ(ledger.reconcile_prepared_lease(id, control).value(), LeaseReconcileOutcome::TransportGone);
    EXPECT_FALSE(ledger.is_outstanding(id));
    EXPECT_EQ(ledger.reopen_cooldown_remaining(id), 0ms);
    keyboard.endpoint()->fail_writes(std::nullopt);
  }
}

TEST(LeaseLedger, CooldownKeepsTheLaterDeadlineAndIgnoresEmptyKeys) {
  base::rt::ManualClock clock;
  LeaseLedger ledger(clock);
  ledger.record_reopen_cooldown("A");
  clock.advance(400ms);
  EXPECT_EQ(ledger.reopen_cooldown_remaining("a"), 600ms);
  ledger.record_reopen_cooldown(" a");
  EXPECT_EQ(ledger.reopen_cooldown_remaining("A"), 1000ms);
  clock.advance(1000ms);
  EXPECT_EQ(ledger.reopen_cooldown_remaining("A"), 0ms);

  ledger.record_outstanding_stop("  ");
  EXPECT_FALSE(ledger.is_outstanding(""));
  ledger.record_reopen_cooldown("");
  EXPECT_EQ(ledger.reopen_cooldown_remaining(""), 0ms);
}

}  // namespace
}  // namespace murmex_keyboard::qv71640::audio
