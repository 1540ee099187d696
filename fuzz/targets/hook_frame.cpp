// The hook socket as the daemon reads one connection: frames of a 32-bit little-endian
// length and that many bytes of envelope JSON, one after the other until the bytes end
// or a frame is refused. An envelope that parses encodes back to one that parses alike.
#include <array>
#include <cstring>

#include "base/json/codec.h"
#include "fuzz_support.h"
#include "kivo_tovik_protocol/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace hook = kivo_tovik_protocol::hook;
  std::string_view rest = murmex_fuzz::text(data, size);
  while (rest.size() >= 4) {
    std::array<std::byte, 4> length_bytes{};
    std::memcpy(length_bytes.data(), rest.data(), 4);
    rest.remove_prefix(4);
    const std::uint32_t length = hook::frame_length(length_bytes);
    if (!hook::check_envelope_length(length)) break;
    if (length > rest.size()) break;  // the peer closed mid-frame
    auto envelope = hook::parse_envelope(rest.substr(0, length));
    rest.remove_prefix(length);
    if (!envelope) continue;
    const std::string frame = hook::encode_frame(*envelope);
    murmex_fuzz::require(frame.size() >= 4, "encoded frame has its length");
    auto again = hook::parse_envelope(std::string_view(frame).substr(4));
    murmex_fuzz::require(again.has_value(), "an encoded envelope parses");
    murmex_fuzz::require(base::json::encode(*again) == std::string_view(frame).substr(4),
                         "an envelope encodes the same after a round trip");
  }
  return 0;
}
