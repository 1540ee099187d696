// VolcengineWsAsr: the streaming recognition provider for the Volcano binary protocol,
// used for Volcano Engine and for the system's own cloud voice service.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "kivo_voice_provider/config/volcano.h"
#include "kivo_voice_provider/traits.h"
#include "kivo_voice_provider/volcengine/asr_protocol.h"
#include "kivo_voice_provider/volcengine/ws_asr_result.h"
#include "kivo_voice_provider/ws_connect.h"

namespace kivo_voice_provider::volcengine::ws_asr {

// Samples per audio packet: 200 ms at 16 kHz.
inline constexpr std::size_t kPacketSamples = 3200;

// Two little-endian bytes per sample: times 32767, clamp to [-32768, 32767], truncate
// (NaN gives 0). Unlike f32_to_pcm_bytes, samples below -1 can reach -32768.
[[nodiscard]] std::vector<std::uint8_t> samples_to_pcm16le(std::span<const float> samples);

// Converts, frames (build_audio_only_request) and sends one packet as a binary message,
// waiting until it is written. Errors are the WebSocket layer's.
[[nodiscard]] boost::asio::awaitable<base::Status> send_audio_packet(ws_connect::WsWriter& sink,
                                                                   std::span<const float> samples,
                                                                   std::int32_t sequence, bool last);

// Acts on one binary server message: whether it was the last response, or the
// ProtocolError of an error frame or of unreadable response JSON. Malformed frames and
// other message types are logged at debug and count as not last.
[[nodiscard]] ProviderResult<bool> handle_server_binary(asr_protocol::ByteView bytes,
                                                        ws_asr_result::VolcanoAsrResultState& state,
                                                        const traits::EventSender& events);

// False when the endpoint path (before any '?' or '#', trailing '/' removed) ends in
// "/sauc/bigmodel", true otherwise.
[[nodiscard]] bool enable_nonstream_for(std::string_view endpoint);

// Holds one VolcanoAsrConfig, read only; see StreamingAsrProvider for the guarantees.
// Each recognize_streaming call is one session: one WebSocket, one full request, audio
// packets of kPacketSamples as they fill, results turned into events, and a final
// flush of the pending partial when the stream ends normally. No timers.
class VolcengineWsAsr final : public traits::StreamingAsrProvider {
 public:
  explicit VolcengineWsAsr(VolcanoAsrConfig config) : config_(std::move(config)) {}

  [[nodiscard]] boost::asio::awaitable<ProviderResult<void>> recognize_streaming(
      traits::AudioReceiver audio, traits::EventSender events, types::StreamingAsrOptions options) const override;
  [[nodiscard]] types::AsrConnectionMode connection_mode() const override {
    return types::AsrConnectionMode::PerSession;
  }
  [[nodiscard]] boost::asio::awaitable<ProviderResult<void>> shutdown() const override;

  [[nodiscard]] const VolcanoAsrConfig& config() const noexcept { return config_; }

 private:
  VolcanoAsrConfig config_;
};

}  // namespace kivo_voice_provider::volcengine::ws_asr

namespace kivo_voice_provider {
using volcengine::ws_asr::VolcengineWsAsr;
}  // namespace kivo_voice_provider
