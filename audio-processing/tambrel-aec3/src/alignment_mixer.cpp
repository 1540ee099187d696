// Channel reduction ahead of delay estimation.
#include "tambrel_aec3/alignment_mixer.h"

#include <algorithm>

namespace tambrel_aec3::alignment_mixer {
namespace {

constexpr std::uint64_t kBlocksToChooseLeftOrRight = 125;
constexpr std::uint64_t kNumBlocksBeforeEnergySmoothing = 15000;
constexpr float kSmoothing = 0.0004f;

MixingVariant choose_variant(std::size_t num_channels, const config::AlignmentMixing& s) {
  if (num_channels == 1) return MixingVariant::Fixed;
  if (s.average_channels) return MixingVariant::Average;
  if (s.adaptive_selection) return MixingVariant::Adaptive;
  return MixingVariant::Fixed;
}

}  // namespace

AlignmentMixer::AlignmentMixer(std::size_t num_channels, const config::AlignmentMixing& settings)
    : num_channels_(num_channels),
      channel_scale_(1.0f / static_cast<float>(num_channels)),
      strong_block_energy_(settings.strong_block_power * static_cast<float>(kBlockSize)),
      prefer_first_two_(settings.prefer_first_two),
      variant_(choose_variant(num_channels, settings)),
      channel_energy_(variant_ == MixingVariant::Adaptive ? num_channels : 0, 0.0f) {}

void AlignmentMixer::produce_output(const Block& block, std::span<float, kBlockSize> out) {
  switch (variant_) {
    case MixingVariant::Fixed: {
      const auto ch = block.view(0, 0);
      std::copy(ch.begin(), ch.end(), out.begin());
      return;
    }
    case MixingVariant::Average: {
      std::fill(out.begin(), out.end(), 0.0f);
      for (std::size_t c = 0; c < num_channels_; ++c) {
        const auto ch = block.view(0, c);
        for (std::size_t i = 0; i < kBlockSize; ++i) out[i] += ch[i];
      }
      for (auto& v : out) v *= channel_scale_;
      return;
    }
    case MixingVariant::Adaptive: {
      const auto ch = block.view(0, select_channel(block));
      std::copy(ch.begin(), ch.end(), out.begin());
      return;
    }
  }
}

std::size_t AlignmentMixer::select_channel(const Block& block) {
  const bool first_two_strong =
      prefer_first_two_ && (strong_blocks_[0] > kBlocksToChooseLeftOrRight ||
                            strong_blocks_[1] > kBlocksToChooseLeftOrRight);
  const std::size_t analysed =
      first_two_strong ? std::min<std::size_t>(2, num_channels_) : num_channels_;
  ++blocks_seen_;
  for (std::size_t c = 0; c < analysed; ++c) {
    float energy = 0.0f;
    for (const float v : block.view(0, c)) energy += v * v;
    if (c < 2 && energy > strong_block_energy_) ++strong_blocks_[c];
    if (blocks_seen_ <= kNumBlocksBeforeEnergySmoothing) {
      channel_energy_[c] += energy;
    } else {
      channel_energy_[c] += kSmoothing * (energy - channel_energy_[c]);
    }
  }
  if (blocks_seen_ == kNumBlocksBeforeEnergySmoothing) {
    constexpr float kScale = 1.0f / static_cast<float>(kNumBlocksBeforeEnergySmoothing);
    for (std::size_t c = 0; c < analysed; ++c) channel_energy_[c] *= kScale;
  }
  std::size_t strongest = 0;
  for (std::size_t c = 1; c < analysed; ++c) {
    if (channel_energy_[c] > channel_energy_[strongest]) strongest = c;
  }
  if ((first_two_strong && selected_ > 1) ||
      channel_energy_[strongest] > 2.0f * channel_energy_[selected_]) {
    selected_ = strongest;
  }
  return selected_;
}

}  // namespace tambrel_aec3::alignment_mixer
