// Sizes shared by the detector's feature extraction and pitch search (24 kHz unless
// stated).
#pragma once

#include <cstddef>

namespace tambrel_agc2::rnn_vad {

inline constexpr int kSampleRate24kHz = 24000;
inline constexpr std::size_t kFrameSize10ms24kHz = 240;
inline constexpr std::size_t kFrameSize20ms24kHz = 480;
inline constexpr std::size_t kMaxPitch24kHz = 384;
inline constexpr std::size_t kBufSize24kHz = kMaxPitch24kHz + kFrameSize20ms24kHz;  // 864
inline constexpr std::size_t kBufSize12kHz = kBufSize24kHz / 2;                      // 432
inline constexpr std::size_t kFrameSize20ms12kHz = kFrameSize20ms24kHz / 2;          // 240
inline constexpr std::size_t kMaxPitch12kHz = kMaxPitch24kHz / 2;                    // 192
inline constexpr std::size_t kNumLags12kHz = 147;
inline constexpr std::size_t kInitialNumLags24kHz = 294;  // inverted lags 0..293
inline constexpr int kMinPitch48kHz = 60;
inline constexpr std::size_t kNumLpcCoefficients = 5;
inline constexpr std::size_t kNumBands = 22;
inline constexpr std::size_t kOpusBands24kHz = 20;
inline constexpr std::size_t kNumLowerBands = 6;
inline constexpr std::size_t kCepstralHistorySize = 8;
inline constexpr std::size_t kFeatureVectorSize = 42;

}  // namespace tambrel_agc2::rnn_vad
