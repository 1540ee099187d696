#include "murmex_keyboard/qv71640/audio/decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "murmex_keyboard/testing/qv71640_adpcm_encoder.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

std::vector<std::uint8_t> packet(std::int16_t predictor, std::uint8_t index, std::uint8_t fill = 0x00) {
  std::vector<std::uint8_t> p(kQv71640PacketBytes, fill);
  p[120] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(predictor) & 0xFF);
  p[121] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(predictor) >> 8);
  p[122] = index;
  return p;
}

// Decodes `value` and appends its frames' samples to `out`; false for a rejected packet.
bool append_frames(Qv71640AudioDecoder& decoder, std::span<const std::uint8_t> value, std::vector<float>& out) {
  auto frames = decoder.process_packet(value);
  if (!frames) return false;
  for (const auto& f : *frames) out.insert(out.end(), f.begin(), f.end());
  return true;
}

TEST(Qv71640AudioDecoder, RejectsBadPacketsWithoutChangingState) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> value;
    std::string text;
  };
  auto step89 = packet(0, 0);
  step89[122] = 89;
  const std::vector<Case> cases = {
      {"20 bytes", std::vector<std::uint8_t>(20, 0x11), "QV71640 packet length is 20; expected 123 bytes"},
      {"124 bytes", std::vector<std::uint8_t>(124, 0), "QV71640 packet length is 124; expected 123 bytes"},
      {"empty", {}, "QV71640 packet length is 0; expected 123 bytes"},
      {"step index 89", step89, "QV71640 IMA ADPCM step index 89 is outside 0..=88"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = Qv71640AudioDecoder::with_output_sample_rate(16000);
    ASSERT_TRUE(decoder.process_packet(packet(1000, 20, 0x17)).has_value());
    const std::size_t pending = decoder.pending_output();
    const std::size_t carried = decoder.carried_source_samples();
    auto rejected = decoder.process_packet(c.value);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().display(), c.text);
    EXPECT_EQ(decoder.pending_output(), pending);
    EXPECT_EQ(decoder.carried_source_samples(), carried);
    // The next valid packet continues exactly as if the rejected one never came.
    auto reference = Qv71640AudioDecoder::with_output_sample_rate(16000);
    (void)reference.process_packet(packet(1000, 20, 0x17));
    EXPECT_EQ(decoder.process_packet(packet(-300, 40, 0x9C)), reference.process_packet(packet(-300, 40, 0x9C)));
  }
}

TEST(Qv71640AudioDecoder, FramesAt16kAndAtTheSourceRate) {
  auto decoder = Qv71640AudioDecoder::with_output_sample_rate(16000);
  EXPECT_EQ(decoder.frame_size(), 480U);
  EXPECT_DOUBLE_EQ(decoder.step(), 0.9765625);
  auto first = decoder.process_packet(packet(0, 0));
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(*first, SizeIs(0));
  EXPECT_EQ(decoder.pending_output(), 245U);
  auto second = decoder.process_packet(packet(0, 0));
  ASSERT_TRUE(second.has_value());
  ASSERT_THAT(*second, SizeIs(1));
  EXPECT_THAT((*second)[0], SizeIs(480));
  EXPECT_EQ(decoder.pending_output(), 11U);

  auto same_rate = Qv71640AudioDecoder::with_output_sample_rate(15625);
  EXPECT_EQ(same_rate.step(), 1.0);
  EXPECT_EQ(same_rate.frame_size(), 469U);
  // Frames are 1 sample behind the source at step 1: each packet gives 240 samples.
  std::size_t produced = 0;
  for (int i = 0; i < 4; ++i) {
    auto frames = same_rate.process_packet(packet(0, 0));
    ASSERT_TRUE(frames.has_value());
    produced += frames->size() * 469;
  }
  EXPECT_EQ(produced + same_rate.pending_output() + same_rate.carried_source_samples(), 4U * 240U);
  EXPECT_EQ(Qv71640AudioDecoder::with_output_sample_rate(1).frame_size(), 1U);
}

TEST(ImaAdpcmDecoder, HighNibbleFirstAndClamping) {
  ImaAdpcmDecoder state{-32768, 0};
  // 0xF: -(7>>3 + 7 + 7>>1 + 7>>2) = -11, clamped; index 0 + 8. Then 0x0: +16>>3.
  EXPECT_THAT(state.decode_high_nibble_first(std::vector<std::uint8_t>{0xF0}), ElementsAre(-32768, -32766));
  EXPECT_EQ(state.step_index, 7);
  ImaAdpcmDecoder top{32767, 88};
  EXPECT_EQ(top.decode_code(0x7), 32767);
  EXPECT_EQ(top.step_index, 88);

  // A packet's samples depend only on its own bytes, whatever came before.
  auto noisy = packet(1234, 30);
  for (std::size_t i = 0; i < 120; ++i) noisy[i] = static_cast<std::uint8_t>(i * 37 + 11);
  auto a = Qv71640AudioDecoder::with_output_sample_rate(15625);
  auto b = Qv71640AudioDecoder::with_output_sample_rate(15625);
  (void)b.process_packet(packet(-20000, 70, 0x77));
  (void)a.process_packet(packet(0, 0));
  std::vector<float> from_a;
  std::vector<float> from_b;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(append_frames(a, noisy, from_a));
    ASSERT_TRUE(append_frames(b, noisy, from_b));
  }
  // At step 1 the output is the source itself, so past the differing first packet the
  // two streams are equal.
  ASSERT_EQ(from_a.size(), from_b.size());
  EXPECT_EQ(std::vector<float>(from_a.begin() + 240, from_a.end()),
            std::vector<float>(from_b.begin() + 240, from_b.end()));
}

// sox encodes and decodes the same speech as an IMA ADPCM WAV file (low nibble first,
// the header before the data); swapping each byte's nibbles gives this device's order,
// and our decoder must reproduce sox's decoding sample for sample.
TEST(ImaAdpcmDecoder, MatchesSoxOnItsOwnEncoding) {
  const std::string dir = MURMEX_KEYBOARD_FIXTURES;
  auto wav = murmex_keyboard::testing::read_wav(dir + "/speech_15625_ima.wav");
  ASSERT_TRUE(wav.has_value()) << wav.error();
  ASSERT_EQ(wav->format, 0x11);
  ASSERT_EQ(wav->channels, 1);
  auto raw = murmex_keyboard::testing::read_file(dir + "/speech_15625_ima_decoded.raw");
  ASSERT_TRUE(raw.has_value()) << raw.error();
  std::vector<std::int16_t> expected(raw->size() / 2);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expected[i] = static_cast<std::int16_t>((*raw)[2 * i] | ((*raw)[2 * i + 1] << 8));
  }

  std::vector<std::int16_t> decoded;
  const std::size_t block = wav->block_align;
  for (std::size_t at = 0; at + 4 <= wav->data.size(); at += block) {
    const std::size_t end = std::min(at + block, wav->data.size());
    ImaAdpcmDecoder state{static_cast<std::int16_t>(wav->data[at] | (wav->data[at + 1] << 8)), wav->data[at + 2]};
    decoded.push_back(state.predictor);
    std::vector<std::uint8_t> swapped;
    for (std::size_t i = at + 4; i < end; ++i) {
      swapped.push_back(static_cast<std::uint8_t>((wav->data[i] << 4) | (wav->data[i] >> 4)));
    }
    const auto samples = state.decode_high_nibble_first(swapped);
    decoded.insert(decoded.end(), samples.begin(), samples.end());
  }
  ASSERT_GE(decoded.size(), expected.size());
  decoded.resize(expected.size());  // the last block is padded
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) mismatches += decoded[i] != expected[i] ? 1 : 0;
  EXPECT_EQ(mismatches, 0U) << "of " << expected.size() << " samples";
  EXPECT_GT(expected.size(), 50000U);
}

// Our test-side encoder against the decoder: a 440 Hz tone survives with a high SNR and
// the resampled output follows the tone's 16 kHz form.
TEST(Qv71640AudioDecoder, DecodesTheEncodersTone) {
  std::vector<std::int16_t> tone(240 * 40);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 15625.0)));
  }
  murmex_keyboard::testing::Qv71640AdpcmEncoder encoder;
  auto decoder = Qv71640AudioDecoder::with_output_sample_rate(16000);
  std::vector<float> out;
  for (const auto& p : encoder.encode_all(tone)) {
    ASSERT_TRUE(append_frames(decoder, p, out));
  }
  ASSERT_GT(out.size(), 9000U);
  double signal = 0;
  double noise = 0;
  for (std::size_t k = 200; k < out.size(); ++k) {
    const double ideal = 12000.0 / 32768.0 * std::sin(2.0 * std::numbers::pi * 440.0 * (k * 0.9765625) / 15625.0);
    signal += ideal * ideal;
    noise += (out[k] - ideal) * (out[k] - ideal);
  }
  EXPECT_GT(10.0 * std::log10(signal / noise), 25.0);
}

}  // namespace
}  // namespace murmex_keyboard::qv71640::audio
