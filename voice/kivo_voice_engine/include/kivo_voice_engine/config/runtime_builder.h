// Derives an AsrConfig for the capability "asr.stream" from the provider catalog's
// runtime configuration, with caller-supplied credentials and field overrides.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/codec.h"
#include "kivo_voice_engine/config.h"
#include "kivo_voice_engine/config/provider_catalog.h"

namespace kivo_voice_engine::config::runtime_builder {

inline constexpr std::string_view kAsrStreamCapability = "asr.stream";

// Credentials ("access_key", "asr_app_key", "api_key") and fields ("language",
// "proxy") the caller puts over the catalog's values. Fields are inserted directly.
struct RuntimeConfigOverrides {
  std::map<std::string, std::string> credentials;
  std::map<std::string, std::string> fields;

  // Stores `value` under `key` (a later value replaces an earlier one).
  [[nodiscard]] RuntimeConfigOverrides credential(std::string key, std::string value) &&;
};

// The override of `name` when `overrides` holds it; else the runtime value when it is
// a JSON string; else nothing (also for a value of another JSON type).
[[nodiscard]] std::optional<std::string> runtime_field(const std::map<std::string, base::json::Value>& runtime_fields,
                                                       const std::map<std::string, std::string>& overrides,
                                                       std::string_view name);

// The configuration of `provider_ref` for "asr.stream": Volcano for the family
// "volcengine", Cloud for "xai", "openai", "google" and "aliyun". Errors: "provider
// <ref> does not support asr.stream", "provider <id> does not have an engine ASR
// builder for asr.stream". `lookup` defaults to the built-in catalog lookup.
[[nodiscard]] base::Result<AsrConfig> build_asr_config(
    std::string_view provider_ref, RuntimeConfigOverrides overrides, std::optional<std::string> model_id,
    const provider_catalog::RuntimeConfigLookup& lookup = provider_catalog::build_runtime_config);

}  // namespace kivo_voice_engine::config::runtime_builder
