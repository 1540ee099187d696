// The DashScope provider: its client, and the choice between the task protocol and the
// Qwen realtime protocol.
#include "kivo_voice_provider/alibaba.h"

#include "base/text.h"
#include "http_common.h"
#include "kivo_voice_provider/alibaba/asr_stream.h"
#include "kivo_voice_provider/alibaba/qwen_asr_realtime.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kivo_voice_provider::alibaba {

client::AlibabaClient client::AlibabaClient::new_with_proxy(std::string api_key, std::string base_url, std::string model,
                                                            std::optional<std::string> proxy) {
  AlibabaClient out;
  out.api_key = std::move(api_key);
  out.base_url = std::move(base_url);
  out.model = std::move(model);
  out.proxy = std::move(proxy);
  out.http = http_common::client_for_proxy(out.proxy, "DashScope ASR");
  return out;
}

bool uses_qwen_realtime(std::string_view model) {
  const std::string_view trimmed = base::text::trim(model);
  return trimmed.starts_with(kQwenRealtimePrefix);
}

AlibabaProvider AlibabaProvider::new_with_proxy(std::string api_key, std::string base_url, std::string model,
                                                std::optional<std::string> proxy) {
  return AlibabaProvider(
      client::AlibabaClient::new_with_proxy(std::move(api_key), std::move(base_url), std::move(model), std::move(proxy)));
}

boost::asio::awaitable<ProviderResult<void>> AlibabaProvider::recognize_streaming(traits::AudioReceiver audio,
                                                                                  traits::EventSender events,
                                                                                  StreamingAsrOptions options) const {
  // The session works on copies: the provider may be released while it runs.
  client::AlibabaClient client = client_;
  const std::uint32_t rate = sample_rate_;
  if (uses_qwen_realtime(client.model)) {
    co_return co_await qwen_asr_realtime::run_qwen_session(std::move(client), rate, std::move(audio), std::move(events),
                                                           std::move(options.on_connection));
  }
  co_return co_await asr_stream::run_task_session(std::move(client), rate, std::move(audio), std::move(events),
                                                  std::move(options.on_connection));
}

boost::asio::awaitable<ProviderResult<void>> AlibabaProvider::shutdown() const { co_return ProviderResult<void>{}; }

}  // namespace kivo_voice_provider::alibaba
