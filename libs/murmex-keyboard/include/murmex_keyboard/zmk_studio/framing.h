// The ZMK Studio serial framing: 0xAB, the payload with 0xAB, 0xAC and 0xAD each
// preceded by 0xAC, then 0xAD. Both directions use it; no I/O.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace murmex_keyboard::zmk_studio {

inline constexpr std::uint8_t kFrameStart = 0xAB;
inline constexpr std::uint8_t kFrameEscape = 0xAC;
inline constexpr std::uint8_t kFrameEnd = 0xAD;

// The frame of one encoded message.
[[nodiscard]] std::vector<std::uint8_t> encode_studio_frame(std::span<const std::uint8_t> payload);

// Reassembles frames from a byte stream. Bytes outside a frame are ignored; an
// unescaped 0xAB inside a frame starts the frame again.
class StudioFrameParser {
 public:
  // Takes one byte; true when it ended a frame, whose payload is then payload() until
  // the next push.
  bool push(std::uint8_t byte);
  [[nodiscard]] std::span<const std::uint8_t> payload() const noexcept { return buffer_; }
  // Not in a frame, no escape pending, empty buffer.
  void reset() noexcept;

 private:
  bool in_frame_ = false;
  bool escape_ = false;
  bool ended_ = false;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace murmex_keyboard::zmk_studio
