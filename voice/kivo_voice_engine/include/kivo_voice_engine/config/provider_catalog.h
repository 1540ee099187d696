// The provider catalog's runtime configuration as the recognition builder reads it,
// and the lookup behind which the catalog sits (replaceable in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.h"

namespace kivo_voice_engine::config::provider_catalog {

struct RuntimeEndpoint {
  std::string url;
};

// What the catalog resolves for one provider reference and capability.
struct RuntimeProviderConfig {
  std::string provider_id;  // the family id, aliases resolved
  std::string model_id;     // the requested model or the capability's default
  std::optional<RuntimeEndpoint> endpoint;
  std::optional<std::uint32_t> sample_rate;
  std::map<std::string, std::string> default_options;  // "language" ...
  std::map<std::string, base::json::Value> fields;      // runtime field values
};

// (provider reference, capability, model id, further text) -> configuration, or
// nothing when the provider does not offer the capability.
using RuntimeConfigLookup = std::function<std::optional<RuntimeProviderConfig>(
    std::string_view provider_ref, std::string_view capability, std::optional<std::string_view> model_id,
    std::optional<std::string_view> extra)>;

// The built-in lookup: the provider catalog of the build, its model named by the
// service's own model id.
[[nodiscard]] std::optional<RuntimeProviderConfig> build_runtime_config(std::string_view provider_ref,
                                                                        std::string_view capability,
                                                                        std::optional<std::string_view> model_id,
                                                                        std::optional<std::string_view> extra);

}  // namespace kivo_voice_engine::config::provider_catalog
