// One Qwen realtime recognition event as the provider reads it from its WebSocket.
#include "fuzz_support.h"
#include "kivo_voice_provider/alibaba/qwen_asr_realtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kivo_voice_provider::alibaba::qwen_asr_realtime::parse_qwen_asr_event(murmex_fuzz::text(data, size));
  return 0;
}
