// The declared Google provider: its client and the stream that always refuses.
#include "kivo_voice_provider/google.h"

#include "http_common.h"

namespace kivo_voice_provider::google {

client::GoogleClient::GoogleClient(types::GoogleVoiceConfig config)
    : config_(std::move(config)), http_(http_common::client_for_proxy(config_.proxy, "Google ASR")) {}

boost::asio::awaitable<ProviderResult<void>> GoogleProvider::recognize_streaming(traits::AudioReceiver audio,
                                                                                 traits::EventSender events,
                                                                                 StreamingAsrOptions options) const {
  audio.close();
  while (audio.try_recv()) {
  }
  (void)events;
  (void)options;
  co_return std::unexpected(ProviderError::unsupported(kUnsupportedMessage));
}

boost::asio::awaitable<ProviderResult<void>> GoogleProvider::shutdown() const { co_return ProviderResult<void>{}; }

}  // namespace kivo_voice_provider::google
