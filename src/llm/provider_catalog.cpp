// The application provider catalog: reading of the embedded document and its lookups.
#include "app_lib/llm/provider_catalog.h"

#include <algorithm>
#include <span>

#include "base/check.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "kivo_provider_catalog/catalog_json.h"

namespace app_lib::provider_catalog {

namespace detail {
std::span<const std::string_view> embedded_provider_catalog();  // generated from data/
}  // namespace detail

constexpr auto json_record(base::json::Tag<ProviderEndpoint>) {
  using namespace base::json;
  using T = ProviderEndpoint;
  return record<T>("ProviderEndpoint", field("capability", &T::capability), field("url", &T::url),
                   field("transport", &T::transport), field("env", &T::env).defaulted(),
                   field("default", &T::is_default).defaulted());
}

constexpr auto json_record(base::json::Tag<ProviderCatalogEntry>) {
  using namespace base::json;
  using T = ProviderCatalogEntry;
  return record<T>("ProviderCatalogEntry", field("id", &T::id), field("display_name", &T::display_name),
                   field("description", &T::description).skip_if_none(),
                   field("docs_url", &T::docs_url).skip_if_none(), field("aliases", &T::aliases).defaulted(),
                   field("capabilities", &T::capabilities).defaulted(),
                   field("visible_in_integrations", &T::visible_in_integrations).defaulted(),
                   field("visible_in_llm", &T::visible_in_llm).defaulted(),
                   field("requires_api_key", &T::requires_api_key).defaulted(),
                   field("default_base_url", &T::default_base_url).defaulted(),
                   field("endpoints", &T::endpoints).defaulted(),
                   field("credential_requirements", &T::credential_requirements).defaulted(),
                   field("models", &T::models).defaulted(), field("notes", &T::notes).defaulted());
}

constexpr auto json_record(base::json::Tag<ProviderCatalog>) {
  using namespace base::json;
  return record<ProviderCatalog>("ProviderCatalog", field("schema_version", &ProviderCatalog::schema_version),
                                 field("providers", &ProviderCatalog::providers));
}

namespace {

// Keys compare trimmed and with ASCII letters lower-cased.
std::string as_key(std::string_view s) { return base::text::to_ascii_lower(base::text::trim(s)); }

ProviderCatalog read_catalog() {
  auto docs = detail::embedded_provider_catalog();
  if (docs.size() != 1) base::panic("provider catalog JSON must be valid");
  auto decoded = base::json::decode<ProviderCatalog>(docs.front());
  if (!decoded) base::panic("provider catalog JSON must be valid");
  return std::move(*decoded);
}

}  // namespace

const ProviderCatalog& catalog() {
  static const ProviderCatalog value = read_catalog();  // thread-safe one-time reading
  return value;
}

std::string default_credential_scope() { return "capability"; }

const ProviderCatalogEntry* provider_by_id(std::string_view id) {
  if (base::text::is_blank(id)) return nullptr;
  const std::string key = as_key(id);
  for (const auto& entry : catalog().providers) {
    if (as_key(entry.id) == key) return &entry;
    for (const auto& alias : entry.aliases) {
      if (as_key(alias) == key) return &entry;
    }
  }
  return nullptr;
}

std::optional<ProviderModel> model_for_provider_capability(std::string_view provider, std::string_view capability,
                                                           std::optional<std::string_view> requested) {
  const ProviderCatalogEntry* entry = provider_by_id(provider);
  if (!entry) return std::nullopt;
  if (requested && !base::text::is_blank(*requested)) {
    const std::string key = as_key(*requested);
    for (const auto& model : entry->models) {
      if (model.capability != capability) continue;
      if (as_key(model.id) == key || as_key(model.upstream_model_id) == key) return model;
      for (const auto& alias : model.aliases) {
        if (as_key(alias) == key) return model;
      }
    }
    return std::nullopt;
  }
  const ProviderModel* first = nullptr;
  for (const auto& model : entry->models) {
    if (model.capability != capability) continue;
    if (model.is_default) return model;
    if (!first) first = &model;
  }
  if (!first) return std::nullopt;
  return *first;
}

std::optional<std::string> default_endpoint_for_capability(std::string_view provider, std::string_view capability) {
  const ProviderCatalogEntry* entry = provider_by_id(provider);
  if (!entry) return std::nullopt;
  const ProviderEndpoint* first = nullptr;
  for (const auto& endpoint : entry->endpoints) {
    if (endpoint.capability != capability) continue;
    if (endpoint.is_default) return endpoint.url;
    if (!first) first = &endpoint;
  }
  if (!first) return std::nullopt;
  return first->url;
}

}  // namespace app_lib::provider_catalog
