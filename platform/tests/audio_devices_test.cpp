// The fake audio device layer (blocks from its own thread, vanishing, recording, WAV
// reading) and the PortAudio backend on this machine.
#include <gtest/gtest.h>
#include <portaudio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <span>
#include <thread>

#include "audio_devices_portaudio.h"
#include "base/process/child.h"
#include "base/process/command.h"
#include "platform/audio_devices.h"
#include "platform/fake/audio_devices.h"
#include "platform/fake/voice_processing_unit.h"

namespace {

using platform::fake::FakeAudioHost;
using platform::fake::FakeDeviceSpec;

TEST(FakeAudioDevices, CaptureDeliversBlocksFromItsOwnThreadAndVanishes) {
  FakeAudioHost host;
  FakeDeviceSpec spec;
  spec.name = "Mic";
  spec.input_config = {2, 48000, platform::audio::SampleFormat::F32};
  spec.capture.assign(2 * 1000, 0.25F);
  spec.capture_block_frames = 300;
  spec.vanish_after_blocks = 3;
  auto device = host.add_device(spec);
  host.set_default_input("Mic");

  std::vector<std::size_t> sizes;
  std::thread::id callback_thread;
  std::vector<std::string> errors;
  auto stream = device->build_input_stream(
      {2, 48000},
      [&](std::span<const float> block) {
        sizes.push_back(block.size());
        callback_thread = std::this_thread::get_id();
      },
      [&](const std::string& e) { errors.push_back(e); });
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->play().has_value());
  ASSERT_TRUE(device->wait_capture_finished());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{600, 600, 600}));
  EXPECT_NE(callback_thread, std::this_thread::get_id());
  EXPECT_EQ(errors, (std::vector<std::string>{platform::fake::kVanishedText}));
  EXPECT_FALSE(device->playing());
  EXPECT_FALSE((*stream)->play().has_value());  // gone for good
}

// A new recording may open the microphone before the last one has closed its stream: each
// stream plays the whole capture from its start on its own thread, and they close in any
// order, the device's own end included.
TEST(FakeAudioDevices, SeveralInputStreamsOpenAtOnce) {
  enum class Closes { OlderFirst, NewerFirst, DeviceFirst };
  for (const auto order : {Closes::OlderFirst, Closes::NewerFirst, Closes::DeviceFirst}) {
    SCOPED_TRACE(static_cast<int>(order));
    FakeDeviceSpec spec;
    spec.name = "Mic";
    spec.capture.assign(1000, 0.5F);
    spec.capture_block_frames = 400;
    spec.hold_capture = true;
    auto device = std::make_shared<platform::fake::FakeAudioDevice>(spec);

    struct Heard {
      std::atomic<std::size_t> samples{0};
      std::promise<void> whole;
    };
    Heard older_heard;
    Heard newer_heard;
    auto open = [&](Heard& heard) -> std::unique_ptr<platform::audio::AudioStream> {
      auto stream = device->build_input_stream(
          {1, 16000},
          [&heard](std::span<const float> block) {
            if ((heard.samples += block.size()) == 1000) heard.whole.set_value();
          },
          [](const std::string&) {});
      if (!stream || !(*stream)->play()) return nullptr;
      return std::move(*stream);
    };
    auto older = open(older_heard);
    ASSERT_TRUE(older);
    ASSERT_TRUE(older->pause().has_value());  // that recording stopped, its stream not closed yet
    auto newer = open(newer_heard);
    ASSERT_TRUE(newer);
    device->release_capture();
    ASSERT_TRUE(device->wait_capture_finished());
    EXPECT_EQ(newer_heard.samples.load(), 1000U);
    ASSERT_TRUE(older->play().has_value());
    ASSERT_EQ(older_heard.whole.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(older_heard.samples.load(), 1000U);
    EXPECT_EQ(device->streams_built(), 2U);

    switch (order) {
      case Closes::OlderFirst:
        older.reset();
        EXPECT_TRUE(device->playing()) << "the newer stream still plays";
        newer.reset();
        break;
      case Closes::NewerFirst:
        newer.reset();
        EXPECT_TRUE(device->playing()) << "the older stream still plays";
        older.reset();
        break;
      case Closes::DeviceFirst:
        device.reset();
        older.reset();
        newer.reset();
        break;
    }
    if (device) {
      EXPECT_FALSE(device->playing());
    }
  }
}

TEST(FakeAudioDevices, ScriptedFailuresAndDefaults) {
  FakeAudioHost host;
  FakeDeviceSpec spec;
  spec.name = "Broken";
  spec.build_error = "build failed";
  spec.name_fails = true;
  auto device = host.add_device(spec);
  EXPECT_EQ(host.default_input_device(), nullptr);
  EXPECT_FALSE(device->name().has_value());
  auto stream = device->build_input_stream({1, 16000}, [](std::span<const float>) {},
                                           [](const std::string&) {});
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), "build failed");
  host.fail_listing("listing failed");
  EXPECT_EQ(host.devices().error(), "listing failed");
}

TEST(FakeAudioDevices, PlaybackIsRecordedOnlyWhilePlaying) {
  FakeAudioHost host;
  FakeDeviceSpec spec;
  spec.name = "Out";
  spec.input = false;
  spec.output = true;
  auto device = host.add_device(spec);
  float next = 0.0F;
  auto stream = device->build_output_stream(
      {2, 48000}, [&](std::span<float> buf) { for (float& x : buf) x = next++; },
      [](const std::string&) {});
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(device->render_output(2, 4), 0U);
  ASSERT_TRUE((*stream)->play().has_value());
  EXPECT_EQ(device->render_output(2, 4), 2U);
  ASSERT_EQ(device->recorded().size(), 16U);
  EXPECT_EQ(device->recorded()[15], 15.0F);
  stream->reset();
  EXPECT_EQ(device->render_output(1, 4), 0U);
}

TEST(FakeAudioDevices, ReadsSixteenBitAndFloatWav) {
  const auto dir = std::filesystem::temp_directory_path() / "platform_wav_test";
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, std::uint16_t format, std::uint16_t bits,
                   const std::string& data) {
    auto le = [](std::string& s, std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string f = "RIFF";
    le(f, static_cast<std::uint32_t>(36 + data.size()), 4);
    f += "WAVEfmt ";
    le(f, 16, 4); le(f, format, 2); le(f, 2, 2); le(f, 44100, 4);
    le(f, 44100U * 2 * bits / 8, 4); le(f, 2U * bits / 8, 2); le(f, bits, 2);
    f += "data";
    le(f, static_cast<std::uint32_t>(data.size()), 4);
    f += data;
    std::ofstream(dir / name, std::ios::binary) << f;
    return (dir / name).string();
  };
  const std::string pcm16{"\x00\x40\x00\xC0", 4};  // 0.5, -0.5
  auto a = platform::fake::read_wav(write("a.wav", 1, 16, pcm16));
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->sample_rate, 44100U);
  EXPECT_EQ(a->channels, 2);
  EXPECT_EQ(a->samples, (std::vector<float>{0.5F, -0.5F}));
  float x = 0.125F;
  auto b = platform::fake::read_wav(
      write("b.wav", 3, 32, std::string(reinterpret_cast<const char*>(&x), 4)));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->samples, (std::vector<float>{0.125F}));
  EXPECT_FALSE(platform::fake::read_wav((dir / "missing.wav").string()).has_value());
  std::filesystem::remove_all(dir);
}

// The default input of `host` has a usable configuration, opens, plays and pauses. A
// real card may refuse to open (busy, withdrawn): then it says why.
void check_default_input(platform::audio::AudioHost& host, bool may_refuse) {
  auto input = host.default_input_device();
  ASSERT_NE(input, nullptr);
  EXPECT_TRUE(input->supports_input());
  auto config = input->default_input_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_GE(config->channels, 1);
  EXPECT_LE(config->channels, 2);
  EXPECT_GT(config->sample_rate, 0U);
  EXPECT_EQ(config->sample_format, platform::audio::SampleFormat::F32);
  auto stream = input->build_input_stream({config->channels, config->sample_rate},
                                          [](std::span<const float>) {},
                                          [](const std::string&) {});
  if (!stream && may_refuse) {
    EXPECT_FALSE(stream.error().empty()) << "a listed device that cannot be opened says why";
    return;
  }
  ASSERT_TRUE(stream.has_value()) << stream.error();
  auto played = (*stream)->play();
  if (!played && may_refuse) {
    EXPECT_FALSE(played.error().empty());
    return;
  }
  ASSERT_TRUE(played.has_value()) << played.error();
  EXPECT_TRUE((*stream)->pause().has_value());
}

// What the stream callback makes of PortAudio's times and flags: the block's first
// sample at the capture time PortAudio reports, carried from the stream clock to the
// steady clock, also for the block after an overflow, which is marked as following lost
// input; times it cannot use give the arrival less the block's length.
TEST(PortAudioHost, ABlockIsPlacedAtItsCaptureTimeAndAfterAnOverflowMarkedSo) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::time_point(1000s);
  const auto near = [](std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::abs(a - b) < 1us;
  };
  struct Case {
    const char* name;
    double stream_now;
    double adc;  // inputBufferAdcTime
    PaStreamCallbackFlags flags;
    std::chrono::microseconds ago;  // expected: the first sample this long before now
    bool after_loss;
  };
  // 480 frames at 48 kHz: 10 ms.
  const Case cases[] = {
      {"reported capture time", 20.0, 19.95, 0, 50000us, false},
      {"the block after an overflow", 20.0, 19.7, paInputOverflow, 300000us, true},
      {"an overflow with other flags", 20.0, 19.99, paInputOverflow | paInputUnderflow, 10000us, true},
      {"no capture time", 20.0, 0.0, 0, 10000us, false},
      {"no stream clock", 0.0, 19.95, paInputOverflow, 10000us, true},
      {"a capture time after now", 20.0, 20.5, 0, 10000us, false},
      {"a capture time a second ago", 20.0, 19.0, 0, 10000us, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PaStreamCallbackTimeInfo info{};
    info.inputBufferAdcTime = c.adc;
    info.currentTime = c.stream_now - 0.02;  // an older position: not used
    const auto got = platform::audio::detail::capture_time(now, c.stream_now, &info, c.flags, 480, 48000.0);
    EXPECT_TRUE(near(got.first, now - c.ago))
        << std::chrono::duration<double, std::milli>(now - got.first).count() << " ms before now";
    EXPECT_EQ(got.after_loss, c.after_loss);
  }
  const auto untimed = platform::audio::detail::capture_time(now, 20.0, nullptr, 0, 480, 48000.0);
  EXPECT_TRUE(near(untimed.first, now - 10ms));
}

// This machine may have no sound card: then PortAudio reports none (a listing without a
// default input, or the listing's error), never a crash, and the checks run on a fake
// device; with a card they run on its default input.
TEST(PortAudioHost, OpensTheDefaultInputOrReportsNone) {
  auto host = platform::audio::default_audio_host();
  auto devices = host->devices();
  if (!devices) {
    EXPECT_FALSE(devices.error().empty());
  }
  if (host->default_input_device()) {
    check_default_input(*host, true);
    return;
  }
  FakeAudioHost fake;
  FakeDeviceSpec spec;
  spec.name = "Mic";
  spec.capture.assign(4800, 0.1F);
  (void)fake.add_device(spec);
  fake.set_default_input("Mic");
  check_default_input(fake, false);
}

// A PulseAudio of the test's own with a null sink, whose monitor is the default input,
// reached through its socket in `dir` (no configuration files, no session bus).
class OwnSoundServer {
 public:
  static base::Result<std::unique_ptr<OwnSoundServer>> start(const std::filesystem::path& dir) {
    if (!std::filesystem::exists("/usr/bin/pulseaudio")) return base::fail("pulseaudio is not installed");
    std::unique_ptr<OwnSoundServer> server(new OwnSoundServer());
    server->socket_ = dir / "native";
    base::process::Command command{.program = "/usr/bin/pulseaudio", .working_dir = dir};
    command.args = {"--daemonize=no", "-n", "--exit-idle-time=-1", "--disable-shm=yes", "--log-target=stderr",
                    "--log-level=error",
                    "--load=module-native-protocol-unix auth-anonymous=1 socket=" + server->socket_.string(),
                    "--load=module-null-sink sink_name=murmex_test rate=48000"};
    command.env = base::process::Environment::clean();
    command.env.set("HOME", dir.string()).set("XDG_RUNTIME_DIR", dir.string()).set("PATH", "/usr/bin:/bin");
    auto child = base::process::Child::start(command, {.stderr_mode = base::process::ChildStderr::kCapture});
    if (!child) return std::unexpected(child.error());
    server->daemon_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(server->socket_)) return server;
      if (server->daemon_->exit_status()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return base::fail("pulseaudio did not come up: " + server->daemon_->stderr_data());
  }
  ~OwnSoundServer() {
    if (daemon_) {
      (void)daemon_->kill();
      (void)daemon_->wait(std::chrono::seconds(5));
    }
  }
  OwnSoundServer(const OwnSoundServer&) = delete;
  OwnSoundServer& operator=(const OwnSoundServer&) = delete;
  [[nodiscard]] std::string address() const { return "unix:" + socket_.string(); }

 private:
  OwnSoundServer() = default;
  std::filesystem::path socket_;
  std::optional<base::process::Child> daemon_;
};

// The library's probe of every device is paid once: with its first host, device and
// stream gone, a library that found a default input is still initialised. The default
// input is a sound server of the test's own, so the machine's decides nothing.
TEST(PortAudioHost, StaysInitialisedOnceItFoundADefaultInput) {
  char dir_template[] = "/tmp/murmex-portaudio-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  auto server = OwnSoundServer::start(dir);
  if (!server) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << server.error();
  }
  ::setenv("PULSE_SERVER", (*server)->address().c_str(), 1);
  {
    auto host = platform::audio::default_audio_host();
    auto input = host->default_input_device();
    ASSERT_TRUE(input) << "no default input through the test's own sound server";
    auto config = input->default_input_config();
    ASSERT_TRUE(config.has_value()) << config.error();
    auto stream = input->build_input_stream({config->channels, config->sample_rate},
                                            [](std::span<const float>) {}, [](const std::string&) {});
    ASSERT_TRUE(stream.has_value()) << stream.error();
  }
  EXPECT_GE(Pa_GetDeviceCount(), 0) << "the library was terminated with its last user";
  ::unsetenv("PULSE_SERVER");
  server->reset();
  std::filesystem::remove_all(dir);
}

// One that found none goes with its last user, so a later host probes again (a sound
// server that came up since). In a fresh process whose sound server cannot be reached.
TEST(PortAudioHost, LetsGoOfALibraryThatFoundNoDefaultInput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("PULSE_SERVER", "unix:/nonexistent/murmex-no-sound-server", 1);
        {
          auto host = platform::audio::default_audio_host();
          if (host->default_input_device()) std::_Exit(3);
        }
        std::_Exit(Pa_GetDeviceCount() == paNotInitialized ? 0 : 1);
      },
      // 3: a machine with a sound card of its own has a default input even so, and then
      // there is nothing to see here.
      [](int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3); }, "");
}

// A host kept from before the sound server came up (the application keeps one while a
// voice key is bound) finds the server once it is up: its refresh probes again, the
// server's devices are listed and one chosen by name records; with nothing changed since,
// a refresh probes nothing. In a fresh process whose sound server comes up late.
TEST(PortAudioHost, AHostKeptFromBeforeTheSoundServerCameUpFindsItsDevices) {
  if (!std::filesystem::exists("/usr/bin/pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
  char dir_template[] = "/tmp/murmex-portaudio-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("PULSE_SERVER", ("unix:" + (dir / "native").string()).c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        auto host = platform::audio::default_audio_host();
        if (host->default_input_device()) std::_Exit(3);
        auto server = OwnSoundServer::start(dir);
        if (!server) std::_Exit(4);
        if (!host->refresh()) std::_Exit(10);
        if (host->refresh()) std::_Exit(11);
        auto devices = host->devices();
        if (!devices) std::_Exit(12);
        std::shared_ptr<platform::audio::AudioDevice> chosen;
        for (const auto& device : *devices) {
          auto name = device->name();
          if (name && *name == "pulse" && device->supports_input()) chosen = device;
        }
        if (!chosen || !host->default_input_device()) std::_Exit(13);
        auto config = chosen->default_input_config();
        if (!config) std::_Exit(14);
        std::atomic<std::size_t> samples{0};
        auto stream = chosen->build_input_stream({config->channels, config->sample_rate},
                                                 [&samples](std::span<const float> block) { samples += block.size(); },
                                                 [](const std::string&) {});
        if (!stream || !(*stream)->play()) std::_Exit(15);
        // An open stream holds the probe as it is.
        if (host->refresh()) std::_Exit(16);
        for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             samples.load() == 0 && std::chrono::steady_clock::now() < bound;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (samples.load() == 0) std::_Exit(17);
        stream->reset();
        server->reset();
        std::_Exit(0);
      },
      // 3: a machine with a sound card of its own has a default input even so; 4: the
      // test's sound server did not come up. Neither shows anything here.
      [](int status) {
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) std::fprintf(stderr, "exit %d\n", WEXITSTATUS(status));
        return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4);
      },
      "");
  std::filesystem::remove_all(dir);
}

TEST(VoiceProcessingUnit, ThisMachineHasNone) {
  auto components = platform::vpio::system_audio_components();
  EXPECT_FALSE(components->find_next(platform::vpio::kVoiceProcessingIo));
  std::unique_ptr<platform::vpio::AudioUnit> unit;
  EXPECT_EQ(components->instance_new(platform::vpio::kVoiceProcessingIo, unit),
            platform::vpio::kComponentNotFound);
  EXPECT_EQ(unit, nullptr);
}

}  // namespace
