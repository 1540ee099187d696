// Decoding, merging and lookups of the embedded model catalog.
#include "kivo_voice_engine/model_registry.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/json/codec.h"
#include "model_documents.h"

namespace kivo_voice_engine::model_registry {

using base::json::field;
using base::json::record;

constexpr auto json_record(base::json::Tag<RecommendedProfile>) {
  using T = RecommendedProfile;
  return record<T>("RecommendedProfile", field("id", &T::id), field("display_name", &T::display_name),
                   field("asr", &T::asr), field("tts", &T::tts), field("kws", &T::kws), field("notes", &T::notes));
}

constexpr auto json_record(base::json::Tag<ModelSource>) {
  using T = ModelSource;
  return record<T>("ModelSource", field("kind", &T::kind), field("url", &T::url), field("docs_url", &T::docs_url),
                   field("verified", &T::verified).defaulted(), field("note", &T::note));
}

constexpr auto json_record(base::json::Tag<SupplementalDownload>) {
  using T = SupplementalDownload;
  return record<T>("SupplementalDownload", field("url", &T::url), field("relative_path", &T::relative_path));
}

constexpr auto json_record(base::json::Tag<VoiceOption>) {
  using T = VoiceOption;
  return record<T>("VoiceOption", field("id", &T::id), field("display_name", &T::display_name),
                   field("language", &T::language).defaulted(), field("gender", &T::gender).defaulted(),
                   field("notes", &T::notes).defaulted(), field("is_default", &T::is_default).defaulted());
}

constexpr auto json_record(base::json::Tag<TtsProviderInfo>) {
  using T = TtsProviderInfo;
  return record<T>("TtsProviderInfo", field("id", &T::id), field("display_name", &T::display_name),
                   field("sample_rate", &T::sample_rate), field("notes", &T::notes).defaulted(),
                   field("voices", &T::voices).defaulted());
}

constexpr auto json_record(base::json::Tag<ModelInfo>) {
  using T = ModelInfo;
  return record<T>(
      "ModelInfo", field("id", &T::id), field("namespace", &T::namespace_), field("aliases", &T::aliases).defaulted(),
      field("category", &T::category), field("family", &T::family), field("display_name", &T::display_name),
      field("default_variant", &T::default_variant), field("support_level", &T::support_level),
      field("runtime_status", &T::runtime_status), field("engine_backend", &T::engine_backend),
      field("managed_by", &T::managed_by), field("streaming", &T::streaming).defaulted(),
      field("local_dir", &T::local_dir), field("required_files", &T::required_files),
      field("estimated_size_mb", &T::estimated_size_mb), field("preferred_for", &T::preferred_for),
      field("traits", &T::traits).defaulted(), field("onnx_providers", &T::onnx_providers).defaulted(),
      field("tradeoffs", &T::tradeoffs).defaulted(), field("voices", &T::voices).defaulted(),
      field("extra_downloads", &T::extra_downloads).defaulted(), field("source", &T::source));
}

constexpr auto json_record(base::json::Tag<ModelCatalog>) {
  using T = ModelCatalog;
  return record<T>("ModelCatalog", field("schema_version", &T::schema_version), field("generated_by", &T::generated_by),
                   field("models_root", &T::models_root),
                   field("recommended_profiles", &T::recommended_profiles).defaulted(),
                   field("notes", &T::notes).defaulted(), field("tts_providers", &T::tts_providers).defaulted(),
                   field("models", &T::models));
}

constexpr auto json_record(base::json::Tag<PartialCatalog>) {
  using T = PartialCatalog;
  return record<T>("PartialCatalog", field("models", &T::models).defaulted(),
                   field("tts_providers", &T::tts_providers).defaulted());
}

namespace {

struct NamedDocument {
  std::string_view name;
  const std::string_view* text;
};

constexpr NamedDocument kPartials[] = {
    {"kws", &detail::kKwsJson},
    {"asr", &detail::kAsrJson},
    {"tts", &detail::kTtsJson},
    {"speaker", &detail::kSpeakerJson},
};

template <class Pred>
[[nodiscard]] std::optional<ModelInfo> find_model(Pred pred) {
  ModelCatalog catalog = load_catalog();
  auto it = std::find_if(catalog.models.begin(), catalog.models.end(), pred);
  if (it == catalog.models.end()) return std::nullopt;
  return std::move(*it);
}

}  // namespace

ModelCatalog load_catalog() {
  auto main = base::json::decode<ModelCatalog>(detail::kCatalogJson);
  if (!main) base::panic("models/catalog.json must be valid: " + main.error());
  ModelCatalog catalog = std::move(*main);
  for (const auto& doc : kPartials) {
    auto partial = base::json::decode<PartialCatalog>(*doc.text);
    if (!partial) base::panic("models/" + std::string(doc.name) + ".json: " + partial.error());
    for (auto& m : partial->models) catalog.models.push_back(std::move(m));
    for (auto& p : partial->tts_providers) catalog.tts_providers.push_back(std::move(p));
  }
  return catalog;
}

std::optional<ModelInfo> get_model(std::string_view id) {
  return find_model([&](const ModelInfo& m) { return m.id == id; });
}

std::optional<ModelInfo> get_model_by_namespace(std::string_view ns) {
  return find_model([&](const ModelInfo& m) { return m.namespace_ == ns; });
}

std::optional<ModelInfo> get_model_by_alias(std::string_view alias) {
  return find_model(
      [&](const ModelInfo& m) { return std::find(m.aliases.begin(), m.aliases.end(), alias) != m.aliases.end(); });
}

std::optional<ModelInfo> get_model_by_default_variant(std::string_view variant) {
  return find_model([&](const ModelInfo& m) { return m.default_variant == variant; });
}

std::optional<ModelInfo> get_model_by_ref(std::string_view ref) {
  if (auto m = get_model(ref)) return m;
  if (auto m = get_model_by_namespace(ref)) return m;
  if (auto m = get_model_by_alias(ref)) return m;
  return get_model_by_default_variant(ref);
}

std::optional<TtsProviderInfo> get_tts_provider(std::string_view id) {
  ModelCatalog catalog = load_catalog();
  for (auto& p : catalog.tts_providers) {
    if (p.id == id) return std::move(p);
  }
  return std::nullopt;
}

std::vector<VoiceOption> get_tts_voices(std::string_view ref) {
  if (auto m = get_model_by_ref(ref)) return std::move(m->voices);
  if (auto p = get_tts_provider(ref)) return std::move(p->voices);
  return {};
}

std::optional<std::string> get_default_tts_voice(std::string_view ref) {
  for (auto& v : get_tts_voices(ref)) {
    if (v.is_default) return std::move(v.id);
  }
  return std::nullopt;
}

std::optional<std::string> check_partial_document(std::string_view json) {
  auto partial = base::json::decode<PartialCatalog>(json);
  if (!partial) return partial.error();
  return std::nullopt;
}

}  // namespace kivo_voice_engine::model_registry
