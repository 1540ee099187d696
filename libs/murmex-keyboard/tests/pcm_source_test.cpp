#include "murmex_keyboard/qv71640/audio/pcm_source.h"

#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "base/log/sink.h"

#include "microphone_fixture.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Options = murmex_keyboard::testing::Qv71640MicrophoneEmulator::Options;

using Started = std::expected<std::unique_ptr<Qv71640PcmInput>, std::optional<Qv71640Error>>;

class PcmSourceTest : public murmex_keyboard::testing::MicrophoneFixture {
 public:
  // The subscription prepared, or a failed test.
  Subscription prepared() {
    auto s = prepare();
    if (!s) {
      ADD_FAILURE() << s.error().detail();
      return nullptr;
    }
    keyboard.clear_requests();
    return *s;
  }
  Started start(const Subscription& s, StartCancelFlag cancel = std::make_shared<std::atomic<bool>>(false)) {
    return driver.run([&] { return s->start_input_cancellable(cancel); }, 2);
  }
  // Reads frames until `count` were read or an error or `limit` of clock time passed.
  std::vector<std::vector<float>> read(Qv71640PcmInput& input, std::size_t count,
                                       std::optional<Qv71640Error>* error = nullptr) {
    std::vector<std::vector<float>> frames;
    driver.run([&] {
      for (int polls = 0; frames.size() < count && polls < 2000; ++polls) {
        auto f = input.next_frame();
        if (!f) {
          if (error != nullptr) *error = f.error();
          break;
        }
        if (*f) frames.push_back(std::move(**f));
      }
      return 0;
    }, 2);
    return frames;
  }
  // Drops the input: the clock moves only while the dropping thread and the worker both
  // wait on it, so no clock time passes while the drop itself runs.
  void drop(std::unique_ptr<Qv71640PcmInput>& input) {
    driver.run([&] {
      input.reset();
      return 0;
    }, 2);
  }
};

std::vector<std::int16_t> tone(std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<std::int16_t>(8000.0 * std::sin(i * 0.2));
  return out;
}

// Preparation probes the keyboard (0x47), switches it to host mode, subscribes FFF1 and
// refreshes it; a capture sends 0x45, delivers 480-sample frames of what the keyboard
// hears, and dropping the input sends 0x46 once. The system's connection is never cancelled.
TEST_F(PcmSourceTest, PreparesCapturesAndStops) {
  microphone->set_speech(tone(240 * 20));
  auto subscription = prepare();
  ASSERT_TRUE(subscription.has_value()) << subscription.error().detail();
  EXPECT_EQ(keyboard.function_info()[31], 2) << "host mode";
  EXPECT_THAT(microphone_commands(), ElementsAre(0x47));
  const std::string id(microphone->peripheral_id());
  EXPECT_THAT(central.calls(),
              ElementsAre("retrieve_connected_peripherals FFF0", "connect " + id, "discover_services " + id + " FFF0",
                          "discover_characteristics " + id + " FFF0", "set_notify " + id + " FFF1 true",
                          "set_notify " + id + " FFF1 false", "set_notify " + id + " FFF1 true"));
  EXPECT_TRUE(logged(Level::debug, "QV71640 PCM: FFF1 subscribed peripheral_uuid=" + id +
                                       " notification_refresh_state=refreshed"));
  EXPECT_TRUE((*subscription)->is_healthy());
  EXPECT_FALSE((*subscription)->has_active_input());
  keyboard.clear_requests();

  auto input = start(*subscription);
  ASSERT_TRUE(input.has_value()) << (input.error() ? input.error()->detail() : "cancelled");
  EXPECT_TRUE((*subscription)->has_active_input());
  EXPECT_TRUE(logged(Level::info, "QV71640 microphone ready control_accepted=true"));
  auto frames = read(**input, 8);
  ASSERT_EQ(frames.size(), 8U);
  for (const auto& f : frames) EXPECT_EQ(f.size(), 480U);
  (*input)->finish_capture();
  auto after = (*input)->next_frame();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value()) << "nothing after finish_capture";
  EXPECT_TRUE((*subscription)->has_active_input()) << "until the input is dropped";
  EXPECT_THAT(microphone_commands(), ElementsAre(0x45));
  drop(*input);
  EXPECT_THAT(microphone_commands(), ElementsAre(0x45, 0x46));
  EXPECT_FALSE((*subscription)->has_active_input());
  EXPECT_TRUE((*subscription)->is_healthy());

  // A second capture on the same subscription gets generation 2 and a fresh decoder.
  auto again = start(*subscription);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(logged(Level::debug, "QV71640 microphone open requested generation=2"));
  drop(*again);

  close(*subscription);
  EXPECT_TRUE(logged(Level::debug, "QV71640 PCM: FFF1 notification disabled; preserving system HID connection"));
  EXPECT_FALSE(central.notifying(id, "FFF1"));
  EXPECT_FALSE(central.has_peripheral_delegate(id));
  EXPECT_EQ(central.peripheral_state(id), platform::ble::kPeripheralConnected);
  EXPECT_FALSE(ledger.is_outstanding(id));
}

// Closing reaches a worker waiting for the keyboard's next notification at once: on a
// clock that stands still (as a test's does, or a stalled machine's), the close does not
// wait for the worker's own wait to run out.
TEST_F(PcmSourceTest, ACloseWakesAWorkerWaitingOnAClockThatStandsStill) {
  auto subscription = prepared();
  ASSERT_TRUE(subscription);
  std::erase(held_subscriptions(), subscription);
  auto closing = std::async(std::launch::async, [s = std::move(subscription)]() mutable { s.reset(); });
  const bool closed = closing.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(closed) << "the close waited for the worker's wait on the clock";
  while (closing.wait_for(10ms) != std::future_status::ready) clock.advance(50ms);  // lets a stuck close end
  EXPECT_TRUE(logged(Level::debug, "QV71640 PCM: FFF1 notification disabled; preserving system HID connection"));
}

}  // namespace
}  // namespace murmex_keyboard::qv71640::audio

namespace murmex_keyboard::qv71640::audio {
namespace {

TEST_F(PcmSourceTest, PreparationFailures) {
  struct Case {
    std::string name;
    std::function<void(PcmSourceTest&)> script;
    std::function<void(Qv71640HostControlledPcmInputOptions&)> edit;
    Qv71640FailureKind kind;
    Qv71640RecoveryAction recovery;
    bool stalled;
    std::string detail;  // "{id}" stands for the peripheral identifier
  };
  const auto none = [](auto&) {};
  const std::vector<Case> cases = {
      {"Bluetooth off", [](auto& t) { t.central.set_state(platform::ble::kStatePoweredOff); }, none,
       Qv71640FailureKind::DeviceUnavailable, Qv71640RecoveryAction::None, false,
       "CoreBluetooth is unavailable for QV71640 audio: CBManagerState(4)"},
      {"no FFF0", [](auto& t) { t.use_microphone(Options{false, true, "0A0B0C0D-0000-4000-8000-00000000F0F0"}); }, none,
       Qv71640FailureKind::DeviceUnavailable, Qv71640RecoveryAction::ReprepareSameDevice, false,
       "selected QV71640 keyboard microphone {id} is not connected"},
      {"identifier in lower case", none, [](auto& o) {
         for (auto& ch : o.pcm.peripheral_uuid) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
       },
       Qv71640FailureKind::DeviceUnavailable, Qv71640RecoveryAction::ReprepareSameDevice, false,
       "selected QV71640 keyboard microphone 5e1f6a2c-9b7d-4c3e-8f10-2a4b6c8d0e12 is not connected"},
      {"no Notify", [](auto& t) { t.use_microphone(Options{true, false, "0A0B0C0D-0000-4000-8000-0000000000AA"}); },
       none, Qv71640FailureKind::DeviceUnavailable, Qv71640RecoveryAction::None, false,
       "QV71640 CoreBluetooth discovery: QV71640 FFF1 characteristic does not support Notify"},
      {"unacknowledged refresh", [](auto& t) { t.central.ignore_notify_requests(false, true); }, none,
       Qv71640FailureKind::MediaUnavailable, Qv71640RecoveryAction::ReprepareSameDevice, true,
       "refresh initial QV71640 FFF1 notification route: disable FFF1 notification during refresh: timed out "
       "disabling the QV71640 FFF1 notification"},
      {"battery service", none, [](auto& o) { o.pcm.service_uuid = " 180F "; },
       Qv71640FailureKind::InvalidConfiguration, Qv71640RecoveryAction::None, false,
       "selected keyboard microphone service is 180F; expected 0000fff0-0000-1000-8000-00805f9b34fb"},
      {"zero poll time-out", none, [](auto& o) { o.pcm.poll_timeout = {}; }, Qv71640FailureKind::InvalidConfiguration,
       Qv71640RecoveryAction::None, false, "QV71640 PCM poll timeout must be greater than zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    central.set_state(platform::ble::kStatePoweredOn);
    central.ignore_notify_requests(false, false);
    use_microphone(Options{});
    c.script(*this);
    auto o = options();
    c.edit(o);
    const auto before = host.contexts_created();
    auto s = driver.run([&] { return prepare_host_controlled_pcm_subscription(services(), o); }, 2);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().recovery(), c.recovery);
    EXPECT_EQ(s.error().media_source_stalled(), c.stalled);
    std::string detail = c.detail;
    if (auto at = detail.find("{id}"); at != std::string::npos) detail.replace(at, 4, microphone->peripheral_id());
    EXPECT_EQ(s.error().detail(), detail);
    if (c.kind == Qv71640FailureKind::InvalidConfiguration) {
      EXPECT_EQ(host.contexts_created(), before);
    }
  }
  // The refresh that failed tore its subscription down.
  EXPECT_FALSE(central.has_peripheral_delegate(std::string(murmex_keyboard::testing::Qv71640MicrophoneEmulator::kPeripheralId)));
}

// This machine's central: no Bluetooth LE framework, never a pretended stream.
TEST_F(PcmSourceTest, ThisMachineHasNoBluetoothStack) {
  central_manager = SharedCentralManager::create(platform::ble::unavailable_bluetooth_le_central(), clock);
  auto s = prepare();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().detail(), "CoreBluetooth is unavailable for QV71640 audio: CBManagerState(2)");
  EXPECT_EQ(s.error().kind(), Qv71640FailureKind::DeviceUnavailable);
}

TEST_F(PcmSourceTest, StartFailuresAndSourceFirstClose) {
  const std::string id(murmex_keyboard::testing::Qv71640MicrophoneEmulator::kPeripheralId);
  {
    SCOPED_TRACE("20-byte packets");
    microphone->set_packet_size(20);
    auto s = prepared();
    auto input = start(s);
    ASSERT_FALSE(input.has_value());
    ASSERT_TRUE(input.error().has_value());
    EXPECT_EQ(input.error()->kind(), Qv71640FailureKind::IncompatibleMedia);
    EXPECT_EQ(input.error()->recovery(), Qv71640RecoveryAction::None);
    EXPECT_THAT(input.error()->detail(),
                ::testing::MatchesRegex("received [0-9]+ FFF1 notification\\(s\\), but none matched the QV71640 audio "
                                        "frame: QV71640 packet length is 20; expected 123 bytes"));
    EXPECT_THAT(microphone_commands(), ElementsAre(0x45, 0x46)) << "stopped at once";
    EXPECT_TRUE(s->is_healthy());
    EXPECT_FALSE(s->has_active_input());
    EXPECT_TRUE(logged(Level::warn, "QV71640 PCM: invalid FFF1 packet count=1 packet_len=20"));
    close(s);
    microphone->set_packet_size(123);
  }
  for (const bool stops_fail : {false, true}) {
    SCOPED_TRACE(stops_fail ? "silence, both recovery stops fail" : "silence after 0x45");
    logs.clear();
    microphone->go_silent(true);
    auto s = prepared();
    auto input = start(s);
    ASSERT_FALSE(input.has_value());
    ASSERT_TRUE(input.error().has_value());
    EXPECT_EQ(input.error()->kind(), Qv71640FailureKind::MediaUnavailable);
    EXPECT_EQ(input.error()->recovery(), Qv71640RecoveryAction::ReprepareSameDevice);
    EXPECT_TRUE(input.error()->media_source_stalled());
    EXPECT_THAT(input.error()->detail(),
                HasSubstr("QV71640 0x45 was accepted but the device produced no audio notification within 3.0s; "));
    EXPECT_THAT(microphone_commands(), ElementsAre(0x45, 0x47)) << "the stop waits for the source-first close";
    EXPECT_FALSE(s->is_healthy());
    EXPECT_TRUE(ledger.is_outstanding(id));
    if (stops_fail) {
      keyboard.fail_status(0x46);
      keyboard.fail_status(0x46);
    }
    keyboard.clear_requests();
    close(s);
    const std::vector<std::uint8_t> stops(stops_fail ? 2 : 1, 0x46);
    EXPECT_EQ(microphone_commands(), stops);
    const auto lines = logs.lines();
    const auto at = [&](std::string_view text) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].message.find(text) != std::string::npos) return i;
      }
      return lines.size();
    };
    EXPECT_LT(at("FFF1 notification disabled; preserving"), at("stop_microphone(0x46)")) << "FFF1 first";
    EXPECT_EQ(ledger.is_outstanding(id), stops_fail);
    EXPECT_EQ(logged(Level::warn, "QV71640 source-first host control stop exhausted bounded attempts attempt=2 "
                                  "max_attempts=2"),
              stops_fail);
    ledger.clear_outstanding_stop(id);
    microphone->go_silent(false);
  }
}

// A cancel during the first-packet wait never shortens it: a packet that arrives ends it
// after ready with 0x46 at once; no packet by the deadline defers the stop to the close.
TEST_F(PcmSourceTest, CancelDuringTheFirstPacketWait) {
  const std::string id(murmex_keyboard::testing::Qv71640MicrophoneEmulator::kPeripheralId);
  {
    SCOPED_TRACE("cancelled before the call");
    auto s = prepared();
    logs.clear();
    auto input = start(s, std::make_shared<std::atomic<bool>>(true));
    ASSERT_FALSE(input.has_value());
    EXPECT_FALSE(input.error().has_value());
    EXPECT_THAT(microphone_commands(), ElementsAre());
    EXPECT_FALSE(logged(Level::debug, "QV71640 microphone open"));
    close(s);
  }
  for (const bool packets : {true, false}) {
    SCOPED_TRACE(packets ? "a packet arrives" : "no packet arrives");
    microphone->go_silent(!packets);
    auto s = prepared();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    driver.before_advance([&] {
      if (!microphone_commands().empty() && microphone_commands()[0] == 0x45) cancel->store(true);
    });
    const auto started = clock.now();
    auto input = start(s, cancel);
    driver.before_advance({});
    ASSERT_FALSE(input.has_value());
    EXPECT_FALSE(input.error().has_value()) << "cancelled";
    EXPECT_FALSE(s->is_healthy());
    if (packets) {
      EXPECT_THAT(microphone_commands(), ElementsAre(0x45, 0x46));
      EXPECT_TRUE(logged(Level::debug, "QV71640 microphone open cancelled after ready generation=1"));
      EXPECT_GT(ledger.reopen_cooldown_remaining(id), base::rt::Clock::Duration::zero());
      close(s);
    } else {
      EXPECT_GE(clock.now() - started, 3s) << "the whole first-packet wait";
      EXPECT_TRUE(logged(Level::debug, "QV71640 microphone cancellation pending while Opening"));
      EXPECT_THAT(microphone_commands(), ElementsAre(0x45));
      EXPECT_TRUE(logged(Level::debug, "reason=activation_cancelled_before_first_packet"));
      keyboard.clear_requests();
      close(s);
      EXPECT_THAT(microphone_commands(), ElementsAre(0x46)) << "sent by the close, after FFF1";
    }
    logs.clear();
    keyboard.clear_requests();
  }
  microphone->go_silent(false);
}

// Holds the thread that logs `held` until a record containing `release` was logged (or
// five real seconds passed), as a thread preempted at that point would be.
class HoldingSink final : public base::log::Sink {
 public:
  HoldingSink(std::string held, std::string release) : held_(std::move(held)), release_(std::move(release)) {}
  void write(const base::log::Record& record) override {
    std::unique_lock lock(mu_);
    if (record.message.find(release_) != std::string_view::npos) {
      released_ = true;
      cv_.notify_all();
    } else if (record.message.find(held_) != std::string_view::npos) {
      held_once_ = true;
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return released_; });
    }
  }
  [[nodiscard]] bool held() {
    std::lock_guard lock(mu_);
    return held_once_;
  }

 private:
  std::string held_;
  std::string release_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool held_once_ = false;
};

// The deadline race: the first valid packet is decoded, but its thread is held before it
// signals, so the 3 s first-packet wait times out with a valid packet counted. The start
// still succeeds (logged with deadline_race=true) and the capture delivers frames.
TEST_F(PcmSourceTest, APacketDecodedAtTheDeadlineStillMakesTheStartReady) {
  microphone->set_speech(tone(15625));
  auto s = prepared();
  logs.clear();
  auto holding = std::make_shared<HoldingSink>("first valid FFF1 packet arrived", "deadline_race=true");
  base::log::add_sink(holding);
  const auto started = clock.now();
  // Only the start's wait must be parked for the clock to move: the held thread is not. Once
  // the first packet is out, each step of the clock first gives that thread a moment to
  // count it and be held, so a thread descheduled before its decode cannot let the whole
  // wait pass first (it would have to miss 3,000 such moments). A moment, not until held:
  // a packet the stream does not count (one sent before it was armed) is never held, and
  // the next one comes only with a later step.
  const std::size_t sent_before = microphone->packets_sent();
  driver.before_advance([&] {
    if (microphone->packets_sent() == sent_before) return;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!holding->held() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // pacing a real-time wait, not a time rule
    }
  });
  auto input = driver.run([&] { return s->start_input_cancellable(std::make_shared<std::atomic<bool>>(false)); }, 1);
  driver.before_advance({});
  base::log::remove_sink(holding);
  ASSERT_TRUE(input.has_value()) << (input.error() ? input.error()->detail() : "cancelled");
  EXPECT_TRUE(holding->held());
  EXPECT_GE(clock.now() - started, 3s) << "the whole first-packet wait";
  EXPECT_TRUE(logged(Level::info, "QV71640 microphone ready control_accepted=true microphone_ready=true "
                                  "first_valid_fff1=true"));
  EXPECT_TRUE(logged(Level::info, "deadline_race=true valid_packets=1"));
  EXPECT_FALSE(logged(Level::info, "deadline_race=false"));
  auto frames = read(**input, 3);
  EXPECT_EQ(frames.size(), 3U) << "armed again after the race";
  drop(*input);
  EXPECT_THAT(microphone_commands(), ElementsAre(0x45, 0x46));
  close(s);
}

TEST_F(PcmSourceTest, HandOffToTheNextCapture) {
  auto s = prepared();
  auto first = start(s);
  ASSERT_TRUE(first.has_value());
  const auto t0 = clock.now();
  auto busy = start(s);
  ASSERT_FALSE(busy.has_value());
  ASSERT_TRUE(busy.error().has_value());
  EXPECT_EQ(busy.error()->kind(), Qv71640FailureKind::Busy);
  EXPECT_EQ(busy.error()->detail(),
            "QV71640 prepared FFF1 subscription still has an active input after bounded cancellation handoff");
  EXPECT_GE(clock.now() - t0, 2s);
  EXPECT_TRUE(logged(Level::debug, "QV71640 PCM: waiting for previous operation to release prepared input"));

  // The previous input is dropped half a second into the wait: the start goes on.
  const auto t1 = clock.now();
  driver.before_advance([&] {
    if (*first && clock.now() - t1 >= 500ms) first->reset();
  });
  auto next = start(s);
  driver.before_advance({});
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(logged(Level::debug, "QV71640 PCM: prepared input handoff completed peripheral_uuid="));
  EXPECT_TRUE(logged(Level::debug, "QV71640 microphone open requested generation=2"))
      << "a start refused by the hand-off never got a generation";
  drop(*next);
  close(s);
}

TEST_F(PcmSourceTest, DisconnectionsAndRepairs) {
  const std::string id(murmex_keyboard::testing::Qv71640MicrophoneEmulator::kPeripheralId);
  microphone->set_speech(tone(240 * 400));
  auto s = prepared();
  {
    SCOPED_TRACE("disconnect while not armed");
    central.disconnect_peripheral(id);
    driver.advance(200ms, 1);
    EXPECT_FALSE(s->is_healthy());
    central.reconnect_peripheral(id);
    driver.advance(200ms, 1);
    EXPECT_TRUE(s->is_healthy());
    EXPECT_TRUE(logged(Level::debug, "QV71640 PCM: FFF1 subscription ready after Bluetooth connection peripheral_uuid="));
  }
  {
    SCOPED_TRACE("disconnect while armed");
    auto input = start(s);
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(read(**input, 2).size(), 2U);
    central.disconnect_peripheral(id);
    std::optional<Qv71640Error> error;
    (void)read(**input, 100, &error);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->display(), "keyboard microphone input was interrupted");
    EXPECT_EQ(error->recovery(), Qv71640RecoveryAction::ReprepareSameDevice);
    EXPECT_EQ(error->detail(), "QV71640 Bluetooth peripheral disconnected");
    std::optional<Qv71640Error> second;
    EXPECT_TRUE(read(**input, 3, &second).empty());
    EXPECT_FALSE(second.has_value()) << "the error comes once";
    drop(*input);
    central.reconnect_peripheral(id);
    driver.advance(200ms, 1);
    EXPECT_TRUE(s->is_healthy());
  }
  {
    SCOPED_TRACE("Bluetooth off and on while armed");
    auto input = start(s);
    ASSERT_TRUE(input.has_value());
    central.set_state(platform::ble::kStatePoweredOff);
    std::optional<Qv71640Error> error;
    (void)read(**input, 100, &error);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->detail(), "QV71640 CoreBluetooth became unavailable while subscribed: CBManagerState(4)");
    drop(*input);
    central.set_state(platform::ble::kStatePoweredOn);
    driver.advance(200ms, 1);
    EXPECT_TRUE(s->is_healthy());
    EXPECT_TRUE(logged(Level::debug, "QV71640 PCM: Bluetooth powered on; reattaching FFF1 subscription"));
  }
  {
    SCOPED_TRACE("a disable is repaired in place");
    auto input = start(s);
    ASSERT_TRUE(input.has_value());
    central.peripheral_disables_notification(id, "FFF1");
    auto frames = read(**input, 20);
    EXPECT_EQ(frames.size(), 20U);
    EXPECT_TRUE(logged(Level::warn, "QV71640 PCM: FFF1 notification was disabled; restoring the same active subscription"));
    EXPECT_TRUE(logged(Level::debug, "QV71640 PCM: FFF1 notification restored for the active subscription"));
    EXPECT_TRUE(s->is_healthy());
    drop(*input);
  }
  {
    SCOPED_TRACE("a disable whose repair is never acknowledged ends the stream");
    central.ignore_notify_requests(true, true);
    central.peripheral_disables_notification(id, "FFF1");
    const auto t0 = clock.now();
    EXPECT_TRUE(driver.advance_until([&] { return logged(Level::debug, "QV71640 PCM: stopping peripheral_uuid="); },
                                     9s, 1));
    EXPECT_GE(clock.now() - t0, 8s);
    EXPECT_FALSE(s->is_healthy());
    EXPECT_TRUE(logged(Level::debug, "diagnostic=restore QV71640 FFF1 notification after unexpected disable: timed out "
                                     "enabling the QV71640 FFF1 notification"));
    central.ignore_notify_requests(true, false);
  }
  close(s);
  EXPECT_EQ(central.peripheral_state(id), platform::ble::kPeripheralConnected) << "never cancelled";
}

// A disconnection while the reader lags, the frames channel full: the reader gets the
// frames that came before it, then the error.
TEST_F(PcmSourceTest, ADisconnectionBehindAFullFramesChannelIsKept) {
  const std::string id(murmex_keyboard::testing::Qv71640MicrophoneEmulator::kPeripheralId);
  microphone->set_speech(tone(240 * 800));
  auto s = prepared();
  auto input = start(s);
  ASSERT_TRUE(input.has_value());
  driver.advance(1s, 1);  // the channel's 8 frames and the worker waiting to add one more
  central.disconnect_peripheral(id);
  // One frame read: the waiting frame fills the channel again, then the disconnection comes.
  auto one = driver.run([&] { return (*input)->next_frame(); }, 2);
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(driver.advance_until([&] { return logged(Level::warn, "QV71640 PCM: connection lost;"); }, 2s, 1));
  std::optional<Qv71640Error> error;
  EXPECT_EQ(read(**input, 100, &error).size(), 8U);
  ASSERT_TRUE(error.has_value()) << "the disconnection reaches the reader";
  EXPECT_EQ(error->detail(), "QV71640 Bluetooth peripheral disconnected");
  EXPECT_EQ(error->recovery(), Qv71640RecoveryAction::ReprepareSameDevice);
  drop(*input);
  close(s);
}

// A consumer that stops reading while armed: the worker waits on the frames channel, the
// notification queue fills, and the value that does not fit ends the stream.
TEST_F(PcmSourceTest, AStalledConsumerOverflowsTheQueue) {
  microphone->set_speech(tone(240 * 800));
  auto s = prepared();
  auto input = start(s);
  ASSERT_TRUE(input.has_value());
  driver.advance(6s, 1);  // 390 packets at 65.1/s: more than the 256 the queue holds
  std::optional<Qv71640Error> error;
  (void)read(**input, 1000, &error);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), Qv71640FailureKind::StreamInterrupted);
  EXPECT_EQ(error->recovery(), Qv71640RecoveryAction::ReleaseSubscription);
  EXPECT_THAT(error->detail(), ::testing::MatchesRegex("QV71640 FFF1 notification queue overflow: dropped [0-9]+ "
                                                        "notification\\(s\\); host could not keep up with real-time audio"));
  EXPECT_FALSE(s->is_healthy());
  drop(*input);
  close(s);
}

TEST_F(PcmSourceTest, SlowDeliveryIsWarnedOncePerCapture) {
  for (const double rate : {50.0, 60.0}) {
    SCOPED_TRACE(rate);
    logs.clear();
    microphone->set_packet_rate(rate);
    auto s = prepared();
    auto input = start(s);
    ASSERT_TRUE(input.has_value());
    EXPECT_GE(read(**input, 150).size(), 150U);  // about 4.5 s
    EXPECT_EQ(count_logged("QV71640 FFF1 delivery is slow: observed"), rate < 55.34 ? 1U : 0U);
    if (rate < 55.34) {
      EXPECT_TRUE(logged(Level::warn, "QV71640 PCM: QV71640 FFF1 delivery is slow: observed 50.0 packet(s)/s"));
    }
    drop(*input);
    close(s);
  }
}

}  // namespace
}  // namespace murmex_keyboard::qv71640::audio
