// Pieces shared by the JSON WebSocket sessions (xAI, DashScope task, Qwen realtime):
// PCM as a message payload, the unbiased two-way wait on audio and server messages,
// and the text of a service that hangs up before its final result.
#pragma once

#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/select.h"
#include "kivo_voice_provider/cloud_common.h"
#include "kivo_voice_provider/traits.h"
#include "kivo_voice_provider/ws_connect.h"

namespace kivo_voice_provider::stream_common {

// A service that closes the stream after audio went out and before its final result:
// the words would be lost, so the stream ends with this ConnectionError text.
inline constexpr std::string_view kClosedBeforeFinal = "closed before the final result";

// f32_to_pcm_bytes as a message payload.
[[nodiscard]] inline std::string pcm_payload(const types::AudioChunk& chunk) {
  const auto bytes = cloud_common::f32_to_pcm_bytes(chunk);
  return std::string(bytes.begin(), bytes.end());
}

// What one pass of the two-way wait took: an audio item (a chunk, or nullopt for the
// closed channel) or a server item (a message or receive error, or nullopt at the end).
struct Taken {
  std::optional<std::optional<types::AudioChunk>> audio;
  std::optional<std::optional<ws_connect::WsIncoming>> server;
};

// Waits on the audio channel (only while `audio_enabled`) and the reader at once; when
// both are ready the one tried first is drawn at random, so neither side starves.
[[nodiscard]] inline boost::asio::awaitable<Taken> next_audio_or_server(std::minstd_rand& coin, bool audio_enabled,
                                                                       traits::AudioReceiver& audio,
                                                                       ws_connect::WsReader& reader) {
  Taken taken;
  // A named branch: g++ 12 can destroy a temporary in a co_await operand twice.
  auto gated_audio = base::rt::when(audio_enabled, audio);
  if ((coin() & 1) != 0) {
    auto picked = co_await base::rt::select(gated_audio, reader);
    if (picked.index() == 0) taken.audio = std::move(std::get<0>(picked));
    else taken.server = std::move(std::get<1>(picked));
  } else {
    auto picked = co_await base::rt::select(reader, gated_audio);
    if (picked.index() == 0) taken.server = std::move(std::get<0>(picked));
    else taken.audio = std::move(std::get<1>(picked));
  }
  co_return taken;
}

}  // namespace kivo_voice_provider::stream_common
