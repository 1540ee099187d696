// XaiProvider: the streaming recognition provider for xAI speech-to-text.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kivo_voice_provider/traits.h"
#include "kivo_voice_provider/xai/client.h"
#include "kivo_voice_provider/xai/types.h"

namespace kivo_voice_provider::xai {

using types::XaiVoiceConfig;

// One XaiClient and nothing else; see StreamingAsrProvider for the guarantees. Creating
// it opens nothing.
class XaiProvider final : public traits::StreamingAsrProvider {
 public:
  explicit XaiProvider(XaiVoiceConfig config) : client_(std::move(config)) {}

  [[nodiscard]] boost::asio::awaitable<ProviderResult<void>> recognize_streaming(
      traits::AudioReceiver audio, traits::EventSender events, StreamingAsrOptions options) const override;
  [[nodiscard]] kivo_voice_provider::types::AsrConnectionMode connection_mode() const override {
    return kivo_voice_provider::types::AsrConnectionMode::PerSession;
  }
  [[nodiscard]] boost::asio::awaitable<ProviderResult<void>> shutdown() const override;

  [[nodiscard]] const client::XaiClient& client() const noexcept { return client_; }

 private:
  client::XaiClient client_;
};

}  // namespace kivo_voice_provider::xai

namespace kivo_voice_provider {
using xai::XaiProvider;
}  // namespace kivo_voice_provider
