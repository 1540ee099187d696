// The typed JSON codec over representative records: the first byte picks the record,
// the rest is the JSON text. Whatever decodes encodes to text that decodes to the
// same text again, and the reader's own writer round-trips every value it accepts.
#include "base/json/codec.h"
#include "fuzz_support.h"
#include "kivo_tovik_protocol/approval.h"
#include "kivo_tovik_protocol/hook.h"
#include "kivo_tovik_protocol/quota.h"

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto decoded = base::json::decode<T>(text);
  if (!decoded) return;
  const std::string once = base::json::encode(*decoded);
  auto again = base::json::decode<T>(once);
  murmex_fuzz::require(again.has_value(), "an encoded record decodes");
  murmex_fuzz::require(base::json::encode(*again) == once, "a record encodes the same after a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t selector = murmex_fuzz::take_selector(data, size);
  const std::string_view text = murmex_fuzz::text(data, size);
  switch (selector % 6) {
    case 0: {
      auto value = base::json::parse(text);
      if (!value) break;
      const std::string written = base::json::write(*value);
      auto again = base::json::parse(written);
      murmex_fuzz::require(again.has_value(), "written JSON parses");
      murmex_fuzz::require(base::json::write(*again) == written, "JSON writes the same after a round trip");
      break;
    }
    case 1: round_trip<kivo_tovik_protocol::BridgeEnvelope>(text); break;
    case 2: round_trip<kivo_tovik_protocol::BridgeResponse>(text); break;
    case 3: round_trip<kivo_tovik_protocol::HookReport>(text); break;
    case 4: round_trip<kivo_tovik_protocol::approval::ApprovalRequest>(text); break;
    default: round_trip<kivo_tovik_protocol::quota::QuotaSnapshot>(text); break;
  }
  return 0;
}
