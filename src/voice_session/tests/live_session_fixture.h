// A voice session against real things: the scripted Volcano server over wss reached
// through the normalised cloud voice settings with the account token as bearer, real
// pipelines, the system host on a fake capture device and the keyboard host on the fake
// keyboard source, both playing espeak-ng speech (held back until the turn listens).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "app_lib/cloud_voice/module.h"
#include "app_lib/cloud_voice/runtime.h"
#include "app_lib/llm/account.h"
#include "app_lib/llm/config.h"
#include "app_lib/polish/polish_context/context.h"
#include "app_lib/polish/storage.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_session/audio_route.h"
#include "app_lib/voice_session/recognition_context.h"
#include "app_lib/voice_session/session.h"
#include "base/http/testing/test_pki.h"
#include "keyboard_fakes.h"
#include "kivo_voice_provider/testing/volcano_server.h"
#include "platform/fake/audio_devices.h"
#include "platform/fake/desktop_input.h"
#include "platform/fake/shortcuts.h"
#include "voice_session_fixture.h"

namespace app_lib::voice_input::test {

using namespace std::chrono_literals;

namespace live {
namespace ph = pipeline_host;
namespace vt = kivo_voice_provider::testing;

inline constexpr const char* kToken = "voice-token-5e1";
inline constexpr const char* kFinal = "open the build log";

// One test CA for the whole process: the TLS client may keep the roots it loaded first.
// The process's test PKI, made once; every call points SSL_CERT_FILE at its CA again, as
// other tests in the same process point it at CAs of their own (and leave it so).
inline const base::http::testing::TestPki& pki_once() {
  struct Made {
    base::http::testing::TestPki pki;
    std::filesystem::path ca;
  };
  static const Made made = [] {
    auto pki = base::http::testing::make_test_pki();
    EXPECT_TRUE(pki.has_value());
    const auto dir = std::filesystem::temp_directory_path() / ("murmex-session-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(base::http::testing::write_text_file(dir / "ca.pem", pki->ca.cert_pem).has_value());
    return Made{*pki, dir / "ca.pem"};
  }();
  ::setenv("SSL_CERT_FILE", made.ca.c_str(), 1);
  return made.pki;
}

// The samples of one audio packet the scripted service received (16-bit little-endian).
inline void append_packet_samples(const std::string& payload, std::vector<float>& out) {
  for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(payload[i]);
    const auto hi = static_cast<unsigned char>(payload[i + 1]);
    out.push_back(float(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)))) / 32768.0F);
  }
}

// The level and the zero crossings of each 2 ms window (32 samples at 16 kHz) of what the
// scripted service received.
inline constexpr std::size_t kAudioWindow = 32;
struct AudioWindow {
  double rms = 0;
  int crossings = 0;
};
inline std::vector<AudioWindow> audio_windows(const std::vector<float>& samples) {
  std::vector<AudioWindow> windows;
  for (std::size_t at = 0; at + kAudioWindow <= samples.size(); at += kAudioWindow) {
    double sum = 0;
    int crossings = 0;
    for (std::size_t i = at; i < at + kAudioWindow; ++i) {
      sum += double(samples[i]) * samples[i];
      if (i > at && (samples[i] >= 0) != (samples[i - 1] >= 0)) ++crossings;
    }
    windows.push_back({std::sqrt(sum / kAudioWindow), crossings});
  }
  return windows;
}

inline std::vector<float> fixture_speech() {
  auto wav = platform::fake::read_wav(std::string(MURMEX_ENGINE_FIXTURES) + "/speech_16k_mono.wav");
  EXPECT_TRUE(wav.has_value()) << (wav ? "" : wav.error());
  if (!wav) return std::vector<float>(16000, 0.1F);
  // What the engine's microphone ring holds is never lost on the way.
  if (wav->samples.size() > 48000) wav->samples.resize(48000);
  return wav->samples;
}

// Nothing focused or selected.
class QuietPolishServices final : public polish_context::PolishContextServices {
 public:
  std::optional<DeliveryProfileContext> select_delivery_profile_for_app(
      const AppHandle&, const std::optional<FocusedAppProfileContext>&) override {
    return std::nullopt;
  }
  base::Result<FocusedAppProfileContext> current_app_excluding_current_process() override {
    return std::unexpected(std::string("nothing focused"));
  }
  base::Result<std::string> current_text_selection() override { return std::unexpected(std::string("none")); }
};

// The fake keyboard with its capture held back until the test opens the gate, so the
// speech starts once the turn listens.
class GatedCapture final : public ka::Qv71640PcmInput {
 public:
  GatedCapture(std::unique_ptr<ka::Qv71640PcmInput> inner, std::shared_ptr<std::atomic<bool>> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::expected<std::optional<std::vector<float>>, ka::Qv71640Error> next_frame() override {
    if (!gate_->load()) return std::optional<std::vector<float>>{};
    return inner_->next_frame();
  }
  void finish_capture() override { inner_->finish_capture(); }

 private:
  std::unique_ptr<ka::Qv71640PcmInput> inner_;
  std::shared_ptr<std::atomic<bool>> gate_;
};
class GatedKeyboard final : public ka::KeyboardDeviceManagement {
 public:
  GatedKeyboard(std::shared_ptr<FakeKeyboardDevices> inner, std::shared_ptr<std::atomic<bool>> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  boost::asio::awaitable<ka::StartedCapture> start_prepared_input(ka::KeyboardAudioIdentity identity,
                                                                  ka::StartCancelFlag cancel) override {
    auto started = co_await inner_->start_prepared_input(std::move(identity), std::move(cancel));
    if (!started) co_return started;
    co_return std::make_unique<GatedCapture>(std::move(*started), gate_);
  }
  boost::asio::awaitable<bool> keyboard_audio_subscription_ready(ka::KeyboardAudioIdentity identity) override {
    co_return co_await inner_->keyboard_audio_subscription_ready(std::move(identity));
  }
  boost::asio::awaitable<base::Result<bool>> release_unhealthy_input(ka::KeyboardAudioIdentity identity) override {
    co_return co_await inner_->release_unhealthy_input(std::move(identity));
  }
  boost::asio::awaitable<base::Status> resynchronize_keyboard_audio_routing_for_voice() override {
    co_return co_await inner_->resynchronize_keyboard_audio_routing_for_voice();
  }
  boost::asio::awaitable<base::Status> initialize_keyboard_audio_routing_for_voice() override {
    co_return co_await inner_->initialize_keyboard_audio_routing_for_voice();
  }

 private:
  std::shared_ptr<FakeKeyboardDevices> inner_;
  std::shared_ptr<std::atomic<bool>> gate_;
};

inline const shortcut::ShortcutGesture kTap{shortcut::GestureKind::Tap, "toggle", shortcut::VoiceShortcutActivationMode::ShortPress};

// Waits (bounded by `limit`, real time) until `done`, moving `clock` by 2 ms whenever
// something waits on it and `advance` is set.
template <class F>
bool drive_clock_until(base::rt::ManualClock& clock, F done, std::chrono::seconds limit, bool advance = true) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    if (advance && clock.pending() > 0) {
      clock.advance(std::chrono::milliseconds(2));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // pacing a real-time wait, not a time rule
    }
  }
  return true;
}

}  // namespace live

// The managed state every live session needs, the speech on a held default microphone and
// the gated keyboard; `end_session` takes whatever runs out of the slot and shuts it down.
class LiveSessionTest : public VoiceSessionTest {
 protected:
  void SetUp() override {
    using namespace live;
    const auto& pki = pki_once();
    auto server = vt::ScriptedVolcanoServer::start(
        {.tls = base::http::testing::ServerTls{pki.server.cert_pem, pki.server.key_pem}, .refuse_status = std::nullopt});
    ASSERT_TRUE(server.has_value()) << server.error();
    volcano = std::move(*server);
    volcano->set_script({vt::WaitLast{},
                         vt::SendBinary{vt::full_response_frame(
                             R"({"result":{"utterances":[{"text":"open the build log","definite":true}]}})", 2)},
                         vt::SendClose{}});

    engine_status_state(app).status = VoiceEngineStatus::ready();
    const auto env = base::map_env({{"MURMEX_VOICE_BASE_URL", "https://127.0.0.1:" + std::to_string(volcano->port())}});
    ASSERT_TRUE(app.manage(std::make_shared<cloud_voice::CloudVoiceConfigState>(
        cloud_voice::with_canonical_murmex_profile(cloud_voice::CloudVoiceConfig{}, env))));
    ASSERT_TRUE(app.manage(std::make_shared<cloud_voice::CloudVoiceRuntime>(cloud_voice::CloudVoiceRuntime{nullptr, env})));
    account = std::make_shared<llm::MurmexAccountState>();
    account->set_access_token(std::string(kToken));
    ASSERT_TRUE(app.manage(account));
    ASSERT_TRUE(app.manage(std::make_shared<llm::LlmConfigState>(llm::LlmConfig{})));
    ASSERT_TRUE(app.manage(std::make_shared<polish::PolishConfigState>()));
    ASSERT_TRUE(app.manage(std::make_shared<std::shared_ptr<polish_context::PolishContextServices>>(
        std::make_shared<QuietPolishServices>())));
    ASSERT_TRUE(app.manage(std::make_shared<voice_context::FrontmostAppState>(
        voice_context::FrontmostAppState{std::make_shared<platform::fake::FakeDesktopFocus>()})));

    speech = fixture_speech();
    new_mic("Mic");
    ASSERT_TRUE(app.manage(std::make_shared<ph::AudioPlatformState>(
        ph::AudioPlatformState{kivo_audio::engine::AudioPlatform{mic_host, nullptr}})));
    keyboard = std::make_shared<FakeKeyboardDevices>(*clock, journal);
    prefer(app, ka::preferred_input::Automatic{});
    keyboard->routing = app.try_state<app_settings::AudioInputRoutingState>();
    auto keyboard_state = std::make_shared<ka::KeyboardAudioSubscriptionState>();
    keyboard_state->devices = std::make_shared<live::GatedKeyboard>(keyboard, keyboard_gate);
    ASSERT_TRUE(app.manage(std::move(keyboard_state)));

    shortcut::install_shortcut_runtime(shortcuts);
  }
  void TearDown() override {
    end_session();
    shortcut::install_shortcut_runtime(nullptr);
  }

  // The keyboard microphone as the preferred input, playing the speech in 30 ms frames.
  void prefer_keyboard() {
    prefer(app, keyboard_preference(kIdentity));
    keyboard->ready = [](const ka::KeyboardAudioIdentity&, base::rt::Clock::TimePoint) { return true; };
    for (std::size_t at = 0; at < speech.size(); at += 480) {
      const auto end = std::min(speech.size(), at + 480);
      keyboard->capture_steps.emplace_back(std::vector<float>(speech.begin() + static_cast<std::ptrdiff_t>(at),
                                                              speech.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }

  // A new held microphone as the default input (each run speaks from the start). A live
  // one goes on with silence after the speech, as a real microphone does: the recognition
  // adapter hands on what the service sent only with the next audio frame, so a partial
  // that comes back after the last of the speech needs that silence to surface.
  void new_mic(const std::string& name, bool live = false) {
    platform::fake::FakeDeviceSpec spec;
    spec.name = name;
    spec.capture = speech;
    if (live) spec.silence_after_capture = std::chrono::milliseconds(10);
    spec.hold_capture = true;  // talks once the turn listens
    mic = mic_host->add_device(spec);
    mic_host->set_default_input(name);
  }

  VoiceStartRequest client_request(std::string client_name = "c-1", std::string window = "main") {
    VoiceStartRequest r;
    r.client_id = std::move(client_name);
    r.source_window = std::move(window);
    return r;
  }
  VoiceStartRequest shortcut_request(const DeliveryOperationReceipt& receipt, std::string window = "floater") {
    VoiceStartRequest r;
    r.receipt = receipt;
    r.existing_surface_generation = receipt.surface_generation;
    r.source_window = std::move(window);
    return r;
  }

  // Runs the start on the runtime, moving the manual clock while anything waits on it.
  VoiceStartResult start(VoiceStartRequest request) {
    auto job = rt.spawn(start_voice_input_internal(app, manager_slot(app), std::move(request)));
    drive_until([&] { return job.is_finished(); });
    auto done = job.blocking_join();
    EXPECT_TRUE(done.has_value());
    return done ? std::move(*done) : std::unexpected(VoiceInputOperationError("start task failed"));
  }

  // Waits (bounded, real time) until `done`, advancing the manual clock when asked to.
  template <class F>
  bool drive_until(F done, bool advance = true) {
    return live::drive_clock_until(*clock, std::move(done), 20s, advance);
  }

  template <class F>
  auto with_slot(F f) {
    auto guard = manager_slot(app).mutex.blocking_lock();
    return f(manager_slot(app));
  }
  std::optional<PipelineCommandSender> session_sender() {
    return with_slot([](VoiceInputManagerSlot& slot) -> std::optional<PipelineCommandSender> {
      if (!slot.manager || !slot.manager->active) return std::nullopt;
      return slot.manager->active->command_sender;
    });
  }
  std::size_t audio_frames() const { return volcano->frames().size(); }

  // Takes the session out of the slot and shuts its pipeline down.
  void end_session() {
    auto session = with_slot([](VoiceInputManagerSlot& slot) {
      std::optional<ActiveVoiceSession> out;
      if (slot.manager && slot.manager->active) out = std::exchange(slot.manager->active, std::nullopt);
      return out;
    });
    if (session && session->command_sender) (void)session->command_sender->blocking_send(kivo_voice_pipeline::command::Shutdown{});
  }

  std::unique_ptr<live::vt::ScriptedVolcanoServer> volcano;
  std::shared_ptr<llm::MurmexAccountState> account;
  std::vector<float> speech;
  std::shared_ptr<platform::fake::FakeAudioHost> mic_host = std::make_shared<platform::fake::FakeAudioHost>();
  std::shared_ptr<platform::fake::FakeAudioDevice> mic;
  std::shared_ptr<KeyboardJournal> journal = std::make_shared<KeyboardJournal>();
  std::shared_ptr<FakeKeyboardDevices> keyboard;
  std::shared_ptr<std::atomic<bool>> keyboard_gate = std::make_shared<std::atomic<bool>>(false);
  base::rt::ManualClock gesture_clock;
  std::shared_ptr<shortcut::ShortcutRuntime> shortcuts = std::make_shared<shortcut::ShortcutRuntime>(
      gesture_clock, std::make_shared<platform::fake::FakeKeyState>(), nullptr, [] { return base::Status{}; });
};

}  // namespace app_lib::voice_input::test
