// What the scripted WebSocket recognition servers have in common: the upgrade request
// as recorded, and the script steps that send to the client or end the connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo_voice_provider::testing {

// The upgrade request as received.
struct RecordedHandshake {
  std::string target;
  std::chrono::steady_clock::time_point received{};  // when the upgrade request was read
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header named `name` (ASCII case-insensitive).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Script steps, run in order on each connection after the handshake, beside the
// waits each server defines for its own protocol.
struct SendBinary {
  std::string bytes;
};
struct SendText {
  std::string text;
};
struct SendClose {};
struct Pause {
  std::chrono::milliseconds duration;  // the server waits this long before its next step
};
struct DropConnection {};  // closes TCP without a close message

}  // namespace kivo_voice_provider::testing
