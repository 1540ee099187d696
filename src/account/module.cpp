// Registration of the account module and its seven commands.
#include "app_lib/account/module.h"

#include "app_lib/account/credential_store.h"
#include "app_lib/account/profile.h"
#include "app_lib/account/server_config.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/startup_service.h"
#include "base/log.h"
#include "base/runtime/runtime.h"

namespace app_lib::murmex_account {
namespace {

constexpr base::log::Target kLog{"app_lib::murmex_account"};

template <class Req>
struct RequestArgs {
  Req request;
};
template <class Req>
constexpr auto json_record(base::json::Tag<RequestArgs<Req>>) {
  using namespace base::json;
  return record<RequestArgs<Req>>("RequestArgs", field("request", &RequestArgs<Req>::request));
}

struct MigrationArgs {
  std::optional<LegacySessionMigrationRequest> request;
};
constexpr auto json_record(base::json::Tag<MigrationArgs>) {
  using namespace base::json;
  return record<MigrationArgs>("MigrationArgs", field("request", &MigrationArgs::request).defaulted());
}

template <class T>
base::Result<T> to_command(AuthResult<T> result) {
  if (!result) return std::unexpected(command_error_text(result.error()));
  return std::move(*result);
}

template <class Req>
using Operation = AuthResult<MurmexAccountProjection> (*)(const AppHandle&, Req);

// Built outside the coroutine: its captures must not be the coroutine's parameters.
template <class Req>
std::function<base::Result<MurmexAccountProjection>()> make_job(AppHandle app, Req request, Operation<Req> op) {
  return [app = std::move(app), request = std::move(request), op]() mutable {
    return to_command(op(app, std::move(request)));
  };
}

template <class Req>
boost::asio::awaitable<base::Result<MurmexAccountProjection>> run_off_workers(std::function<base::Result<MurmexAccountProjection>()> job,
                                                                               base::rt::Runtime* runtime) {
  auto outcome = co_await runtime->spawn_blocking(std::move(job));
  if (!outcome) co_return std::unexpected(command_error_text(auth_error(kAuthUnavailable)));
  co_return std::move(*outcome);
}

template <class Req>
void add_request_command(ipc::CommandTable& table, std::string name, Operation<Req> op) {
  table.add_async<RequestArgs<Req>>(std::move(name), [op](ipc::CommandContext context, RequestArgs<Req> args) {
    base::rt::Runtime* runtime = &context.app.runtime();
    return run_off_workers<Req>(make_job<Req>(context.app, std::move(args.request), op), runtime);
  });
}

}  // namespace

void register_account_commands(const AppHandle& app) {
  auto& table = app.state<ipc::CommandTable>();
  table.add_sync<ipc::NoArgs>("get_murmex_account_state", [](const ipc::CommandContext& c, ipc::NoArgs) {
    return base::Result<MurmexAccountProjection>(get_murmex_account_state(c.app));
  });
  table.add_sync<ipc::NoArgs>("sign_out_murmex_account", [](const ipc::CommandContext& c, ipc::NoArgs) {
    return to_command(sign_out_murmex_account(c.app));
  });
  table.add_sync<MigrationArgs>("migrate_legacy_murmex_account", [](const ipc::CommandContext& c, MigrationArgs args) {
    return to_command(migrate_legacy_murmex_account(c.app, std::move(args.request)));
  });
  table.add_sync<ipc::NoArgs>("get_murmex_account_external_urls", [](const ipc::CommandContext& c, ipc::NoArgs) {
    return to_command(get_murmex_account_external_urls(c.app));
  });
  add_request_command<NativeSignInRequest>(table, "sign_in_murmex_account", &sign_in_with_email);
  add_request_command<NativeAccountNameUpdateRequest>(table, "update_murmex_account_name", &update_account_name);
  add_request_command<LegacyBrowserExchangeRequest>(table, "exchange_legacy_murmex_auth_code", &exchange_auth_code);
}

void register_account_module(AppOptions& options) {
  register_account_module(options, AccountModuleOptions{});
}

void register_account_module(AppOptions& options, AccountModuleOptions module) {
  options.modules.emplace_back([module = std::move(module)](const AppHandle& app) {
    std::shared_ptr<MurmexAccountCredentialStore> store = module.store;
    std::optional<std::string> session_only;
    if (!store) {
      auto opened = open_platform_credential_store();
      store = opened.store;
      session_only = std::move(opened.session_only_reason);
    }
    std::shared_ptr<const base::rt::Clock> clock = module.clock;
    if (!clock) clock = std::shared_ptr<const base::rt::Clock>(std::shared_ptr<void>{}, &app.runtime().clock());

    auto state = MurmexAccountState::new_state(store, clock);
    (void)publish_account_state(state);
    (void)app.manage<MurmexAccountState>(state);
    (void)app.manage<client::AccountServices>(std::make_shared<client::AccountServices>(
        client::AccountServices{module.env, std::make_shared<client::AccountHttp>(module.http)}));
    register_account_commands(app);

    if (session_only) {
      const std::string message = "No Secret Service to keep the sign-in (" + *session_only +
                                  "): signing in lasts until Murmex exits";
      kLog.warn("[MurmexAccount] {}", message);
      startup_service::mark(app, kKeychainService, "Account keychain", startup_service::StartupServiceStatus::deferred,
                            message);
    } else if (!module.store) {
      startup_service::mark(app, kKeychainService, "Account keychain", startup_service::StartupServiceStatus::ready);
    }
    if (auto* steps = app.try_state<SetupSteps>().get()) {
      steps->fill("service_base_urls",
                  [env = module.env](const AppHandle&) { murmex_server_config::log_endpoints_at_start(env); });
    }
  });
}

}  // namespace app_lib::murmex_account
