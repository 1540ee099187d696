// ResidualEchoDetector: how likely the processed capture signal still carries echo of
// the render signal, from normalised covariances of frame powers at every delay up
// to 650 frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tambrel::residual_echo_detector {

inline constexpr std::size_t kRenderBufferSize = 30;
inline constexpr std::size_t kLookbackFrames = 650;

// Running mean and variance with α = 0.001.
struct MeanVariance {
  float mean = 0.0f;
  float variance = 0.0f;
  void update(float v);
  [[nodiscard]] float std_dev() const;
};

// Allocates its arrays at construction; frames allocate nothing. Used from one thread
// (the capture thread); render powers are handed in by the caller.
class ResidualEchoDetector {
 public:
  ResidualEchoDetector();

  // One render frame (any length; an empty frame has power 0).
  void analyze_render_audio(std::span<const float> render);
  // Channel 0 of one processed capture frame.
  void analyze_capture_audio(std::span<const float> capture);
  // Empties the render buffer and zeroes the estimates; keeps the frames-since-empty
  // counter, the log counter and the first-call flag.
  void reset();

  [[nodiscard]] float echo_likelihood() const { return echo_likelihood_; }
  [[nodiscard]] float echo_likelihood_recent_max() const { return recent_max_; }
  [[nodiscard]] float reliability() const { return reliability_; }
  [[nodiscard]] std::size_t render_buffer_size() const { return render_size_; }

 private:
  struct Covariance {
    float covariance = 0.0f;
    float normalized = 0.0f;
  };

  void clear_render_buffer();

  std::array<float, kRenderBufferSize> render_buffer_{};
  std::size_t render_next_ = 0;
  std::size_t render_size_ = 0;
  std::uint32_t frames_since_empty_ = 0;
  std::vector<float> render_power_;
  std::vector<float> render_power_mean_;
  std::vector<float> render_power_std_dev_;
  std::vector<Covariance> covariances_;
  std::size_t next_insertion_index_ = 0;
  MeanVariance render_statistics_;
  MeanVariance capture_statistics_;
  float echo_likelihood_ = 0.0f;
  float reliability_ = 0.0f;
  float recent_max_ = 0.0f;
  std::uint32_t recent_max_counter_ = 0;
  int log_counter_ = 0;
  bool first_process_call_ = true;
};

}  // namespace tambrel::residual_echo_detector
