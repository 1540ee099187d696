#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/testing/capture_sink.h"
#include "base/testing/allocation_counter.h"
#include "platform/fake/audio_devices.h"
#include "kivo_audio/engine/input_processing.h"
#include "kivo_audio/engine/input_processor.h"

namespace kivo_audio::engine {
namespace {

using builder::InputChainConfig;
using builder::input_processor_chain;
using input::InputProcessor;
using input_processing::InputProcessingThread;
using input_processing::StreamingAudioInputProcessor;

// Yields until `done()` holds; false after 20 s so a broken test fails instead of hanging.
template <class F>
[[nodiscard]] bool spin_until(F done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

std::vector<float> drain(SampleConsumer& ring) {
  std::vector<float> out;
  while (auto x = ring.pop()) out.push_back(*x);
  return out;
}

// 16 kHz mono test material: half a second of white noise alone, then the engine's
// speech fixture (or, when the fixtures were not made, a 440 Hz tone) over the same noise.
std::vector<float> noisy_speech(std::size_t& noise_only) {
  noise_only = 8000;
  std::vector<float> speech;
  auto wav = platform::fake::read_wav(std::string(KIVO_AUDIO_ENGINE_FIXTURES) +
                                      "/speech_16k_mono.wav");
  if (wav && wav->sample_rate == 16000 && wav->channels == 1) {
    speech = std::move(wav->samples);
  } else {
    speech.resize(32000);
    for (std::size_t i = 0; i < speech.size(); ++i) {
      speech[i] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f *
                                  static_cast<float>(i) / 16000.0f);
    }
  }
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> mixed(noise_only + speech.size());
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    mixed[i] = noise(rng) + (i >= noise_only ? speech[i - noise_only] : 0.0f);
  }
  return mixed;
}

double energy(std::span<const float> x) {
  double sum = 0.0;
  for (const float v : x) sum += static_cast<double>(v) * v;
  return sum;
}

TEST(InputProcessor, MixesToMonoAndFeedsBothRings) {
  struct Case {
    const char* name;
    std::size_t channels;
    std::vector<float> block;
    std::vector<float> mono;
  };
  std::vector<float> ramp(512);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 512.0f;
  const std::vector<Case> cases = {
      {"mono block unchanged", 1, ramp, ramp},
      {"zero channels as mono", 0, {0.1f, 0.2f}, {0.1f, 0.2f}},
      {"stereo with a partial frame", 2, {0.2f, 0.4f, 1.0f}, {0.3f, 0.5f}},
      {"three channels", 3, {0.3f, 0.6f, 0.9f, 0.3f}, {0.6f, 0.1f}},
      {"empty block", 2, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mp, mc] = make_sample_ring(1024);
    auto [lp, lc] = make_sample_ring(1024);
    InputProcessor processor(std::move(mp), std::move(lp), c.channels);
    processor.process_input(c.block);
    const auto mic = drain(mc);
    ASSERT_EQ(mic.size(), c.mono.size());
    for (std::size_t i = 0; i < mic.size(); ++i) EXPECT_FLOAT_EQ(mic[i], c.mono[i]) << i;
    EXPECT_EQ(drain(lc), mic);
  }

  // A full ring drops for itself only.
  auto [mp, mc] = make_sample_ring(3);
  auto [lp, lc] = make_sample_ring(16);
  InputProcessor processor(std::move(mp), std::move(lp));
  processor.process_input(std::vector<float>{1, 2, 3, 4, 5});
  EXPECT_EQ(drain(mc), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(drain(lc), (std::vector<float>{1, 2, 3, 4, 5}));
}

TEST(StreamingAudioInputProcessor, FramesQueuesAndPassesThrough) {
  const auto zero = StreamingAudioInputProcessor::create(0, false, false);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), "audio input processing sample rate must be greater than zero");

  auto ns = StreamingAudioInputProcessor::create(16000, true, false);
  ASSERT_TRUE(ns.has_value());
  EXPECT_EQ(ns->frame_size(), 160u);
  EXPECT_TRUE(ns->process(std::vector<float>(100, 0.1f)).empty());
  EXPECT_EQ(ns->process(std::vector<float>(100, 0.1f)).size(), 160u);
  EXPECT_EQ(ns->queued(), 40u);
  EXPECT_EQ(ns->process(std::vector<float>(600, 0.1f)).size(), 640u);

  for (const std::uint32_t rate : {16000u, 150u, 99u, 1u}) {
    SCOPED_TRACE(rate);
    auto plain = StreamingAudioInputProcessor::create(rate, false, false);
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->has_processor());
    EXPECT_EQ(plain->frame_size(), rate >= 200 ? rate / 100 : 1u);
    const std::vector<float> odd{0.5f, -0.25f, 0.125f};
    EXPECT_EQ(plain->process(odd), odd);
  }
}

TEST(StreamingAudioInputProcessor, LowRatesAreRefusedOnlyWithProcessingStages) {
  struct Case {
    std::uint32_t rate;
    bool ns;
    bool lv;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {7999, true, false, false}, {7999, false, true, false}, {4900, true, true, false},
      {150, true, true, false},   {99, true, false, false},   {8000, true, false, true},
      {8000, false, true, true},  {8000, true, true, true},   {150, false, false, true},
      {99, false, false, true},   {4900, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " ns=" << c.ns << " lv=" << c.lv);
    const auto streaming = StreamingAudioInputProcessor::create(c.rate, c.ns, c.lv);
    auto [mp, mc] = make_sample_ring(64);
    auto [lp, lc] = make_sample_ring(64);
    const auto chain = input_processor_chain(InputChainConfig{c.rate, 64, c.ns, c.lv},
                                             std::move(mp), std::move(lp));
    EXPECT_EQ(streaming.has_value(), c.accepted);
    EXPECT_EQ(chain.has_value(), c.accepted);
    if (!c.accepted) {
      const std::string expected = "audio input processing sample rate " +
                                   std::to_string(c.rate) + " Hz is below 8000 Hz";
      EXPECT_EQ(streaming.error().rfind(expected, 0), 0u) << streaming.error();
      EXPECT_EQ(chain.error(), streaming.error());
    }
  }
}

// From the lowest rate the chain accepts, the module processes every frame: nothing
// passes through with a warning per frame.
TEST(StreamingAudioInputProcessor, EveryAcceptedRateIsProcessedWithoutWarnings) {
  base::log::testing::CaptureSink sink;
  auto processor = StreamingAudioInputProcessor::create(input_processing::kMinProcessingRate, true, true);
  ASSERT_TRUE(processor.has_value());
  std::vector<float> input(2 * processor->frame_size() + 3);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.001f * static_cast<float>(i);
  const auto out = processor->process(input);
  EXPECT_EQ(out.size(), 2 * processor->frame_size());
  EXPECT_NE(out, std::vector<float>(input.begin(), input.begin() + 2 * processor->frame_size()));
  for (const auto& line : sink.lines()) {
    EXPECT_EQ(line.message.find("Audio input processing error"), std::string::npos) << line.message;
  }
}

TEST(StreamingAudioInputProcessor, OutputDoesNotDependOnTheChunking) {
  std::size_t noise_only = 0;
  const auto input = noisy_speech(noise_only);
  const std::span<const float> signal = std::span(input).first(16000);
  auto reference = StreamingAudioInputProcessor::create(16000, true, true);
  const auto whole = reference->process(signal);
  ASSERT_EQ(whole.size(), 16000u);
  for (const std::size_t chunk : {1u, 7u, 160u, 480u}) {
    SCOPED_TRACE(chunk);
    auto processor = StreamingAudioInputProcessor::create(16000, true, true);
    std::vector<float> out;
    for (std::size_t i = 0; i < signal.size(); i += chunk) {
      processor->process_into(signal.subspan(i, std::min(chunk, signal.size() - i)), out);
    }
    EXPECT_EQ(out, whole);
  }
}

TEST(InputProcessorChain, DirectPathHasNoThreadAndDeliversAtOnce) {
  auto [mp, mc] = make_sample_ring(1024);
  auto [lp, lc] = make_sample_ring(1024);
  auto chain = input_processor_chain(InputChainConfig{16000, 1024, false, false}, std::move(mp),
                                     std::move(lp));
  ASSERT_TRUE(chain.has_value());
  EXPECT_FALSE(chain->thread.has_value());
  std::vector<float> block(512, 0.25f);
  chain->processor->process_input(block);
  EXPECT_EQ(drain(mc), block);
  EXPECT_EQ(drain(lc), block);
}

TEST(InputProcessingThread, SuppressesNoiseLikeTheStreamingProcessor) {
  std::size_t noise_only = 0;
  const auto input = noisy_speech(noise_only);
  auto [mp, mc] = make_sample_ring(input.size());
  auto [lp, lc] = make_sample_ring(input.size());
  auto chain = input_processor_chain(InputChainConfig{16000, input.size(), true, false},
                                     std::move(mp), std::move(lp));
  ASSERT_TRUE(chain.has_value());
  ASSERT_TRUE(chain->thread.has_value());
  EXPECT_TRUE(chain->thread->is_running());
  // Capture-sized blocks, as a driver would deliver them.
  for (std::size_t i = 0; i < input.size(); i += 160 * 3) {
    chain->processor->process_input(std::span(input).subspan(i, std::min<std::size_t>(480, input.size() - i)));
  }
  const std::size_t whole_frames = input.size() / 160 * 160;
  std::vector<float> out;
  ASSERT_TRUE(spin_until([&] {
    while (auto x = mc.pop()) out.push_back(*x);
    return out.size() >= whole_frames;
  }));
  ASSERT_EQ(out.size(), whole_frames);
  EXPECT_EQ(drain(lc).size(), input.size());  // levels are of the raw capture

  auto streaming = StreamingAudioInputProcessor::create(16000, true, false);
  EXPECT_EQ(out, streaming->process(input));
  // The noise-only lead-in loses most of its energy once the estimate has settled.
  const auto lead_in = std::span(input).subspan(4000, noise_only - 4000);
  const auto cleaned = std::span<const float>(out).subspan(4000, noise_only - 4000);
  EXPECT_LT(energy(cleaned), 0.25 * energy(lead_in));
  // ... while the utterance keeps most of its energy.
  const std::size_t speech_len = whole_frames - noise_only;
  EXPECT_GT(energy(std::span<const float>(out).subspan(noise_only, speech_len)),
            0.5 * energy(std::span(input).subspan(noise_only, speech_len)));

  chain->thread->stop();
  EXPECT_FALSE(chain->thread->is_running());
}

TEST(InputProcessingThread, FullMicrophoneRingNeverStallsCapture) {
  auto [raw_p, raw_c] = make_sample_ring(32000);
  auto [mp, mc] = make_sample_ring(100);
  auto thread = InputProcessingThread::start(16000, true, false, std::move(raw_c), std::move(mp));
  ASSERT_TRUE(thread.has_value());
  std::vector<float> block(16000, 0.05f);
  ASSERT_EQ(raw_p.push_slice(block), block.size());
  // The thread keeps draining the raw ring although only 100 processed samples fit.
  ASSERT_TRUE(spin_until([&] { return raw_p.free_slots() == raw_p.capacity(); }));
  EXPECT_EQ(mc.len(), 100u);
  ASSERT_EQ(raw_p.push_slice(block), block.size());
  ASSERT_TRUE(spin_until([&] { return raw_p.free_slots() == raw_p.capacity(); }));
  thread->stop();
  EXPECT_FALSE(thread->is_running());
}

TEST(InputProcessingPath, CallbacksAllocateNothingAfterTheFirstBlock) {
  auto [mp, mc] = make_sample_ring(1 << 16);
  auto [lp, lc] = make_sample_ring(1 << 16);
  InputProcessor stereo(std::move(mp), std::move(lp), 2);
  auto streaming = StreamingAudioInputProcessor::create(16000, true, true);
  std::vector<float> block(960, 0.1f);
  std::vector<float> out;
  out.reserve(4096);
  stereo.process_input(block);
  streaming->process_into(std::span(block).first(480), out);
  const auto before = base::testing::allocation_count();
  for (int i = 0; i < 20; ++i) {
    stereo.process_input(block);
    out.clear();
    streaming->process_into(std::span(block).first(480), out);
  }
  EXPECT_EQ(base::testing::allocation_count(), before);
}

}  // namespace
}  // namespace kivo_audio::engine
