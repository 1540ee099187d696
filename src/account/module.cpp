// Registration of the account module and its commands.
#include "app_lib/account/module.h"

#include <algorithm>

#include "app_lib/account/auth_callback.h"
#include "app_lib/account/billing.h"
#include "app_lib/account/credential_store.h"
#include "app_lib/account/profile.h"
#include "app_lib/account/registration.h"
#include "app_lib/account/server_config.h"
#include "app_lib/account/usage.h"
#include "app_lib/account/wechat.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/startup_service.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/runtime/timeout.h"
#include "base/runtime/watch.h"
#include "platform/keychain.h"

namespace app_lib::murmex_account {
namespace {

constexpr base::log::Target kAccountModuleLog{"app_lib::murmex_account"};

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

// Built outside the coroutine: its captures must not be the coroutine's parameters.
template <class R, class Req, class Op>
std::function<base::Result<R>()> make_job(AppHandle app, Req request, Op op) {
  return [app = std::move(app), request = std::move(request), op]() mutable {
    return to_command(op(app, std::move(request)));
  };
}

template <class R>
boost::asio::awaitable<base::Result<R>> run_off_workers(std::function<base::Result<R>()> job,
                                                        base::rt::Runtime* runtime) {
  auto pending = runtime->spawn_blocking(std::move(job));
  auto outcome = co_await std::move(pending);
  if (!outcome) co_return std::unexpected(command_error_text(auth_error(kAuthUnavailable)));
  co_return std::move(*outcome);
}

// An asynchronous command whose blocking body `op(app, request)` runs off the workers.
template <class Req, class R>
void add_request_command(ipc::CommandTable& table, std::string name, AuthResult<R> (*op)(const AppHandle&, Req)) {
  table.add_async<RequestArgs<Req>>(std::move(name), [op](ipc::CommandContext context, RequestArgs<Req> args) {
    base::rt::Runtime* runtime = &context.app.runtime();
    return run_off_workers<R>(make_job<R>(context.app, std::move(args.request), op), runtime);
  });
}

// The same for commands whose page arguments are the whole object (or none).
template <class Args, class R>
void add_args_command(ipc::CommandTable& table, std::string name, AuthResult<R> (*op)(const AppHandle&, Args)) {
  table.add_async<Args>(std::move(name), [op](ipc::CommandContext context, Args args) {
    base::rt::Runtime* runtime = &context.app.runtime();
    return run_off_workers<R>(make_job<R>(context.app, std::move(args), op), runtime);
  });
}

AuthResult<wechat::WeChatQrAttemptProjection> create_wechat(const AppHandle& app, ipc::NoArgs) {
  return wechat::create_qr_login(app);
}
AuthResult<usage::MurmexUsageSummary> fetch_usage(const AppHandle& app, ipc::NoArgs) {
  return usage::fetch_account_usage(app);
}

// The callback command answers plain texts rather than codes.
std::function<base::Result<std::string>()> make_callback_job(AppHandle app) {
  return [app = std::move(app)] { return murmex_auth_callback::ensure_murmex_auth_callback_url(app); };
}
boost::asio::awaitable<base::Result<std::string>> run_callback_job(std::function<base::Result<std::string>()> job,
                                                                   base::rt::Runtime* runtime) {
  auto pending = runtime->spawn_blocking(std::move(job));
  auto outcome = co_await std::move(pending);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(*outcome);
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
  add_request_command(table, "sign_in_murmex_account", &sign_in_with_email);
  add_request_command(table, "update_murmex_account_name", &update_account_name);
  add_request_command(table, "exchange_legacy_murmex_auth_code", &exchange_auth_code);

  add_request_command(table, "register_murmex_account", &registration::register_account);
  add_request_command(table, "verify_murmex_registration_otp", &registration::verify_registration_otp);
  add_request_command(table, "resend_murmex_registration_otp", &registration::resend_registration_otp);

  table.add_async<ipc::NoArgs>("ensure_murmex_auth_callback_url", [](ipc::CommandContext context, ipc::NoArgs) {
    base::rt::Runtime* runtime = &context.app.runtime();
    return run_callback_job(make_callback_job(context.app), runtime);
  });

  add_args_command(table, "create_murmex_wechat_qr_login", &create_wechat);
  add_args_command(table, "poll_murmex_wechat_qr_login", &wechat::poll_qr_login);
  table.add_sync<ipc::NoArgs>("cancel_murmex_wechat_qr_login", [](const ipc::CommandContext& c, ipc::NoArgs) {
    wechat::cancel_qr_login(c.app);
    return base::Status{};
  });

  add_args_command(table, "fetch_murmex_account_usage", &fetch_usage);

  add_request_command(table, "list_murmex_payment_orders", &billing::list_payment_orders);
  add_request_command(table, "get_murmex_payment_order", &billing::get_payment_order);
  add_request_command(table, "create_murmex_payment_order", &billing::create_payment_order);
  add_request_command(table, "create_murmex_monthly_upgrade_quote", &billing::create_monthly_upgrade_quote);
  add_request_command(table, "create_murmex_monthly_upgrade_order", &billing::create_monthly_upgrade_order);
}

void register_account_module(AppOptions& options) {
  register_account_module(options, AccountModuleOptions{});
}

namespace {
constexpr std::string_view kKeychainLabel = "Account keychain";

// A store in memory that takes the Secret Service once its name gets an owner on the
// session bus (a keyring that comes up after Murmex, as the language-model keys' store
// does): a sign-in held in memory moves into it, and the account reads or updates its
// item then (catch_up_with_store).
std::shared_ptr<platform::CredentialStore> follow_late_keychain(const AppHandle& app,
                                                                std::weak_ptr<MurmexAccountState> state,
                                                                std::chrono::milliseconds timeout) {
  auto store = std::make_shared<platform::FallbackCredentialStore>(
      [timeout]() -> base::Result<std::shared_ptr<platform::CredentialStore>> {
        return platform::open_bounded_secret_service({timeout});
      });
  store->when_secrets_kept([app, state = std::move(state)] {
    auto account = state.lock();
    if (!account) return;
    const bool signed_in = account->catch_up_with_store();
    kAccountModuleLog.info("[MurmexAccount] The Secret Service answers; the sign-in is kept from now on");
    startup_service::mark(app, kKeychainService, kKeychainLabel, startup_service::StartupServiceStatus::ready);
    if (signed_in) emit_changed(app, account->projection());
  });
  store->watch_session_bus();
  return store;
}

// Opens the platform keychain and reads the account's item, both within `timeout`, then
// hands the store to `opening` and the read to the state (the pages hear of a sign-in).
void open_keychain(const AppHandle& app, KeychainInBackground& opening, const std::shared_ptr<MurmexAccountState>& state_ptr,
                   std::chrono::milliseconds timeout) {
  MurmexAccountState& state = *state_ptr;
  auto read = platform::open_account_keychain_and_read(kAppIdentifier, kKeychainAccount, {timeout});
  // With no keychain to keep the sign-in, it is held in memory until one comes up.
  auto store = read.keychain.session_only_reason ? follow_late_keychain(app, state_ptr, timeout) : read.keychain.store;
  opening.open(std::make_shared<PlatformCredentialStore>(std::move(store)));
  // Memory holds nothing of a keychain that has not answered: the sign-in stays unread.
  const bool signed_in = !read.keychain.session_only_reason && state.hydrate(credential_read(std::move(read.secret)));
  if (const auto& session_only = read.keychain.session_only_reason) {
    const std::string message =
        "No Secret Service to keep the sign-in (" + *session_only +
        "): a sign-in lasts until Murmex exits, unless a Secret Service starts meanwhile";
    kAccountModuleLog.warn("[MurmexAccount] {}", message);
    startup_service::mark(app, kKeychainService, kKeychainLabel, startup_service::StartupServiceStatus::deferred,
                          message);
  } else {
    startup_service::mark(app, kKeychainService, kKeychainLabel, startup_service::StartupServiceStatus::ready);
  }
  if (signed_in) emit_changed(app, state.projection());
}

constexpr std::chrono::seconds kFirstReadPause{1};
constexpr std::chrono::seconds kLongestReadPause{60};

// Reads the sign-in again while the keychain has not answered it (a keyring that was too
// slow or locked at the start, or not there yet): after a pause of 1 s, doubled after
// each read up to a minute, and at once when the token is wanted (a dictation). Those
// reads never ask the user; one for a wanted token may ask to unlock a locked keyring,
// and wants that come while it waits are its own. Ends with the answer.
boost::asio::awaitable<void> read_sign_in_until_answered(AppHandle app, std::weak_ptr<MurmexAccountState> weak,
                                                         base::rt::WatchReceiver<std::uint64_t> wanted) {
  const AppHandle handle = app;
  auto& clock = handle.runtime().clock();
  (void)wanted.borrow_and_update();  // the start's own read has just asked
  std::chrono::milliseconds pause = kFirstReadPause;
  for (;;) {
    auto woken = co_await base::rt::timeout(clock, pause, wanted.changed());
    const bool asked = woken.has_value() && *woken;
    auto account = weak.lock();
    if (!account || !account->sign_in_unread()) co_return;
    std::function<bool()> read = [account, asked] { return account->read_again(asked); };
    auto signed_in = co_await handle.runtime().spawn_blocking(std::move(read));
    if (asked) (void)wanted.borrow_and_update();
    if (signed_in && *signed_in) {
      kAccountModuleLog.info("[MurmexAccount] The keychain answered: signed in");
      emit_changed(handle, account->projection());
    }
    if (!account->sign_in_unread()) co_return;
    if (!asked) pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestReadPause);
  }
}
}  // namespace

void register_account_module(AppOptions& options, AccountModuleOptions module) {
  options.modules.emplace_back([module = std::move(module)](const AppHandle& app) {
    std::shared_ptr<const base::rt::Clock> clock = module.clock;
    if (!clock) clock = std::shared_ptr<const base::rt::Clock>(std::shared_ptr<void>{}, &app.runtime().clock());

    // The platform keychain may hang (a keyring that takes the bus name and never
    // answers): it is opened and read once in the background, and the start goes on.
    std::shared_ptr<KeychainInBackground> opening;
    std::shared_ptr<MurmexAccountState> state;
    std::optional<base::rt::WatchReceiver<std::uint64_t>> wants;
    if (module.store) {
      state = MurmexAccountState::new_state(module.store, clock);
    } else {
      // Calls made meanwhile wait for the opening, which ends within its bound.
      opening = std::make_shared<KeychainInBackground>(module.keychain_timeout + std::chrono::seconds(10));
      state = std::make_shared<MurmexAccountState>(opening, clock);
      // A reader that finds no token while the keychain has not answered has it asked now.
      auto [wanted, receiver] = base::rt::watch<std::uint64_t>(0);
      state->when_token_wanted([wanted = std::move(wanted)] { wanted.send_modify([](std::uint64_t& n) { ++n; }); });
      wants.emplace(std::move(receiver));
      startup_service::mark(app, kKeychainService, kKeychainLabel, startup_service::StartupServiceStatus::pending,
                            "Opening the keychain");
    }
    (void)publish_account_state(state);
    (void)app.manage<MurmexAccountState>(state);
    (void)app.manage<client::AccountServices>(std::make_shared<client::AccountServices>(client::AccountServices{
        module.env, std::make_shared<client::AccountHttp>(module.http), module.wechat_qr_host}));
    (void)app.manage<murmex_auth_callback::MurmexAuthCallbackState>(
        std::make_shared<murmex_auth_callback::MurmexAuthCallbackState>());
    (void)app.manage<wechat::WeChatQrLoginState>(std::make_shared<wechat::WeChatQrLoginState>());
    register_account_commands(app);

    if (opening) {
      (void)app.runtime().spawn_blocking_handle([app, opening, state, timeout = module.keychain_timeout,
                                                 wants = std::move(*wants)]() mutable {
        open_keychain(app, *opening, state, timeout);
        if (state->sign_in_unread()) {
          (void)app.runtime().spawn(read_sign_in_until_answered(app, state, std::move(wants)));
        }
      });
    }
    if (auto* steps = app.try_state<SetupSteps>().get()) {
      steps->fill("service_base_urls",
                  [env = module.env](const AppHandle&) { murmex_server_config::log_endpoints_at_start(env); });
    }
  });
}

}  // namespace app_lib::murmex_account
