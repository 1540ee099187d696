// The provider family catalog: one document per cloud or local AI provider compiled into
// the program, and pure lookups over them (canonical ids, models, endpoints, credentials
// and the runtime configuration a recognition, synthesis or chat client starts from).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"

namespace kivo_provider_catalog::catalog {

// Capability ids used across the system.
inline constexpr std::string_view kLlmChat = "llm.chat";
inline constexpr std::string_view kLlmChatStream = "llm.chat_stream";
inline constexpr std::string_view kAsrStream = "asr.stream";
inline constexpr std::string_view kAsrTranscribe = "asr.transcribe";
inline constexpr std::string_view kTtsSynthesize = "tts.synthesize";
inline constexpr std::string_view kTtsStream = "tts.stream";
inline constexpr std::string_view kVoiceRealtime = "voice.realtime";

// Defaults of keys a document may leave out.
[[nodiscard]] std::string default_model_list_mode();    // "openai_compatible"
[[nodiscard]] std::string default_credential_scope();   // "capability"
[[nodiscard]] std::string default_config_field_type();  // "string"

struct ProviderModelListEndpoint {
  bool supported = false;
  std::optional<std::string> url;
  std::string mode = default_model_list_mode();
  std::vector<std::string> env;
  std::vector<std::string> notes;
  friend bool operator==(const ProviderModelListEndpoint&, const ProviderModelListEndpoint&) = default;
};

struct ProviderEndpoint {
  std::string capability;
  std::string url;
  std::string transport;                // "http" or "websocket"
  std::optional<std::string> protocol;  // "openai_compatible", "google_native", "ollama_native"
  std::vector<std::string> env;         // variables that belong to the URL; never read here
  bool is_default = false;              // JSON key "default"
  std::optional<ProviderModelListEndpoint> model_list;
  friend bool operator==(const ProviderEndpoint&, const ProviderEndpoint&) = default;
};

struct ProviderCredentialRequirement {
  std::string key;  // "api_key", "access_key", "asr_app_key", "tts_app_key"
  std::string display_name;
  std::vector<std::string> env;
  std::vector<std::string> required_for;
  bool required = false;
  std::string scope = default_credential_scope();  // "provider" or "capability"
  friend bool operator==(const ProviderCredentialRequirement&, const ProviderCredentialRequirement&) = default;
};

struct ProviderConfigField {
  std::string key;
  std::string display_name;
  std::string field_type = default_config_field_type();  // "secret", "string", "enum", "url"
  std::vector<std::string> required_for;                  // empty: every capability
  std::optional<base::json::Value> default_value;         // JSON key "default"
  std::vector<std::string> env;
  bool ui = false;       // shown in a settings form
  bool runtime = false;  // passed to the provider client at run time
  friend bool operator==(const ProviderConfigField&, const ProviderConfigField&) = default;
};

struct VoiceCatalogEntry {
  std::string id;
  std::string display_name;
  std::string language;
  std::string gender;
  std::optional<std::string> notes;
  bool is_default = false;
  friend bool operator==(const VoiceCatalogEntry&, const VoiceCatalogEntry&) = default;
};

struct ProviderModel {
  std::string id;  // "<family id>/<name>"
  std::string provider_id;
  std::string upstream_model_id;  // the id the vendor's API expects
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::string> docs_url;
  std::string capability;
  std::vector<std::string> aliases;
  std::vector<std::string> features;
  bool is_default = false;  // JSON key "default"
  bool requires_api_key = false;
  std::vector<VoiceCatalogEntry> voices;
  std::vector<std::uint32_t> sample_rates;  // Hz
  std::vector<std::string> notes;
  friend bool operator==(const ProviderModel&, const ProviderModel&) = default;
};

struct ProviderFamily {
  std::string id;
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::string> docs_url;
  std::vector<std::string> aliases;
  std::vector<std::string> capabilities;
  std::vector<ProviderEndpoint> endpoints;
  std::vector<ProviderCredentialRequirement> credential_requirements;
  std::vector<ProviderConfigField> config_fields;
  std::vector<ProviderModel> models;
  std::vector<std::string> notes;
  friend bool operator==(const ProviderFamily&, const ProviderFamily&) = default;
};

// What a provider client starts from for one capability. In memory only.
struct RuntimeProviderConfig {
  std::string provider_id;  // the family id
  std::string capability;   // as asked
  ProviderModel model;
  std::vector<ProviderCredentialRequirement> credentials;  // those listing the capability
  std::vector<ProviderConfigField> config_fields;          // form fields for the capability
  std::optional<ProviderEndpoint> endpoint;
  std::optional<VoiceCatalogEntry> voice;
  std::optional<std::uint32_t> sample_rate;  // the model's first sample rate
  std::map<std::string, base::json::Value> runtime_values;  // runtime field defaults by key
};

// The families in document order, read once from the embedded documents. An embedded
// document that does not read stops the program ("embedded provider JSON must be
// valid"): it is a build defect. Thread-safe.
[[nodiscard]] const std::vector<ProviderFamily>& provider_families();

// The embedded documents' JSON texts, in catalog order.
[[nodiscard]] std::span<const std::string_view> embedded_family_documents();

// Trims white space, lower-cases ASCII letters and turns every "-" into "_".
[[nodiscard]] std::string normalize_key(std::string_view s);

// The family id (as written in its document) whose id or one of whose aliases matches
// `id` after normalize_key; the first family in order wins. None for a blank id.
[[nodiscard]] std::optional<std::string> normalize_provider_id(std::string_view id);
// A copy of the family normalize_provider_id finds.
[[nodiscard]] std::optional<ProviderFamily> provider_by_id(std::string_view id);
// The first model (all families, in order) whose id, upstream id or an alias equals the
// trimmed input exactly. Callers check the provider themselves.
[[nodiscard]] std::optional<ProviderModel> model_by_id(std::string_view id);

[[nodiscard]] bool provider_supports_capability(std::string_view provider, std::string_view capability);
// The family's first default model (else first model) of the capability.
[[nodiscard]] std::optional<ProviderModel> default_model_for_capability(std::string_view provider,
                                                                         std::string_view capability);
// The family's first default endpoint (else first endpoint) of the capability.
[[nodiscard]] std::optional<ProviderEndpoint> default_endpoint_for_capability(std::string_view provider,
                                                                               std::string_view capability);
// The family's requirements whose required_for lists the capability, in order; empty
// when no family matches.
[[nodiscard]] std::vector<ProviderCredentialRequirement> credential_requirements_for_capability(
    std::string_view provider, std::string_view capability);

// The runtime configuration for a provider and capability. A model id that is blank,
// unknown, of another family or of another capability falls back to the family's default
// model of the capability; none when the family is unknown or has no such model.
[[nodiscard]] std::optional<RuntimeProviderConfig> build_runtime_config(
    std::string_view provider, std::string_view capability,
    std::optional<std::string_view> model_id = std::nullopt,
    std::optional<std::string_view> voice_id = std::nullopt);

}  // namespace kivo_provider_catalog::catalog

namespace kivo_provider_catalog {
using catalog::build_runtime_config;
using catalog::credential_requirements_for_capability;
using catalog::default_endpoint_for_capability;
using catalog::default_model_for_capability;
using catalog::model_by_id;
using catalog::normalize_key;
using catalog::normalize_provider_id;
using catalog::provider_by_id;
using catalog::provider_families;
using catalog::provider_supports_capability;
using catalog::ProviderConfigField;
using catalog::ProviderCredentialRequirement;
using catalog::ProviderEndpoint;
using catalog::ProviderFamily;
using catalog::ProviderModel;
using catalog::ProviderModelListEndpoint;
using catalog::RuntimeProviderConfig;
using catalog::VoiceCatalogEntry;
}  // namespace kivo_provider_catalog
