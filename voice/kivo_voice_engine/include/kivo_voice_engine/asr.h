// The recognition engine: one task that reads AsrCommand values, drives a streaming
// recognition provider (one provider stream per recognition session) and writes
// AsrEvent values, plus the provider construction for each AsrConfig.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "kivo_voice_engine/config.h"
#include "kivo_voice_provider/traits.h"
#include "kivo_voice_provider/types.h"

namespace kivo_voice_engine::asr {

using kivo_voice_provider::AsrContextTextHint;
using kivo_voice_provider::AsrHotwords;
using kivo_voice_provider::StreamingAsrProvider;

// The recognition context used when a provider stream opens.
struct EngineContext {
  std::vector<AsrContextTextHint> text_hints;
  std::optional<AsrHotwords> hotwords;
  friend bool operator==(const EngineContext&, const EngineContext&) = default;
};

namespace asr_command {
struct StartTurn {
  friend bool operator==(StartTurn, StartTurn) = default;
};
struct Audio {
  std::vector<float> samples;
  friend bool operator==(const Audio&, const Audio&) = default;
};
struct Commit {
  friend bool operator==(Commit, Commit) = default;
};
// Replaces the context of the next session; none means no hints and no hotwords.
struct UpdateContext {
  std::optional<EngineContext> context;
  friend bool operator==(const UpdateContext&, const UpdateContext&) = default;
};
// Replaces only the hotwords of the next session; none clears them.
struct UpdateHotwords {
  std::optional<AsrHotwords> hotwords;
  friend bool operator==(const UpdateHotwords&, const UpdateHotwords&) = default;
};
// Abandons the session and ends the engine task.
struct Cancel {
  friend bool operator==(Cancel, Cancel) = default;
};
}  // namespace asr_command

using AsrCommand = std::variant<asr_command::StartTurn, asr_command::Audio, asr_command::Commit,
                                asr_command::UpdateContext, asr_command::UpdateHotwords, asr_command::Cancel>;

// The failure of a session; display() is the message the adapter shows after
// "ASR error: ".
struct AsrError {
  std::string message;
  [[nodiscard]] const std::string& display() const noexcept { return message; }
  friend bool operator==(const AsrError&, const AsrError&) = default;
};

namespace asr_event {
struct Partial {
  std::string text;
  friend bool operator==(const Partial&, const Partial&) = default;
};
struct Final {
  std::string text;
  friend bool operator==(const Final&, const Final&) = default;
};
struct SessionEnded {
  friend bool operator==(SessionEnded, SessionEnded) = default;
};
struct Error {
  AsrError error;
  friend bool operator==(const Error&, const Error&) = default;
};
// The session's connection to the service: being opened (false) or open (true). Sent
// only for the providers that open a connection of their own.
struct Connection {
  bool open = false;
  friend bool operator==(Connection, Connection) = default;
};
}  // namespace asr_event

using AsrEvent =
    std::variant<asr_event::Partial, asr_event::Final, asr_event::SessionEnded, asr_event::Error, asr_event::Connection>;

using CommandReceiver = base::rt::Receiver<AsrCommand>;
using EventSender = base::rt::UnboundedSender<AsrEvent>;
using EngineTask = base::rt::JoinHandle<void>;
using ProviderPtr = std::shared_ptr<const StreamingAsrProvider>;

// The provider for `config`: the Volcano provider for Volcano, the cloud vendor's own
// streaming client for the other cloud vendors. The local variants and unknown vendors
// are programming errors and stop the program ("Streaming ASR requires the 'onnx'
// feature", "unsupported cloud ASR vendor: <vendor>", ...).
[[nodiscard]] ProviderPtr make_provider(const AsrConfig& config);

// How long a provider stream may run on once its audio has ended (Commit): a stream
// still running then is aborted, which ends its task and closes its connection. The
// session then ends with what was recognised or, with nothing recognised, with the
// connection error "the recognition service did not finish the session in time". It
// is real time, whatever clock the runtime has. A Cancel, or the end of the command
// queue, aborts the open stream at once.
inline constexpr std::chrono::milliseconds kStreamEndWait{15'000};

// Builds the provider for `config` and starts the engine on `runtime`. The task ends
// after a Cancel or when every command sender is gone, once the provider's shutdown
// has completed; dropping its handle does not stop it. The engine never waits on the
// provider's audio queue: a provider that falls behind holds up only the stream's own
// feeding task.
[[nodiscard]] EngineTask spawn_asr(base::rt::Runtime& runtime, const AsrConfig& config, CommandReceiver commands,
                                   EventSender events);

// Starts the reusable bridge when the provider's connection mode is not per-session,
// the per-session bridge otherwise.
[[nodiscard]] EngineTask spawn_asr_from_provider(base::rt::Runtime& runtime, ProviderPtr provider,
                                                 CommandReceiver commands, EventSender events,
                                                 std::chrono::milliseconds stream_end_wait = kStreamEndWait);

// One provider stream per StartTurn ... Commit; after Commit every stream event is
// forwarded, then an Error (when the stream failed) and always one SessionEnded.
[[nodiscard]] EngineTask spawn_per_session_asr_from_provider(
    base::rt::Runtime& runtime, ProviderPtr provider, CommandReceiver commands, EventSender events,
    std::chrono::milliseconds stream_end_wait = kStreamEndWait);

// One provider stream kept open across logical sessions (Commit only ends the logical
// session); reopened when the context changes or the stream ends.
[[nodiscard]] EngineTask spawn_reusable_asr_from_provider(
    base::rt::Runtime& runtime, ProviderPtr provider, CommandReceiver commands, EventSender events,
    std::chrono::milliseconds stream_end_wait = kStreamEndWait);

// Maps a provider Partial or Final to the engine's event and sends it; a gone
// receiver drops it silently.
void forward_asr_stream_event(kivo_voice_provider::AsrStreamEvent event, const EventSender& events);

}  // namespace kivo_voice_engine::asr
