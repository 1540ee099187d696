// Defaults of the recognition configuration and the recognition runtime builder.
#include "kivo_voice_engine/config.h"

#include <cstdlib>
#include <utility>

#include "base/text.h"
#include "kivo_provider_catalog/catalog.h"
#include "kivo_voice_engine/config/provider_catalog.h"
#include "kivo_voice_engine/config/runtime_builder.h"

namespace kivo_voice_engine::config {

namespace {

[[nodiscard]] bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string default_onnx_provider() {
  if (const char* raw = std::getenv("KIVO_ONNX_PROVIDER")) {
    const std::string_view value(raw);
    if (valid_utf8(value)) {
      const std::string_view trimmed = base::text::trim(value);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return "coreml";
}

namespace provider_catalog {

std::optional<RuntimeProviderConfig> build_runtime_config(std::string_view provider_ref, std::string_view capability,
                                                          std::optional<std::string_view> model_id,
                                                          std::optional<std::string_view> extra) {
  auto found = kivo_provider_catalog::catalog::build_runtime_config(provider_ref, capability, model_id, extra);
  if (!found) return std::nullopt;
  RuntimeProviderConfig out;
  out.provider_id = std::move(found->provider_id);
  // The service is addressed by the model's own name (a Volcano resource id, an API
  // model); the catalog's id only names the entry.
  out.model_id = found->model.upstream_model_id.empty() ? std::move(found->model.id)
                                                        : std::move(found->model.upstream_model_id);
  if (found->endpoint) out.endpoint = RuntimeEndpoint{std::move(found->endpoint->url)};
  out.sample_rate = found->sample_rate;
  if (auto it = found->runtime_values.find("language"); it != found->runtime_values.end() && it->second.is_string()) {
    out.default_options.emplace("language", it->second.get<std::string>());
  }
  out.fields = std::move(found->runtime_values);
  return out;
}

}  // namespace provider_catalog

namespace runtime_builder {

RuntimeConfigOverrides RuntimeConfigOverrides::credential(std::string key, std::string value) && {
  credentials.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

std::optional<std::string> runtime_field(const std::map<std::string, base::json::Value>& runtime_fields,
                                         const std::map<std::string, std::string>& overrides, std::string_view name) {
  if (auto it = overrides.find(std::string(name)); it != overrides.end()) return it->second;
  if (auto it = runtime_fields.find(std::string(name)); it != runtime_fields.end() && it->second.is_string()) {
    return it->second.get<std::string>();
  }
  return std::nullopt;
}

base::Result<AsrConfig> build_asr_config(std::string_view provider_ref, RuntimeConfigOverrides overrides,
                                         std::optional<std::string> model_id,
                                         const provider_catalog::RuntimeConfigLookup& lookup) {
  std::optional<std::string_view> model;
  if (model_id) model = *model_id;
  auto runtime = lookup(provider_ref, kAsrStreamCapability, model, std::nullopt);
  if (!runtime) {
    return std::unexpected("provider " + std::string(provider_ref) + " does not support " +
                           std::string(kAsrStreamCapability));
  }
  auto credential = [&](const char* key) {
    auto it = overrides.credentials.find(key);
    return it == overrides.credentials.end() ? std::string() : it->second;
  };
  const std::string& id = runtime->provider_id;
  if (id == "volcengine") {
    VolcanoAsrConfig volcano;
    if (runtime->endpoint) volcano.endpoint_url = runtime->endpoint->url;
    volcano.access_key = credential("access_key");
    volcano.app_key = credential("asr_app_key");
    volcano.resource_id = runtime->model_id;
    if (auto language = runtime_field(runtime->fields, overrides.fields, "language")) volcano.language = *language;
    volcano.proxy = runtime_field(runtime->fields, overrides.fields, "proxy");
    return AsrConfig(std::move(volcano));
  }
  if (id == "xai" || id == "openai" || id == "google" || id == "aliyun") {
    CloudAsrConfig cloud;
    cloud.vendor = id;
    if (runtime->endpoint) cloud.base_url = runtime->endpoint->url;
    cloud.api_key = credential("api_key");
    cloud.model = runtime->model_id;
    if (auto it = overrides.fields.find("language"); it != overrides.fields.end()) cloud.language = it->second;
    cloud.proxy = runtime_field(runtime->fields, overrides.fields, "proxy");
    cloud.sample_rate = runtime->sample_rate.value_or(16000);
    return AsrConfig(std::move(cloud));
  }
  return std::unexpected("provider " + id + " does not have an engine ASR builder for " +
                         std::string(kAsrStreamCapability));
}

}  // namespace runtime_builder

}  // namespace kivo_voice_engine::config
