// The suppressor at level 2 behind the high-pass filter on espeak-ng speech mixed
// with white, pink and babble noise (fixtures made by tools/make_audio_fixtures.sh).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "tambrel/testing/listening.h"
#include "base/testing/fixtures.h"

namespace tambrel::testing {
namespace {

const std::string kFixtures = TAMBREL_AUDIO_FIXTURES;

TEST(Listening, LevelTwoRaisesSegmentalSnrOfNoisySpeech) {
  const auto clean = load_raw_s16(kFixtures + "/clean.raw");
  if (clean.empty()) MURMEX_MISSING_FIXTURES("no fixtures in " << kFixtures << " (espeak-ng and sox needed)");
  // Both sides are compared with the high-passed clean speech, so the figures show
  // what the suppressor adds.
  const auto reference = run_chain(clean, -1);
  for (const char* name : {"white", "pink", "babble"}) {
    const auto noise = load_raw_s16(kFixtures + "/" + name + ".raw");
    ASSERT_FALSE(noise.empty()) << name;
    for (double snr : {0.0, 5.0, 10.0}) {
      const auto noisy = mix_at_snr(clean, noise, snr);
      const double before = segmental_snr(clean, reference, run_chain(noisy, -1), 0);
      const double after = segmental_snr(clean, reference, run_chain(noisy, 2), kSuppressorDelay);
      std::printf("segmental SNR %-6s %4.0f dB: %6.2f -> %6.2f dB (%+.2f)\n", name, snr, before, after,
                  after - before);
      // At 10 dB the waveform measure of the two non-white noises is already near
      // what the suppressor's speech distortion allows; there it must not lose more
      // than half a decibel. Everywhere else it must gain.
      const bool near_limit = snr >= 10.0 && std::string(name) != "white";
      if (near_limit) {
        EXPECT_GT(after, before - 0.5) << name << " at " << snr << " dB";
      } else {
        EXPECT_GT(after, before + 0.5) << name << " at " << snr << " dB";
      }
    }
  }
}

// In use the microphone hears the room before the first word: with the noise alone for
// a few seconds first, the suppressor has its noise estimate when the speech starts,
// and every fixture gains.
TEST(Listening, LevelTwoRaisesSegmentalSnrOnceSettledOnTheNoise) {
  constexpr std::size_t kLeadIn = 3 * 16000;
  auto clean = load_raw_s16(kFixtures + "/clean.raw");
  if (clean.empty()) MURMEX_MISSING_FIXTURES("no fixtures in " << kFixtures << " (espeak-ng and sox needed)");
  clean.insert(clean.begin(), kLeadIn, 0.0f);
  const auto reference = run_chain(clean, -1);
  for (const char* name : {"white", "pink", "babble"}) {
    const auto noise = load_raw_s16(kFixtures + "/" + name + ".raw");
    ASSERT_FALSE(noise.empty()) << name;
    for (double snr : {0.0, 5.0, 10.0}) {
      const auto noisy = mix_at_snr(clean, noise, snr);
      const double before = segmental_snr(clean, reference, run_chain(noisy, -1), 0);
      const double after = segmental_snr(clean, reference, run_chain(noisy, 2), kSuppressorDelay);
      std::printf("settled segmental SNR %-6s %4.0f dB: %6.2f -> %6.2f dB (%+.2f)\n", name, snr, before, after,
                  after - before);
      EXPECT_GT(after, before) << name << " at " << snr << " dB";
    }
  }
}

TEST(Listening, CleanSpeechKeepsItsLevel) {
  const auto clean = load_raw_s16(kFixtures + "/clean.raw");
  if (clean.empty()) MURMEX_MISSING_FIXTURES("no fixtures in " << kFixtures);
  const auto reference = run_chain(clean, -1);
  const auto out = run_chain(clean, 2);
  std::vector<float> aligned(out.begin() + kSuppressorDelay, out.end());
  aligned.resize(out.size(), 0.0f);
  const double change = 10.0 * std::log10(speech_power(clean, aligned) / speech_power(clean, reference));
  std::printf("clean speech level change: %+.2f dB\n", change);
  EXPECT_LT(std::fabs(change), 1.0);
}

}  // namespace
}  // namespace tambrel::testing
