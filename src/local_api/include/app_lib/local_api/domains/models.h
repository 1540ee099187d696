// The model procedures ("models"): the active speech models, copied through JSON into a
// record of this module so that it carries exactly its source's keys, and the
// language-model providers the settings offer, in the catalog's records. Internal.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/llm/llm_catalog.h"
#include "app_lib/local_api/router.h"

namespace app_lib::local_api::domains::models {

// Keys snake_case, as the source record's. The three references are always written
// (null when none); the voices by model in byte order of the model references, left
// out only when absent (never, from the managed value).
struct ActiveModels {
  std::optional<std::string> asr;
  std::optional<std::string> tts;
  std::optional<std::string> tts_voice;
  std::optional<std::map<std::string, std::string>> tts_voice_by_model;
  friend bool operator==(const ActiveModels&, const ActiveModels&) = default;
};
constexpr auto json_record(base::json::Tag<ActiveModels>) {
  using namespace base::json;
  using T = ActiveModels;
  return record<T>("ActiveModels", field("asr", &T::asr), field("tts", &T::tts), field("tts_voice", &T::tts_voice),
                   field("tts_voice_by_model", &T::tts_voice_by_model).skip_if_none());
}

// The language-model providers, as the catalog's own records (every key required on
// reading and always written).
using llm_catalog::LlmModelCatalogEntry;
using llm_catalog::LlmProviderCatalogEntry;

// The managed active models, copied under their mutex.
[[nodiscard]] ProcResult<ActiveModels> get_active(const LocalApiContext& ctx);
// The language-model view of the provider catalog, as its owner lists it.
[[nodiscard]] ProcResult<std::vector<LlmProviderCatalogEntry>> list_llm_providers(const LocalApiContext& ctx);

// getActive, listLlmProviders.
[[nodiscard]] ProcedureTable router();

}  // namespace app_lib::local_api::domains::models
