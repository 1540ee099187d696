// The WebSocket proxy decision over a proxy text, as the profile setting and as the
// environment's HTTPS_PROXY give it. The first byte picks the source.
#include "base/env.h"
#include "fuzz_support.h"
#include "kivo_voice_provider/ws_connect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wc = kivo_voice_provider::ws_connect;
  const std::uint8_t selector = murmex_fuzz::take_selector(data, size);
  const std::string text(murmex_fuzz::text(data, size));
  if (selector % 2 == 0) {
    (void)wc::proxy_for_url("wss://api.example.test/ws", std::string_view(text), base::map_env({}));
  } else {
    (void)wc::proxy_for_url("wss://api.example.test/ws", std::string_view("env"),
                            base::map_env({{"HTTPS_PROXY", text}, {"ALL_PROXY", text}}));
  }
  return 0;
}
