// OpenAiVoiceProvider: streaming recognition over a non-streaming upload service.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kivo_voice_provider/openai/client.h"
#include "kivo_voice_provider/traits.h"

namespace kivo_voice_provider::openai {

using types::OpenAiVoiceConfig;

// One OpenAiVoiceClient; see StreamingAsrProvider for the guarantees. A stream collects
// the whole utterance (two bytes per sample), uploads it once when the audio ends (also
// when none arrived) with the configured model and nothing else, and sends the text as
// one Final unless it is empty. Never a Partial.
class OpenAiVoiceProvider final : public traits::StreamingAsrProvider {
 public:
  explicit OpenAiVoiceProvider(OpenAiVoiceConfig config) : client_(std::make_shared<client::OpenAiVoiceClient>(std::move(config))) {}

  [[nodiscard]] boost::asio::awaitable<ProviderResult<void>> recognize_streaming(
      traits::AudioReceiver audio, traits::EventSender events, StreamingAsrOptions options) const override;
  [[nodiscard]] AsrConnectionMode connection_mode() const override { return AsrConnectionMode::PerSession; }
  [[nodiscard]] boost::asio::awaitable<ProviderResult<void>> shutdown() const override;

  [[nodiscard]] const client::OpenAiVoiceClient& client() const noexcept { return *client_; }

 private:
  std::shared_ptr<const client::OpenAiVoiceClient> client_;
};

}  // namespace kivo_voice_provider::openai

namespace kivo_voice_provider {
using openai::OpenAiVoiceProvider;
}  // namespace kivo_voice_provider
