// Display texts of ProviderError.
#include "kivo_voice_provider/error.h"

#include <utility>

namespace kivo_voice_provider::error {

ProviderError ProviderError::upstream_request_failed(std::string message) {
  return {Kind::UpstreamRequestFailed, 0, std::move(message)};
}
ProviderError ProviderError::upstream_returned_error(std::uint16_t status, std::string message) {
  return {Kind::UpstreamReturnedError, status, std::move(message)};
}
ProviderError ProviderError::connection(std::string message) { return {Kind::ConnectionError, 0, std::move(message)}; }
ProviderError ProviderError::protocol(std::string message) { return {Kind::ProtocolError, 0, std::move(message)}; }
ProviderError ProviderError::unsupported(std::string message) {
  return {Kind::UnsupportedOperation, 0, std::move(message)};
}
ProviderError ProviderError::rate_limited() { return {Kind::RateLimited, 0, {}}; }

std::string ProviderError::display() const {
  switch (kind_) {
    case Kind::UpstreamRequestFailed:
      return "upstream request failed: " + message_;
    case Kind::UpstreamReturnedError:
      return "upstream returned error: " + std::to_string(status_) + " " + message_;
    case Kind::ConnectionError:
      return "connection error: " + message_;
    case Kind::ProtocolError:
      return "protocol error: " + message_;
    case Kind::UnsupportedOperation:
      return "unsupported operation: " + message_;
    case Kind::RateLimited:
      return "rate limited by upstream";
  }
  return {};
}

}  // namespace kivo_voice_provider::error
