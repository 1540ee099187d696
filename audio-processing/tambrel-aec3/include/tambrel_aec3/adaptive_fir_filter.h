// AdaptiveFirFilter: a partitioned-block frequency-domain FIR filter on the aligned
// render history, with gradual size changes and one partition constrained per block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tambrel_aec3/block.h"
#include "tambrel_aec3/fft_data.h"
#include "tambrel_aec3/render_buffer.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_aec3::adaptive_fir_filter {

// Partitions × render channels of 65-bin spectra; partition p acts on the render
// spectrum p blocks older than the read slot.
using FilterPartitions = std::vector<std::vector<FftData>>;

// Single-threaded. Every buffer is allocated at construction; no operation allocates
// (outputs passed in are resized within the capacity the caller reserved for
// max_size_partitions()).
class AdaptiveFirFilter {
 public:
  AdaptiveFirFilter(tambrel_simd::SimdBackend backend, std::size_t max_size_partitions,
                    std::size_t initial_size_partitions, std::size_t size_change_duration_blocks,
                    std::size_t num_render_channels);

  // S = Σ over partitions and render channels of X · H.
  void filter(const RenderBuffer& render_buffer, FftData& S) const;
  // H += conj(X) · G over the current size, then constrains one partition.
  void adapt(const RenderBuffer& render_buffer, const FftData& G);
  // As adapt, also keeping `impulse_response` (64 × size taps) current.
  void adapt_with_impulse_response(const RenderBuffer& render_buffer, const FftData& G,
                                   std::vector<float>& impulse_response);
  // One entry per partition of the current size: the largest |H|² over render channels.
  void compute_frequency_response(std::vector<PowerSpectrum>& H2) const;
  // Copies the first min(size, num_partitions) partitions (imaginary bins 0, 64 zeroed).
  void set_filter(std::size_t num_partitions, const FilterPartitions& H);
  // Multiplies every coefficient of every partition.
  void scale_filter(float factor);
  // Requests a new size; immediately or over the size change duration.
  void set_size_partitions(std::size_t size, bool immediate_effect);
  // Zeroes the partitions beyond the current size.
  void handle_echo_path_change();

  [[nodiscard]] std::size_t size_partitions() const { return current_size_; }
  [[nodiscard]] std::size_t max_size_partitions() const { return max_size_; }
  [[nodiscard]] std::size_t target_size_partitions() const { return target_size_; }
  [[nodiscard]] const FilterPartitions& get_filter() const { return H_; }

 private:
  void update_size();
  void zero_partitions(std::size_t from, std::size_t to);
  void adapt_partitions(const RenderBuffer& render_buffer, const FftData& G);
  void constrain(std::vector<float>* impulse_response);
  // Points render_spectra_ at the render spectra of the current size and
  // filter_spectra_ at the matching partitions, partition by partition and channel by
  // channel; returns their count.
  std::size_t gather_render_spectra(const RenderBuffer& render_buffer) const;

  tambrel_simd::SimdBackend backend_;
  // The vector form's filtering takes eight bins per instruction (same bits).
  bool wide_;
  std::size_t num_render_channels_;
  std::size_t max_size_;
  std::size_t current_size_;
  std::size_t target_size_;
  std::size_t previous_target_size_;
  std::size_t next_constrained_ = 0;
  std::int32_t transition_blocks_;
  float transition_scale_;
  std::int32_t transition_left_ = 0;
  FilterPartitions H_;
  mutable std::vector<const FftData*> render_spectra_;
  mutable std::vector<const FftData*> filter_spectra_;
};

}  // namespace tambrel_aec3::adaptive_fir_filter
