// One xAI speech-to-text event as the provider reads it from its WebSocket.
#include "fuzz_support.h"
#include "kivo_voice_provider/xai/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kivo_voice_provider::xai::protocol::parse_transcript_event(murmex_fuzz::text(data, size));
  return 0;
}
