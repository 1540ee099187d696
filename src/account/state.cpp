// The account state, its process-wide slot and the account commands without requests.
#include "app_lib/account/state.h"

#include "app_lib/account/client.h"
#include "app_lib/app_handle.h"
#include "app_lib/ipc/events.h"
#include "app_lib/settings_store.h"
#include "app_lib/startup_service.h"
#include "base/json/secret.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/text.h"
#include "base/time.h"

namespace app_lib::murmex_account {
namespace {

constexpr base::log::Target kStateLog{"app_lib::murmex_account"};

std::mutex g_slot_mu;
std::shared_ptr<MurmexAccountState> g_slot;

}  // namespace

std::string command_error_text(const AuthCommandError& error) { return base::json::encode(error); }

void wipe(std::string& secret) noexcept {
  volatile char* bytes = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

void wipe_json(base::json::Value& tree) noexcept {
  if (tree.is_string()) {
    wipe(*tree.get_ptr<std::string*>());
  } else if (tree.is_array()) {
    for (auto& element : tree) wipe_json(element);
  } else if (tree.is_object()) {
    for (auto& [key, element] : *tree.get_ptr<base::json::Value::object_t*>()) {
      // In place: the key keeps its length, so the map stays ordered until it goes.
      volatile char* bytes = const_cast<char*>(key.data());
      for (std::size_t i = 0; i < key.size(); ++i) bytes[i] = 0;
      wipe_json(element);
    }
  }
}

AnswerWipe::~AnswerWipe() {
  if (body != nullptr) wipe(*body);
  if (headers != nullptr) {
    for (auto& [name, value] : *headers) wipe(value);
  }
  if (tree != nullptr) wipe_json(*tree);
}

bool credential_is_valid(const StoredCredential& credential, std::chrono::system_clock::time_point now) {
  if (base::text::is_blank(credential.user.id) || base::text::is_blank(credential.access_token)) return false;
  if (!credential.token_expires_at) return true;
  auto expiry = base::time::parse_rfc3339(*credential.token_expires_at);
  if (!expiry) return false;
  return expiry->instant > std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
}

MurmexAccountState::MurmexAccountState(std::shared_ptr<MurmexAccountCredentialStore> store,
                                       std::shared_ptr<const base::rt::Clock> clock,
                                       std::optional<StoredCredential> credential)
    : store_(std::move(store)), clock_(std::move(clock)), credential_(std::move(credential)) {}

MurmexAccountState::~MurmexAccountState() {
  if (credential_) wipe(credential_->access_token);
}

std::shared_ptr<MurmexAccountState> MurmexAccountState::new_state(std::shared_ptr<MurmexAccountCredentialStore> store,
                                                                  std::shared_ptr<const base::rt::Clock> clock) {
  auto state = std::make_shared<MurmexAccountState>(store, clock);
  (void)state->hydrate(store->load());
  return state;
}

bool MurmexAccountState::hydrate(base::Result<std::optional<std::string>> loaded) {
  std::lock_guard writer(write_mu_);
  return hydrate_locked(std::move(loaded));
}

bool MurmexAccountState::catch_up_with_store() {
  std::lock_guard writer(write_mu_);
  if (!written_) return !answered_.load() && hydrate_locked(store_->load());
  bool signed_out = false;
  {
    std::lock_guard lock(mu_);
    signed_out = !credential_.has_value();
  }
  if (signed_out) {
    if (auto removed = store_->remove(); !removed) {
      kStateLog.warn("[MurmexAccount] The sign-out could not be kept in the keychain: {}", removed.error());
    }
  }
  return false;
}

bool MurmexAccountState::read_again(bool unlocking) {
  if (answered_.load()) return false;
  // Read outside the writers' lock: a read may wait for the user at a prompt, and a
  // sign-in meanwhile must not wait for it (it wins: this read is wiped then).
  auto loaded = unlocking ? store_->load_unlocking() : store_->load_without_prompt();
  std::lock_guard writer(write_mu_);
  if (answered_.load()) {
    if (loaded && *loaded) wipe(**loaded);
    return false;
  }
  return hydrate_locked(std::move(loaded), true);
}

bool MurmexAccountState::hydrate_locked(base::Result<std::optional<std::string>> loaded, bool quiet) {
  if (written_) {
    if (loaded && *loaded) wipe(**loaded);
    return false;
  }
  if (!loaded) {
    if (quiet) {
      kStateLog.debug("[MurmexAccount] The keychain did not answer the sign-in's read: {}", loaded.error());
    } else {
      kStateLog.warn("[MurmexAccount] Secure credential hydration failed: {}", loaded.error());
    }
    return false;
  }
  answered_.store(true);
  if (!*loaded) return false;
  auto credential = base::json::decode<StoredCredential>(**loaded);
  wipe(**loaded);
  if (!credential || !credential_is_valid(*credential)) {
    if (credential) wipe(credential->access_token);
    if (auto removed = store_->remove(); !removed) {
      kStateLog.warn("[MurmexAccount] Secure credential hydration failed: {}", removed.error());
    }
    return false;
  }
  std::lock_guard lock(mu_);
  credential_ = std::move(*credential);
  return true;
}

std::chrono::system_clock::time_point MurmexAccountState::now() const {
  return clock_ ? clock_->system_now() : std::chrono::system_clock::now();
}

bool MurmexAccountState::credential_is_valid(const StoredCredential& credential) const {
  return murmex_account::credential_is_valid(credential, now());
}

MurmexAccountProjection MurmexAccountState::projection_for(const std::optional<StoredCredential>& credential) const {
  if (!credential || !credential_is_valid(*credential)) return {};
  return {true, credential->user, credential->token_expires_at};
}

MurmexAccountProjection MurmexAccountState::projection() const {
  std::lock_guard lock(mu_);
  MurmexAccountProjection out = projection_for(credential_);
  out.needs_sign_in = out.authenticated && needs_sign_in_;
  return out;
}

std::optional<std::string> MurmexAccountState::access_token() const {
  {
    std::lock_guard lock(mu_);
    if (credential_ && credential_is_valid(*credential_)) return credential_->access_token;
  }
  // Not signed in, maybe only because the keychain has not answered yet: it is asked now.
  if (!answered_.load() && token_wanted_) token_wanted_();
  return std::nullopt;
}

std::optional<Authority> MurmexAccountState::profile_authority() const {
  std::lock_guard lock(mu_);
  if (!credential_ || !credential_is_valid(*credential_)) return std::nullopt;
  return Authority{credential_->access_token, credential_->user.id};
}

bool MurmexAccountState::matches_authority(std::string_view token, std::string_view user_id) const {
  std::lock_guard lock(mu_);
  return credential_ && credential_is_valid(*credential_) && credential_->access_token == token &&
         credential_->user.id == user_id;
}

std::optional<MurmexAccountProjection> MurmexAccountState::update_user_if_token(std::string_view token,
                                                                                 MurmexAccountUser user) {
  std::lock_guard writer(write_mu_);
  std::lock_guard lock(mu_);
  if (!credential_ || !credential_is_valid(*credential_) || credential_->access_token != token) return std::nullopt;
  credential_->user = std::move(user);
  std::string text = base::json::encode_secret(*credential_);
  if (auto saved = store_->save(text); !saved) {
    kStateLog.warn("[MurmexAccount] Updated profile cache could not be persisted: {}", saved.error());
  }
  wipe(text);
  MurmexAccountProjection out = projection_for(credential_);
  out.needs_sign_in = out.authenticated && needs_sign_in_;
  return out;
}

base::Result<MurmexAccountProjection> MurmexAccountState::save(StoredCredential credential) {
  if (!credential_is_valid(credential)) {
    wipe(credential.access_token);
    return base::fail("Murmex account credential is invalid");
  }
  std::string text = base::json::encode_secret(credential);
  std::lock_guard writer(write_mu_);
  auto saved = store_->save(text);
  wipe(text);
  if (!saved) {
    wipe(credential.access_token);
    return std::unexpected(std::move(saved.error()));
  }
  written_ = true;  // whatever the store held before is no longer the account's
  answered_.store(true);
  {
    std::lock_guard lock(mu_);
    if (credential_) wipe(credential_->access_token);
    credential_ = std::move(credential);
    needs_sign_in_ = false;
  }
  return projection();
}

base::Result<MurmexAccountProjection> MurmexAccountState::sign_out() {
  std::lock_guard writer(write_mu_);
  if (auto removed = store_->remove(); !removed) return std::unexpected(std::move(removed.error()));
  written_ = true;
  answered_.store(true);
  {
    std::lock_guard lock(mu_);
    if (credential_) wipe(credential_->access_token);
    credential_.reset();
    needs_sign_in_ = false;
  }
  return projection();
}

bool MurmexAccountState::mark_needs_sign_in(std::string_view token) {
  std::lock_guard lock(mu_);
  if (needs_sign_in_ || !credential_ || !credential_is_valid(*credential_) || credential_->access_token != token) {
    return false;
  }
  needs_sign_in_ = true;
  return true;
}

namespace {
constexpr std::string_view kSessionEntry = "murmex_account_session";
constexpr std::string_view kSessionEntryLabel = "Murmex account";
}  // namespace

void emit_changed(const AppHandle& app, const MurmexAccountProjection& projection) {
  (void)ipc::emit(app, kChangedEvent, base::json::encode_value(projection));
  auto state = app.try_state<MurmexAccountState>();
  if (!state) return;
  if (projection.needs_sign_in) {
    if (!state->exchange_session_entry_deferred(true)) {
      startup_service::mark(app, kSessionEntry, kSessionEntryLabel, startup_service::StartupServiceStatus::deferred,
                            "The Murmex service refused the account's token: sign in again");
    }
  } else if (state->exchange_session_entry_deferred(false)) {
    startup_service::mark(app, kSessionEntry, kSessionEntryLabel, startup_service::StartupServiceStatus::ready);
  }
}

void report_token_refused(const AppHandle& app, std::string_view token) {
  auto state = app.try_state<MurmexAccountState>();
  if (!state || !state->mark_needs_sign_in(token)) return;
  kStateLog.warn("[MurmexAccount] The service refused the account's token (401); the account needs signing in again");
  emit_changed(app, state->projection());
}

bool publish_account_state(std::shared_ptr<MurmexAccountState> state) {
  std::lock_guard lock(g_slot_mu);
  if (g_slot) return false;
  g_slot = std::move(state);
  return true;
}

std::shared_ptr<MurmexAccountState> published_account_state() {
  std::lock_guard lock(g_slot_mu);
  return g_slot;
}

std::optional<std::string> published_access_token() {
  auto state = published_account_state();
  if (!state) return std::nullopt;
  return state->access_token();
}

MurmexAccountProjection get_murmex_account_state(const AppHandle& app) {
  return app.state<MurmexAccountState>().projection();
}

AuthResult<MurmexAccountProjection> sign_out_murmex_account(const AppHandle& app) {
  auto projection = app.state<MurmexAccountState>().sign_out();
  if (!projection) return std::unexpected(auth_error(kSecureStoreUnavailable));
  emit_changed(app, *projection);
  return *projection;
}

AuthResult<LegacySessionMigrationResult> migrate_legacy_murmex_account(
    const AppHandle& app, std::optional<LegacySessionMigrationRequest> request) {
  auto& state = app.state<MurmexAccountState>();
  if (settings_store::load_config_value<bool>(app, kMigrationFlagKey).value_or(false)) {
    if (request) wipe(request->access_token);
    return LegacySessionMigrationResult{false, state.projection()};
  }
  bool migrated = false;
  if (request) {
    if (!state.projection().authenticated && state.credential_is_valid(*request)) {
      if (!state.save(std::move(*request))) return std::unexpected(auth_error(kSecureStoreUnavailable));
      migrated = true;
    } else {
      wipe(request->access_token);
    }
  }
  if (!settings_store::save_config_value(app, kMigrationFlagKey, true)) {
    return std::unexpected(auth_error(kAuthUnavailable));
  }
  auto projection = state.projection();
  emit_changed(app, projection);
  return LegacySessionMigrationResult{migrated, std::move(projection)};
}

AuthResult<MurmexAccountExternalUrls> get_murmex_account_external_urls(const AppHandle& app) {
  auto services = app.try_state<client::AccountServices>();
  auto base = client::validated_auth_base_url(services ? services->env : base::process_env());
  if (!base) return std::unexpected(base.error());
  std::string b = *base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return MurmexAccountExternalUrls{b + "/login", b + "/register"};
}

}  // namespace app_lib::murmex_account
