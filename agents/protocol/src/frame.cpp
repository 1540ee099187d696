// Frame encoding and the payload readers of the hook socket.
#include "kivo_tovik_protocol/frame.h"

#include <string>

namespace kivo_tovik_protocol::hook {

namespace {

std::string framed(const std::string& payload) {
  const auto length = frame_length_bytes(static_cast<std::uint32_t>(payload.size()));
  std::string out;
  out.reserve(4 + payload.size());
  for (std::byte b : length) out.push_back(static_cast<char>(b));
  out.append(payload);
  return out;
}

}  // namespace

std::array<std::byte, 4> frame_length_bytes(std::uint32_t length) noexcept {
  return {std::byte(length & 0xFF), std::byte((length >> 8) & 0xFF), std::byte((length >> 16) & 0xFF),
          std::byte((length >> 24) & 0xFF)};
}

std::uint32_t frame_length(const std::array<std::byte, 4>& bytes) noexcept {
  return std::to_integer<std::uint32_t>(bytes[0]) | (std::to_integer<std::uint32_t>(bytes[1]) << 8) |
         (std::to_integer<std::uint32_t>(bytes[2]) << 16) | (std::to_integer<std::uint32_t>(bytes[3]) << 24);
}

base::Status check_envelope_length(std::uint32_t length) {
  if (length > kMaxEnvelopeBytes) return base::fail("envelope too large: " + std::to_string(length));
  return {};
}

std::string encode_frame(const BridgeEnvelope& envelope) { return framed(base::json::encode(envelope)); }
std::string encode_frame(const BridgeResponse& response) { return framed(base::json::encode(response)); }

base::Result<BridgeEnvelope> parse_envelope(std::string_view payload) {
  return base::context(base::json::decode<BridgeEnvelope>(payload), "parse envelope");
}

base::Result<BridgeResponse> parse_response(std::string_view payload) {
  return base::context(base::json::decode<BridgeResponse>(payload), "parse response");
}

}  // namespace kivo_tovik_protocol::hook
