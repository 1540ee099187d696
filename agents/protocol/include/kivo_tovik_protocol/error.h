// TovikError: the one error value of the agent integrations, repositories, quota
// probes and agent runtime.
#pragma once

#include <cstdint>
#include <string>

#include "kivo_tovik_protocol/quota.h"

namespace kivo_tovik_protocol::error {

// A kind and, for most kinds, a carried text. Returned, never thrown.
class TovikError {
 public:
  enum class Kind : std::uint8_t {
    kConnectionFailed, kProtocol, kAuth, kTransport, kNotConnected, kTimeout, kIo,
    kSessionSpawnFailed, kSessionNotFound, kQuotaUnavailable, kOther,
  };

  TovikError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}  // NOLINT
  [[nodiscard]] static TovikError quota_unavailable(quota::QuotaUnavailableReason) {
    return TovikError(Kind::kQuotaUnavailable);
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // "connection failed: x", "not connected", "timeout", "quota unavailable: <reason>",
  // the bare text for kOther ...
  [[nodiscard]] std::string display() const;

  friend bool operator==(const TovikError&, const TovikError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace kivo_tovik_protocol::error

namespace kivo_tovik_protocol {
using error::TovikError;
}  // namespace kivo_tovik_protocol
