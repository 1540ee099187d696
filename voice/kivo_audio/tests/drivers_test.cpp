// Stream drivers: the capture and playback resamplers, device choice and framing over
// the fake device layer, the duplex driver's set-up steps and resamplers on the fake
// unit, and the allocation-free callbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numeric>

#include "base/log/testing/capture_sink.h"
#include "base/testing/allocation_counter.h"
#include "kivo_audio/audio/drivers/device.h"
#include "kivo_audio/audio/drivers/dummy.h"
#include "kivo_audio/audio/drivers/resampling.h"
#include "kivo_audio/audio/drivers/vpio_duplex.h"
#include "kivo_audio/engine/input_processor.h"
#include "platform/fake/audio_devices.h"
#include "platform/fake/voice_processing_unit.h"

namespace {

using namespace kivo_audio::audio::drivers;
using kivo_audio::audio::drivers::vpio_duplex::InputResampler;
using kivo_audio::audio::drivers::vpio_duplex::MonoOutputResampler;
using platform::audio::SampleFormat;
using platform::fake::FakeAudioHost;
using platform::fake::FakeDeviceSpec;
using platform::fake::FakeUnitCall;

// Appends every delivered block to a vector the test owns, counting calls.
struct Recorder final : AudioInputCallback {
  std::vector<float>* out;
  std::size_t* calls;
  Recorder(std::vector<float>* o, std::size_t* c) : out(o), calls(c) {}
  void process_input(std::span<const float> s) override {
    out->insert(out->end(), s.begin(), s.end());
    ++*calls;
  }
};

// Writes frames (k, -k) for k = 1, 2, ... so interpolation is easy to check.
struct Ramp final : AudioCallback {
  float next = 1.0F;
  std::size_t* pulled;
  explicit Ramp(std::size_t* p) : pulled(p) {}
  void process_output(std::span<float> buf) override {
    for (std::size_t i = 0; i + 1 < buf.size(); i += 2) {
      buf[i] = next;
      buf[i + 1] = -next;
      next += 1.0F;
    }
    *pulled += buf.size() / 2;
  }
};

struct Silent final : AudioCallback {
  void process_output(std::span<float>) override {}
};
struct Sink final : AudioInputCallback {
  void process_input(std::span<const float>) override {}
};

TEST(CaptureResampler, OutputCountsFollowTheRateRatio) {
  struct Case {
    std::uint32_t native;
    std::uint32_t target;
    std::size_t block;
    std::size_t blocks;
    std::size_t expected_total;
  };
  const Case cases[] = {
      {48000, 16000, 480, 1, 160},        // one whole 10 ms block gives 160
      {48000, 16000, 512, 30, 5120},      // the remainder carries across blocks
      {44100, 16000, 441, 100, 16000},    // 16000 per 44100
      {96000, 16000, 1000, 96, 16000},
      {16000, 16000, 333, 7, 7 * 333},    // equal rates: output equals input
      {16000, 48000, 160, 10, 4800},      // upsampling
  };
  for (const auto& c : cases) {
    CaptureResampler r(c.native, c.target, 1);
    std::vector<float> block(c.block);
    std::size_t total = 0;
    for (std::size_t b = 0; b < c.blocks; ++b) {
      std::iota(block.begin(), block.end(), static_cast<float>(b * c.block));
      total += r.process(block).size();
      EXPECT_LT(r.pending(), std::max<std::size_t>(r.source_block(), 1));
    }
    EXPECT_EQ(total, c.expected_total) << c.native << " -> " << c.target;
  }
}

TEST(CaptureResampler, BlocksKeepTheExactRatioAndLastAtLeastTenMilliseconds) {
  struct Case {
    std::uint32_t native;
    std::size_t source;
    std::size_t target;
    std::size_t decimation;
  };
  const Case cases[] = {
      {48000, 480, 160, 1},     {44100, 441, 160, 1}, {96000, 320, 160, 3},  // to 32 kHz
      {192000, 320, 160, 6},    {88200, 441, 160, 2}, {22050, 441, 320, 1},
      {11025, 441, 640, 1},     {8000, 80, 160, 1},   {32000, 320, 160, 1},
      {44099, 44099, 16000, 1}, {97001, 97001, 16000, 1},  // odd, not a multiple of 3: kept whole
  };
  for (const auto& c : cases) {
    CaptureResampler r(c.native, 16000, 1);
    EXPECT_EQ(r.source_block(), c.source) << c.native;
    EXPECT_EQ(r.target_block(), c.target) << c.native;
    EXPECT_EQ(r.decimation(), c.decimation) << c.native;
  }
}

TEST(CaptureResampler, MixesToMono) {
  CaptureResampler stereo(16000, 16000, 2);
  auto out = stereo.process(std::vector<float>{0.2F, 0.4F, 1.0F});
  ASSERT_EQ(out.size(), 2U);
  EXPECT_FLOAT_EQ(out[0], 0.3F);
  EXPECT_FLOAT_EQ(out[1], 0.5F);  // trailing partial group divided by the channel count
  EXPECT_EQ(stereo.pending(), 0U);
}

// The root mean square of `x` past its first `skip` samples.
double rms(std::span<const float> x, std::size_t skip) {
  double sum = 0;
  for (std::size_t i = skip; i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(x.size() - skip));
}

// A 10 kHz tone has no place below 8 kHz: it must not fold into the band, while a
// 1 kHz tone passes at its level. Stereo blocks of 10 ms, as a device delivers them.
TEST(CaptureResampler, KeepsToneAboveTheTargetNyquistOutOfTheBand) {
  for (const std::uint32_t native : {44100U, 48000U, 96000U, 192000U}) {
    for (const double freq : {10000.0, 1000.0}) {
      CaptureResampler r(native, 16000, 2);
      std::vector<float> out;
      const std::size_t frames = native / 100;
      std::vector<float> block(2 * frames);
      std::size_t n = 0;
      for (int b = 0; b < 100; ++b) {
        for (std::size_t f = 0; f < frames; ++f, ++n) {
          const auto x = static_cast<float>(
              0.5 * std::sin(2 * 3.141592653589793 * freq * static_cast<double>(n) / native));
          block[2 * f] = x;
          block[2 * f + 1] = x;
        }
        const auto got = r.process(block);
        out.insert(out.end(), got.begin(), got.end());
      }
      ASSERT_EQ(out.size(), 16000U);
      const double db = 20 * std::log10(rms(out, 160) / (0.5 / std::sqrt(2.0)));
      std::printf("[ figure ] %u Hz capture, %.0f Hz tone: %.1f dB at 16 kHz\n", native, freq, db);
      if (freq > 8000) {
        EXPECT_LT(db, -40.0) << native;
      } else {
        EXPECT_NEAR(db, 0.0, 0.5) << native;
      }
    }
  }
}

TEST(StereoOutputResampler, EqualRatesPassStraightAndShortBuffersAreLeftAlone) {
  std::size_t pulled = 0;
  Ramp ramp(&pulled);
  StereoOutputResampler same(48000, 48000);
  std::vector<float> buf(6, 9.0F);
  same.render(ramp, buf);
  EXPECT_EQ(buf, (std::vector<float>{1, -1, 2, -2, 3, -3}));

  StereoOutputResampler up(24000, 48000);
  std::vector<float> one{7.0F};
  up.render(ramp, one);
  EXPECT_EQ(one[0], 7.0F);
  EXPECT_EQ(pulled, 3U);

  // 24 kHz -> 48 kHz: every source frame becomes two, the second halfway to the next.
  std::vector<float> out(8);
  up.render(ramp, out);  // frames 4, 5, 6 pulled (needed = floor(0.5*3)+2 = 3)
  EXPECT_EQ(out, (std::vector<float>{4, -4, 4.5, -4.5, 5, -5, 5.5, -5.5}));
  EXPECT_DOUBLE_EQ(up.position(), 0.0);
  EXPECT_EQ(up.pending_frames(), 1U);
}

// A host with one stereo 48 kHz microphone "Mic", a second "Other" and a 48 kHz output.
struct Devices {
  FakeAudioHost host;
  std::shared_ptr<platform::fake::FakeAudioDevice> mic, other, out;
  Devices() {
    FakeDeviceSpec m;
    m.name = "Mic";
    m.input_config = {2, 48000, SampleFormat::F32};
    mic = host.add_device(m);
    FakeDeviceSpec o;
    o.name = "Other";
    o.input_config = {1, 44100, SampleFormat::F32};
    other = host.add_device(o);
    FakeDeviceSpec s;
    s.name = "Speakers";
    s.input = false;
    s.output = true;
    out = host.add_device(s);
    host.set_default_input("Mic");
    host.set_default_output("Speakers");
  }
};

TEST(DeviceChoice, NamesDefaultsAndFailures) {
  struct Case {
    const char* label;
    std::optional<std::string> name;
    std::function<void(Devices&)> setup;
    std::string expected;  // device name, or "error:<text>"
    bool warns;
  };
  const Case cases[] = {
      {"default", std::nullopt, nullptr, "Mic", false},
      {"exact name", "Other", nullptr, "Other", false},
      {"no exact match", "other", nullptr, "Mic", true},
      {"output device never matches an input name", "Speakers", nullptr, "Mic", true},
      {"no default", "Nope", [](Devices& d) { d.host.set_default_input(std::nullopt); },
       "error:No default audio input device found", true},
      {"listing fails", "Other", [](Devices& d) { d.host.fail_listing("listing broke"); },
       "error:listing broke", false},
      {"unreadable name never matches", "Lost",
       [](Devices& d) {
         FakeDeviceSpec s;
         s.name = "Lost";
         s.name_fails = true;
         d.host.add_device(s);
       },
       "Mic", true},
      {"16-bit default format", "Int",
       [](Devices& d) {
         FakeDeviceSpec s;
         s.name = "Int";
         s.input_config.sample_format = SampleFormat::I16;
         d.host.add_device(s);
       },
       "error:Unsupported sample format (only F32 supported)", false},
      {"config read fails", "Cfg",
       [](Devices& d) {
         FakeDeviceSpec s;
         s.name = "Cfg";
         s.config_error = "no config";
         d.host.add_device(s);
       },
       "error:no config", false},
      {"stream build fails", "Build",
       [](Devices& d) {
         FakeDeviceSpec s;
         s.name = "Build";
         s.build_error = "device busy";
         d.host.add_device(s);
       },
       "error:device busy", false},
  };
  for (const auto& c : cases) {
    Devices d;
    if (c.setup) c.setup(d);
    base::log::testing::CaptureSink sink;
    auto driver = DeviceRecorderDriver::create(d.host, std::make_unique<Sink>(), c.name, 16000);
    if (c.expected.starts_with("error:")) {
      ASSERT_FALSE(driver.has_value()) << c.label;
      EXPECT_EQ(driver.error(), c.expected.substr(6)) << c.label;
    } else {
      ASSERT_TRUE(driver.has_value()) << c.label << ": " << driver.error();
      EXPECT_EQ((*driver)->device_name(), c.expected) << c.label;
      EXPECT_EQ((*driver)->sample_rate(), 16000U);
      EXPECT_EQ((*driver)->channels(), 1);
    }
    if (c.name) {
      EXPECT_EQ(sink.contains("Input device '" + *c.name + "' not found, falling back to default"),
                c.warns)
          << c.label;
    }
  }
}

TEST(DeviceChoice, PlaybackUsesOutputDevicesAndTheirNativeRate) {
  Devices d;
  base::log::testing::CaptureSink sink;
  auto p = DevicePlaybackDriver::create(d.host, std::make_unique<Silent>(), "Mic", 24000);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ((*p)->device_name(), "Speakers");
  EXPECT_EQ((*p)->sample_rate(), 48000U);
  EXPECT_EQ((*p)->channels(), 2);
  EXPECT_TRUE(sink.contains("Output device 'Mic' not found, falling back to default"));
  d.host.set_default_output(std::nullopt);
  auto none = DevicePlaybackDriver::create(d.host, std::make_unique<Silent>(), std::nullopt, 24000);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "No default audio output device found");
}

TEST(DeviceRecorderDriver, CapturesBlocksFromTheDeviceThreadAndSurvivesAVanishedDevice) {
  FakeAudioHost host;
  FakeDeviceSpec spec;
  spec.name = "Mic";
  spec.input_config = {2, 48000, SampleFormat::F32};
  spec.capture.assign(2 * 4800, 0.5F);  // 100 ms of stereo
  spec.capture_block_frames = 480;
  spec.vanish_after_blocks = 6;
  spec.hold_capture = true;
  auto mic = host.add_device(spec);
  host.set_default_input("Mic");
  std::vector<float> got;
  std::size_t calls = 0;
  base::log::testing::CaptureSink sink;
  auto driver = DeviceRecorderDriver::create(host, std::make_unique<Recorder>(&got, &calls),
                                             std::nullopt, 16000);
  ASSERT_TRUE(driver.has_value());
  ASSERT_TRUE((*driver)->start().has_value());
  mic->release_capture();
  ASSERT_TRUE(mic->wait_capture_finished());
  EXPECT_EQ(calls, 6U);
  EXPECT_EQ(got.size(), 6U * 160U);
  EXPECT_NEAR(got.back(), 0.5F, 1e-3);  // a steady level comes through at its value
  // The device's thread only handed the error over; the owner's thread logs it, once.
  const std::string logged = std::string("Audio input stream error: ") + platform::fake::kVanishedText;
  EXPECT_FALSE(sink.contains("Audio input stream error"));
  EXPECT_EQ((*driver)->failure(), std::optional<std::string>(platform::fake::kVanishedText));
  EXPECT_EQ((*driver)->failure(), std::optional<std::string>(platform::fake::kVanishedText));
  std::size_t lines = 0;
  for (const auto& line : sink.lines()) {
    if (line.level == base::log::Level::error && line.message == logged) ++lines;
  }
  EXPECT_EQ(lines, 1U);
  EXPECT_FALSE(mic->playing());
  EXPECT_FALSE((*driver)->start().has_value());  // the driver does not reopen it
  (*driver)->stop();
}

TEST(DeviceRecorderDriver, StartReturnsThePlayErrorAndStopIgnoresPauseErrors) {
  FakeAudioHost host;
  FakeDeviceSpec spec;
  spec.name = "Mic";
  spec.play_error = "device is busy";
  spec.pause_error = "cannot pause";
  host.add_device(spec);
  host.set_default_input("Mic");
  auto driver = DeviceRecorderDriver::create(host, std::make_unique<Sink>(), std::nullopt, 16000);
  ASSERT_TRUE(driver.has_value());
  auto st = (*driver)->start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "device is busy");
  (*driver)->stop();
  (*driver)->interrupt();
}

TEST(DummyDrivers, AnswerWithoutAudio) {
  DummyRecorder r(std::make_unique<Sink>(), 16000, 1);
  DummyDriver d(std::make_unique<Silent>(), 24000, 1);
  EXPECT_TRUE(r.start().has_value());
  EXPECT_TRUE(d.start().has_value());
  EXPECT_EQ(r.device_name(), "Dummy Recorder");
  EXPECT_EQ(d.device_name(), "Dummy Driver");
  EXPECT_EQ(r.sample_rate(), 16000U);
  EXPECT_EQ(d.sample_rate(), 24000U);
  EXPECT_EQ(d.channels(), 1);
}

TEST(VpioDuplexDriver, EachSetUpStepFailsWithItsText) {
  struct Case {
    std::optional<FakeUnitCall> failing;
    bool present;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, false,
       "VPIO AudioUnit creation failed: OSStatus -3000 (no VoiceProcessingIO audio component on "
       "this system)"},
      {FakeUnitCall::InstanceNew, true, "VPIO AudioUnit creation failed: OSStatus -7"},
      {FakeUnitCall::Initialize, true, "VPIO AudioUnit creation failed: OSStatus -7"},
      {FakeUnitCall::Uninitialize, true, "VPIO uninitialize failed: OSStatus -7"},
      {FakeUnitCall::EnableIo, true, "VPIO enable input failed: OSStatus -7"},
      {FakeUnitCall::SetFormatOutput1, true, "VPIO set input format failed: OSStatus -7"},
      {FakeUnitCall::SetFormatInput0, true, "VPIO set output format failed: OSStatus -7"},
      {FakeUnitCall::SetInputCallback, true, "VPIO set input callback failed: OSStatus -7"},
      {FakeUnitCall::SetRenderCallback, true, "VPIO set render callback failed: OSStatus -7"},
      {FakeUnitCall::Reinitialize, true, "VPIO initialize failed: OSStatus -7"},
  };
  for (const auto& c : cases) {
    platform::fake::FakeUnitScript script;
    script.present = c.present;
    if (c.failing) script.failures[*c.failing] = -7;
    platform::fake::FakeAudioComponents components(script);
    auto d = VpioDuplexDriver::create(components, std::make_unique<Sink>(),
                                      std::make_unique<Silent>(), 16000, 24000);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), c.expected);
    if (c.present && c.failing != FakeUnitCall::InstanceNew) {
      EXPECT_TRUE(components.log().disposed);  // what was built is released
    }
  }
  // The channel map's result is ignored.
  platform::fake::FakeUnitScript script;
  script.failures[FakeUnitCall::ChannelMap] = -7;
  platform::fake::FakeAudioComponents components(script);
  EXPECT_TRUE(VpioDuplexDriver::create(components, std::make_unique<Sink>(),
                                       std::make_unique<Silent>(), 16000, 24000)
                  .has_value());
  // The product's components: none on this machine.
  auto none = VpioDuplexDriver::create(std::make_unique<Sink>(), std::make_unique<Silent>(),
                                       16000, 24000);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().starts_with("VPIO AudioUnit creation failed: "));
}

TEST(VpioDuplexDriver, ConfiguresTheUnitAndStartsAndStops) {
  platform::fake::FakeUnitScript script;
  script.native_rate = 44100.4;
  script.failures[FakeUnitCall::Start] = -50;
  platform::fake::FakeAudioComponents components(script);
  auto d = VpioDuplexDriver::create(components, std::make_unique<Sink>(),
                                    std::make_unique<Silent>(), 16000, 24000);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ((*d)->sample_rate(), 44100U);
  EXPECT_EQ((*d)->channels(), 1);
  EXPECT_EQ((*d)->device_name(), "VoiceProcessingIO");
  auto log = components.log();
  EXPECT_EQ(log.u32_properties.at(platform::vpio::kOutputUnitPropertyEnableIo), 1U);
  ASSERT_TRUE(log.output1_format.has_value());
  EXPECT_EQ(log.output1_format->format_flags, 0x29U);
  EXPECT_EQ(log.output1_format->sample_rate, 44100.4);
  EXPECT_EQ(log.input0_format, log.output1_format);
  auto st = (*d)->start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "AudioUnitError { status: -50 }");
  d->reset();
  EXPECT_TRUE(components.log().disposed);

  platform::fake::FakeUnitScript unreadable;
  unreadable.failures[FakeUnitCall::GetSampleRate] = -1;
  platform::fake::FakeAudioComponents c2(unreadable);
  auto d2 = VpioDuplexDriver::create(c2, std::make_unique<Sink>(), std::make_unique<Silent>(),
                                     16000, 24000);
  ASSERT_TRUE(d2.has_value());
  EXPECT_EQ((*d2)->sample_rate(), 48000U);
  EXPECT_EQ(c2.log().output1_format->sample_rate, 48000.0);
}

TEST(VpioDuplexDriver, ResamplesBothSidesOnTheUnitThreads) {
  struct Case {
    double native;
    std::uint32_t input_rate;
    std::uint32_t output_rate;
  };
  for (const Case c : {Case{48000, 48000, 48000}, Case{48000, 16000, 24000}}) {
    platform::fake::FakeUnitScript script;
    script.native_rate = c.native;
    platform::fake::FakeAudioComponents components(script);
    std::vector<float> got;
    std::size_t calls = 0;
    std::size_t pulled = 0;
    auto d = VpioDuplexDriver::create(components, std::make_unique<Recorder>(&got, &calls),
                                      std::make_unique<Ramp>(&pulled), c.input_rate,
                                      c.output_rate);
    ASSERT_TRUE(d.has_value());
    std::vector<float> captured(600);
    std::iota(captured.begin(), captured.end(), 0.0F);

    // Stopped: nothing delivered, silence played.
    components.drive_capture(captured, 100);
    EXPECT_TRUE(got.empty());
    auto silent = components.drive_render(2, 4);
    EXPECT_EQ(silent, std::vector<float>(8, 0.0F));
    EXPECT_EQ(pulled, 0U);

    ASSERT_TRUE((*d)->start().has_value());
    EXPECT_TRUE(components.log().running);
    if (c.input_rate == 48000) {
      components.drive_capture(captured, 100);
      EXPECT_EQ(got, captured);  // unchanged
      EXPECT_EQ(calls, 6U);
      auto played = components.drive_render(1, 3);
      EXPECT_EQ(played, (std::vector<float>{0, 0, 0}));  // (k + -k) / 2
      EXPECT_EQ(pulled, 3U);
    } else {
      components.drive_capture(std::span<const float>(captured).first(4), 2);  // cycles of 2
      // Ratio 3: one sample per three, a cycle yielding none makes no call.
      EXPECT_EQ(got, (std::vector<float>{0.0F}));
      EXPECT_EQ(calls, 1U);
      components.drive_capture(std::span<const float>(captured).subspan(4, 596), 100);
      EXPECT_EQ(got.size(), 200U);
      EXPECT_FLOAT_EQ(got[199], 597.0F);
      // Output 24 kHz -> 48 kHz: each pulled frame plays as two interpolated samples.
      auto played = components.drive_render(2, 4);
      EXPECT_EQ(played.size(), 8U);
      EXPECT_EQ(played, std::vector<float>(8, 0.0F));  // ramp frames average to zero
      EXPECT_EQ(pulled, 5U);  // 3 for the first cycle (floor(0.5*3)+2), then 2 more
    }
    (*d)->stop();
    EXPECT_FALSE(components.log().running);
  }
}

// Feeds a mono signal level L to the duplex output side to see the interpolation.
struct Level final : AudioCallback {
  float v = 0.0F;
  void process_output(std::span<float> buf) override {
    for (std::size_t i = 0; i + 1 < buf.size(); i += 2) {
      v += 1.0F;
      buf[i] = v;
      buf[i + 1] = v;
    }
  }
};

TEST(DevicePlaybackDriver, MapsStereoFramesToTheDeviceChannels) {
  struct Case {
    std::uint16_t channels;
    std::uint32_t native;
    std::vector<float> expected;  // two frames
  };
  const Case cases[] = {
      {2, 24000, {1, -1, 2, -2}},         // straight through
      {1, 24000, {0, 0}},                 // average of (k, -k)
      {3, 24000, {1, -1, 0, 2, -2, 0}},   // left, right, silence
      {1, 48000, {0, 0}},                 // resampled, then mapped
  };
  for (const auto& c : cases) {
    FakeAudioHost host;
    FakeDeviceSpec s;
    s.name = "Out";
    s.input = false;
    s.output = true;
    s.output_config = {c.channels, c.native, SampleFormat::F32};
    auto out = host.add_device(s);
    host.set_default_output("Out");
    std::size_t pulled = 0;
    auto d = DevicePlaybackDriver::create(host, std::make_unique<Ramp>(&pulled), std::nullopt, 24000);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ((*d)->channels(), c.channels);
    ASSERT_TRUE((*d)->start().has_value());
    ASSERT_EQ(out->render_output(1, 2), 1U);
    EXPECT_EQ(out->recorded(), c.expected) << c.channels << " channels at " << c.native;
  }
}

TEST(MonoOutputResampler, InterpolatesHalfwayAtHalfTheRate) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  MonoOutputResampler r(24000, 48000, running, std::make_unique<Level>());
  std::vector<float> out(6);
  r.render(out);
  EXPECT_EQ(out, (std::vector<float>{1, 1.5, 2, 2.5, 3, 3.5}));
  r.render(out);
  EXPECT_EQ(out, (std::vector<float>{4, 4.5, 5, 5.5, 6, 6.5}));
  running->store(false);
  r.render(out);
  EXPECT_EQ(out, std::vector<float>(6, 0.0F));
}

TEST(DriverCallbacks, AllocateNothingAfterTheFirstBlock) {
  CaptureResampler capture(48000, 16000, 2);
  StereoOutputResampler playback(24000, 48000);
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::vector<float> got;
  std::size_t calls = 0;
  got.reserve(1 << 16);
  InputResampler vin(48000, 16000, running, std::make_unique<Recorder>(&got, &calls));
  MonoOutputResampler vout(24000, 48000, running, std::make_unique<Level>());
  std::size_t pulled = 0;
  Ramp ramp(&pulled);
  std::vector<float> in(960, 0.1F);
  std::vector<float> out(960);
  std::vector<float> mono(480, 0.1F);
  std::vector<float> mono_out(480);
  auto block = [&] {
    (void)capture.process(in);
    playback.render(ramp, out);
    vin.process(mono);
    vout.render(mono_out);
  };
  block();
  const auto before = base::testing::allocation_count();
  for (int i = 0; i < 200; ++i) block();
  EXPECT_EQ(base::testing::allocation_count(), before);
}

// Wraps the engine's InputProcessor and notes the program's allocation count after
// each block the device thread delivers.
struct CountingProbe final : AudioInputCallback {
  kivo_audio::engine::input::InputProcessor inner;
  std::array<std::size_t, 64>* counts;
  std::size_t* n;
  CountingProbe(kivo_audio::engine::input::InputProcessor p, std::array<std::size_t, 64>* c,
                std::size_t* k)
      : inner(std::move(p)), counts(c), n(k) {}
  void process_input(std::span<const float> s) override {
    inner.process_input(s);
    if (*n < counts->size()) (*counts)[(*n)++] = base::testing::allocation_count();
  }
};

TEST(DriverCallbacks, DeviceCaptureThroughTheInputProcessorAllocatesNothingAfterTheFirstBlock) {
  FakeAudioHost host;
  FakeDeviceSpec spec;
  spec.name = "Mic";
  spec.input_config = {2, 48000, SampleFormat::F32};
  spec.capture.assign(2 * 480 * 40, 0.25F);
  spec.capture_block_frames = 480;
  spec.hold_capture = true;
  auto mic = host.add_device(spec);
  host.set_default_input("Mic");
  auto [mic_p, mic_c] = kivo_audio::engine::make_sample_ring(16000);
  auto [level_p, level_c] = kivo_audio::engine::make_sample_ring(16000);
  std::array<std::size_t, 64> counts{};
  std::size_t n = 0;
  auto driver = DeviceRecorderDriver::create(
      host,
      std::make_unique<CountingProbe>(
          kivo_audio::engine::input::InputProcessor(std::move(mic_p), std::move(level_p), 1),
          &counts, &n),
      std::nullopt, 16000);
  ASSERT_TRUE(driver.has_value());
  ASSERT_TRUE((*driver)->start().has_value());
  mic->release_capture();
  ASSERT_TRUE(mic->wait_capture_finished());
  ASSERT_EQ(n, 40U);
  EXPECT_EQ(counts[39], counts[0]);
  EXPECT_EQ(mic_c.len(), 40U * 160U);
  EXPECT_EQ(level_c.len(), 40U * 160U);
}

}  // namespace

namespace {

// A device of the test's own that is also its host: the test hands its streams'
// callbacks blocks with their capture times, buffers to fill and errors, on the test's
// thread, as the layer's audio thread would.
class ScriptedDevice final : public platform::audio::AudioDevice, public platform::audio::AudioHost {
 public:
  ScriptedDevice(platform::audio::StreamConfig input, platform::audio::StreamConfig output)
      : input_(input), output_(output) {}
  base::Result<std::string> name() const override { return std::string("Scripted"); }
  bool supports_input() const override { return true; }
  bool supports_output() const override { return true; }
  base::Result<platform::audio::StreamConfig> default_input_config() const override { return input_; }
  base::Result<platform::audio::StreamConfig> default_output_config() const override { return output_; }
  base::Result<std::unique_ptr<platform::audio::AudioStream>> build_input_stream(
      const platform::audio::StreamRequest&, platform::audio::InputDataCallback,
      platform::audio::StreamErrorCallback) override {
    return std::unexpected(std::string("only timed streams"));
  }
  base::Result<std::unique_ptr<platform::audio::AudioStream>> build_timed_input_stream(
      const platform::audio::StreamRequest&, platform::audio::TimedInputDataCallback data,
      platform::audio::StreamErrorCallback error) override {
    capture = std::move(data);
    capture_error = std::move(error);
    return idle();
  }
  base::Result<std::unique_ptr<platform::audio::AudioStream>> build_output_stream(
      const platform::audio::StreamRequest&, platform::audio::OutputDataCallback data,
      platform::audio::StreamErrorCallback error) override {
    render = std::move(data);
    render_error = std::move(error);
    return idle();
  }
  base::Result<std::vector<std::shared_ptr<platform::audio::AudioDevice>>> devices() override {
    return std::vector<std::shared_ptr<platform::audio::AudioDevice>>{};
  }
  std::shared_ptr<platform::audio::AudioDevice> default_input_device() override { return self(); }
  std::shared_ptr<platform::audio::AudioDevice> default_output_device() override { return self(); }

  platform::audio::TimedInputDataCallback capture;
  platform::audio::StreamErrorCallback capture_error;
  platform::audio::OutputDataCallback render;
  platform::audio::StreamErrorCallback render_error;

 private:
  static std::unique_ptr<platform::audio::AudioStream> idle() {
    struct Idle final : platform::audio::AudioStream {
      base::Status play() override { return {}; }
      base::Status pause() override { return {}; }
    };
    return std::make_unique<Idle>();
  }
  // Not owning: the test keeps the device alive for as long as its drivers.
  std::shared_ptr<platform::audio::AudioDevice> self() { return {std::shared_ptr<void>(), this}; }
  platform::audio::StreamConfig input_;
  platform::audio::StreamConfig output_;
};

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Capture of 10 ms blocks at 16 kHz into a microphone ring with a capture clock. The
// stamp says how many samples the ring took and when the last of them was captured, so
// a release instant is matched to the samples captured before it. After input was lost
// the samples that follow are placed where their own capture time says: for a block
// after an overrun of the device, and for the blocks after the ring itself refused
// samples; a report that is merely late (no loss) keeps the line the earlier blocks set.
TEST(DeviceRecorderDriver, SamplesAfterLostInputArePlacedAtTheirOwnCaptureTime) {
  constexpr std::size_t kBlock = 160;
  const TimePoint t0(std::chrono::seconds(100));
  struct Case {
    const char* name;
    std::size_t ring;          // the microphone ring's capacity
    milliseconds lost;         // input lost before block 10 (the device did not deliver it)
    bool flagged;              // block 10 comes marked as following lost input
    milliseconds late_report;  // block 10's capture time reported this much late
    bool reader_drains;        // the ring's reader takes everything before block 10
    // Expected after block 10: the stamp's end (since block 0 began), and how many of
    // the ring's samples had begun 5 ms into block 10.
    milliseconds until;
    std::uint64_t begun;
  };
  const Case cases[] = {
      {"contiguous", 64000, milliseconds(0), false, milliseconds(0), false, milliseconds(110), 1680},
      {"after an overrun", 64000, milliseconds(100), true, milliseconds(0), false, milliseconds(210), 1680},
      {"a late report without loss", 64000, milliseconds(0), false, milliseconds(3), false, milliseconds(110),
       1680},
      // The ring (1000 samples) was full from block 7 on: its reader came back before
      // block 10, which follows the refused samples.
      {"after the ring refused samples", 1000, milliseconds(0), false, milliseconds(0), true, milliseconds(110),
       1000 + 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device({1, 16000, SampleFormat::F32}, {2, 48000, SampleFormat::F32});
    auto clock = std::make_shared<kivo_audio::engine::CaptureClock>(16000);
    auto [mic_p, mic_c] = kivo_audio::engine::make_sample_ring(c.ring);
    auto [level_p, level_c] = kivo_audio::engine::make_sample_ring(64000);
    auto driver = DeviceRecorderDriver::create(
        device,
        std::make_unique<kivo_audio::engine::input::InputProcessor>(std::move(mic_p), std::move(level_p), 1, clock),
        std::nullopt, 16000);
    ASSERT_TRUE(driver.has_value()) << driver.error();
    ASSERT_TRUE((*driver)->start().has_value());
    const std::vector<float> block(kBlock, 0.1F);
    for (int b = 0; b < 10; ++b) device.capture(block, {t0 + b * milliseconds(10), false});
    if (c.reader_drains) {
      while (mic_c.pop()) {
      }
    }
    const TimePoint tenth = t0 + milliseconds(100) + c.lost;
    device.capture(block, {tenth + c.late_report, c.flagged});
    const auto stamp = clock->latest();
    ASSERT_TRUE(stamp.has_value());
    // Within the line's rise of 5 ms a second (65 us for the late report).
    using Ms = std::chrono::duration<double, std::milli>;
    EXPECT_NEAR(Ms(stamp->until - t0).count(), Ms(c.until).count(), 0.1);
    EXPECT_NEAR(static_cast<double>(clock->begun_before(*stamp, tenth + milliseconds(5))),
                static_cast<double>(c.begun), 2.0);
    (*driver)->stop();
  }
}

// The callbacks on the audio thread allocate nothing (the first block, blocks longer
// than any before, a block after lost input, a mono device fed from the stereo mixer,
// resampling either way) and log nothing: the errors they get are logged on the
// owner's thread afterwards.
TEST(DriverCallbacks, AllocateNothingFromTheFirstBlockAndLeaveLoggingToTheOwner) {
  base::log::testing::CaptureSink sink;
  // Capture from the device at its configuration to 16 kHz; playback from the mixer's
  // 24 kHz to the device's rate with the other channel count.
  struct Case {
    const char* name;
    platform::audio::StreamConfig device;
  };
  const Case cases[] = {
      {"stereo 48 kHz", {2, 48000, SampleFormat::F32}},
      {"mono 44.1 kHz", {1, 44100, SampleFormat::F32}},
      {"stereo 16 kHz (capture straight through)", {2, 16000, SampleFormat::F32}},
      {"mono 8 kHz (capture upsampled)", {1, 8000, SampleFormat::F32}},
      {"mono 24 kHz (playback straight through)", {1, 24000, SampleFormat::F32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    // Playback to a device of the other channel count than the capture's.
    platform::audio::StreamConfig out = c.device;
    out.channels = c.device.channels == 2 ? 1 : 2;
    ScriptedDevice device(c.device, out);
    auto clock = std::make_shared<kivo_audio::engine::CaptureClock>(16000);
    auto [mic_p, mic_c] = kivo_audio::engine::make_sample_ring(64000);
    auto [level_p, level_c] = kivo_audio::engine::make_sample_ring(64000);
    auto recorder = DeviceRecorderDriver::create(
        device,
        std::make_unique<kivo_audio::engine::input::InputProcessor>(std::move(mic_p), std::move(level_p), 1, clock),
        std::nullopt, 16000);
    ASSERT_TRUE(recorder.has_value()) << recorder.error();
    std::size_t pulled = 0;
    auto player = DevicePlaybackDriver::create(device, std::make_unique<Ramp>(&pulled), std::nullopt, 24000);
    ASSERT_TRUE(player.has_value()) << player.error();
    ASSERT_TRUE((*recorder)->start().has_value());
    ASSERT_TRUE((*player)->start().has_value());

    const TimePoint t0(std::chrono::seconds(100));
    std::vector<float> first(1024 * c.device.channels, 0.1F);
    std::vector<float> longest(20000 * c.device.channels, 0.1F);
    std::vector<float> buffer(1024 * out.channels);
    std::vector<float> longest_buffer(20000 * out.channels);
    const std::string error(300, 'x');  // longer than any small-string buffer
    sink.clear();
    const auto before = base::testing::allocation_count();
    device.capture(first, {t0, false});
    device.capture(longest, {t0 + milliseconds(100), false});
    device.capture(first, {t0 + milliseconds(900), true});
    device.render(buffer);
    device.render(longest_buffer);
    device.render(buffer);
    device.capture_error(error);
    device.render_error(error);
    EXPECT_EQ(base::testing::allocation_count(), before);
    EXPECT_TRUE(sink.lines().empty()) << sink.lines().front().message;
    EXPECT_GT(mic_c.len(), 0U);
    EXPECT_GT(pulled, 0U);

    (*recorder)->stop();
    (*player)->stop();
    const std::string cut(255, 'x');  // what the error slot keeps of it
    EXPECT_TRUE(sink.contains("Audio input stream error: " + cut));
    EXPECT_TRUE(sink.contains("Audio output stream error: " + cut));
  }
}

}  // namespace
