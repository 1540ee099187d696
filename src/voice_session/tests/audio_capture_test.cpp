// The debug capture command through the real command table (arming refused, disarming),
// the session recording paths, the WAV a real external host writes for the audio it
// forwards, and the module's managed state.
#include "app_lib/voice_session/audio_capture.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "app_lib/murmex_devices/devices.h"
#include "app_lib/voice_session/audio_route.h"
#include "app_lib/voice_session/keyboard_audio.h"
#include "app_lib/voice_session/neighbours.h"
#include "base/log/testing/capture_sink.h"
#include "platform/fake/audio_devices.h"
#include "platform/fake/hid.h"
#include "platform/fake/main_loop_thread.h"
#include "base/runtime/clock.h"
#include "base/runtime/mpsc.h"
#include "kivo_voice_pipeline/hosts/external.h"
#include "kivo_voice_pipeline/runner.h"

namespace app_lib::voice_input::audio_capture {
namespace {

namespace kp = kivo_voice_pipeline;
namespace la = kivo_voice_pipeline::local_audio;
using namespace std::chrono_literals;
using pipeline_host::next_input_wav_path;

constexpr const char* kRefused = "transcription audio capture is only available in debug builds";
constexpr const char* kDisabledLine = "[VoiceInput] Transcription audio capture disabled";
constexpr const char* kSession = "0b7e6d9a-3c1f-4e2b-9a8d-5f6e7d8c9b0a";

// 2026-01-14T09:30:12.026Z
base::rt::Clock::SystemTimePoint stamp_time() {
  using namespace std::chrono;
  return sys_days{2026y / January / 14} + 9h + 30min + 12s + 26ms;
}

class AudioCaptureTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppOptions options;
    options.modules.push_back([clock = clock](const AppHandle& started) {
      (void)started.manage(std::make_shared<VoiceSessionClock>(VoiceSessionClock{clock}));
    });
    register_audio_capture_module(options);
    start(std::move(options));
  }

  [[nodiscard]] VoiceInputAudioCaptureState& state() const { return capture_state(handle()); }
  void arm(const std::filesystem::path& dir) const { state().set_directory(dir); }

  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>(stamp_time());
  base::log::testing::CaptureSink logs;
};

TEST_F(AudioCaptureTest, ArmingIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> before;
    const char* args;
  };
  const auto dir = home.dir / "recordings";
  const Case cases[] = {
      {"disarmed", std::nullopt, R"({"outputDirectory":"/tmp/murmex-recordings"})"},
      {"armed", dir, R"({"outputDirectory":"/tmp/murmex-recordings"})"},
      {"armed, empty text", dir, R"({"outputDirectory":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state().set_directory(c.before);
    auto reply = invoke("configure_dev_transcription_audio_capture", c.args);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), kRefused);
    EXPECT_EQ(state().directory(), c.before);
  }
  EXPECT_FALSE(logs.contains(kDisabledLine));
  EXPECT_FALSE(std::filesystem::exists("/tmp/murmex-recordings"));
}

TEST_F(AudioCaptureTest, DisarmingAnswersNullEveryTime) {
  arm(home.dir / "recordings");
  for (const char* args : {"{}", R"({"outputDirectory":null})", "null"}) {
    SCOPED_TRACE(args);
    auto reply = invoke("configure_dev_transcription_audio_capture", args);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->is_null());
    EXPECT_EQ(state().directory(), std::nullopt);
  }
  std::size_t disabled = 0;
  for (const auto& line : logs.lines()) disabled += line.message == kDisabledLine ? 1 : 0;
  EXPECT_EQ(disabled, 3U);
  EXPECT_EQ(next_input_wav_path(handle(), "system", kSession), std::nullopt);
}

TEST_F(AudioCaptureTest, ArmedPathCarriesStampLabelAndSession) {
  EXPECT_EQ(next_input_wav_path(handle(), "keyboard", kSession), std::nullopt);
  const auto dir = home.dir / "recordings";
  arm(dir);
  struct Case {
    const char* label;
    std::string session;
    std::string file;
  };
  const Case cases[] = {
      {"keyboard", kSession, std::string("20260114T093012026Z_keyboard_") + kSession + ".wav"},
      {"system", "a.b/c d", "20260114T093012026Z_system_a_b_c_d.wav"},
      {"system", "", "20260114T093012026Z_system_unknown.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto path = next_input_wav_path(handle(), c.label, c.session);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, dir / c.file);
    EXPECT_TRUE(logs.contains("[VoiceInput] Transcription audio capture armed path=" + path->string()));
  }
  // Only a path is made; nothing touches the disk before the first frame.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// ---- a real external host recording what it forwards ----

// 30 ms frames of a tone, then no audio.
class ToneSource final : public kp::audio_io::AudioInput {
 public:
  explicit ToneSource(std::size_t frames) : frames_(frames) {}
  kp::PipelineResult<std::optional<kp::AudioFrame>> next_frame() override {
    if (sent_ == frames_) return std::optional<kp::AudioFrame>{};
    kp::AudioFrame frame{"keyboard", std::vector<float>(480), 16000, 1};
    for (std::size_t i = 0; i < frame.samples.size(); ++i) {
      frame.samples[i] = 0.5F * static_cast<float>(((sent_ * 480 + i) % 64)) / 64.0F - 0.25F;
    }
    ++sent_;
    return std::optional<kp::AudioFrame>(std::move(frame));
  }

 private:
  std::size_t frames_;
  std::size_t sent_ = 0;
};

// The pipeline's far end, read by the test thread.
struct FarPipeline {
  std::optional<base::rt::Receiver<kp::PipelineCommand>> commands;
  std::optional<base::rt::Sender<kp::PipelineEvent>> events;
};

boost::asio::awaitable<void> nothing() { co_return; }

// The next command within a bounded wait; nothing when the host let go or none came.
std::optional<kp::PipelineCommand> next_command(FarPipeline& far) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    auto item = far.commands->try_recv();
    if (item) return std::move(*item);
    if (item.error() == base::rt::TryRecvError::kClosed) return std::nullopt;
    std::this_thread::sleep_for(200us);
  }
  return std::nullopt;
}

template <class C>
bool next_is(FarPipeline& far) {
  auto command = next_command(far);
  return command && std::holds_alternative<C>(*command);
}

std::pair<kp::PipelineHandle, FarPipeline> far_pipeline(base::rt::Runtime& rt) {
  auto [ctx, crx] = base::rt::channel<kp::PipelineCommand>(64);
  auto [etx, erx] = base::rt::channel<kp::PipelineEvent>(256);
  FarPipeline far;
  far.commands.emplace(std::move(crx));
  far.events.emplace(std::move(etx));
  return {kp::PipelineHandle(std::move(erx), std::move(ctx), rt.spawn(nothing())), std::move(far)};
}

struct WavFile {
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
  std::uint32_t riff_size = 0;
  std::vector<std::int16_t> samples;
};

template <class T>
T read_le(const std::string& bytes, std::size_t at) {
  T v{};
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

std::optional<WavFile> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
  WavFile wav;
  wav.riff_size = read_le<std::uint32_t>(bytes, 4);
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const auto size = read_le<std::uint32_t>(bytes, at + 4);
    if (at + 8 + size > bytes.size()) return std::nullopt;
    if (id == "fmt ") {
      wav.format = read_le<std::uint16_t>(bytes, at + 8);
      wav.channels = read_le<std::uint16_t>(bytes, at + 10);
      wav.sample_rate = read_le<std::uint32_t>(bytes, at + 12);
      wav.bits = read_le<std::uint16_t>(bytes, at + 22);
    } else if (id == "data") {
      for (std::size_t i = 0; i + 1 < size; i += 2) wav.samples.push_back(read_le<std::int16_t>(bytes, at + 8 + i));
    }
    at += 8 + size + (size % 2);
  }
  if (wav.riff_size + 8 != bytes.size()) return std::nullopt;
  return wav;
}

// Starts a keyboard-shaped host with noise suppression, feeds one turn of `frames`
// frames, commits it and returns the samples of every Audio the pipeline received.
std::vector<float> run_turn(base::rt::Runtime& rt, std::optional<std::filesystem::path> wav_path,
                            std::size_t frames) {
  auto [pipeline, far] = far_pipeline(rt);
  la::ExternalAudioPipelineHostConfig config;
  config.input_wav_path = std::move(wav_path);
  config.idle_poll_interval = 2ms;
  config.noise_suppression = true;
  auto host = la::ExternalAudioPipelineHost::spawn(rt, std::move(pipeline), std::make_unique<ToneSource>(frames),
                                                   config);
  EXPECT_TRUE(host.has_value());
  if (!host) return {};
  std::vector<float> forwarded;
  std::jthread drain([&events = host->events()] {
    while (events.blocking_recv()) {
    }
  });
  EXPECT_TRUE(host->blocking_send(kp::command::StartTurn{}).has_value());
  EXPECT_TRUE(next_is<kp::command::StartTurn>(far));
  // Noise suppression passes whole 10 ms blocks, so every sample comes through.
  while (forwarded.size() < frames * 480) {
    auto command = next_command(far);
    EXPECT_TRUE(command.has_value());
    if (!command) break;
    const auto* audio = std::get_if<kp::command::Audio>(&*command);
    EXPECT_NE(audio, nullptr);
    if (audio == nullptr) break;
    forwarded.insert(forwarded.end(), audio->frame.samples.begin(), audio->frame.samples.end());
  }
  EXPECT_TRUE(host->blocking_send(kp::command::Commit{}).has_value());
  EXPECT_TRUE(next_is<kp::command::Commit>(far));
  EXPECT_TRUE(host->blocking_send(kp::command::Shutdown{}).has_value());
  EXPECT_TRUE(next_is<kp::command::Shutdown>(far));
  far.events.reset();
  far.commands.reset();
  return forwarded;
}

TEST_F(AudioCaptureTest, HostRecordsTheAudioItForwardsWhileArmed) {
  const auto dir = home.dir / "recordings";
  arm(dir);
  auto path = next_input_wav_path(handle(), "keyboard", kSession);
  ASSERT_TRUE(path.has_value());
  const auto forwarded = run_turn(handle().runtime(), path, 20);
  ASSERT_EQ(forwarded.size(), 20U * 480U);

  // The Commit finalized the file before it was forwarded.
  auto wav = read_wav(*path);
  ASSERT_TRUE(wav.has_value()) << "not a complete WAV file: " << *path;
  EXPECT_EQ(wav->format, 1);
  EXPECT_EQ(wav->channels, 1);
  EXPECT_EQ(wav->sample_rate, 16000U);
  EXPECT_EQ(wav->bits, 16);
  ASSERT_EQ(wav->samples.size(), forwarded.size());
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < forwarded.size(); ++i) {
    mismatches += wav->samples[i] == la::wav_sample_from_float(forwarded[i]) ? 0 : 1;
  }
  EXPECT_EQ(mismatches, 0U);

  // Disarmed through the command, the next session gets no path and records nothing.
  ASSERT_TRUE(invoke("configure_dev_transcription_audio_capture", "{}").has_value());
  auto next = next_input_wav_path(handle(), "keyboard", "second-session");
  EXPECT_EQ(next, std::nullopt);
  EXPECT_EQ(run_turn(handle().runtime(), next, 5).size(), 5U * 480U);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1U);
}

// ---- the module's managed state ----

// A pipeline that answers nothing; the route only moves it into the chosen host.
struct IdlePipeline {
  using NodeEvent = int;
  std::optional<base::rt::Sender<int>> node_events;
  void attach_node_events(base::rt::Sender<int> sink) { node_events = std::move(sink); }
  boost::asio::awaitable<kp::runner::StepResult> handle(kp::BasePipeline&, kp::PipelineCommand) {
    co_return kp::runner::EventList{};
  }
  boost::asio::awaitable<kp::runner::StepResult> on_node_event(kp::BasePipeline&, int) {
    co_return kp::runner::EventList{};
  }
};

// The product's keyboard device management on a machine without keyboards (an empty HID
// host, a real main loop), behind the preferred input the user saved in the settings file
// before the start.
class SavedInputTest : public AudioCaptureTest {
 protected:
  void SetUp() override {}
  void start_with_saved(const std::string& settings_json) {
    std::filesystem::create_directories(home.config_dir());
    std::ofstream(home.config_dir() / "settings.json") << settings_json;
    AppOptions options;
    options.main_thread = main_loop.loop();
    options.modules.push_back([clock = clock](const AppHandle& started) {
      (void)started.manage(std::make_shared<VoiceSessionClock>(VoiceSessionClock{clock}));
    });
    options.modules.push_back(
        [this](const AppHandle& started) { murmex_devices::manage_murmex_devices(started, {.keyboard = &no_keyboards}); });
    register_audio_capture_module(options);
    start(std::move(options));
    mic_host = std::make_shared<platform::fake::FakeAudioHost>();
    platform::fake::FakeDeviceSpec spec;
    spec.name = "Mic";
    spec.capture = std::vector<float>(4800, 0.05F);
    mic = mic_host->add_device(spec);
    mic_host->set_default_input("Mic");
    ASSERT_TRUE(handle().manage(std::make_shared<pipeline_host::AudioPlatformState>(
        pipeline_host::AudioPlatformState{kivo_audio::engine::AudioPlatform{mic_host, nullptr}})));
  }

  // Runs the route of an unmanaged shortcut, moving the manual clock while it waits on it.
  base::Result<pipeline_host::ActiveAudioPipelineHost> route() {
    auto pipeline = kp::PipelineRunner::spawn_handler(handle().runtime(), IdlePipeline{});
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto job = handle().runtime().spawn(pipeline_host::create_audio_host(
        pipeline_host::managed_source::Unmanaged{}, handle(), std::move(pipeline), kSession, cancel));
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!job.is_finished() && std::chrono::steady_clock::now() < give_up) {
      if (clock->pending() > 0) {
        clock->advance(10ms);
      } else {
        std::this_thread::yield();
      }
    }
    auto outcome = job.blocking_join();
    EXPECT_TRUE(outcome.has_value());
    return outcome ? std::move(*outcome) : std::unexpected(std::string("route never finished"));
  }

  std::shared_ptr<platform::fake::FakeAudioHost> mic_host;
  std::shared_ptr<platform::fake::FakeAudioDevice> mic;
  void TearDown() override { app.reset(); }  // before the main loop and the HID host go

  platform::fake::MainLoopThread main_loop;
  platform::fake::FakeHidHost hid;
  base::rt::RealClock device_clock;
  murmex_keyboard::driver::KeyboardPlatform no_keyboards{.hid = &hid, .clock = &device_clock};
};

TEST_F(SavedInputTest, SavedKeyboardMicrophoneFailsTheStartWithoutTheSystemMicrophone) {
  start_with_saved(R"({"preferred_audio_input": {"type": "keyboard", "deviceId": "kb-1",
    "displayName": "Veltrane", "peripheralUuid": "P-1", "serviceUuid": "S-1"}})");
  EXPECT_FALSE(keyboard_audio::keyboard_audio_routing_initialized(handle()));
  auto host = route();
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), "open selected keyboard microphone: keyboard microphone is not ready");
  EXPECT_EQ(mic->streams_built(), 0U);
  // Discovery that found no keyboard committed the routing; the saved choice still stands.
  EXPECT_TRUE(keyboard_audio::keyboard_audio_routing_initialized(handle()));
  EXPECT_TRUE(logs.contains("[VoiceInput] Audio host selected kind=keyboard device_id=kb-1 display_name=Veltrane"));
  EXPECT_TRUE(logs.contains(
      "[VoiceInput] Selected keyboard microphone unavailable; aborting voice start without system fallback: "
      "open selected keyboard microphone: keyboard microphone is not ready"));
}

TEST_F(SavedInputTest, SavedSystemOrNoChoiceRecordsFromTheDefaultMicrophone) {
  for (const char* settings : {R"({})", R"({"preferred_audio_input": {"type": "automatic"}})",
                               R"({"preferred_audio_input": {"type": "system", "deviceId": "usb-1", "label": "USB"}})"}) {
    SCOPED_TRACE(settings);
    app.reset();
    start_with_saved(settings);
    auto host = route();
    ASSERT_TRUE(host) << host.error();
    EXPECT_TRUE(host->is_system());
    EXPECT_EQ(mic->streams_built(), 1U);
  }
}

class ManagedEarlierTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {}
};

TEST_F(ManagedEarlierTest, ModuleKeepsStateManagedBeforeIt) {
  auto keyboard = std::make_shared<keyboard_audio::KeyboardAudioSubscriptionState>();
  auto capture = std::make_shared<VoiceInputAudioCaptureState>();
  capture->set_directory(home.dir);
  AppOptions options;
  options.modules.push_back([keyboard, capture](const AppHandle& started) {
    (void)started.manage(keyboard);
    (void)started.manage(capture);
  });
  register_audio_capture_module(options);
  start(std::move(options));
  EXPECT_EQ(&keyboard_audio::subscription_state(handle()), keyboard.get());
  EXPECT_EQ(&capture_state(handle()), capture.get());
  EXPECT_TRUE(app->commands().contains("configure_dev_transcription_audio_capture"));
}

}  // namespace
}  // namespace app_lib::voice_input::audio_capture
