// One DashScope recognition task event as the provider reads it from its WebSocket.
#include "fuzz_support.h"
#include "kivo_voice_provider/alibaba/asr_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kivo_voice_provider::alibaba::asr_stream::parse_asr_event(murmex_fuzz::text(data, size));
  return 0;
}
