// Sessions started for real and ended by stop and cancel: the scripted Volcano server over
// wss reached through the normalised cloud voice settings with the account token as bearer,
// real pipelines, the system host on a fake capture device and the keyboard host on the
// fake keyboard source, both playing espeak-ng speech. The runtime's clock stands still once
// the speech is sent, so the commit waits for the server's final; the stop polls on a clock
// of its own that the test moves.
#include <gtest/gtest.h>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <sstream>
#include <unistd.h>

#include "app_lib/llm/config.h"
#include "app_lib/local_data.h"
#include "app_lib/polish/storage.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_session/keyboard_pre_roll.h"
#include "app_lib/voice_session/policy.h"
#include "app_lib/voice_session/pre_roll.h"
#include "base/log/testing/capture_sink.h"
#include "base/process/run.h"
#include "app_lib/voice_session/session.h"
#include "app_lib/voice_session/stop.h"
#include "app_lib/voice_dictionary/dictionary.h"
#include "app_lib/voice_personalization/module.h"
#include "app_lib/voice_personalization/store.h"
#include "app_lib/run.h"
#include "app_lib/startup_service.h"
#include "base/http/testing/scripted_server.h"
#include "base/runtime/oneshot.h"
#include "live_session_fixture.h"
#include "../../account/tests/account_fixture.h"
#include "../../murmex_devices/tests/emulated_keyboards.h"
#include "app_lib/murmex_devices/devices.h"
#include "murmex_keyboard/driver/scan.h"
#include "kivo_voice_provider/testing/volcano_server.h"
#include "platform/fake/audio_devices.h"
#include "platform/fake/shortcuts.h"

namespace app_lib::voice_input::test {
namespace {
using namespace live;

// True when `wanted` appear in `lines` in this order (other lines between them).
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const auto& line : lines) {
    if (next < wanted.size() && line.rfind(wanted[next], 0) == 0) ++next;
  }
  return next == wanted.size();
}

class SessionEndToEndTest : public LiveSessionTest {
 protected:
  void SetUp() override {
    LiveSessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app.manage(std::make_shared<VoiceStopOptions>(
        VoiceStopOptions{.clock = stop_clock})));
    ASSERT_TRUE(app.manage(std::make_shared<VoiceSessionTextDelivery>(VoiceSessionTextDelivery{record_delivery()})));
  }
  void TearDown() override {
    LiveSessionTest::TearDown();
    if (keyboards) {
      // The prepared subscription closes on the runtime; then the runtime's other tasks
      // that use the keyboard (the repair after each session among them) end before the
      // state they read is put back and the emulated keyboard goes.
      keyboards->close_prepared();
      rt.shutdown();
      auto& state = ka::subscription_state(app);
      state.devices = std::move(scripted_keyboard);
      state.registry = std::move(scripted_registry);
      keyboards.reset();
    }
  }

  // The keyboard microphone through the product's device management over the emulated
  // Bluetooth QV71640: its discovery's projection and routing (this application has no
  // main loop for the scan's hop) force it as the input and prepare its subscription.
  void use_emulated_keyboard() {
    keyboards = std::make_unique<murmex_devices::test::EmulatedKeyboards>();
    std::vector<std::int16_t> pcm(speech.size());
    std::transform(speech.begin(), speech.end(), pcm.begin(), [](float v) {
      return static_cast<std::int16_t>(std::clamp(v, -1.0F, 1.0F) * 32767.0F);
    });
    keyboards->microphone.set_speech(std::move(pcm));
    keyboards->plug_bluetooth_qv71640();
    keyboards->start_pacing();
    // The module's state, for the repairs of the voice path (whose discovery fails here
    // for want of a main loop).
    murmex_devices::manage_murmex_devices(app, {.keyboard = &keyboards->platform,
                                                .audio = keyboards->audio(),
                                                .remote_scan_window = std::chrono::milliseconds(0)});
    auto& state = ka::subscription_state(app);
    auto managed = murmex_devices::make_keyboard_audio_state(app, keyboards->audio());
    scripted_keyboard = std::exchange(state.devices, managed->devices);
    scripted_registry = std::exchange(state.registry, managed->registry);
    keyboards->track(rt, state.registry);

    auto scanned = murmex_keyboard::driver::scan_keyboards(keyboards->platform, std::nullopt);
    ASSERT_TRUE(scanned) << scanned.error();
    rt.block_on(murmex_keyboard::driver::enrich_keyboard_capabilities(keyboards->platform, rt, *scanned, false,
                                                                      std::chrono::milliseconds(0)));
    auto devices = murmex_devices::project_murmex_device_candidates(*scanned);
    auto forced = murmex_devices::forced_keyboard_audio_input(devices);
    ASSERT_TRUE(forced);
    auto routed = rt.block_on(murmex_devices::synchronize_keyboard_audio_routing(app, devices, forced, true));
    ASSERT_TRUE(routed) << routed.error();
    microphone_commands_before = keyboard_microphone_commands().size();
  }
  // Microphone commands the keyboard received (0x45 start, 0x46 stop, 0x47 probe).
  std::vector<std::uint8_t> keyboard_microphone_commands() const {
    std::vector<std::uint8_t> out;
    for (auto c : keyboards->bluetooth.commands()) {
      if (c >= 0x45 && c <= 0x47) out.push_back(c);
    }
    return out;
  }
  // Microphone commands since the preparation.
  std::vector<std::uint8_t> microphone_commands() const {
    auto all = keyboard_microphone_commands();
    return {all.begin() + static_cast<std::ptrdiff_t>(microphone_commands_before), all.end()};
  }
  bool keyboard_capturing() { return rt.block_on(ka::subscription_state(app).registry->has_active_input()); }

  // A shortcut press with its bound surface and a stored delivery target lease.
  DeliveryOperationReceipt press() {
    auto decision = shortcuts->handle_gesture(kTap);
    EXPECT_TRUE(decision.token.has_value());
    auto surface = shortcuts->begin_and_bind_voice_surface("toggle", *decision.token);
    EXPECT_TRUE(surface.has_value());
    auto stored = delivery::set_active_delivery_target_lease(lease, {decision.token, std::nullopt, surface});
    EXPECT_TRUE(stored.has_value());
    return stored.value_or(DeliveryOperationReceipt{});
  }
  // Moves only the stop's clock, one poll pause at a time, until `done`.
  template <class F>
  bool drive_stop_until(F done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (stop_clock->pending() > 0) {
        stop_clock->advance(kStopPollPause);
      } else {
        std::this_thread::sleep_for(200us);  // pacing a real-time wait, not a time rule
      }
    }
    return true;
  }

  // Starts, waits until the turn listens, lets the device talk and waits for the audio to
  // reach the server; from here the runtime clock stands still. The emulated keyboard's
  // clock stands still from its start until the server has the session's connection:
  // paced on, it would record as fast as the pipeline reads while the connection is made
  // in real time, burning the processor that connection needs.
  void start_and_speak(VoiceStartRequest request, bool from_keyboard) {
    const std::size_t frames_before = volcano->frames().size();
    auto id = start(std::move(request));
    ASSERT_TRUE(id) << id.error().into_message();
    if (keyboards) keyboards->stop_pacing();
    ASSERT_TRUE(drive_until([&] {
      for (const auto& e : fake_windows->emitted()) {
        if (e.event == "voice-input-started") return true;
      }
      return false;
    }));
    if (keyboards) {
      // The full client request arrived: the connection is up on both sides.
      ASSERT_TRUE(drive_until([&] { return volcano->frames().size() > frames_before; }));
      keyboards->start_pacing();
    } else if (from_keyboard) {
      keyboard_gate->store(true);  // the scripted keyboard
    } else {
      mic->release_capture();
    }
    ASSERT_TRUE(drive_until([&] { return volcano->frames().size() >= frames_before + 6; }));
  }
  std::vector<std::string> emitted_names() {
    std::vector<std::string> names;
    for (const auto& e : fake_windows->emitted()) names.push_back(e.event);
    return names;
  }
  bool slot_empty() {
    return with_slot([](VoiceInputManagerSlot& s) { return !s.manager->active.has_value(); });
  }
  std::uint64_t lease_revision() {
    std::lock_guard lock(delivery::delivery_runtime().active_lease_mu);
    return delivery::delivery_runtime().active_lease.revision;
  }
  // Pipeline, host and engine ended; the microphone stopped or released.
  void expect_everything_ended(bool from_keyboard, std::size_t streams = 1) {
    EXPECT_TRUE(volcano->wait_for_ended(streams, 20s)) << "the engine's stream ended";
    if (from_keyboard && keyboards) {
      EXPECT_TRUE(drive_until([&] { return microphone_commands().size() == 2 * streams; }, false))
          << "keyboard microphone stopped";
      for (std::size_t i = 0; i < microphone_commands().size(); ++i) {
        EXPECT_EQ(microphone_commands()[i], i % 2 == 0 ? 0x45 : 0x46) << i;
      }
      EXPECT_TRUE(drive_until([&] { return !keyboard_capturing(); }, false))
          << "the registry's capture released";
    } else if (from_keyboard) {
      EXPECT_TRUE(drive_until([&] { return journal->count("destroy") == static_cast<int>(streams); }, false))
          << "keyboard microphone released";
    } else {
      EXPECT_TRUE(drive_until([&] { return !mic->playing(); }, false)) << "system microphone stopped";
    }
  }

  VoiceSessionTextDeliverer record_delivery() {
    return [this](AppHandle, DeliveryOperationReceipt r, VoiceSurfaceRevision surface, std::string text,
                  std::string, std::optional<delivery::DeliveryProfileContext>,
                  std::optional<delivery::FocusedAppProfileContext>, std::optional<delivery::DeliveryTargetLease> l)
               -> boost::asio::awaitable<base::Result<delivery::TextDeliveryOutcome>> {
      std::lock_guard lock(delivered_mu);
      delivered.push_back({std::move(text), r, surface, std::move(l)});
      co_return delivery::TextDeliveryOutcome::delivered();
    };
  }
  struct Delivered {
    std::string text;
    DeliveryOperationReceipt receipt;
    VoiceSurfaceRevision surface;
    std::optional<delivery::DeliveryTargetLease> lease;
  };
  std::mutex delivered_mu;
  std::vector<Delivered> delivered;

  // The stop's clock moves a poll pause each time the stop polls, as fast as it polls.
  std::shared_ptr<base::rt::ManualClock> stop_clock = std::make_shared<base::rt::ManualClock>();
  std::unique_ptr<murmex_devices::test::EmulatedKeyboards> keyboards;
  std::shared_ptr<ka::KeyboardDeviceManagement> scripted_keyboard;
  std::shared_ptr<murmex_keyboard::qv71640::audio::Qv71640SubscriptionRegistry> scripted_registry;
  std::size_t microphone_commands_before = 0;
  delivery::DeliveryTargetLease lease{{}, {}, delivery::SessionDeliveryLease{"route"}, {}, true};
};

struct HostCase {
  const char* name;
  bool shortcut;
  bool keyboard;
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }
class StopFromEachHostTest : public SessionEndToEndTest, public ::testing::WithParamInterface<HostCase> {};

// A shortcut start stopped by the page command delivers the server's final with its
// receipt and lease; a client start stopped with its id returns it. Either way the events
// and marks come in order and nothing is left running.
TEST_P(StopFromEachHostTest, StopReturnsTheServersFinalAndEndsEverything) {
  const HostCase& c = GetParam();
  if (c.keyboard) use_emulated_keyboard();
  if (HasFatalFailure()) return;
  std::optional<DeliveryOperationReceipt> receipt;
  if (c.shortcut) receipt = press();
  start_and_speak(c.shortcut ? shortcut_request(*receipt) : client_request(), c.keyboard);
  if (HasFatalFailure()) return;
  const VoiceSurfaceRevision surface =
      with_slot([](VoiceInputManagerSlot& s) { return *s.manager->active->surface_generation; });

  if (c.shortcut) {
    auto job = rt.spawn(stop_voice_input_page(app, "floater", StopVoiceInputArgs{}));
    ASSERT_TRUE(drive_stop_until([&] { return job.is_finished(); }));
    auto answer = job.blocking_join();
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : answer.error().message);
    EXPECT_EQ(**answer, kFinal);
    std::lock_guard lock(delivered_mu);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].text, kFinal);
    EXPECT_EQ(delivered[0].surface, surface);
    EXPECT_EQ(delivered[0].receipt.gate_token, receipt->gate_token);
    EXPECT_EQ(delivered[0].receipt.lease_revision, *receipt->lease_revision + 1);
    EXPECT_EQ(delivered[0].lease, lease);
    EXPECT_EQ(scripted_delivery->calls(), (std::vector<std::string>{"finalize Delivered"}));
  } else {
    auto job = rt.spawn(stop_voice_input_core_with_metadata(manager_slot(app), app, std::string("c-1"), "main",
                                                            std::nullopt, VoiceStopReason::PttRelease));
    ASSERT_TRUE(drive_stop_until([&] { return job.is_finished(); }));
    auto stopped = job.blocking_join();
    ASSERT_TRUE(stopped && *stopped) << (stopped ? stopped->error().into_message() : stopped.error().message);
    EXPECT_EQ((*stopped)->text, kFinal);
    EXPECT_EQ((*stopped)->asr_text, kFinal);
    EXPECT_EQ((*stopped)->surface_revision, surface);
    EXPECT_TRUE((*stopped)->pipeline_handle) << "keeps the pipeline until the caller is done";
    // The pipeline stores the final before it sends the final partial and the processing
    // state, so the stop can return first: wait for them, then check their order.
    const std::vector<std::string> wanted = {
        "c-1 voice.turn_state_changed", "c-1 voice.started", std::string("c-1 voice.partial {\"text\":\"") + kFinal,
        "c-1 voice.turn_state_changed {\"source_window\":\"main\",\"state\":\"processing\""};
    EXPECT_TRUE(drive_until([&] { return in_order(hub->lines(), wanted); }, false))
        << ::testing::PrintToString(hub->lines());
  }
  EXPECT_TRUE(slot_empty());

  // The final partial comes from the pipeline, processing and done from the stop; the two
  // run side by side, so each is in order after the start but not against the other.
  const auto window_events = [&] {
    std::vector<std::string> names;
    for (const auto& e : fake_windows->emitted()) {
      if (e.event != "voice-latency-marked" && e.event != "voice-input-level") names.push_back(e.event);
    }
    return names;
  };
  EXPECT_TRUE(drive_until([&] { return in_order(window_events(), {"voice-input-started", "voice-input-partial"}); },
                          false))
      << ::testing::PrintToString(window_events());
  if (c.shortcut) {
    EXPECT_TRUE(in_order(window_events(), {"voice-input-started", "voice-input-processing", "voice-input-done"}))
        << ::testing::PrintToString(window_events());
  }
  // The stop marks the commit once the pipeline has it, so the pipeline's final may come
  // first: each is in order with the start and the end.
  EXPECT_TRUE(in_order(latency_stages(), {"voice_start_requested", "asr_context_ready", "recording_started",
                                          R"(commit_requested {"reason":"PttRelease"})", R"(voice_done {"textChars":18})"}))
      << ::testing::PrintToString(latency_stages());
  EXPECT_TRUE(in_order(latency_stages(),
                       {"recording_started", R"(asr_turn_final {"textChars":18})", R"(voice_done {"textChars":18})"}))
      << ::testing::PrintToString(latency_stages());
  for (const auto& p : latency_payloads()) EXPECT_EQ(p["surfaceGeneration"], surface.as_wire());

  expect_everything_ended(c.keyboard);
  if (receipt) {
    EXPECT_EQ(shortcut::current_shortcut_gate_token(), receipt->gate_token) << "left to the delivery";
    (void)shortcut::finish_shortcut_gate_if_token(*receipt->gate_token);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, StopFromEachHostTest,
                         ::testing::Values(HostCase{"ClientSystemMicrophone", false, false},
                                           HostCase{"ShortcutSystemMicrophone", true, false},
                                           HostCase{"ClientKeyboardMicrophone", false, true},
                                           HostCase{"ShortcutKeyboardMicrophone", true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A 1 kHz tone at half of full scale, 600 ms long, then a second of silence, as the
// keyboard hears it (15625 Hz), made by sox; empty when sox fails.
std::vector<std::int16_t> keyboard_tone() {
  auto made = base::process::run({.program = "/usr/bin/sox",
                                  .args = {"-n", "-r", "15625", "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", "-",
                                           "synth", "0.6", "sine", "1000", "vol", "0.5"}},
                                 {.stdout_cap = std::size_t{1} << 20});
  if (!made || !made->status.success() || made->stdout_data.size() != 2 * 9375) return {};
  std::vector<std::int16_t> pcm(9375 + 15625, 0);
  std::memcpy(pcm.data(), made->stdout_data.data(), made->stdout_data.size());
  return pcm;
}

// Milliseconds of the tone among the samples the server received (16 kHz): 2 ms windows
// loud enough (the input processing takes a steady tone down, the silence stays silent)
// and with the crossings of 1 kHz.
double tone_ms(const std::vector<float>& samples) {
  std::size_t windows = 0;
  for (const auto& w : live::audio_windows(samples)) {
    if (w.rms >= 0.005 && w.crossings >= 2 && w.crossings < 8) ++windows;
  }
  return 2.0 * double(windows);
}

// The keyboard's microphone from a voice key's key-down: a tap that starts nothing
// starts and stops the keyboard's microphone and leaves no capture; a press whose start
// comes 400 ms (the keyboard's clock) after its key-down takes what the keyboard heard
// from the key-down, so a tone that begins at the key-down reaches the recogniser whole.
TEST_F(SessionEndToEndTest, TheKeyboardMicrophoneRecordsFromTheKeyDown) {
  const auto tone = keyboard_tone();
  ASSERT_FALSE(tone.empty()) << "sox made no tone";
  use_emulated_keyboard();
  if (HasFatalFailure()) return;
  keyboards->microphone.set_speech(tone);
  pipeline_host::install_system_microphone_pre_roll(app);
  struct ObserverReset {
    ~ObserverReset() { shortcut::install_press_observer(nullptr); }
  } observer_reset;
  auto pre_roll = pipeline_host::system_microphone_pre_roll(app);
  ASSERT_TRUE(pre_roll && pre_roll->keyboard());
  shortcut::ShortcutAction action;
  action.id = kTap.action_id;
  action.shortcut = "Ctrl+Alt+K";
  action.steps = {shortcut::from_target(shortcut::VoiceInputTarget{})};

  // A tap: the microphone runs from the key-down and stops at the release.
  pre_roll->key_down(action, std::chrono::steady_clock::now());
  EXPECT_TRUE(drive_until([&] { return pre_roll->keyboard()->holding(); }, false))
      << "the keyboard's microphone opened at the key-down";
  pre_roll->key_up(action.id);
  EXPECT_TRUE(drive_until([&] { return microphone_commands().size() == 2 && !keyboard_capturing(); }, false))
      << ::testing::PrintToString(microphone_commands());
  EXPECT_FALSE(pre_roll->keyboard()->holding());
  microphone_commands_before = keyboard_microphone_commands().size();

  // A hold: the start comes 400 ms after the key-down.
  const auto key_down = keyboards->clock.now();
  keyboards->microphone.hear_from(key_down);
  pre_roll->key_down(action, std::chrono::steady_clock::now());
  EXPECT_TRUE(drive_until([&] { return pre_roll->keyboard()->holding(); }, false));
  // The keyboard's clock stands still but for the hold's 400 ms.
  keyboards->stop_pacing();
  keyboards->clock.advance(400ms);
  keyboards->start_pacing();
  const auto receipt = press();
  start_and_speak(shortcut_request(receipt), true);
  if (HasFatalFailure()) return;
  // Until the whole tone and some of the silence after it went out.
  ASSERT_TRUE(drive_until([&] { return keyboards->clock.now() >= key_down + 900ms; }, false));
  auto job = rt.spawn(stop_voice_input_page(app, "floater", StopVoiceInputArgs{}));
  ASSERT_TRUE(drive_stop_until([&] { return job.is_finished(); }));
  auto answer = job.blocking_join();
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : answer.error().message);

  std::vector<float> received;
  for (const auto& frame : volcano->frames()) {
    if (frame.message_type == 2) live::append_packet_samples(frame.payload, received);
  }
  const double lost = std::max(0.0, 600.0 - tone_ms(received));
  std::printf("keyboard microphone from the key-down: %.0f ms of the tone's 600 ms lost (start 400 ms after it)\n",
              lost);
  EXPECT_LE(lost, 50.0) << "the tone the keyboard heard from the key-down did not reach the recogniser whole";
  expect_everything_ended(true);
  EXPECT_EQ(shortcut::current_shortcut_gate_token(), receipt.gate_token) << "left to the delivery";
  (void)shortcut::finish_shortcut_gate_if_token(*receipt.gate_token);
}

// The keyboard's microphone opening from a voice key's key-down whose first open fails
// (the keyboard sends nothing after its 0x45, as one asleep or out of range: the
// keyboard's recovery runs, up to 12 s of the runtime's clock), with the start of the
// press waiting for it: the release of a hold, which ended its recording, and the start's
// own cancel end the open, and the start with it, within 100 ms of that clock; a hold
// that lasts gets the press's one recovery, whose failure is the start's, with no second
// one after it.
enum class OpeningEnd { Release, StartCancel, HeldOn };
void PrintTo(OpeningEnd e, std::ostream* os) {
  *os << (e == OpeningEnd::Release ? "Release" : e == OpeningEnd::StartCancel ? "StartCancel" : "HeldOn");
}
class KeyboardOpeningTest : public SessionEndToEndTest, public ::testing::WithParamInterface<OpeningEnd> {};

TEST_P(KeyboardOpeningTest, AKeyboardMicrophoneStillOpeningEndsWithTheReleaseOrTheStartsCancel) {
  const OpeningEnd end = GetParam();
  use_emulated_keyboard();
  if (HasFatalFailure()) return;
  keyboards->microphone.go_silent(true);
  pipeline_host::install_system_microphone_pre_roll(app);
  struct ObserverReset {
    ~ObserverReset() { shortcut::install_press_observer(nullptr); }
  } observer_reset;
  auto pre_roll = pipeline_host::system_microphone_pre_roll(app);
  ASSERT_TRUE(pre_roll && pre_roll->keyboard());
  shortcut::ShortcutAction action;
  action.id = kTap.action_id;
  action.shortcut = "Ctrl+Alt+K";
  action.steps = {shortcut::from_target(shortcut::VoiceInputTarget{})};
  base::log::testing::CaptureSink logs;
  // For the release and the cancel, the repair of an earlier session still holds the
  // keyboard's repair lock: the recovery waits for it, the microphone still opening.
  std::optional<base::rt::AsyncMutexGuard> repair;
  if (end != OpeningEnd::HeldOn) repair.emplace(rt.block_on(ka::lock_repair(app)));

  const auto down = clock->now();
  pre_roll->key_down(action, std::chrono::steady_clock::now());
  ASSERT_TRUE(drive_until([&] { return pre_roll->keyboard()->opening(); }, false));
  const auto receipt = press();
  pre_roll->decided({shortcut::DecisionKind::Start, action.id, receipt.gate_token});
  auto job = rt.spawn(start_voice_input_internal(app, manager_slot(app), shortcut_request(receipt)));
  // The first open failed and the keyboard's recovery runs; the start waits for it.
  ASSERT_TRUE(drive_until([&] { return logs.contains("Keyboard microphone activation is recoverable"); }))
      << "the first open did not fail";
  if (end != OpeningEnd::HeldOn) {
    ASSERT_TRUE(drive_until([&] { return !slot_empty(); })) << "the start installed no session";
    ASSERT_FALSE(job.is_finished());
    ASSERT_TRUE(pre_roll->keyboard()->opening());
  }
  const auto ended = clock->now();
  if (end == OpeningEnd::Release) {
    pre_roll->decided({shortcut::DecisionKind::Stop, action.id, receipt.gate_token});
    pre_roll->key_up(action.id);
  } else if (end == OpeningEnd::StartCancel) {
    auto cancelling =
        rt.spawn(cancel_voice_input_core_with_metadata(manager_slot(app), std::nullopt, "floater", std::nullopt));
    ASSERT_TRUE(drive_until([&] { return cancelling.is_finished(); }));
    auto cancelled = cancelling.blocking_join();
    ASSERT_TRUE(cancelled && cancelled->has_value()) << "the cancel found no session";
  }
  ASSERT_TRUE(drive_until([&] { return job.is_finished(); })) << "the start never ended";
  const auto took = clock->now() - (end == OpeningEnd::HeldOn ? down : ended);
  auto started = job.blocking_join();
  ASSERT_TRUE(started);
  ASSERT_FALSE(started->has_value()) << "no microphone, no session";
  const std::string failure = started->error().into_message();
  if (end == OpeningEnd::HeldOn) {
    EXPECT_EQ(failure.rfind("open selected keyboard microphone: ", 0), 0u) << failure;
    // The recovery's 12 s, a discovery attempt past its deadline and the repair lock's
    // wait aside (the clock runs in steps, longer ones on a loaded machine): not a second
    // recovery after it, which would take 12 s more.
    EXPECT_LT(took, 22s) << "more than the press's one recovery";
    const auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.message.find("QV71640 microphone open failed") != std::string::npos; }),
              1)
        << "the start opened the keyboard's microphone again after the press's open and recovery failed";
  } else {
    EXPECT_EQ(failure, end == OpeningEnd::Release ? "open selected keyboard microphone: the voice key was released "
                                                    "before the keyboard microphone opened"
                                                  : "Voice input operation cancelled");
    EXPECT_LE(took, 100ms) << "the open outlived the " << (end == OpeningEnd::Release ? "release" : "cancel");
  }
  pre_roll->key_up(action.id);
  pre_roll->start_ended(action.id);
  EXPECT_FALSE(pre_roll->keyboard()->opening());
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(drive_until([&] { return !keyboard_capturing(); })) << "the keyboard's capture released";
  if (shortcut::current_shortcut_gate_token()) (void)shortcut::finish_shortcut_gate_if_token(*receipt.gate_token);
  repair.reset();
}

INSTANTIATE_TEST_SUITE_P(Ends, KeyboardOpeningTest,
                         ::testing::Values(OpeningEnd::Release, OpeningEnd::StartCancel, OpeningEnd::HeldOn),
                         [](const auto& param_info) {
                           std::ostringstream name;
                           PrintTo(param_info.param, &name);
                           return name.str();
                         });

// The service answers the end of the audio with an error, after its partials showed the
// words: the stop answers that error, and the words are never delivered. The user's own
// dictation (a shortcut's) stages them for copying with the error; a local-API client's
// failure is that client's ("voice.error" to it), and the user's floater and clipboard
// are left alone. The runtime's clock stands still during the stop, so the commit's wait
// for the service's answer cannot run out before the error is in.
TEST_F(SessionEndToEndTest, AServiceErrorAtTheEndStagesThePartialsWordsWithTheError) {
  volcano->set_script({vt::WaitFrames{3},
                       vt::SendBinary{vt::full_response_frame(
                           R"({"result":{"utterances":[{"text":"open the build log"}]}})", 2)},
                       vt::WaitLast{}, vt::SendBinary{vt::error_frame(55000031, "upstream went away")}});
  for (const bool from_client : {false, true}) {
    SCOPED_TRACE(from_client ? "client" : "shortcut");
    (void)fake_windows->take_emitted();
    hub->clear();
    const std::size_t calls_before = scripted_delivery->calls().size();
    // The service's partial may come back after the last of the speech went out.
    new_mic(from_client ? "Live mic 2" : "Live mic 1", /*live=*/true);
    std::optional<DeliveryOperationReceipt> receipt;
    if (!from_client) receipt = press();
    start_and_speak(from_client ? client_request() : shortcut_request(*receipt), false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(drive_until([&] {
      for (const auto& e : fake_windows->emitted()) {
        if (e.event == "voice-input-partial" && e.payload.find(kFinal) != std::string::npos) return true;
      }
      return false;
    })) << "the partial reached the session; the service had " << volcano->handshakes().size() << " connections and "
        << volcano->frames().size() << " frames and wrote " << volcano->messages_sent() << " messages, violations "
        << ::testing::PrintToString(volcano->violations()) << ", events " << ::testing::PrintToString(emitted_names());

    auto job = rt.spawn(stop_voice_input_core_with_metadata(
        manager_slot(app), app, from_client ? std::optional<std::string>("c-1") : std::nullopt,
        from_client ? "main" : "floater", std::nullopt, VoiceStopReason::PttRelease));
    ASSERT_TRUE(drive_stop_until([&] { return job.is_finished(); }));
    auto stopped = job.blocking_join();
    ASSERT_TRUE(stopped);
    ASSERT_FALSE(*stopped) << "delivered " << (*stopped)->text;
    const std::string error = stopped->error().into_message();
    EXPECT_NE(error.find("ASR error: code=55000031, msg=upstream went away"), std::string::npos) << error;
    const auto all_calls = scripted_delivery->calls();
    const std::vector<std::string> calls(all_calls.begin() + static_cast<std::ptrdiff_t>(calls_before), all_calls.end());
    if (from_client) {
      EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
      EXPECT_TRUE(drive_until([&] {
        const auto lines = hub->lines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
          return l.starts_with("c-1 voice.error") && l.find("upstream went away") != std::string::npos;
        });
      }, false)) << ::testing::PrintToString(hub->lines());
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{std::string("stage ") + kFinal + "|" + kFinal + "|-"});
      EXPECT_EQ(scripted_delivery->stage_states,
                std::vector<delivery::PendingDeliveryState>{delivery::PendingDeliveryState::DeliveryFailed});
      std::string shown;
      for (const auto& e : fake_windows->emitted()) {
        if (e.event == "voice-input-error") shown = e.payload;
      }
      EXPECT_NE(shown.find("upstream went away"), std::string::npos) << shown;
      EXPECT_EQ(shortcut::current_shortcut_gate_token(), std::nullopt) << "gate finished";
    }
    {
      std::lock_guard lock(delivered_mu);
      EXPECT_TRUE(delivered.empty());
    }
    EXPECT_TRUE(slot_empty());
    expect_everything_ended(false, from_client ? 2 : 1);
  }
}

// A client's "voice.interrupt" ends its turn: a second interrupt does nothing, and a stop
// after it ends the session with "Not recording", failing nothing (no "voice.error", nothing
// staged) and leaving nothing running.
TEST_F(SessionEndToEndTest, AStopOrASecondInterruptAfterAnInterrupt) {
  start_and_speak(client_request(), false);
  if (HasFatalFailure()) return;
  const std::string id = with_slot([](VoiceInputManagerSlot& s) { return s.manager->active->session_id; });
  auto interrupted = run(interrupt_voice_input_internal(app, id));
  ASSERT_TRUE(interrupted) << interrupted.error();
  const auto has_line = [&](std::string_view head, std::string_view part) {
    const auto lines = hub->lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(head) && l.find(part) != std::string::npos;
    });
  };
  ASSERT_TRUE(drive_until([&] { return has_line("c-1 voice.turn_state_changed", R"("state":"completed")"); }, false))
      << ::testing::PrintToString(hub->lines());
  auto again = run(interrupt_voice_input_internal(app, id));
  EXPECT_TRUE(again) << again.error();

  auto job = rt.spawn(stop_voice_input_core_with_metadata(manager_slot(app), app, std::string("c-1"), "main",
                                                          std::nullopt, VoiceStopReason::PttRelease));
  ASSERT_TRUE(drive_stop_until([&] { return job.is_finished(); }));
  auto stopped = job.blocking_join();
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(*stopped) << "delivered " << (*stopped)->text;
  EXPECT_EQ(stopped->error().into_message(), "Not recording");
  EXPECT_TRUE(slot_empty());
  expect_everything_ended(false);
  EXPECT_FALSE(has_line("c-1 voice.error", "")) << ::testing::PrintToString(hub->lines());
  EXPECT_TRUE(scripted_delivery->calls().empty()) << ::testing::PrintToString(scripted_delivery->calls());
}

// A "voice.interrupt" that comes while a stop waits for the turn's final (the service has
// not answered the commit): the stop learns that the turn ended and answers that it was
// cancelled, the interrupt succeeds, and the session ends with nothing delivered.
TEST_F(SessionEndToEndTest, AnInterruptWhileAStopWaits) {
  volcano->set_script({vt::WaitFrames{3},
                       vt::SendBinary{vt::full_response_frame(R"({"result":{"text":"open the"}})", 2)},
                       vt::WaitLast{}});
  start_and_speak(client_request(), false);
  if (HasFatalFailure()) return;
  const std::string id = with_slot([](VoiceInputManagerSlot& s) { return s.manager->active->session_id; });
  auto job = rt.spawn(stop_voice_input_core_with_metadata(manager_slot(app), app, std::string("c-1"), "main",
                                                          std::nullopt, VoiceStopReason::PttRelease));
  // The stop polls: its commit went out and the runtime's clock stands still, so the
  // pipeline's commit waits for an answer that does not come.
  ASSERT_TRUE(drive_until([&] { return stop_clock->pending() > 0; }, false));
  auto interrupted = run(interrupt_voice_input_internal(app, id));
  ASSERT_TRUE(interrupted) << interrupted.error();
  ASSERT_TRUE(drive_stop_until([&] { return job.is_finished(); }));
  auto stopped = job.blocking_join();
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(*stopped) << "delivered " << (*stopped)->text;
  EXPECT_EQ(stopped->error(), VoiceInputOperationError::cancelled());
  EXPECT_TRUE(slot_empty());
  // The pipeline's commit runs out its wait once the runtime's clock moves again; then it
  // takes the cancel and the shutdown, and the stream and the microphone end.
  EXPECT_TRUE(drive_until([&] { return volcano->wait_for_ended(1, 0s); })) << "the engine's stream ended";
  EXPECT_TRUE(drive_until([&] { return !mic->playing(); })) << "system microphone stopped";
  EXPECT_TRUE(scripted_delivery->calls().empty()) << ::testing::PrintToString(scripted_delivery->calls());
}

// Stop and cancel of one shortcut session, started a random moment apart: exactly one
// wins, the other sees the session gone, and the gate and lease are finished once.
TEST_F(SessionEndToEndTest, StopAgainstCancel) {
  std::mt19937 random(20261216);
  int stop_won = 0;
  constexpr int kRuns = 6;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    (void)fake_windows->take_emitted();
    if (run > 0) new_mic("Mic " + std::to_string(run));
    const auto receipt = press();
    start_and_speak(shortcut_request(receipt), false);
    if (HasFatalFailure()) return;
    auto stop_job = rt.spawn(stop_voice_input_core_with_metadata(manager_slot(app), app, std::nullopt, "floater",
                                                                 std::nullopt, VoiceStopReason::PttRelease));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));  // a random gap, not a time rule
    for (int step = static_cast<int>(random() % 4); step > 0 && stop_clock->pending() > 0; --step) {
      stop_clock->advance(kStopPollPause);
    }
    auto cancel_job = rt.spawn(cancel_voice_input_core_with_metadata(manager_slot(app), std::nullopt, "floater",
                                                                     std::nullopt));
    ASSERT_TRUE(drive_stop_until([&] { return stop_job.is_finished() && cancel_job.is_finished(); }));
    auto stopped = stop_job.blocking_join();
    auto cancelled = cancel_job.blocking_join();
    ASSERT_TRUE(stopped && cancelled);
    ASSERT_NE(stopped->has_value(), cancelled->has_value()) << "exactly one wins";
    if (stopped->has_value()) {
      ++stop_won;
      EXPECT_EQ(cancelled->error(), "Not recording");
      EXPECT_EQ((*stopped)->text, kFinal);
      (void)delivery::finish_delivery_operation((*stopped)->receipt);  // what the caller does after delivery
      stopped->value().pipeline_handle.reset();
    } else {
      const std::string lost = stopped->error().into_message();
      EXPECT_TRUE(lost == "Voice input operation cancelled" || lost == "Not recording") << lost;
    }
    EXPECT_TRUE(slot_empty());
    EXPECT_EQ(shortcut::current_shortcut_gate_token(), std::nullopt) << "gate finished";
    EXPECT_EQ(lease_revision(), *receipt.lease_revision + 2) << "lease taken and its slot released once";
    expect_everything_ended(false, static_cast<std::size_t>(run) + 1);
  }
  RecordProperty("stop_won", stop_won);
}

// Holds a start right before it attaches its pipeline's command sender, until released.
struct HeldAttach {
  std::atomic<bool> reached{false};
  std::optional<base::rt::OneshotReceiver<bool>> resume;
};
boost::asio::awaitable<void> hold_attach(std::shared_ptr<HeldAttach> held) {
  held->reached.store(true);
  auto resumed = co_await held->resume->recv();  // a dropped sender lets the start go on too
  (void)resumed;
}

// A stop that finds the session installed but not attached removes it and answers an
// empty text; the start then ends Cancelled at the attach and shuts its pipeline down.
TEST_F(SessionEndToEndTest, StopBetweenInstallAndAttach) {
  prefer_keyboard();
  auto held = std::make_shared<HeldAttach>();
  auto [release, resume] = base::rt::oneshot<bool>();
  held->resume.emplace(std::move(resume));
  ASSERT_TRUE(app.manage(std::make_shared<VoiceStartPauseBeforeAttach>(
      VoiceStartPauseBeforeAttach{[held](std::string) { return hold_attach(held); }})));

  auto start_job = rt.spawn(start_voice_input_internal(app, manager_slot(app), client_request()));
  ASSERT_TRUE(drive_until([&] { return held->reached.load(); })) << "the start reached the attach";
  EXPECT_TRUE(with_slot([](VoiceInputManagerSlot& s) {
    return s.manager->active.has_value() && !s.manager->active->command_sender.has_value();
  })) << "installed without a command sender";

  auto stop_job = rt.spawn(stop_voice_input_core_with_metadata(manager_slot(app), app, std::string("c-1"), "main",
                                                               std::nullopt, VoiceStopReason::PttRelease));
  ASSERT_TRUE(drive_stop_until([&] { return stop_job.is_finished(); }));
  auto stopped = stop_job.blocking_join();
  ASSERT_TRUE(stopped && *stopped) << (stopped ? stopped->error().into_message() : stopped.error().message);
  EXPECT_EQ((*stopped)->text, "");
  EXPECT_FALSE((*stopped)->pipeline_handle) << "nothing was attached to commit";
  EXPECT_TRUE(slot_empty());
  EXPECT_FALSE(start_job.is_finished());

  ASSERT_TRUE(release.send(true).has_value());
  ASSERT_TRUE(drive_until([&] { return start_job.is_finished(); }));
  auto started = start_job.blocking_join();
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error(), VoiceInputOperationError::cancelled());
  EXPECT_TRUE(slot_empty());
  // The stop's empty "voice_done" already ended the trace, so the start's error mark finds none.
  EXPECT_EQ(latency_stages(), (std::vector<std::string>{"voice_start_requested",
                                                        R"(asr_context_ready {"hotwordCount":0,"hintCount":1})",
                                                        R"(voice_done {"textChars":0})"}));
  EXPECT_TRUE(volcano->wait_for_ended(volcano->handshakes().size(), 20s)) << "the pipeline was shut down";
  EXPECT_TRUE(drive_until([&] { return journal->count("destroy") == 1; })) << "host ended, microphone released";
}

// The cloud voice service refusing the upgrade: a 401 to the signed-in account's token
// marks the account as needing sign-in (event and start-up entry), a 403 does not; a 401
// to a token the account no longer holds counts for nothing.
TEST_F(SessionEndToEndTest, A401FromTheVoiceServiceMarksTheAccountAsNeedingSignIn) {
  namespace ma = murmex_account;
  auto account_state = std::make_shared<ma::MurmexAccountState>(
      std::make_shared<ma::testing::MemoryCredentialStore>(),
      std::make_shared<base::rt::ManualClock>(ma::testing::test_epoch()), ma::testing::credential("u1", "tok-account"));
  ASSERT_TRUE(app.manage(account_state));
  const auto& pki = pki_once();
  for (const int status : {403, 401}) {
    SCOPED_TRACE(status);
    auto server = vt::ScriptedVolcanoServer::start(
        {.tls = base::http::testing::ServerTls{pki.server.cert_pem, pki.server.key_pem}, .refuse_status = status});
    ASSERT_TRUE(server.has_value()) << server.error();
    const auto env = base::map_env({{"MURMEX_VOICE_BASE_URL", "https://127.0.0.1:" + std::to_string((*server)->port())}});
    app.state<cloud_voice::CloudVoiceConfigState>().replace(
        cloud_voice::with_canonical_murmex_profile(cloud_voice::CloudVoiceConfig{}, env));

    auto id = start(client_request());
    ASSERT_TRUE(id) << id.error().into_message();
    ASSERT_TRUE(drive_until([&] { return !(*server)->handshakes().empty(); }));
    EXPECT_EQ((*server)->handshakes()[0].header("Authorization"), "Bearer tok-account");
    auto job = rt.spawn(stop_voice_input_core_with_metadata(manager_slot(app), app, std::string("c-1"), "main",
                                                            std::nullopt, VoiceStopReason::PttRelease));
    ASSERT_TRUE(drive_stop_until([&] { return job.is_finished(); }));
    auto stopped = job.blocking_join();
    ASSERT_TRUE(stopped && !*stopped);
    EXPECT_NE(stopped->error().into_message().find("HTTP error: " + std::to_string(status)), std::string::npos)
        << stopped->error().into_message();
    end_session();
    EXPECT_TRUE(drive_until([&] { return slot_empty(); }, false));
    EXPECT_EQ(account_state->projection().needs_sign_in, status == 401);
  }
  bool announced = false;
  for (const auto& e : fake_windows->emitted()) {
    if (e.event == "murmex-account-changed" && e.payload.find(R"("needsSignIn":true)") != std::string::npos) announced = true;
  }
  EXPECT_TRUE(announced);
  const auto entry = app.state<startup_service::StartupServiceRegistry>().get("murmex_account_session");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->status, startup_service::StartupServiceStatus::deferred);

  // Only the token the account holds now counts.
  ASSERT_TRUE(account_state->save(ma::testing::credential("u1", "tok-new")));
  cloud_voice::note_cloud_voice_error(app, "tok-account", "ASR error: connection error: HTTP error: 401 Unauthorized");
  EXPECT_FALSE(account_state->projection().needs_sign_in);
  cloud_voice::note_cloud_voice_error(app, "tok-new", "ASR error: connection error: HTTP error: 401 Unauthorized");
  EXPECT_TRUE(account_state->projection().needs_sign_in);
}

// Live sessions in polish mode: the recognition final goes to a scripted OpenAI-style
// chat service over https (the same test CA), reached through the cloud language-model
// profile with the account token as bearer.
class SessionPolishEndToEndTest : public SessionEndToEndTest {
 protected:
  void SetUp() override {
    SessionEndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    const auto& pki = pki_once();
    auto server = base::http::testing::ScriptedServer::start(
        base::http::testing::ServerTls{pki.server.cert_pem, pki.server.key_pem});
    ASSERT_TRUE(server) << server.error();
    chat = std::move(*server);
    auto config = llm::read_llm_config(
        json(R"({"providers": [{"id": "murmex-cloud", "baseUrl": ")" + chat->url("/") + R"("}]})"));
    ASSERT_TRUE(config) << config.error();
    app.state<llm::LlmConfigState>().replace(std::move(*config));
  }

  // One streamed chat answer made of `deltas`, its body held back until `answer` is set.
  void add_stream(const std::vector<std::string>& deltas) {
    auto reply = base::http::testing::Reply::head(200, {{"Content-Type", "text/event-stream"}});
    reply.run([answering = answer.get_future().share()] { (void)answering.wait_for(20s); });
    for (const auto& d : deltas) {
      reply.chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + base::json::write(Value(d)) +
                  "}}]}\n\n");
    }
    reply.chunk("data: [DONE]\n\n").end_chunks();
    chat->add_reply(std::move(reply));
  }
  static VoiceStartRequest polish_request(VoiceStartRequest request) {
    request.mode = "polish";
    PolishRequest polish;
    polish.template_id = "professional";
    request.polish = std::move(polish);
    return request;
  }
  // The polish window events, "<name> <payload>", in order.
  std::vector<std::string> polish_events() const {
    std::vector<std::string> out;
    for (const auto& e : fake_windows->emitted()) {
      if (e.event.starts_with("polish-")) out.push_back(e.event + " " + e.payload);
    }
    return out;
  }

  std::unique_ptr<base::http::testing::ScriptedServer> chat;
  std::promise<void> answer;
};

// A shortcut polish session stopped by the page command: the server's final is polished
// by the chat service, the polished text is delivered with the key press's receipt and
// lease, the polish events come in order for the session's surface, and one done row is
// stored.
TEST_F(SessionPolishEndToEndTest, StopDeliversThePolishedTextWithItsEventsAndOneRecord) {
  const std::string polished = "Open the build log.";
  add_stream({"Open the ", "build log."});
  const auto receipt = press();
  start_and_speak(polish_request(shortcut_request(receipt)), false);
  if (HasFatalFailure()) return;
  const VoiceSurfaceRevision surface =
      with_slot([](VoiceInputManagerSlot& s) { return *s.manager->active->surface_generation; });

  // The stop commits and waits, polling with the manager held; the chat service answers
  // after 130 s of the stop's clock. The polished turn's events are out before the stop can
  // see its final text.
  auto job = rt.spawn(stop_voice_input_page(app, "floater", StopVoiceInputArgs{}));
  ASSERT_TRUE(drive_until([&] { return stop_clock->pending() > 0; }, false)) << "the stop polls";
  stop_clock->advance(130s);
  ASSERT_TRUE(drive_until([&] { return stop_clock->pending() > 0; }, false)) << "the stop still polls";
  answer.set_value();
  ASSERT_TRUE(drive_stop_until([&] { return job.is_finished(); }));
  ASSERT_GE(polish_events().size(), 4u) << ::testing::PrintToString(polish_events());
  auto stopped = job.blocking_join();
  ASSERT_TRUE(stopped && *stopped) << (stopped ? stopped->error() : stopped.error().message);
  EXPECT_EQ(**stopped, polished);
  {
    std::lock_guard lock(delivered_mu);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].text, polished);
    EXPECT_EQ(delivered[0].surface, surface);
    EXPECT_EQ(delivered[0].receipt.gate_token, receipt.gate_token);
    EXPECT_EQ(delivered[0].receipt.lease_revision, *receipt.lease_revision + 1);
    EXPECT_EQ(delivered[0].lease, lease);
  }
  EXPECT_EQ(scripted_delivery->calls(), (std::vector<std::string>{"finalize Delivered"}));
  EXPECT_TRUE(slot_empty());

  // The chat service got the recognised text, with the account token.
  const auto requests = chat->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.get("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_NE(requests[0].body.find(kFinal), std::string::npos) << requests[0].body;

  const std::string g = surface.as_wire();
  EXPECT_EQ(polish_events(),
            (std::vector<std::string>{R"(polish-started {"surfaceGeneration":")" + g + R"("})",
                                      R"(polish-delta {"surfaceGeneration":")" + g + R"(","delta":"Open the "})",
                                      R"(polish-delta {"surfaceGeneration":")" + g + R"(","delta":"build log."})",
                                      R"(polish-done {"surfaceGeneration":")" + g + R"(","text":")" + polished +
                                          R"("})"}));
  // The commit's own mark is recorded after the commit is sent, so the turn's final may
  // come before it.
  EXPECT_TRUE(in_order(latency_stages(), {"voice_start_requested", "polish_context_prepared", "asr_context_ready",
                                          "recording_started", R"(asr_turn_final {"textChars":18})",
                                          "polish_first_delta", R"(polish_done {"resultChars":19})"}))
      << ::testing::PrintToString(latency_stages());
  EXPECT_TRUE(in_order(latency_stages(), {"recording_started", R"(commit_requested {"reason":"PttRelease"})"}))
      << ::testing::PrintToString(latency_stages());

  const auto rows = polish_rows();
  ASSERT_EQ(rows.size(), 1u) << ::testing::PrintToString(rows);
  const std::string row = rows[0].substr(0, rows[0].rfind('|'));  // the duration depends on the run
  std::string template_name;
  for (const auto& t : app.state<polish::PolishConfigState>().get().templates) {
    if (t.id == "professional") template_name = t.name;
  }
  EXPECT_EQ(row, "professional|" + template_name + "|done|open the build log|Open the build log.|NULL|18|19|murmex-cloud");

  expect_everything_ended(false);
  EXPECT_EQ(shortcut::current_shortcut_gate_token(), receipt.gate_token) << "left to the delivery";
  (void)shortcut::finish_shortcut_gate_if_token(*receipt.gate_token);
}


// The vocabulary module as the program registers it: drevan.db's vocabulary hydrated at
// start ("voice_data" ready), each session's full request to the scripted recognition
// server carrying the hotwords in rank order; a saved vocabulary reaches the next
// session, and after a local data reset the next session hydrates the new database.
class SessionVocabularyEndToEndTest : public SessionEndToEndTest {
 protected:
  void SetUp() override {
    SessionEndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app.manage(std::make_shared<local_data::LocalDataReset>()));
    AppOptions options;
    voice_personalization::register_voice_personalization_module(options);
    for (auto& module : options.modules) module(app);
  }
  void add_terms(std::string_view values) {
    auto store = voice_personalization::VoicePersonalizationStore::open(app);
    ASSERT_TRUE(store) << store.error();
    auto connection = (*store)->pool()->acquire();
    ASSERT_TRUE(connection) << connection.error();
    auto done = (*connection)->execute(
        "INSERT INTO voice_vocabulary_terms (id, phrase, enabled, pinned, sort_order) VALUES " + std::string(values));
    ASSERT_TRUE(done) << done.error();
  }
  // The hotword words of the `stream`-th full request the server received.
  std::vector<std::string> sent_hotwords(std::size_t stream) {
    std::size_t seen = 0;
    for (const auto& frame : volcano->frames()) {
      if (frame.sequence != 1 || seen++ != stream) continue;
      auto body = base::json::parse(frame.payload);
      EXPECT_TRUE(body) << frame.payload;
      const Value* corpus = body ? find_key(*body, "corpus") : nullptr;
      if (corpus == nullptr || !corpus->contains("context")) return {"<no context>"};
      auto context = base::json::parse((*corpus)["context"].get<std::string>());
      EXPECT_TRUE(context);
      std::vector<std::string> out;
      for (const auto& h : (*context)["hotwords"]) out.push_back(h["word"].get<std::string>());
      return out;
    }
    return {"<no request>"};
  }
  static const Value* find_key(const Value& v, std::string_view key) {
    if (v.is_object()) {
      for (const auto& [k, child] : v.items()) {
        if (k == key) return &child;
        if (const Value* found = find_key(child, key)) return found;
      }
    }
    return nullptr;
  }
  // One client session from the start to its stop, on a fresh microphone.
  void run_session(std::size_t index) {
    (void)fake_windows->take_emitted();
    if (index > 0) new_mic("Mic " + std::to_string(index));
    start_and_speak(client_request(), false);
    if (HasFatalFailure()) return;
    auto job = rt.spawn(stop_voice_input_core_with_metadata(manager_slot(app), app, std::string("c-1"), "main",
                                                            std::nullopt, VoiceStopReason::PttRelease));
    ASSERT_TRUE(drive_stop_until([&] { return job.is_finished(); }));
    auto stopped = job.blocking_join();
    ASSERT_TRUE(stopped && *stopped);
    stopped->value().pipeline_handle.reset();
    expect_everything_ended(false, index + 1);
  }
};

TEST_F(SessionVocabularyEndToEndTest, SessionsCarryTheCurrentVocabulary) {
  add_terms("('m', 'Murmex', 1, 1, 9), ('d', 'Drevan', 1, 0, 0), ('k', 'Kivo  Tovik', 1, 0, 1), ('o', 'Old', 0, 1, 0)");
  voice_personalization::start_voice_data_hydration(app);
  auto& registry = app.state<startup_service::StartupServiceRegistry>();
  ASSERT_TRUE(drive_until([&] {
    auto service = registry.get("voice_data");
    return service && service->status == startup_service::StartupServiceStatus::ready;
  }, false));

  run_session(0);
  if (HasFatalFailure()) return;
  EXPECT_EQ(sent_hotwords(0), (std::vector<std::string>{"Murmex", "Drevan", "Kivo Tovik"}));

  voice_dictionary::VoiceDictionaryConfig edited;
  edited.entries.resize(2);
  edited.entries[0].phrase = "Tambrel";
  edited.entries[1].phrase = "Drevan";
  ASSERT_TRUE(run(voice_dictionary::set_config(app, edited)));
  run_session(1);
  if (HasFatalFailure()) return;
  EXPECT_EQ(sent_hotwords(1), (std::vector<std::string>{"Tambrel", "Drevan"}));

  ASSERT_TRUE(local_data::clear_local_data(app));
  add_terms("('f', 'Fresh', 1, 0, 0)");
  run_session(2);
  if (HasFatalFailure()) return;
  EXPECT_EQ(sent_hotwords(2), std::vector<std::string>{"Fresh"});
}

}  // namespace
}  // namespace app_lib::voice_input::test
