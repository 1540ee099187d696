// TovikError's display texts.
#include "kivo_tovik_protocol/error.h"

namespace kivo_tovik_protocol::error {

std::string TovikError::display() const {
  switch (kind_) {
    case Kind::kConnectionFailed: return "connection failed: " + text_;
    case Kind::kProtocol: return "protocol error: " + text_;
    case Kind::kAuth: return "auth error: " + text_;
    case Kind::kTransport: return "transport error: " + text_;
    case Kind::kNotConnected: return "not connected";
    case Kind::kTimeout: return "timeout";
    case Kind::kIo: return "io error: " + text_;
    case Kind::kSessionSpawnFailed: return "session spawn failed: " + text_;
    case Kind::kSessionNotFound: return "session not found: " + text_;
    case Kind::kQuotaUnavailable:
      return "quota unavailable: " + std::string(quota::QuotaUnavailableReason::text());
    case Kind::kOther: break;
  }
  return text_;
}

}  // namespace kivo_tovik_protocol::error
