// The model procedures: a copy of the managed active models, written to JSON and read
// back as this module's record, and the catalog's language-model provider list.
#include "app_lib/local_api/domains/models.h"

#include <mutex>

#include "app_lib/ipc/events.h"
#include "app_lib/settings/config.h"

namespace app_lib::local_api::domains::models {

namespace {

// Writing a record cannot fail with this codec; reading it back can only when the two
// sides' keys drift apart, which the message then names.
template <class Target, class Source>
ProcResult<Target> through_json(const Source& source) {
  auto read = base::json::decode_value<Target>(base::json::encode_value(source));
  if (!read) return std::unexpected(ErrorRecord::internal("deserialize model API value: " + read.error()));
  return std::move(*read);
}

}  // namespace

ProcResult<ActiveModels> get_active(const LocalApiContext& ctx) {
  auto& state = ctx.app.state<config::ActiveModelsState>();
  ipc::ActiveModels copy;
  {
    std::lock_guard lock(state.mu);
    copy = state.value;
  }
  return through_json<ActiveModels>(copy);
}

ProcResult<std::vector<LlmProviderCatalogEntry>> list_llm_providers(const LocalApiContext&) {
  return llm_catalog::list_llm_providers();
}

ProcedureTable router() {
  ProcedureTable t;
  t.add<Nothing, ActiveModels>("getActive", Access::read, {}, get_active);
  t.add<Nothing, std::vector<LlmProviderCatalogEntry>>("listLlmProviders", Access::read, {}, list_llm_providers);
  return t;
}

}  // namespace app_lib::local_api::domains::models
