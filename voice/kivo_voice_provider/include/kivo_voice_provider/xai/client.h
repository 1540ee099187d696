// XaiClient: the xAI speech-to-text URL with its key terms, and one recognition stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kivo_voice_provider/traits.h"
#include "kivo_voice_provider/xai/types.h"

namespace kivo_voice_provider::xai::client {

// Distinct, trimmed, non-empty recognition hints, in the order first seen.
using KeyTerms = std::vector<std::string>;

// Appends the trimmed `text` unless it is empty or already listed (case-sensitive).
void push_keyterm(KeyTerms& terms, std::string_view text);
// The hotword phrases, then the context hint texts.
[[nodiscard]] KeyTerms keyterms_from_options(const StreamingAsrOptions& options);

// Holds one XaiVoiceConfig, read only; safe to share between threads.
class XaiClient {
 public:
  explicit XaiClient(types::XaiVoiceConfig config) : config_(std::move(config)) {}

  // Trailing '/' removed, then "https://" -> "wss://" and "http://" -> "ws://".
  [[nodiscard]] static std::string ws_base(std::string_view base_url);
  // <ws base>/stt?sample_rate=..&encoding=pcm&interim_results=..&language=..[&keyterm=..]
  [[nodiscard]] std::string stt_url(const KeyTerms& keyterms) const;

  // One stream: connect with the bearer key, hold the audio until the service sends
  // "transcript.created", then send it in order from a second task, one binary message
  // per chunk, and one {"type":"audio.done"} when the audio ends. Reads events until
  // "transcript.done" or the end of the connection. No time limit of its own. When the
  // connection ends after audio went out and before "transcript.done", the stream
  // fails with ConnectionError "closed before the final result". Ending early (an error
  // or the task being abandoned) stops the sending task as well.
  [[nodiscard]] boost::asio::awaitable<ProviderResult<void>> stream_stt(traits::AudioReceiver audio,
                                                                        traits::EventSender events,
                                                                        StreamingAsrOptions options) const;

  [[nodiscard]] const types::XaiVoiceConfig& config() const noexcept { return config_; }

 private:
  types::XaiVoiceConfig config_;
};

}  // namespace kivo_voice_provider::xai::client
