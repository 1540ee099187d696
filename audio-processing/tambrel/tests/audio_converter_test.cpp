#include "tambrel/audio_converter.h"

#include <gtest/gtest.h>

#include <vector>

namespace tambrel::audio_converter {
namespace {

TEST(AudioConverter, ChoosesTheVariantFromTheFormats) {
  struct Case {
    std::size_t sc, sf, dc, df;
    ConverterKind kind;
  };
  const Case cases[] = {{1, 160, 1, 160, ConverterKind::copy},    {1, 160, 2, 160, ConverterKind::upmix},
                        {2, 480, 1, 480, ConverterKind::downmix}, {2, 480, 2, 160, ConverterKind::resample},
                        {2, 480, 1, 160, ConverterKind::composition},
                        {1, 160, 2, 480, ConverterKind::composition}};
  for (const auto& c : cases) {
    const AudioConverter converter(c.sc, c.sf, c.dc, c.df);
    EXPECT_EQ(converter.kind(), c.kind) << c.sc << "x" << c.sf << " -> " << c.dc << "x" << c.df;
  }
  const AudioConverter down(2, 480, 1, 160);
  ASSERT_NE(down.first(), nullptr);
  EXPECT_EQ(down.first()->kind(), ConverterKind::downmix);
  EXPECT_EQ(down.first()->destination_frames(), 480u);
  EXPECT_EQ(down.second()->kind(), ConverterKind::resample);
  EXPECT_EQ(down.second()->source_channels(), 1u);
  const AudioConverter up(1, 160, 2, 480);
  EXPECT_EQ(up.first()->kind(), ConverterKind::resample);
  EXPECT_EQ(up.second()->kind(), ConverterKind::upmix);
  EXPECT_DEATH(AudioConverter(2, 480, 0, 160), "num_channels must be > 0");
}

TEST(AudioConverter, ConvertsSamples) {
  std::vector<float> left(480, 0.2f);
  std::vector<float> right(480, 0.4f);
  const std::span<const float> src[] = {left, right};
  std::vector<float> mono(480);
  const std::span<float> dst[] = {mono};
  AudioConverter down(2, 480, 1, 480);
  down.convert(src, dst);
  EXPECT_NEAR(mono[7], 0.3f, 1e-6f);

  std::vector<float> a(480);
  std::vector<float> b(480);
  const std::span<float> dst2[] = {a, b};
  const std::span<const float> mono_src[] = {mono};
  AudioConverter up(1, 480, 2, 480);
  up.convert(mono_src, dst2);
  EXPECT_EQ(a, mono);
  EXPECT_EQ(b, mono);

  // Through the composition a constant settles to its value at the new rate.
  AudioConverter both(2, 480, 1, 160);
  std::vector<float> out(160);
  const std::span<float> dst3[] = {out};
  for (int i = 0; i < 5; ++i) both.convert(src, dst3);
  EXPECT_NEAR(out[100], 0.3f, 1e-3f);
}

}  // namespace
}  // namespace tambrel::audio_converter
