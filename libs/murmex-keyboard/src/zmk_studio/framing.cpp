// The ZMK Studio byte-stuffed framing.
#include "murmex_keyboard/zmk_studio/framing.h"

namespace murmex_keyboard::zmk_studio {

std::vector<std::uint8_t> encode_studio_frame(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  frame.reserve(payload.size() + payload.size() / 8 + 2);
  frame.push_back(kFrameStart);
  for (const std::uint8_t b : payload) {
    if (b == kFrameStart || b == kFrameEscape || b == kFrameEnd) frame.push_back(kFrameEscape);
    frame.push_back(b);
  }
  frame.push_back(kFrameEnd);
  return frame;
}

bool StudioFrameParser::push(std::uint8_t byte) {
  if (ended_) {
    // The previous frame was handed out; the parser starts outside a frame again.
    ended_ = false;
    in_frame_ = false;
    buffer_.clear();
  }
  if (!in_frame_) {
    if (byte == kFrameStart) {
      in_frame_ = true;
      escape_ = false;
      buffer_.clear();
    }
    return false;
  }
  if (escape_) {
    buffer_.push_back(byte);
    escape_ = false;
    return false;
  }
  switch (byte) {
    case kFrameStart:
      buffer_.clear();
      return false;
    case kFrameEscape:
      escape_ = true;
      return false;
    case kFrameEnd:
      ended_ = true;
      return true;
    default:
      buffer_.push_back(byte);
      return false;
  }
}

void StudioFrameParser::reset() noexcept {
  in_frame_ = false;
  escape_ = false;
  ended_ = false;
  buffer_.clear();
}

}  // namespace murmex_keyboard::zmk_studio
