// ProviderError: the failure of a cloud speech-recognition provider, with the display
// texts the voice pipeline shows after "ASR error: ".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kivo_voice_provider::error {

// One failure kind with its data. A plain value; display() gives its text, for example
// "connection error: proxy host missing" or "rate limited by upstream".
class ProviderError {
 public:
  enum class Kind : std::uint8_t {
    UpstreamRequestFailed,
    UpstreamReturnedError,
    ConnectionError,
    ProtocolError,
    UnsupportedOperation,
    RateLimited,
  };

  [[nodiscard]] static ProviderError upstream_request_failed(std::string message);
  [[nodiscard]] static ProviderError upstream_returned_error(std::uint16_t status, std::string message);
  [[nodiscard]] static ProviderError connection(std::string message);
  [[nodiscard]] static ProviderError protocol(std::string message);
  [[nodiscard]] static ProviderError unsupported(std::string message);
  [[nodiscard]] static ProviderError rate_limited();

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The status of UpstreamReturnedError, 0 for the other kinds.
  [[nodiscard]] std::uint16_t status() const noexcept { return status_; }
  // The data text (empty for RateLimited), without the kind's prefix.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // The display text: the kind's prefix followed by the data.
  [[nodiscard]] std::string display() const;

  friend bool operator==(const ProviderError&, const ProviderError&) = default;

 private:
  ProviderError(Kind kind, std::uint16_t status, std::string message)
      : kind_(kind), status_(status), message_(std::move(message)) {}

  Kind kind_;
  std::uint16_t status_;
  std::string message_;
};

// The outcome of a provider operation.
template <class T>
using ProviderResult = std::expected<T, ProviderError>;

}  // namespace kivo_voice_provider::error

namespace kivo_voice_provider {
using error::ProviderError;
using error::ProviderResult;
}  // namespace kivo_voice_provider
