// The catalog of the public procedures, the order of their groups and the hand-written
// input contracts that the OpenAPI document publishes. Constant data; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::local_api::public_api {

struct PublicApiOperation {
  std::string_view key;
  std::string_view group;
  std::string_view group_title;
  std::string_view summary;
  std::string_view description;
};

inline constexpr std::size_t kPublicOperationCount = 21;
extern const std::array<PublicApiOperation, kPublicOperationCount> PUBLIC_API_OPERATIONS;

// The row whose key equals `key`, or null.
[[nodiscard]] const PublicApiOperation* find_operation(std::string_view key);

// A sentence on what the procedures of a group do, for the document's tag; empty for a
// group without catalog rows.
[[nodiscard]] std::string_view group_description(std::string_view group) noexcept;

// 0 "smart-assistant", 1 "translation", 2 "voice-input", 3 "memory", 4 "agent",
// 5 "agent-sessions", 6 "agent-quota"; 255 for any other text.
[[nodiscard]] std::uint8_t group_order(std::string_view group) noexcept;

// A request-body schema (JSON Schema of OpenAPI 3.1) and an example body. Objects are
// sorted maps, so they are written in ascending byte order of their names.
struct InputContract {
  nlohmann::json schema;
  nlohmann::json example;
};
// The contract of one of the 16 public procedures that take a body; nothing otherwise.
[[nodiscard]] std::optional<InputContract> input_contract(std::string_view key);

}  // namespace app_lib::local_api::public_api

namespace app_lib::local_api {
class ProcedureTable;
}  // namespace app_lib::local_api

namespace app_lib::local_api::openapi {

// The name of the procedure router, as the document's descriptions carry it.
inline constexpr std::string_view kRouterName = "Murmex procedure router";
// The name of the bearer scheme under components.securitySchemes, required at the root.
inline constexpr std::string_view kSecuritySchemeName = "localApiToken";

// The OpenAPI 3.1 document of the public procedures of `procedures`, served under
// `base_url` + "/api": the bearer scheme at the root, and on every operation the answers
// it gives (400, 401 and 403) beside "200" and "default". An inconsistency between
// catalog and table is an error text.
[[nodiscard]] std::expected<nlohmann::json, std::string> document(const ProcedureTable& procedures,
                                                                  std::string_view base_url);

}  // namespace app_lib::local_api::openapi
