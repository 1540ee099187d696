// The keyboard-audio connection supervisor on a manual runtime clock over the emulated
// keyboards: the clock moves only while the supervisor sleeps on it, never under a scan
// or a preparation that runs in real time.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <gmock/gmock.h>

#include "devices_fixture.h"

namespace app_lib::murmex_devices::test {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<base::Status> repair_and_resynchronize(AppHandle app) {
  auto guard = co_await ka::lock_repair(app);
  co_return co_await resynchronize_keyboard_audio_routing_for_voice(app);
}

class SupervisorTest : public DevicesTest {
 protected:
  SupervisorTest() : DevicesTest(std::make_shared<base::rt::ManualClock>()) {}

  void TearDown() override {
    if (supervisor) {
      supervisor->abort();
      (void)supervisor->blocking_join();
    }
    DevicesTest::TearDown();
  }

  base::rt::ManualClock& clock() { return static_cast<base::rt::ManualClock&>(rt.clock()); }
  void start() { supervisor.emplace(rt.spawn(audio_connection_supervisor::run(app))); }

  // Moves the runtime clock by `total` in 100 ms steps, each taken only once the
  // supervisor sleeps on it. A round between sleeps runs in real time (a scan on the main
  // thread, a preparation), for as long as a loaded machine takes: each wait ends when
  // the supervisor sleeps or has ended, and the test's time-out catches one that hangs.
  void drive(std::chrono::milliseconds total) {
    const auto until = clock().now() + total;
    while (clock().now() < until) {
      await_sleep();
      ASSERT_GT(clock().pending(), 0u) << "the supervisor ended";
      clock().advance(100ms);
    }
    // The round that the last step woke has begun and settled again.
    await_sleep();
  }
  void await_sleep() {
    while (clock().pending() == 0 && !supervisor->is_finished()) {
      std::this_thread::sleep_for(200us);  // pacing a real-time wait, not a time rule
    }
  }
  std::size_t discoveries() const { return logged("[MurmexKeyboard] HID discovery started"); }
  std::size_t warnings(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) {
      n += line.level == base::log::Level::warn && line.message.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  std::optional<base::rt::JoinHandle<void>> supervisor;
};

TEST_F(SupervisorTest, WithoutAKeyboardItChecksOnceASecondAndWarnsOfEachObservationErrorOnce) {
  const auto before = keyboards.host.contexts_created();
  const auto before_on_workers = keyboards.host.contexts_created_on_workers();
  start();
  drive(10s);
  const auto checks = keyboards.host.contexts_created() - before;
  EXPECT_GE(checks, 10u);
  EXPECT_LE(checks, 11u);
  // Each check lists the devices where the supervisor runs: no hand-over to the main
  // thread or the blocking pool wakes another thread once a second.
  EXPECT_EQ(keyboards.host.contexts_created_on_workers() - before_on_workers, checks);
  EXPECT_EQ(discoveries(), 0u);
  EXPECT_EQ(warnings("[MurmexKeyboard]"), 0u);

  keyboards.host.fail_contexts("busy");
  drive(3s);
  keyboards.host.fail_contexts("gone");
  drive(2s);
  EXPECT_EQ(warnings("QV71640 connection observation failed; subscription prepare will retry: open HID API: busy"), 1u);
  EXPECT_EQ(warnings("QV71640 connection observation failed; subscription prepare will retry: open HID API: gone"), 1u);
  EXPECT_EQ(discoveries(), 0u);
  keyboards.host.fail_contexts(std::nullopt);
  drive(3s);
  EXPECT_EQ(logged("[MurmexKeyboard] QV71640 connection observation works again"), 1u);
}

TEST_F(SupervisorTest, FailedPreparationsBackOffTwoFourThenSixteenSecondsWithOneHoldWarning) {
  constexpr const char* kUnknownEntry = "DevSrvsID:43";  // no physical identity: never a verified microphone
  keyboards.plug_bluetooth_qv71640(kUnknownEntry);
  start();
  drive(1500ms);
  EXPECT_EQ(discoveries(), 1u);
  EXPECT_EQ(warnings("prepare failed; retry_delay_ms=2000 failures_since_ready=1 error=verified QV71640 subscription "
                     "is still not ready"),
            1u);
  drive(1s);  // 2.5 s
  EXPECT_EQ(discoveries(), 2u);
  EXPECT_EQ(warnings("retry_delay_ms=4000 failures_since_ready=2"), 1u);
  drive(3s);  // 5.5 s: the next attempt is at 6 s
  EXPECT_EQ(discoveries(), 2u);
  drive(1s);  // 6.5 s
  EXPECT_EQ(discoveries(), 3u);
  EXPECT_EQ(warnings("did not come back after 3 subscription preparations; holding at retry_delay_ms=16000"), 1u);
  drive(15s);  // 21.5 s: the next attempt is at 22 s
  EXPECT_EQ(discoveries(), 3u);
  drive(17s);  // 38.5 s
  EXPECT_EQ(discoveries(), 5u);
  EXPECT_EQ(warnings("holding at retry_delay_ms=16000"), 1u) << "the hold warning is written once";
  EXPECT_EQ(warnings("prepare failed; retry_delay_ms=16000"), 0u) << "held, the same failure is not logged again";

  // The keyboard goes: the schedule resets and the next one is tried at once.
  keyboards.unplug_bluetooth_qv71640(kUnknownEntry);
  drive(2s);
  keyboards.plug_bluetooth_qv71640(kUnknownEntry);
  drive(1s);
  EXPECT_EQ(discoveries(), 6u);
  EXPECT_EQ(warnings("prepare failed; retry_delay_ms=2000 failures_since_ready=1"), 2u);
}

TEST_F(SupervisorTest, PreparesTheMicrophoneThenOnlyAsksTheRegistryEveryTwoSeconds) {
  keyboards.plug_bluetooth_qv71640();
  // The repair lock orders a supervisor attempt: while someone repairs, it does not discover.
  auto repairing = keyboard_state().repair_lock->blocking_lock();
  start();
  while (keyboard_state().repair_lock->waiters() == 0 && !supervisor->is_finished()) {
    std::this_thread::sleep_for(200us);  // pacing a real-time wait, not a time rule
  }
  ASSERT_EQ(keyboard_state().repair_lock->waiters(), 1u);
  EXPECT_EQ(discoveries(), 0u);
  repairing.unlock();
  drive(1s);
  EXPECT_EQ(discoveries(), 1u);
  ASSERT_TRUE(prepared());
  EXPECT_EQ(logged("[VoiceInput] Keyboard audio connection prepare completed scanned_devices=1"), 1u);
  EXPECT_EQ(app_settings::get_preferred_audio_input(app).index(), 2u) << "the keyboard is the forced input";

  const auto contexts = keyboards.host.contexts_created();
  drive(10s);
  EXPECT_EQ(keyboards.host.contexts_created(), contexts) << "no HID access while prepared";
  EXPECT_EQ(discoveries(), 1u);

  // A capture on the prepared subscription: nothing is prepared again, and a
  // connection-prepare discovery returns at once without scanning.
  const ka::KeyboardAudioIdentity identity{EmulatedKeyboards::kBluetoothDeviceId,
                                           keyboards.microphone.peripheral_id(), "0000fff0-0000-1000-8000-00805f9b34fb"};
  auto started = rt.block_on(keyboard_state().devices->start_prepared_input(identity, {}));
  ASSERT_TRUE(started) << "capture";
  EXPECT_TRUE(rt.block_on(has_active_input(app)));
  auto skipped = rt.block_on(discover_murmex_devices_safe(app, KeyboardAudioRoutingMode::ConnectionPrepare));
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
  drive(3s);
  EXPECT_EQ(keyboards.host.contexts_created(), contexts);
  (*started)->finish_capture();
  started->reset();

  // Beside the sleeping supervisor, a voice-path repair and a deferred discovery run side
  // by side and both end: the repair takes the repair lock, then discovery takes the
  // discovery lock. The clock stands still meanwhile (both scan in real time).
  auto repair = rt.spawn(repair_and_resynchronize(app));
  auto listed = invoke("discover_murmex_devices");
  auto repaired = repair.blocking_join();
  ASSERT_TRUE(repaired && *repaired) << (repaired ? repaired->error() : repaired.error().message);
  ASSERT_TRUE(listed) << listed.error();
  settle();
  EXPECT_TRUE(prepared());
}

}  // namespace
}  // namespace app_lib::murmex_devices::test
