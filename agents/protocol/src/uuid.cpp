// JSON form of the protocol's UUIDs.
#include "kivo_tovik_protocol/uuid.h"

namespace kivo_tovik_protocol {

base::Result<Uuid> json_decode(base::json::Tag<Uuid>, const base::json::Value& v) {
  const auto* text = v.get_ptr<const std::string*>();
  if (text == nullptr) return base::fail(base::json::invalid_type(v, "UUID"));
  auto parsed = base::Uuid::parse(*text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return Uuid(*parsed);
}

base::json::Value json_encode(const Uuid& id) { return id.to_string(); }

}  // namespace kivo_tovik_protocol
