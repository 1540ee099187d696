// AlibabaProvider: DashScope recognition over the task protocol, or over the Qwen
// realtime protocol for the "qwen3-asr-flash-realtime" model family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kivo_voice_provider/alibaba/client.h"
#include "kivo_voice_provider/traits.h"

namespace kivo_voice_provider::alibaba {

inline constexpr std::string_view kQwenRealtimePrefix = "qwen3-asr-flash-realtime";

// True when the trimmed model name begins with kQwenRealtimePrefix (case-sensitive).
[[nodiscard]] bool uses_qwen_realtime(std::string_view model);

// The client settings and the declared sample rate (16000 after construction); see
// StreamingAsrProvider for the guarantees. The stream options are not used.
class AlibabaProvider final : public traits::StreamingAsrProvider {
 public:
  [[nodiscard]] static AlibabaProvider new_with_proxy(std::string api_key, std::string base_url, std::string model,
                                                      std::optional<std::string> proxy);
  explicit AlibabaProvider(client::AlibabaClient client) : client_(std::move(client)) {}

  // Set before the provider is shared; a zero rate is ignored.
  void set_sample_rate(std::uint32_t rate) {
    if (rate != 0) sample_rate_ = rate;
  }
  [[nodiscard]] std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  [[nodiscard]] const client::AlibabaClient& client() const noexcept { return client_; }

  [[nodiscard]] boost::asio::awaitable<ProviderResult<void>> recognize_streaming(
      traits::AudioReceiver audio, traits::EventSender events, StreamingAsrOptions options) const override;
  [[nodiscard]] AsrConnectionMode connection_mode() const override { return AsrConnectionMode::PerSession; }
  [[nodiscard]] boost::asio::awaitable<ProviderResult<void>> shutdown() const override;

 private:
  client::AlibabaClient client_;
  std::uint32_t sample_rate_ = 16000;
};

}  // namespace kivo_voice_provider::alibaba

namespace kivo_voice_provider {
using alibaba::AlibabaProvider;
}  // namespace kivo_voice_provider
