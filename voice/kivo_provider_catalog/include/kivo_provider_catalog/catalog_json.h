// The JSON forms of the provider family records (the documents' snake_case keys), for
// readers of documents in the same shape.
#pragma once

#include "base/json/codec.h"
#include "kivo_provider_catalog/catalog.h"

namespace kivo_provider_catalog::catalog {

constexpr auto json_record(base::json::Tag<ProviderModelListEndpoint>) {
  using namespace base::json;
  using T = ProviderModelListEndpoint;
  return record<T>("ProviderModelListEndpoint", field("supported", &T::supported), field("url", &T::url),
                   field("mode", &T::mode).defaulted(), field("env", &T::env).defaulted(),
                   field("notes", &T::notes).defaulted());
}

constexpr auto json_record(base::json::Tag<ProviderEndpoint>) {
  using namespace base::json;
  using T = ProviderEndpoint;
  return record<T>("ProviderEndpoint", field("capability", &T::capability), field("url", &T::url),
                   field("transport", &T::transport), field("protocol", &T::protocol).skip_if_none(),
                   field("env", &T::env).defaulted(), field("default", &T::is_default).defaulted(),
                   field("model_list", &T::model_list).skip_if_none());
}

constexpr auto json_record(base::json::Tag<ProviderCredentialRequirement>) {
  using namespace base::json;
  using T = ProviderCredentialRequirement;
  return record<T>("ProviderCredentialRequirement", field("key", &T::key), field("display_name", &T::display_name),
                   field("env", &T::env).defaulted(), field("required_for", &T::required_for).defaulted(),
                   field("required", &T::required).defaulted(), field("scope", &T::scope).defaulted());
}

constexpr auto json_record(base::json::Tag<ProviderConfigField>) {
  using namespace base::json;
  using T = ProviderConfigField;
  return record<T>("ProviderConfigField", field("key", &T::key), field("display_name", &T::display_name),
                   field("field_type", &T::field_type).defaulted(),
                   field("required_for", &T::required_for).defaulted(),
                   field("default", &T::default_value).skip_if_none(), field("env", &T::env).defaulted(),
                   field("ui", &T::ui).defaulted(), field("runtime", &T::runtime).defaulted());
}

constexpr auto json_record(base::json::Tag<VoiceCatalogEntry>) {
  using namespace base::json;
  using T = VoiceCatalogEntry;
  return record<T>("VoiceCatalogEntry", field("id", &T::id), field("display_name", &T::display_name),
                   field("language", &T::language).defaulted(), field("gender", &T::gender).defaulted(),
                   field("notes", &T::notes).skip_if_none(), field("is_default", &T::is_default).defaulted());
}

constexpr auto json_record(base::json::Tag<ProviderModel>) {
  using namespace base::json;
  using T = ProviderModel;
  return record<T>("ProviderModel", field("id", &T::id), field("provider_id", &T::provider_id),
                   field("upstream_model_id", &T::upstream_model_id), field("display_name", &T::display_name),
                   field("description", &T::description).skip_if_none(),
                   field("docs_url", &T::docs_url).skip_if_none(), field("capability", &T::capability),
                   field("aliases", &T::aliases).defaulted(), field("features", &T::features).defaulted(),
                   field("default", &T::is_default).defaulted(),
                   field("requires_api_key", &T::requires_api_key).defaulted(),
                   field("voices", &T::voices).defaulted(), field("sample_rates", &T::sample_rates).defaulted(),
                   field("notes", &T::notes).defaulted());
}

constexpr auto json_record(base::json::Tag<ProviderFamily>) {
  using namespace base::json;
  using T = ProviderFamily;
  return record<T>("ProviderFamily", field("id", &T::id), field("display_name", &T::display_name),
                   field("description", &T::description).skip_if_none(),
                   field("docs_url", &T::docs_url).skip_if_none(), field("aliases", &T::aliases),
                   field("capabilities", &T::capabilities), field("endpoints", &T::endpoints).defaulted(),
                   field("credential_requirements", &T::credential_requirements),
                   field("config_fields", &T::config_fields).defaulted(), field("models", &T::models),
                   field("notes", &T::notes));
}

}  // namespace kivo_provider_catalog::catalog
