// The keyboard microphone of the application over BlueZ: a scripted BlueZ on a private
// system bus with the QV71640 keyboard connected, its HID interface listed on the
// Bluetooth bus with its address as serial number, and the product's device management
// making its central over BlueZ. A keyboard voice start captures the notified packets
// through that central, decodes them and streams the speech to the scripted recognition
// server, whose final comes back as the dictated text; then what BlueZ's failures and a
// keyboard lost mid-stream answer, with the start-up entry naming the Linux cause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "../../voice_session/tests/live_session_fixture.h"
#include "app_lib/murmex_devices/devices.h"
#include "app_lib/startup_service.h"
#include "app_lib/voice_session/stop.h"
#include "base/log/sink.h"
#include "base/log/testing/capture_sink.h"
#include "base/process/run.h"
#include "murmex_keyboard/driver/scan.h"
#include "murmex_keyboard/qv71640/audio/decoder.h"
#include "murmex_keyboard/qv71640/audio/lease_ledger.h"
#include "murmex_keyboard/testing/bluez_keyboard.h"

namespace app_lib::murmex_devices::test {
namespace {

using murmex_keyboard::testing::BluezKeyboard;
using voice_input::test::LiveSessionTest;
using namespace std::chrono_literals;
namespace ka = voice_input::keyboard_audio;
namespace ss = startup_service;

// The packets the keyboard notifies: two seconds of the fixture's speech.
const std::vector<std::vector<std::uint8_t>>& speech_packets() {
  static const auto packets =
      murmex_keyboard::testing::fixture_speech_packets(MURMEX_KEYBOARD_FIXTURES "/speech_15625.wav", 130);
  return packets;
}

// What the product's decoder makes of them at the session's 16 kHz.
std::vector<float> decoded_speech() {
  auto decoder = murmex_keyboard::qv71640::audio::Qv71640AudioDecoder::with_output_sample_rate(16000);
  std::vector<float> out;
  for (const auto& p : speech_packets()) {
    auto frames = decoder.process_packet(p);
    EXPECT_TRUE(frames);
    if (!frames) break;
    for (const auto& f : *frames) out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Loudness per 20 ms block.
std::vector<double> envelope(const std::vector<float>& samples) {
  std::vector<double> out;
  for (std::size_t at = 0; at + 320 <= samples.size(); at += 320) {
    double sum = 0;
    for (std::size_t i = at; i < at + 320; ++i) sum += double(samples[i]) * samples[i];
    out.push_back(std::sqrt(sum / 320));
  }
  return out;
}

// The best correlation of the two envelopes within half a second of lag either way.
double envelope_match(const std::vector<float>& sent, const std::vector<float>& received) {
  const auto a = envelope(sent);
  const auto b = envelope(received);
  double best = -1;
  for (int lag = -25; lag <= 25; ++lag) {
    std::vector<double> x, y;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const auto j = static_cast<std::ptrdiff_t>(i) + lag;
      if (j < 0 || j >= static_cast<std::ptrdiff_t>(b.size())) continue;
      x.push_back(a[i]);
      y.push_back(b[static_cast<std::size_t>(j)]);
    }
    if (x.size() < a.size() / 2) continue;
    const auto mean = [](const std::vector<double>& v) {
      double s = 0;
      for (double e : v) s += e;
      return s / double(v.size());
    };
    const double mx = mean(x), my = mean(y);
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      sxy += (x[i] - mx) * (y[i] - my);
      sxx += (x[i] - mx) * (x[i] - mx);
      syy += (y[i] - my) * (y[i] - my);
    }
    if (sxx > 0 && syy > 0) best = std::max(best, sxy / std::sqrt(sxx * syy));
  }
  return best;
}

// Half a second of silence, then a 1 kHz tone and after it a 3 kHz one, each at half of
// full scale, made by sox and 64 of the keyboard's packets long (0.98304 s: 15360
// samples at 15625 Hz), as the keyboard's packets.
constexpr std::size_t kSilentPackets = 32;
constexpr std::size_t kTonePackets = 64;
std::vector<std::vector<std::uint8_t>> tone_packets() {
  std::vector<std::int16_t> pcm(240 * kSilentPackets, 0);
  for (const char* hz : {"1000", "3000"}) {
    auto made = base::process::run({.program = "/usr/bin/sox",
                                    .args = {"-n", "-r", "15625", "-c", "1", "-b", "16", "-e", "signed", "-t", "raw",
                                             "-", "synth", "0.98304", "sine", hz, "vol", "0.5"}},
                                   {.stdout_cap = std::size_t{1} << 20});
    if (!made || !made->status.success() || made->stdout_data.size() != 2 * 240 * kTonePackets) return {};
    const std::size_t at = pcm.size();
    pcm.resize(at + 240 * kTonePackets);
    std::memcpy(pcm.data() + at, made->stdout_data.data(), made->stdout_data.size());
  }
  murmex_keyboard::testing::Qv71640AdpcmEncoder encoder;
  return encoder.encode_all(pcm);
}

// The steady-clock instant the stop's Commit went to the pipeline: the stop marks
// "commit_requested" on the dictation's latency trace, which logs it, right after
// queueing the Commit, whose sending is the capture's end.
class CommitStamp final : public base::log::Sink {
 public:
  void write(const base::log::Record& record) override {
    if (record.message.find("stage=commit_requested") == std::string_view::npos) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (!at_) at_ = now;
  }
  std::optional<std::chrono::steady_clock::time_point> at() const {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

class BluezKeyboardVoiceTest : public LiveSessionTest {
 protected:
  void SetUp() override {
    LiveSessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app.manage(std::make_shared<voice_input::VoiceStopOptions>(
        voice_input::VoiceStopOptions{.clock = stop_clock})));
    if (!keyboard.start(host)) {
      if (!keyboard.bus.skip_reason().empty()) GTEST_SKIP() << keyboard.bus.skip_reason();
      FAIL() << keyboard.bus.error();
    }
  }
  void TearDown() override {
    LiveSessionTest::TearDown();
    if (managed) {
      auto& state = ka::subscription_state(app);
      // The prepared subscription closes while BlueZ and the keyboard are still there, after
      // any repair that holds the registry (whose waits run on the runtime's clock).
      auto closing = rt.spawn(state.registry->sync_target(std::nullopt));
      EXPECT_TRUE(voice_input::test::live::drive_clock_until(*clock, [&] { return closing.is_finished(); }, 30s));
      (void)closing.blocking_join();
    }
    // The runtime stops while the keyboard, its host, ledger and clock (this fixture's
    // members, which the device management points at) are still there: the base fixture's
    // runtime outlives them, and a capture closing on a blocking thread then would wait on
    // a clock whose timer thread is gone.
    rt.shutdown();
    // The scripted side comes back only once nothing of the device management runs: its
    // registry is none, and a discovery still running would meet that.
    if (managed) {
      auto& state = ka::subscription_state(app);
      state.devices = std::move(scripted_devices);
      state.registry = std::move(scripted_registry);
    }
    keyboard.stop_speaking();
  }

  // The product's device management over this keyboard platform: it makes the
  // microphone's central over BlueZ and its start-up entry follows that central.
  void manage_devices() {
    murmex_devices::manage_murmex_devices(
        app, {.keyboard = &platform, .audio = {.hid = &host, .central = nullptr, .clock = &keyboard_clock, .ledger = &ledger},
              .remote_scan_window = 0ms});
    auto& state = ka::subscription_state(app);
    auto made = murmex_devices::make_keyboard_audio_state(
        app, {&host, devices_state(app).audio_central, &keyboard_clock, &ledger});
    scripted_devices = std::exchange(state.devices, made->devices);
    scripted_registry = std::exchange(state.registry, made->registry);
    managed = true;
    bluetooth_entry::spawn(app);
  }

  // Discovery's scan, projection and routing (this application has no main loop for the
  // scan's hop): the keyboard's microphone is forced as the input and prepared.
  base::Status discover_and_route() {
    auto scanned = murmex_keyboard::driver::scan_keyboards(platform, std::nullopt);
    if (!scanned) return std::unexpected(scanned.error());
    rt.block_on(murmex_keyboard::driver::enrich_keyboard_capabilities(platform, rt, *scanned, false, 0ms));
    auto devices = murmex_devices::project_murmex_device_candidates(*scanned);
    auto forced = murmex_devices::forced_keyboard_audio_input(devices);
    EXPECT_TRUE(forced) << "the Bluetooth QV71640 with its physical identity is the microphone";
    if (!forced) return base::fail("no keyboard microphone");
    EXPECT_EQ(forced->peripheral_uuid, BluezKeyboard::kPeripheralId);
    microphone = *forced;
    return rt.block_on(murmex_devices::synchronize_keyboard_audio_routing(app, devices, forced, true));
  }

  // Waits (bounded, real time) until `done`, moving the runtime's clock with real time.
  template <class F>
  bool paced_until(F done, std::chrono::seconds limit = 20s) {
    const auto began = std::chrono::steady_clock::now();
    const auto clock_began = clock->now();
    while (!done()) {
      const auto real = std::chrono::steady_clock::now() - began;
      if (real > limit) return false;
      if (clock->pending() > 0 && clock->now() - clock_began < real) {
        clock->advance(2ms);
      } else {
        std::this_thread::sleep_for(200us);  // pacing a real-time wait, not a time rule
      }
    }
    return true;
  }

  voice_input::VoiceStartResult paced_start() {
    auto job = rt.spawn(voice_input::start_voice_input_internal(app, voice_input::manager_slot(app), client_request()));
    EXPECT_TRUE(paced_until([&] { return job.is_finished(); }));
    auto done = job.blocking_join();
    EXPECT_TRUE(done.has_value());
    return done ? std::move(*done) : std::unexpected(voice_input::VoiceInputOperationError("start task failed"));
  }

  // The key's release: the stop, with only the stop's polls moving on (the runtime's clock
  // stands still while the server's final is on its way, so the commit's wait for it
  // cannot run out on a loaded machine); the recognised text is the server's final.
  void stop_with_the_final() {
    auto stop = rt.spawn(voice_input::stop_voice_input_core_with_metadata(
        voice_input::manager_slot(app), app, std::string("c-1"), "main", std::nullopt,
        voice_input::VoiceStopReason::PttRelease));
    ASSERT_TRUE(voice_input::test::live::drive_clock_until(*stop_clock, [&] { return stop.is_finished(); }, 20s));
    auto stopped = stop.blocking_join();
    ASSERT_TRUE(stopped && *stopped) << (stopped ? stopped->error().into_message() : stopped.error().message);
    EXPECT_EQ((*stopped)->text, voice_input::test::live::kFinal);
  }

  bool window_event(std::string_view name) {
    for (const auto& e : fake_windows->emitted()) {
      if (e.event == name) return true;
    }
    return false;
  }

  // The server's audio packets as samples.
  std::vector<float> received_audio() const {
    std::vector<float> out;
    for (const auto& frame : volcano->frames()) {
      if (frame.message_type == 2) voice_input::test::live::append_packet_samples(frame.payload, out);
    }
    return out;
  }

  std::optional<ss::StartupServiceSnapshot> entry_once(ss::StartupServiceStatus status, std::string_view cause) {
    std::optional<ss::StartupServiceSnapshot> entry;
    (void)paced_until([&] {
      entry = app.state<ss::StartupServiceRegistry>().get("bluetooth_le");
      return entry && entry->status == status && entry->message == cause;
    }, 5s);
    return entry;
  }

  std::shared_ptr<base::rt::ManualClock> stop_clock = std::make_shared<base::rt::ManualClock>();
  base::rt::RealClock keyboard_clock;
  platform::fake::FakeHidHost host;
  BluezKeyboard keyboard{keyboard_clock};
  murmex_keyboard::qv71640::audio::LeaseLedger ledger{keyboard_clock};
  murmex_keyboard::driver::KeyboardPlatform platform{.hid = &host,
                                                     .centrals = &platform::ble::bluez_central_factory(),
                                                     .adapters = &platform::ble::bluez_adapter_manager(),
                                                     .clock = &keyboard_clock};
  bool managed = false;
  std::optional<app_settings::KeyboardAudioInput> microphone;  // what discovery found
  base::log::testing::CaptureSink logs;
  std::shared_ptr<ka::KeyboardDeviceManagement> scripted_devices;
  std::shared_ptr<murmex_keyboard::qv71640::audio::Qv71640SubscriptionRegistry> scripted_registry;
};

TEST_F(BluezKeyboardVoiceTest, AKeyboardVoiceStartDictatesTheNotifiedSpeech) {
  ASSERT_FALSE(speech_packets().empty()) << "no fixture speech";
  keyboard.add_adapter_and_keyboard(true);
  manage_devices();
  EXPECT_TRUE(entry_once(ss::StartupServiceStatus::ready, bluetooth_entry::linux_cause(platform::ble::kStatePoweredOn)));
  ASSERT_TRUE(discover_and_route());
  const auto commands_before = keyboard.hid.commands().size();
  keyboard.speak(speech_packets());

  auto id = paced_start();
  ASSERT_TRUE(id) << id.error().into_message();
  ASSERT_TRUE(paced_until([&] { return window_event("voice-input-started"); }));
  const auto sent = decoded_speech();
  // The speech reaches the server; the keyboard then falls silent (what it sent before the
  // capture attached is not heard).
  ASSERT_TRUE(paced_until([&] { return received_audio().size() + 4800 >= sent.size(); }))
      << received_audio().size() << " of " << sent.size() << " samples";
  auto heard = received_audio().size();
  auto quiet_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(paced_until([&] {
    if (const auto now = received_audio().size(); now != heard) {
      heard = now;
      quiet_since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - quiet_since > 300ms;
  }));

  stop_with_the_final();  // the caller is done with the pipeline: the capture ends
  if (HasFatalFailure()) return;

  const auto received = received_audio();
  EXPECT_GT(envelope_match(sent, received), 0.8) << "the server heard something else than the notified speech";
  EXPECT_TRUE(volcano->violations().empty()) << ::testing::PrintToString(volcano->violations());
  // The keyboard's microphone ran from the start to the stop; the link stays up.
  EXPECT_TRUE(paced_until([&] { return keyboard.hid.microphone_runtime() == 0; }));
  std::vector<std::uint8_t> commands;
  const auto all = keyboard.hid.commands();
  for (auto c = all.begin() + static_cast<std::ptrdiff_t>(commands_before); c != all.end(); ++c) {
    if (*c == 0x45 || *c == 0x46) commands.push_back(*c);
  }
  EXPECT_THAT(commands, ::testing::ElementsAre(0x45, 0x46));
  for (const auto& call : keyboard.bus.calls()) EXPECT_FALSE(call.starts_with("Disconnect")) << call;
}

// A tone that runs right up to the stop (the key's release), another sound after it:
// what the keyboard recorded until the stop reaches the recogniser ahead of the commit,
// nothing missing inside it, also what was still on its way from the keyboard at the
// stop, and of the sound after it no more than went out before the stop. The figures
// are printed (bench/tone_at_release.sh reads them).
TEST_F(BluezKeyboardVoiceTest, AToneUpToTheStopReachesTheRecogniserWhole) {
  const auto packets = tone_packets();
  ASSERT_EQ(packets.size(), kSilentPackets + 2 * kTonePackets) << "sox made no tones";
  keyboard.add_adapter_and_keyboard(true);
  manage_devices();
  ASSERT_TRUE(discover_and_route());
  keyboard.speak(packets);
  auto id = paced_start();
  ASSERT_TRUE(id) << id.error().into_message();
  platform::bluez_testing::ScriptedBluez::StreamProgress progress;
  ASSERT_TRUE(paced_until([&] {
    progress = keyboard.bus.stream_progress();
    return progress.sent >= kSilentPackets + kTonePackets;
  }));
  const auto released = std::chrono::steady_clock::now();  // the tone's last packet went out
  const auto commit = std::make_shared<CommitStamp>();
  base::log::add_sink(commit);
  stop_with_the_final();
  base::log::remove_sink(commit);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(commit->at()) << "the stop logged no commit_requested mark";

  // The audio as the server received it, each sample with its packet's arrival.
  std::vector<float> samples;
  std::vector<std::chrono::steady_clock::time_point> arrived;
  for (const auto& frame : volcano->frames()) {
    if (frame.message_type != 2) continue;
    voice_input::test::live::append_packet_samples(frame.payload, samples);
    arrived.resize(samples.size(), frame.received);
  }
  // Each 2 ms window as silent, the tone (4 zero crossings at 1 kHz) or the sound after
  // it (12 at 3 kHz). The input processing takes a steady tone down (to about an eighth
  // within half a second) while the silence stays silent, so the level bound is low.
  enum class Heard { silent, tone, later };
  constexpr std::size_t kWindow = voice_input::test::live::kAudioWindow;
  std::vector<Heard> windows;
  for (const auto& w : voice_input::test::live::audio_windows(samples)) {
    windows.push_back(w.rms < 0.005 ? Heard::silent : w.crossings < 8 ? Heard::tone : Heard::later);
  }
  const auto first = std::ranges::find(windows, Heard::tone);
  ASSERT_NE(first, windows.end()) << "no tone reached the server";
  const auto last = std::find(std::make_reverse_iterator(windows.end()), std::make_reverse_iterator(first), Heard::tone);
  const auto tone_windows = std::distance(first, last.base());
  const auto after_windows = std::count(last.base(), windows.end(), Heard::later);
  EXPECT_EQ(std::count(first, last.base(), Heard::silent), 0) << "no part of the tone is missing inside it";
  EXPECT_TRUE(volcano->violations().empty()) << ::testing::PrintToString(volcano->violations());
  const double played_ms = 240.0 * kTonePackets / 15.625;
  const std::size_t last_sample = static_cast<std::size_t>(std::distance(windows.begin(), last.base())) * kWindow - 1;
  const double lost_ms = std::max(0.0, played_ms - 2.0 * double(tone_windows));
  const double after_ms = 2.0 * double(after_windows);
  const double after_sent_ms = double(progress.sent - kSilentPackets - kTonePackets) * 240.0 / 15.625;
  // The stop's place on the keyboard's recording line, in its packets: the keyboard
  // sends each packet once it is recorded, at its rate from the stream's start, so at the
  // look it had sent `progress.sent`, and by the Commit the packets recorded since its
  // last send; the packet under way at the Commit counts whole. The sound after the tone
  // that reached the recogniser is counted in its samples (16 kHz, 240 keyboard samples
  // at 15625 Hz a packet) against the samples of it the keyboard recorded before that
  // place, give or take one 2 ms window where the sound's edge falls inside. Natively the
  // Commit follows the look within a packet; under emulation it comes several later.
  constexpr double kPacketSeconds = 240.0 / 15625.0;
  constexpr double kOutputPerPacket = 240.0 * 16000.0 / 15625.0;
  const double since_look = std::chrono::duration<double>(*commit->at() - progress.last).count();
  const double stop_packets = double(progress.sent) + std::max(0.0, since_look) / kPacketSeconds + 1.0;
  const double after_recorded =
      std::max(0.0, stop_packets - double(kSilentPackets + kTonePackets)) * kOutputPerPacket;
  const auto after_samples = static_cast<double>(after_windows) * double(kWindow);
  EXPECT_LE(lost_ms, 2.5) << "the tone's end was cut off";
  EXPECT_LE(after_samples, after_recorded + double(kWindow))
      << "sound recorded after the stop got in: the stop fell at packet " << stop_packets << " of the keyboard's "
      << "line (" << progress.sent << " sent at the look)";
  std::printf("tone at release (keyboard microphone): tone end lost %.0f ms, last tone sample at the recogniser "
              "%+.0f ms after the release, %.0f ms of the sound after the tone (%.0f ms of it sent before the "
              "release)\n",
              lost_ms, std::chrono::duration<double, std::milli>(arrived[last_sample] - released).count(), after_ms,
              after_sent_ms);
}

// The keyboard leaves mid-stream: the session ends with the interruption at once, and
// nothing asks BlueZ to disconnect it.
TEST_F(BluezKeyboardVoiceTest, AKeyboardLostMidStreamInterruptsTheSession) {
  keyboard.add_adapter_and_keyboard(true);
  manage_devices();
  ASSERT_TRUE(discover_and_route());
  keyboard.speak(speech_packets());
  auto id = paced_start();
  ASSERT_TRUE(id) << id.error().into_message();
  ASSERT_TRUE(paced_until([&] { return received_audio().size() > 3200; }));
  const auto lost_at = std::chrono::steady_clock::now();
  keyboard.bus.script("TakeAway", std::string(BluezKeyboard::kAddress));
  ASSERT_TRUE(paced_until([&] { return window_event("voice-input-error"); }, 10s))
      << ::testing::PrintToString(hub->lines());
  EXPECT_LT(std::chrono::steady_clock::now() - lost_at, 5s);
  std::string shown;
  for (const auto& e : fake_windows->emitted()) {
    if (e.event == "voice-input-error") shown = e.payload;
  }
  EXPECT_THAT(shown, ::testing::HasSubstr("keyboard microphone input was interrupted"));
  // The repair that follows gives up on the absent keyboard (within its budget on the
  // runtime's clock) before the keyboard side goes.
  EXPECT_TRUE(voice_input::test::live::drive_clock_until(
      *clock, [&] { return logs.contains("Proactive QV71640 source repair completed ready=false"); }, 30s));
  for (const auto& call : keyboard.bus.calls()) EXPECT_FALSE(call.starts_with("Disconnect")) << call;
}

struct Failure {
  const char* name;
  std::function<void(BluezKeyboard&)> script;
  int state;
};
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }
class BluezKeyboardFailureTest : public BluezKeyboardVoiceTest, public ::testing::WithParamInterface<Failure> {};

// Without a powered adapter or without bluetoothd the preparation answers its state at
// once, a voice start from the keyboard the user chose answers that failure (its microphone
// is unavailable) without falling back to another microphone, and the start-up entry names
// the Linux cause.
TEST_P(BluezKeyboardFailureTest, AnswersItsStateAndTheEntryNamesTheCause) {
  GetParam().script(keyboard);
  manage_devices();
  const auto state = GetParam().state;
  EXPECT_TRUE(entry_once(ss::StartupServiceStatus::failed, bluetooth_entry::linux_cause(state)))
      << bluetooth_entry::linux_cause(state);
  const auto began = std::chrono::steady_clock::now();
  auto routed = discover_and_route();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_FALSE(routed);
  EXPECT_TRUE(logs.contains(
      fmt::format("diagnostic=CoreBluetooth is unavailable for QV71640 audio: CBManagerState({})", state)))
      << (routed ? "" : routed.error());
  ASSERT_TRUE(microphone);
  voice_input::test::prefer(app, ka::preferred_input::Keyboard{microphone->device_id, microphone->display_name,
                                                               microphone->peripheral_uuid, microphone->service_uuid});
  const auto asked = std::chrono::steady_clock::now();
  auto id = paced_start();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().into_message(), "open selected keyboard microphone: keyboard microphone is unavailable");
  EXPECT_EQ(mic->streams_built(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Bluez, BluezKeyboardFailureTest,
    ::testing::Values(Failure{"PoweredOff", [](BluezKeyboard& k) { k.add_adapter_and_keyboard(false); },
                              platform::ble::kStatePoweredOff},
                      Failure{"NoAdapter", [](BluezKeyboard&) {}, platform::ble::kStateUnsupported},
                      Failure{"NoBluetoothd", [](BluezKeyboard& k) { k.bus.stop_bluez(); },
                              platform::ble::kStateUnsupported}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace app_lib::murmex_devices::test
