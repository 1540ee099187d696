// The records that cross the streaming recognition interface: stream options with
// their context hints and hotwords, stream events and the connection mode.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivo_voice_provider::types {

// Whether the engine may keep one upstream stream across turns.
enum class AsrConnectionMode : std::uint8_t {
  PerSession = 0,  // one upstream stream per recognize_streaming call
  Reusable = 1,    // returned by no provider of this system
};

// One labelled piece of context text ("surface", "language_hint", "active_app" ...).
struct AsrContextTextHint {
  std::string kind;
  std::string text;
  friend bool operator==(const AsrContextTextHint&, const AsrContextTextHint&) = default;
};

// One hotword; the two values are carried unread by every provider, and the boost is
// the recognition weight of the user's vocabulary entry (none: the service's default).
struct AsrHotword {
  std::string word;
  std::uint32_t value_a = 0;
  std::uint32_t value_b = 0;
  std::optional<float> boost;
  friend bool operator==(const AsrHotword&, const AsrHotword&) = default;
};

// The user's hotword set, with two values the voice pipeline carries along unread.
struct AsrHotwords {
  std::vector<AsrHotword> items;
  std::uint32_t value_a = 0;
  std::uint32_t value_b = 0;
  friend bool operator==(const AsrHotwords&, const AsrHotwords&) = default;
};

// How a stream's connection to the service goes, for a caller that waits on it: false
// when the provider starts opening it, true once it is open.
using ConnectionReport = std::function<void(bool open)>;

// The options of one recognition stream, moved into the call.
struct StreamingAsrOptions {
  std::vector<AsrContextTextHint> context_text_hints;
  std::optional<AsrHotwords> hotwords;
  // Called by the providers that open a connection of their own; the others never call it.
  ConnectionReport on_connection{};
};

inline void report_connection(const ConnectionReport& report, bool open) {
  if (report) report(open);
}

// The provider's current unconfirmed text; it replaces the previous partial.
struct Partial {
  std::string text;
  friend bool operator==(const Partial&, const Partial&) = default;
};

// A confirmed segment; successive finals are consecutive segments.
struct Final {
  std::string text;
  friend bool operator==(const Final&, const Final&) = default;
};

using AsrStreamEvent = std::variant<Partial, Final>;

// One chunk of turn audio: unit-scale float samples, 16 kHz, mono, any length.
using AudioChunk = std::vector<float>;

}  // namespace kivo_voice_provider::types

namespace kivo_voice_provider {
using types::AsrConnectionMode;
using types::AsrContextTextHint;
using types::AsrHotword;
using types::AsrHotwords;
using types::AsrStreamEvent;
using types::AudioChunk;
using types::StreamingAsrOptions;
}  // namespace kivo_voice_provider
