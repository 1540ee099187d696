#include "kivo_audio/engine/mixer.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/log/testing/capture_sink.h"
#include "base/testing/allocation_counter.h"

namespace kivo_audio::engine::processor {
namespace {

// A mixer over fresh rings, with the producer ends the engine would keep.
struct MixerRig {
  explicit MixerRig(std::size_t playback = 1 << 16, std::size_t analysis_capacity = 1 << 16) {
    auto [tp, tc] = make_sample_ring(playback);
    auto [ap, ac] = make_sample_ring(playback);
    auto [mp, mc] = make_sample_ring(playback);
    auto [np, nc] = make_sample_ring(analysis_capacity);
    tts.emplace(std::move(tp));
    aux.emplace(std::move(ap));
    music.emplace(std::move(mp));
    analysis.emplace(std::move(nc));
    mixer.emplace(std::move(tc), std::move(ac), std::move(mc), std::move(np), played, interrupt);
  }

  void fill(SampleProducer& ring, float value, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(ring.push(value));
  }
  std::vector<float> render(std::size_t floats) {
    std::vector<float> buffer(floats, 0.0f);
    mixer->process_output(buffer);
    return buffer;
  }

  std::shared_ptr<std::atomic<std::uint64_t>> played = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> interrupt = std::make_shared<std::atomic<bool>>(false);
  std::optional<SampleProducer> tts, aux, music;
  std::optional<SampleConsumer> analysis;
  std::optional<AudioMixer> mixer;
};

constexpr float kWidth = 1.0f - 0.8f;

TEST(AudioMixer, VoicesSumOrPairAndLoudFramesAreSoftClipped) {
  struct Case {
    const char* name;
    float tts;
    float aux;
    float out;
  };
  const float clipped = 0.8f + kWidth * std::tanh(0.6f / kWidth);
  const std::vector<Case> cases = {
      {"tts alone", 0.5f, 0.0f, 0.5f},
      {"aux alone", 0.0f, 0.5f, 0.5f},
      {"pair at 0.7", 0.5f, 0.5f, 0.7f},
      {"pair opposite", 0.5f, -0.5f, 0.0f},
      {"over the knee", 1.4f, 0.0f, clipped},
      {"negative over the knee", -1.4f, 0.0f, -clipped},
      {"at the knee", 0.8f, 0.0f, 0.8f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MixerRig rig;
    rig.fill(*rig.tts, c.tts, 1);
    rig.fill(*rig.aux, c.aux, 1);
    const auto out = rig.render(2);
    EXPECT_FLOAT_EQ(out[0], c.out);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(rig.analysis->pop(), out[0]);
  }
  EXPECT_NEAR(clipped, 0.999f, 0.001f);

  // The clip approaches 1.0 and never exceeds it; NaN passes as NaN.
  MixerRig rig;
  rig.fill(*rig.tts, 1e6f, 1);
  rig.fill(*rig.tts, std::numeric_limits<float>::quiet_NaN(), 1);
  rig.fill(*rig.aux, 0.5f, 2);
  const auto out = rig.render(4);
  EXPECT_LE(out[0], 1.0f);
  EXPECT_GT(out[0], 0.999f);
  EXPECT_TRUE(std::isnan(out[2]));
}

TEST(AudioMixer, OddBufferMixesTheLastFrameButWritesOnlyWholeFrames) {
  MixerRig rig;
  rig.fill(*rig.tts, 0.25f, 3);
  std::vector<float> buffer(5, 9.0f);
  rig.mixer->process_output(buffer);
  EXPECT_EQ(buffer, (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f, 9.0f}));
  EXPECT_EQ(rig.played->load(), 2u);
  EXPECT_EQ(rig.analysis->len(), 3u);  // the third frame was computed and sent
  EXPECT_EQ(rig.mixer->music_underruns(), 3u);
}

TEST(AudioMixer, MusicFadesInFromSilenceAndFadesOutOnUnderrun) {
  MixerRig rig;
  rig.fill(*rig.music, 0.3f, 4000);
  auto out = rig.render(2);
  EXPECT_FLOAT_EQ(out[0], 0.3f * 0.0015f);
  EXPECT_FLOAT_EQ(rig.mixer->duck(), 1.0f);
  out = rig.render(2 * 3999);
  EXPECT_GT(rig.mixer->music_presence(), 0.99f);  // 1 - 0.9985^4000
  EXPECT_NEAR(out.back(), 0.3f * rig.mixer->music_presence(), 1e-6f);
  EXPECT_FLOAT_EQ(rig.mixer->duck(), 1.0f);
  EXPECT_EQ(rig.mixer->music_underruns(), 0u);

  // Without music the last value decays by 0.99 per frame and presence falls by 2 %.
  const float presence = rig.mixer->music_presence();
  out = rig.render(2);
  EXPECT_FLOAT_EQ(rig.mixer->last_music(), 0.3f * 0.99f);
  EXPECT_FLOAT_EQ(rig.mixer->music_presence(), presence + (0.0f - presence) * 0.02f);
  EXPECT_EQ(rig.mixer->music_underruns(), 1u);
}

TEST(AudioMixer, SpeechDucksMusicAndTheHoldKeepsItDownFor7999Frames) {
  MixerRig rig(1 << 20);
  rig.fill(*rig.music, 0.1f, 1 << 19);
  rig.fill(*rig.tts, 0.5f, 2000);
  // Speech: the envelope passes the threshold and duck moves 0.12 % of the way per frame.
  float duck = 1.0f;
  for (int frame = 0; frame < 2000; ++frame) {
    (void)rig.render(2);
    if (rig.mixer->voice_envelope() > 0.012f) {
      const float expected = duck + (0.24f - duck) * 0.0012f;
      ASSERT_FLOAT_EQ(rig.mixer->duck(), expected) << frame;
    }
    duck = rig.mixer->duck();
  }
  EXPECT_LT(duck, 0.5f);
  // Silence: wait for the envelope to fall below the threshold, then count the hold.
  int frames_below = 0;
  int rising_at = -1;
  for (int frame = 0; frame < 40000 && rising_at < 0; ++frame) {
    const float before = rig.mixer->duck();
    (void)rig.render(2);
    if (rig.mixer->voice_envelope() > 0.012f) continue;
    if (rig.mixer->duck() > before) {
      rising_at = frames_below;
      EXPECT_FLOAT_EQ(rig.mixer->duck(), before + (1.0f - before) * 0.00004f);
    }
    ++frames_below;
  }
  EXPECT_EQ(rising_at, 7999);
}

TEST(AudioMixer, InterruptSilencesEmptiesRingsAndKeepsTheDuck) {
  MixerRig rig;
  rig.fill(*rig.tts, 0.5f, 1000);
  rig.fill(*rig.music, 0.2f, 1000);
  (void)rig.render(2 * 500);
  const float duck = rig.mixer->duck();
  ASSERT_LT(duck, 1.0f);
  rig.fill(*rig.aux, 0.5f, 100);
  rig.interrupt->store(true);
  const auto out = rig.render(64);
  EXPECT_EQ(out, std::vector<float>(64, 0.0f));
  EXPECT_FALSE(rig.interrupt->load());
  EXPECT_EQ(rig.played->load(), 500u + 32u);
  EXPECT_EQ(rig.mixer->voice_envelope(), 0.0f);
  EXPECT_EQ(rig.mixer->hold(), 0u);
  EXPECT_EQ(rig.mixer->music_presence(), 0.0f);
  EXPECT_EQ(rig.mixer->last_music(), 0.0f);
  EXPECT_EQ(rig.mixer->duck(), duck);
  // Every ring is empty: the next frame is pure silence with an underrun.
  const auto underruns = rig.mixer->music_underruns();
  EXPECT_EQ(rig.render(2), std::vector<float>(2, 0.0f));
  EXPECT_EQ(rig.mixer->music_underruns(), underruns + 1);
}

TEST(AudioMixer, FullAnalysisRingDropsOnlyTheAnalysisCopy) {
  MixerRig rig(1024, 1);
  rig.fill(*rig.tts, 0.5f, 4);
  EXPECT_EQ(rig.render(8), std::vector<float>(8, 0.5f));
  EXPECT_EQ(rig.analysis->len(), 1u);
}

// The render thread only marks a report due; the line comes from the thread that logs
// the reports (here after every render), one per due report, or one for several that
// came due before it looked.
TEST(AudioMixer, UnderrunsAreReportedAtOnceThenOnDoublingOrEvery48000) {
  base::log::testing::CaptureSink sink;
  base::log::set_level(base::log::Level::debug);
  MixerRig rig;
  std::vector<std::uint64_t> reported;
  for (int call = 0; call < 170000; ++call) {
    const auto before = rig.mixer->underruns_logged();
    (void)rig.render(2);
    if (rig.mixer->underruns_logged() != before) {
      reported.push_back(rig.mixer->underruns_logged());
      ASSERT_EQ(sink.lines().size(), reported.size() - 1) << "the render logged its own report";
    }
    rig.mixer->underrun_reports()->log_due();
  }
  std::vector<std::uint64_t> expected;
  for (std::uint64_t n = 1; n <= 65536; n *= 2) expected.push_back(n);
  expected.push_back(65536 + 48000);
  expected.push_back(65536 + 2 * 48000);
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(sink.lines().size(), expected.size());
  EXPECT_TRUE(sink.contains("Music ring buffer underrun samples: 1 (+1)"));
  EXPECT_TRUE(sink.contains("Music ring buffer underrun samples: 113536 (+48000)"));

  sink.clear();
  MixerRig late;
  (void)late.render(2);
  (void)late.render(2);
  late.mixer->underrun_reports()->log_due();
  late.mixer->underrun_reports()->log_due();
  EXPECT_EQ(sink.lines().size(), 1U);
  EXPECT_TRUE(sink.contains("Music ring buffer underrun samples: 2 (+2)"));
  base::log::set_level(base::log::Level::info);

  // With debug logging off the count still moves on without a line.
  sink.clear();
  MixerRig quiet;
  (void)quiet.render(2);
  quiet.mixer->underrun_reports()->log_due();
  EXPECT_EQ(quiet.mixer->underruns_logged(), 1u);
  EXPECT_TRUE(sink.lines().empty());
}

// Also while underruns come due with debug logging on: the render logs nothing.
TEST(AudioMixer, RenderAllocatesNothing) {
  base::log::testing::CaptureSink sink;
  base::log::set_level(base::log::Level::debug);
  MixerRig rig;
  rig.fill(*rig.tts, 0.9f, 10000);
  rig.fill(*rig.music, 0.4f, 5000);
  std::vector<float> buffer(1024, 0.0f);
  rig.mixer->process_output(buffer);
  const auto before = base::testing::allocation_count();
  for (int i = 0; i < 50; ++i) rig.mixer->process_output(buffer);
  rig.interrupt->store(true);
  rig.mixer->process_output(buffer);
  EXPECT_EQ(base::testing::allocation_count(), before);
  base::log::set_level(base::log::Level::info);
  EXPECT_TRUE(sink.lines().empty());
}

}  // namespace
}  // namespace kivo_audio::engine::processor
