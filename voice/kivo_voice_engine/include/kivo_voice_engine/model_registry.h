// The model registry: the read-only catalog of local speech models and cloud speech
// synthesis voices compiled into the program as five JSON documents, with lookups by
// id, namespace, alias and default variant. Stateless: every call loads and merges the
// documents again and returns owned copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_voice_engine::model_registry {

struct RecommendedProfile {
  std::string id;
  std::string display_name;
  std::string asr;
  std::string tts;
  std::string kws;
  std::string notes;
};

struct ModelSource {
  std::string kind;  // "sherpa_release_asset" or "huggingface_model"
  std::string url;
  std::optional<std::string> docs_url;
  bool verified = false;
  std::optional<std::string> note;
};

struct SupplementalDownload {
  std::string url;
  std::string relative_path;
};

struct VoiceOption {
  std::string id;
  std::string display_name;
  std::string language;
  std::string gender;
  std::string notes;
  bool is_default = false;
};

struct TtsProviderInfo {
  std::string id;
  std::string display_name;
  std::optional<std::uint64_t> sample_rate;
  std::vector<std::string> notes;
  std::vector<VoiceOption> voices;
};

struct ModelInfo {
  std::string id;
  std::string namespace_;  // JSON "namespace"
  std::vector<std::string> aliases;
  std::string category;
  std::string family;
  std::string display_name;
  std::string default_variant;
  std::string support_level;
  std::string runtime_status;
  std::string engine_backend;
  std::string managed_by;
  bool streaming = false;
  std::string local_dir;
  std::vector<std::string> required_files;
  std::optional<std::uint32_t> estimated_size_mb;
  std::string preferred_for;
  std::vector<std::string> traits;
  std::vector<std::string> onnx_providers;
  std::vector<std::string> tradeoffs;
  std::vector<VoiceOption> voices;
  std::vector<SupplementalDownload> extra_downloads;
  ModelSource source;
};

struct ModelCatalog {
  std::uint64_t schema_version = 0;
  std::string generated_by;
  std::string models_root;
  std::vector<RecommendedProfile> recommended_profiles;
  std::vector<std::string> notes;
  std::vector<TtsProviderInfo> tts_providers;
  std::vector<ModelInfo> models;
};

struct PartialCatalog {
  std::vector<ModelInfo> models;
  std::vector<TtsProviderInfo> tts_providers;
};

// The main document followed by the models and providers of "kws", "asr", "tts" and
// "speaker", in that order. A document that does not parse stops the program.
[[nodiscard]] ModelCatalog load_catalog();

[[nodiscard]] std::optional<ModelInfo> get_model(std::string_view id);
[[nodiscard]] std::optional<ModelInfo> get_model_by_namespace(std::string_view ns);
[[nodiscard]] std::optional<ModelInfo> get_model_by_alias(std::string_view alias);
[[nodiscard]] std::optional<ModelInfo> get_model_by_default_variant(std::string_view variant);
// Tries id, namespace, alias, default variant, in that order.
[[nodiscard]] std::optional<ModelInfo> get_model_by_ref(std::string_view ref);
[[nodiscard]] std::optional<TtsProviderInfo> get_tts_provider(std::string_view id);
// The voices of the model found by get_model_by_ref; else those of the synthesis
// provider with that id; else none.
[[nodiscard]] std::vector<VoiceOption> get_tts_voices(std::string_view ref);
// The id of the first default voice of get_tts_voices(ref); no fallback.
[[nodiscard]] std::optional<std::string> get_default_tts_voice(std::string_view ref);

// Parses one embedded document: for tests of the parse rules.
[[nodiscard]] std::optional<std::string> check_partial_document(std::string_view json);

}  // namespace kivo_voice_engine::model_registry
