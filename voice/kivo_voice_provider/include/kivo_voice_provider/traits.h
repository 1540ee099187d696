// StreamingAsrProvider: the one interface behind which every cloud recognition
// client sits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/runtime/mpsc.h"
#include "kivo_voice_provider/error.h"
#include "kivo_voice_provider/types.h"

namespace kivo_voice_provider::traits {

using AudioReceiver = base::rt::Receiver<types::AudioChunk>;
using EventSender = base::rt::UnboundedSender<types::AsrStreamEvent>;

// A provider holds only its configuration, which never changes after construction:
// it is shared by reference counting and callable from any thread, and calls may
// overlap. Each recognize_streaming call is one upstream stream, run as one task.
class StreamingAsrProvider {
 public:
  virtual ~StreamingAsrProvider() = default;

  // Streams `audio` until every sender is gone, sending Partial and Final events to
  // `events` (a send to a receiver that is gone is ignored). Succeeds once the upstream
  // stream has ended and every final text was sent. The call owns both channel ends
  // and drops them on return. Abandoning the task (abort) closes the upstream
  // connection and sends no further events.
  [[nodiscard]] virtual boost::asio::awaitable<ProviderResult<void>> recognize_streaming(
      AudioReceiver audio, EventSender events, types::StreamingAsrOptions options) const = 0;

  [[nodiscard]] virtual types::AsrConnectionMode connection_mode() const = 0;

  // Completes at once for the providers that keep no connection between calls.
  [[nodiscard]] virtual boost::asio::awaitable<ProviderResult<void>> shutdown() const = 0;

 protected:
  StreamingAsrProvider() = default;
  StreamingAsrProvider(const StreamingAsrProvider&) = default;
  StreamingAsrProvider& operator=(const StreamingAsrProvider&) = default;
};

}  // namespace kivo_voice_provider::traits

namespace kivo_voice_provider {
using traits::StreamingAsrProvider;
}  // namespace kivo_voice_provider
