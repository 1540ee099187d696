// A ring of the last four peak levels for the saturation protector.
#pragma once

#include <array>
#include <optional>

namespace tambrel_agc2::saturation_protector_buffer {

// Capacity 4; the oldest value is overwritten when full. A plain value.
class SaturationProtectorBuffer {
 public:
  static constexpr int kCapacity = 4;

  void reset() {
    next_ = 0;
    size_ = 0;
  }
  void push_back(float v) {
    buffer_[static_cast<std::size_t>(next_)] = v;
    next_ = next_ + 1 == kCapacity ? 0 : next_ + 1;
    if (size_ < kCapacity) ++size_;
  }
  // The oldest value held; absent when empty.
  [[nodiscard]] std::optional<float> front() const {
    if (size_ == 0) return std::nullopt;
    return buffer_[static_cast<std::size_t>(size_ == kCapacity ? next_ : 0)];
  }
  [[nodiscard]] int size() const { return size_; }

  friend bool operator==(const SaturationProtectorBuffer&,
                         const SaturationProtectorBuffer&) = default;

 private:
  std::array<float, kCapacity> buffer_{};
  int next_ = 0;
  int size_ = 0;
};

}  // namespace tambrel_agc2::saturation_protector_buffer
