// GoogleProvider: a declared recognition vendor whose streams always fail, since
// streaming recognition with Google needs a gRPC adapter this system does not have.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kivo_voice_provider/google/client.h"
#include "kivo_voice_provider/traits.h"

namespace kivo_voice_provider::google {

using types::GoogleVoiceConfig;

inline constexpr const char* kUnsupportedMessage =
    "Google realtime ASR requires a Google Cloud Speech-to-Text gRPC adapter";

// Every stream ends at once with UnsupportedOperation kUnsupportedMessage; the audio
// receiver is closed (queued chunks dropped) and no event is sent.
class GoogleProvider final : public traits::StreamingAsrProvider {
 public:
  [[nodiscard]] static GoogleProvider from_config(GoogleVoiceConfig config) { return GoogleProvider(std::move(config)); }
  explicit GoogleProvider(GoogleVoiceConfig config) : client_(std::move(config)) {}

  [[nodiscard]] boost::asio::awaitable<ProviderResult<void>> recognize_streaming(
      traits::AudioReceiver audio, traits::EventSender events, StreamingAsrOptions options) const override;
  [[nodiscard]] AsrConnectionMode connection_mode() const override { return AsrConnectionMode::PerSession; }
  [[nodiscard]] boost::asio::awaitable<ProviderResult<void>> shutdown() const override;

  [[nodiscard]] const client::GoogleClient& client() const noexcept { return client_; }

 private:
  client::GoogleClient client_;
};

}  // namespace kivo_voice_provider::google

namespace kivo_voice_provider {
using google::GoogleProvider;
}  // namespace kivo_voice_provider
