// The keyflow procedures over the keyflow store's operations. Synchronous: each
// operation is one read, change and write of the settings file under the store's
// process-wide lock, so overlapping calls never lose each other's keyflows.
#include "app_lib/local_api/domains/keyflows.h"

#include "app_lib/keyflows/operations.h"
#include "app_lib/keyflows/types.h"

namespace app_lib::local_api::domains::keyflows {

namespace {

namespace store = ::app_lib::keyflows;

ErrorRecord failed(std::string message) { return ErrorRecord::internal(std::move(message)); }

ProcResult<std::vector<store::KeyflowStep>> store_steps(std::vector<KeyflowStep> steps) {
  auto converted = convert_json<std::vector<store::KeyflowStep>>(std::move(steps));
  if (!converted) return std::unexpected(failed(std::move(converted.error())));
  return std::move(*converted);
}

ProcResult<Keyflow> stored_keyflow(base::Result<store::Keyflow> stored) {
  if (!stored) return std::unexpected(failed(std::move(stored.error())));
  return std::move(*stored);
}

}  // namespace

ProcResult<std::vector<Keyflow>> list(const LocalApiContext& ctx) { return store::list_keyflows(ctx.app); }

ProcResult<Keyflow> create(const LocalApiContext& ctx, CreateKeyflowInput input) {
  auto steps = store_steps(std::move(input.steps));
  if (!steps) return std::unexpected(std::move(steps.error()));
  return stored_keyflow(
      store::create_keyflow(ctx.app, input.name, input.description, std::move(input.logo_id), std::move(*steps)));
}

ProcResult<Keyflow> update(const LocalApiContext& ctx, UpdateKeyflowInput input) {
  auto steps = store_steps(std::move(input.steps));
  if (!steps) return std::unexpected(std::move(steps.error()));
  return stored_keyflow(store::update_keyflow(ctx.app, input.keyflow_id, input.name, input.description,
                                           std::move(input.logo_id), std::move(*steps)));
}

ProcResult<Nothing> delete_(const LocalApiContext& ctx, DeleteKeyflowInput input) {
  if (auto deleted = store::delete_keyflow(ctx.app, input.keyflow_id); !deleted) {
    return std::unexpected(failed(std::move(deleted.error())));
  }
  return Nothing{};
}

ProcResult<Nothing> validate(const LocalApiContext&, ValidateKeyflowInput input) {
  auto steps = store_steps(std::move(input.steps));
  if (!steps) return std::unexpected(std::move(steps.error()));
  if (auto valid = store::validate_keyflow(input.name, std::move(*steps)); !valid) {
    return std::unexpected(failed(std::move(valid.error())));
  }
  return Nothing{};
}

ProcedureTable procedures() {
  ProcedureTable t;
  t.add<Nothing, std::vector<Keyflow>>("list", Access::read, {}, list);
  t.add<CreateKeyflowInput, Keyflow>("create", Access::change, {}, create);
  t.add<UpdateKeyflowInput, Keyflow>("update", Access::change, {}, update);
  t.add<DeleteKeyflowInput, Nothing>("delete", Access::change, {}, delete_);
  t.add<ValidateKeyflowInput, Nothing>("validate", Access::read, {}, validate);
  return t;
}

}  // namespace app_lib::local_api::domains::keyflows
