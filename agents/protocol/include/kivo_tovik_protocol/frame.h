// The hook socket frame: a 32-bit little-endian payload length, then that many bytes
// of compact JSON. Pure functions; the socket I/O lives with its callers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kivo_tovik_protocol/hook.h"

namespace kivo_tovik_protocol::hook {

// The largest envelope payload the daemon reads (1 MiB; that length itself is read).
inline constexpr std::uint32_t kMaxEnvelopeBytes = 1'048'576;

// The four length bytes of a payload of `length` bytes.
[[nodiscard]] std::array<std::byte, 4> frame_length_bytes(std::uint32_t length) noexcept;
[[nodiscard]] std::uint32_t frame_length(const std::array<std::byte, 4>& bytes) noexcept;

// Refuses a length above kMaxEnvelopeBytes: "envelope too large: <length>".
[[nodiscard]] base::Status check_envelope_length(std::uint32_t length);

// Length bytes followed by the compact JSON of the record.
[[nodiscard]] std::string encode_frame(const BridgeEnvelope& envelope);
[[nodiscard]] std::string encode_frame(const BridgeResponse& response);

// One envelope from a payload: "parse envelope: <JSON reader's message>".
[[nodiscard]] base::Result<BridgeEnvelope> parse_envelope(std::string_view payload);
// One response from a payload: "parse response: <JSON reader's message>".
[[nodiscard]] base::Result<BridgeResponse> parse_response(std::string_view payload);

}  // namespace kivo_tovik_protocol::hook
