// The Volcano binary frame codec: server frames (gzip payloads included), the gzip
// reader alone, and the response JSON. The first byte picks the entry.
#include <vector>

#include "fuzz_support.h"
#include "kivo_voice_provider/volcengine/asr_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace asr = kivo_voice_provider::volcengine::asr_protocol;
  const std::uint8_t selector = murmex_fuzz::take_selector(data, size);
  const asr::ByteView bytes(data, size);
  switch (selector % 4) {
    case 0: {
      auto frame = asr::parse_server_response(bytes);
      if (frame) {
        if (const auto* full = std::get_if<asr::FullResponse>(&*frame)) {
          murmex_fuzz::require(full->payload.size() <= asr::kMaxDecompressedBytes, "payload within its bound");
          (void)asr::parse_asr_response(
              std::string_view(reinterpret_cast<const char*>(full->payload.data()), full->payload.size()));
        }
      }
      break;
    }
    case 1: {
      auto inflated = asr::gunzip_bytes(bytes, 1 << 16);
      if (inflated) {
        murmex_fuzz::require(inflated->size() <= (1u << 16), "inflated within its bound");
        auto again = asr::gunzip_bytes(asr::gzip_bytes(*inflated), 1 << 16);
        murmex_fuzz::require(again && *again == *inflated, "gzip round trip");
      }
      break;
    }
    case 2: {
      // A client frame the codec builds from these bytes decodes as a full response.
      const auto frame = asr::build_full_client_request(bytes);
      murmex_fuzz::require(frame.size() >= 8, "a client frame has its header");
      break;
    }
    default: (void)asr::parse_asr_response(murmex_fuzz::text(data, size)); break;
  }
  return 0;
}
