// The application's own provider catalog for the settings pages and the maker's cloud
// service: which providers the pages show, their default base URLs, endpoints,
// credentials and models, read once from a document compiled into the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_provider_catalog/catalog.h"

namespace app_lib::provider_catalog {

// Models, voices and credential requirements have the same keys as in the provider
// family catalog.
using ProviderModel = kivo_provider_catalog::ProviderModel;
using VoiceCatalogEntry = kivo_provider_catalog::VoiceCatalogEntry;
using ProviderCredentialRequirement = kivo_provider_catalog::ProviderCredentialRequirement;

struct ProviderEndpoint {
  std::string capability;
  std::string url;
  std::string transport;  // "http" or "websocket"
  std::vector<std::string> env;
  bool is_default = false;  // JSON key "default"
  friend bool operator==(const ProviderEndpoint&, const ProviderEndpoint&) = default;
};

struct ProviderCatalogEntry {
  std::string id;
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::string> docs_url;
  std::vector<std::string> aliases;
  std::vector<std::string> capabilities;
  bool visible_in_integrations = false;
  bool visible_in_llm = false;  // offered in the language-model settings
  bool requires_api_key = false;
  std::string default_base_url;  // may be empty
  std::vector<ProviderEndpoint> endpoints;
  std::vector<ProviderCredentialRequirement> credential_requirements;
  std::vector<ProviderModel> models;
  std::vector<std::string> notes;
  friend bool operator==(const ProviderCatalogEntry&, const ProviderCatalogEntry&) = default;
};

struct ProviderCatalog {
  std::uint32_t schema_version = 1;
  std::vector<ProviderCatalogEntry> providers;  // order decides every first match
};

// The catalog, read on first use (one caller reads, the others wait; afterwards no
// lock). A document that does not read stops the program ("provider catalog JSON must
// be valid"): it is a build defect.
[[nodiscard]] const ProviderCatalog& catalog();

[[nodiscard]] std::string default_credential_scope();  // "capability"

// The first entry whose id, else one of whose aliases, matches as keys (trimmed, ASCII
// letters lower-cased; "-" and "_" stay distinct). None for a blank id.
[[nodiscard]] const ProviderCatalogEntry* provider_by_id(std::string_view id);

// With a requested id that is not blank: the entry's first model of the capability whose
// id, upstream id or an alias matches it as keys, and nothing otherwise (no fallback).
// Without one: the entry's first default model of the capability, else its first model of
// the capability.
[[nodiscard]] std::optional<ProviderModel> model_for_provider_capability(
    std::string_view provider, std::string_view capability, std::optional<std::string_view> requested = std::nullopt);

// The URL of the entry's first default endpoint of the capability, else of its first one.
[[nodiscard]] std::optional<std::string> default_endpoint_for_capability(std::string_view provider,
                                                                          std::string_view capability);

}  // namespace app_lib::provider_catalog
