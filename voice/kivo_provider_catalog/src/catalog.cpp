// Reading of the embedded provider family documents and the lookups over them.
#include "kivo_provider_catalog/catalog.h"

#include <algorithm>
#include <ranges>

#include "base/check.h"
#include "kivo_provider_catalog/catalog_json.h"
#include "base/text.h"

namespace kivo_provider_catalog::catalog {

namespace detail {
std::span<const std::string_view> embedded_family_documents();  // generated from data/
}  // namespace detail

std::string default_model_list_mode() { return "openai_compatible"; }
std::string default_credential_scope() { return "capability"; }
std::string default_config_field_type() { return "string"; }

std::span<const std::string_view> embedded_family_documents() { return detail::embedded_family_documents(); }

namespace {

std::vector<ProviderFamily> read_families() {
  std::vector<ProviderFamily> families;
  for (std::string_view doc : detail::embedded_family_documents()) {
    auto family = base::json::decode<ProviderFamily>(doc);
    if (!family) base::panic("embedded provider JSON must be valid");
    families.push_back(std::move(*family));
  }
  return families;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

// The family normalize_provider_id finds, in the shared list; null when none.
const ProviderFamily* find_family(std::string_view provider) {
  const std::string key = normalize_key(provider);
  if (key.empty()) return nullptr;
  for (const auto& family : provider_families()) {
    if (normalize_key(family.id) == key) return &family;
    for (const auto& alias : family.aliases) {
      if (normalize_key(alias) == key) return &family;
    }
  }
  return nullptr;
}

const ProviderModel* find_default_model(const ProviderFamily& family, std::string_view capability) {
  const ProviderModel* first = nullptr;
  for (const auto& model : family.models) {
    if (model.capability != capability) continue;
    if (model.is_default) return &model;
    if (!first) first = &model;
  }
  return first;
}

const ProviderEndpoint* find_default_endpoint(const ProviderFamily& family, std::string_view capability) {
  const ProviderEndpoint* first = nullptr;
  for (const auto& endpoint : family.endpoints) {
    if (endpoint.capability != capability) continue;
    if (endpoint.is_default) return &endpoint;
    if (!first) first = &endpoint;
  }
  return first;
}

std::vector<ProviderCredentialRequirement> requirements_of(const ProviderFamily& family, std::string_view capability) {
  std::vector<ProviderCredentialRequirement> out;
  for (const auto& requirement : family.credential_requirements) {
    if (contains(requirement.required_for, capability)) out.push_back(requirement);
  }
  return out;
}

bool applies_to(const ProviderConfigField& field, std::string_view capability) {
  return field.required_for.empty() || contains(field.required_for, capability);
}

}  // namespace

const std::vector<ProviderFamily>& provider_families() {
  // Read once: the documents are constants, so a shared parsed copy answers as a fresh
  // reading would.
  static const std::vector<ProviderFamily> families = read_families();
  return families;
}

std::string normalize_key(std::string_view s) {
  std::string out = base::text::to_ascii_lower(base::text::trim(s));
  std::ranges::replace(out, '-', '_');
  return out;
}

std::optional<std::string> normalize_provider_id(std::string_view id) {
  const ProviderFamily* family = find_family(id);
  if (!family) return std::nullopt;
  return family->id;
}

std::optional<ProviderFamily> provider_by_id(std::string_view id) {
  const ProviderFamily* family = find_family(id);
  if (!family) return std::nullopt;
  return *family;
}

std::optional<ProviderModel> model_by_id(std::string_view id) {
  const std::string_view wanted = base::text::trim(id);
  if (wanted.empty()) return std::nullopt;
  for (const auto& family : provider_families()) {
    for (const auto& model : family.models) {
      if (model.id == wanted || model.upstream_model_id == wanted || contains(model.aliases, wanted)) return model;
    }
  }
  return std::nullopt;
}

bool provider_supports_capability(std::string_view provider, std::string_view capability) {
  const ProviderFamily* family = find_family(provider);
  return family && contains(family->capabilities, capability);
}

std::optional<ProviderModel> default_model_for_capability(std::string_view provider, std::string_view capability) {
  const ProviderFamily* family = find_family(provider);
  if (!family) return std::nullopt;
  const ProviderModel* model = find_default_model(*family, capability);
  if (!model) return std::nullopt;
  return *model;
}

std::optional<ProviderEndpoint> default_endpoint_for_capability(std::string_view provider,
                                                                std::string_view capability) {
  const ProviderFamily* family = find_family(provider);
  if (!family) return std::nullopt;
  const ProviderEndpoint* endpoint = find_default_endpoint(*family, capability);
  if (!endpoint) return std::nullopt;
  return *endpoint;
}

std::vector<ProviderCredentialRequirement> credential_requirements_for_capability(std::string_view provider,
                                                                                  std::string_view capability) {
  const ProviderFamily* family = find_family(provider);
  if (!family) return {};
  return requirements_of(*family, capability);
}

std::optional<RuntimeProviderConfig> build_runtime_config(std::string_view provider, std::string_view capability,
                                                          std::optional<std::string_view> model_id,
                                                          std::optional<std::string_view> voice_id) {
  const ProviderFamily* family = find_family(provider);
  if (!family) return std::nullopt;

  std::optional<ProviderModel> model;
  if (model_id && !base::text::is_blank(*model_id)) {
    auto found = model_by_id(*model_id);
    if (found && found->provider_id == family->id && found->capability == capability) model = std::move(found);
  }
  if (!model) {
    const ProviderModel* fallback = find_default_model(*family, capability);
    if (!fallback) return std::nullopt;
    model = *fallback;
  }

  RuntimeProviderConfig config;
  config.provider_id = family->id;
  config.capability = std::string(capability);

  if (voice_id && !base::text::is_blank(*voice_id)) {
    auto it = std::ranges::find_if(model->voices, [&](const auto& v) { return v.id == *voice_id; });
    if (it != model->voices.end()) config.voice = *it;
  }
  if (!config.voice) {
    auto it = std::ranges::find_if(model->voices, [](const auto& v) { return v.is_default; });
    if (it != model->voices.end()) {
      config.voice = *it;
    } else if (!model->voices.empty()) {
      config.voice = model->voices.front();
    }
  }
  if (!model->sample_rates.empty()) config.sample_rate = model->sample_rates.front();
  config.credentials = requirements_of(*family, capability);
  for (const auto& field : family->config_fields) {
    if (!applies_to(field, capability)) continue;
    if (field.ui) config.config_fields.push_back(field);
    if (field.runtime && field.default_value) config.runtime_values[field.key] = *field.default_value;
  }
  if (const ProviderEndpoint* endpoint = find_default_endpoint(*family, capability)) config.endpoint = *endpoint;
  config.model = std::move(*model);
  return config;
}

}  // namespace kivo_provider_catalog::catalog
