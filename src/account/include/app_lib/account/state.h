// The signed-in cloud account: its records, the credential store interface, the shared
// account state with its process-wide slot, and the account commands that make no
// request to the account service.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace base::rt {
class Clock;
}  // namespace base::rt

namespace app_lib::murmex_account {

struct MurmexAccountUser {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> image;
  friend bool operator==(const MurmexAccountUser&, const MurmexAccountUser&) = default;
};
constexpr auto json_record(base::json::Tag<MurmexAccountUser>) {
  using namespace base::json;
  using U = MurmexAccountUser;
  return record<U>("MurmexAccountUser", field("id", &U::id), field("name", &U::name), field("email", &U::email),
                   field("image", &U::image));
}

// The credential. Its stored form is the compact JSON of this record.
struct StoredCredential {
  MurmexAccountUser user;
  std::string access_token;
  std::optional<std::string> token_expires_at;  // RFC 3339; none: no local expiry
  friend bool operator==(const StoredCredential&, const StoredCredential&) = default;
};
constexpr auto json_record(base::json::Tag<StoredCredential>) {
  using namespace base::json;
  using C = StoredCredential;
  return record<C>("StoredCredential", field("user", &C::user), field("accessToken", &C::access_token),
                   field("tokenExpiresAt", &C::token_expires_at));
}

// What the pages see of the account; never the token.
// `needsSignIn`: still signed in, but a service refused the token (401): the user should
// sign in again.
struct MurmexAccountProjection {
  bool authenticated = false;
  std::optional<MurmexAccountUser> user;
  std::optional<std::string> token_expires_at;
  bool needs_sign_in = false;
  friend bool operator==(const MurmexAccountProjection&, const MurmexAccountProjection&) = default;
};
constexpr auto json_record(base::json::Tag<MurmexAccountProjection>) {
  using namespace base::json;
  using P = MurmexAccountProjection;
  return record<P>("MurmexAccountProjection", field("authenticated", &P::authenticated), field("user", &P::user),
                   field("tokenExpiresAt", &P::token_expires_at), field("needsSignIn", &P::needs_sign_in).defaulted());
}

// The error of every account command: an upper-case code only. The pages receive the
// JSON text {"code":"<code>"} (see command_error_text).
struct AuthCommandError {
  std::string code;
  friend bool operator==(const AuthCommandError&, const AuthCommandError&) = default;
};
constexpr auto json_record(base::json::Tag<AuthCommandError>) {
  using namespace base::json;
  return record<AuthCommandError>("AuthCommandError", field("code", &AuthCommandError::code));
}
template <class T>
using AuthResult = std::expected<T, AuthCommandError>;
[[nodiscard]] inline AuthCommandError auth_error(std::string_view code) { return {std::string(code)}; }
// The failed result of a command, with the error code `code`.
[[nodiscard]] inline std::unexpected<AuthCommandError> auth_failure(std::string_view code) {
  return std::unexpected(auth_error(code));
}
[[nodiscard]] std::string command_error_text(const AuthCommandError& error);

inline constexpr std::string_view kSecureStoreUnavailable = "SECURE_STORE_UNAVAILABLE";
inline constexpr std::string_view kAuthUnavailable = "AUTH_UNAVAILABLE";
inline constexpr std::string_view kLoginRequired = "LOGIN_REQUIRED";
inline constexpr std::string_view kChangedEvent = "murmex-account-changed";
inline constexpr std::string_view kMigrationFlagKey = "murmex_account_migration_v1_complete";

// The session kept by the pages under the earlier scheme; same keys as the credential.
using LegacySessionMigrationRequest = StoredCredential;

struct LegacySessionMigrationResult {
  bool migrated = false;
  MurmexAccountProjection projection;
};
constexpr auto json_record(base::json::Tag<LegacySessionMigrationResult>) {
  using namespace base::json;
  using R = LegacySessionMigrationResult;
  return record<R>("LegacySessionMigrationResult", field("migrated", &R::migrated),
                   field("projection", &R::projection));
}

struct MurmexAccountExternalUrls {
  std::string login;
  std::string registration;
};
constexpr auto json_record(base::json::Tag<MurmexAccountExternalUrls>) {
  using namespace base::json;
  using U = MurmexAccountExternalUrls;
  return record<U>("MurmexAccountExternalUrls", field("login", &U::login), field("registration", &U::registration));
}

// The (token, user id) of the credential at one moment.
struct Authority {
  std::string token;
  std::string user_id;
};

// Where the credential's text lives between runs. Implementations never log the text.
// Calls may block; safe from any thread.
class MurmexAccountCredentialStore {
 public:
  virtual ~MurmexAccountCredentialStore() = default;
  // The stored text, none when nothing is stored, or an error message.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> load() = 0;
  // Stores `text`, replacing what was stored.
  [[nodiscard]] virtual base::Status save(std::string_view text) = 0;
  // Removes the stored text; removing nothing succeeds.
  [[nodiscard]] virtual base::Status remove() = 0;
  // load that never asks the user (a locked keyring fails), and load that may ask the
  // user to unlock the keyring, waiting for them. Stores that never ask anyone: load.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> load_without_prompt() { return load(); }
  [[nodiscard]] virtual base::Result<std::optional<std::string>> load_unlocking() { return load(); }
};

// Overwrites a secret's bytes, then empties it.
void wipe(std::string& secret) noexcept;
// wipe for every string (and object key) of a parsed answer that carries a credential.
void wipe_json(base::json::Value& tree) noexcept;
// Wipes the body and header values of an answer that carries a credential, and its parsed
// tree, when it goes: on every path of the request that received it.
// Declare it after what it wipes, so that it goes first.
struct AnswerWipe {
  std::string* body = nullptr;
  std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  base::json::Value* tree = nullptr;
  AnswerWipe(std::string* b, std::vector<std::pair<std::string, std::string>>* h, base::json::Value* t)
      : body(b), headers(h), tree(t) {}
  AnswerWipe(const AnswerWipe&) = delete;
  AnswerWipe& operator=(const AnswerWipe&) = delete;
  ~AnswerWipe();
};

// Valid: user id and token not blank, and the expiry absent or an RFC 3339 instant
// strictly later than `now`.
[[nodiscard]] bool credential_is_valid(const StoredCredential& credential, std::chrono::system_clock::time_point now);

// The one account of the process. Readers take only the credential lock; every writer
// also holds the writer mutex (taken first, never by readers) across its store call and
// its memory change, so the store and memory cannot end up apart. Validity is decided
// at each read on the injected clock. Thread-safe; store calls block.
class MurmexAccountState {
 public:
  MurmexAccountState(std::shared_ptr<MurmexAccountCredentialStore> store, std::shared_ptr<const base::rt::Clock> clock,
                     std::optional<StoredCredential> credential = std::nullopt);
  ~MurmexAccountState();
  MurmexAccountState(const MurmexAccountState&) = delete;
  MurmexAccountState& operator=(const MurmexAccountState&) = delete;

  // Reads the store once: a valid stored credential signs in; an unreadable or invalid
  // one is removed. Failures are logged as warnings; never fails.
  [[nodiscard]] static std::shared_ptr<MurmexAccountState> new_state(std::shared_ptr<MurmexAccountCredentialStore> store,
                                                                     std::shared_ptr<const base::rt::Clock> clock);
  // Takes `loaded`, the store's text as read at start, as new_state does with its read;
  // a read that failed is logged once. Nothing is taken (the text is wiped) once a save
  // or a sign-out came first: they are newer. True when it signed in.
  bool hydrate(base::Result<std::optional<std::string>> loaded);
  // The store has started keeping what it holds (a keychain that came up after the
  // start). Unless a save or a sign-out came since the start, the store is read as at
  // the start; after a sign-out the store's item is removed (a sign-in made meanwhile is
  // in the store already: the held items move into the keychain). True when it signed in.
  bool catch_up_with_store();
  // The store has not answered yet (its reads failed, or it could not keep the sign-in
  // until now), and no save or sign-out came since the start.
  [[nodiscard]] bool sign_in_unread() const { return !answered_.load(); }
  // Reads the store again while the sign-in is unread, without asking the user unless
  // `unlocking` (then a locked keyring may prompt, and the read waits for the user; a
  // save or sign-out meanwhile does not wait for it, and wins). A failure is logged at
  // debug only: the first was a warning. True when it signed in.
  bool read_again(bool unlocking);
  // Called, without waiting, whenever the token is asked for while the sign-in is
  // unread (a dictation needs it): the reader reads it at once. Set before the state is shared.
  void when_token_wanted(std::function<void()> wanted) { token_wanted_ = std::move(wanted); }

  [[nodiscard]] bool credential_is_valid(const StoredCredential& credential) const;
  [[nodiscard]] MurmexAccountProjection projection_for(const std::optional<StoredCredential>& credential) const;
  [[nodiscard]] MurmexAccountProjection projection() const;
  [[nodiscard]] std::optional<std::string> access_token() const;
  [[nodiscard]] std::optional<Authority> profile_authority() const;
  [[nodiscard]] bool matches_authority(std::string_view token, std::string_view user_id) const;
  // Replaces the user record while `token` is the valid current one, and writes the
  // store (a failure is a warning only). None when declined.
  [[nodiscard]] std::optional<MurmexAccountProjection> update_user_if_token(std::string_view token,
                                                                             MurmexAccountUser user);
  // Validates, stores, then makes current. Errors: "Murmex account credential is
  // invalid", "encode Murmex credential: ...", or the store's message.
  [[nodiscard]] base::Result<MurmexAccountProjection> save(StoredCredential credential);
  // Removes the stored credential, then clears it in memory; the store's message on failure.
  [[nodiscard]] base::Result<MurmexAccountProjection> sign_out();
  // A service refused `token` (401): while it is the current token, the account stays
  // signed in and needs signing in again (until the next save or sign-out). True when
  // this call marked it.
  [[nodiscard]] bool mark_needs_sign_in(std::string_view token);
  // Whether the start-up entry says "needs sign-in"; sets it, answers the old value.
  bool exchange_session_entry_deferred(bool deferred) { return session_entry_deferred_.exchange(deferred); }

  [[nodiscard]] std::chrono::system_clock::time_point now() const;

 private:
  std::shared_ptr<MurmexAccountCredentialStore> store_;
  std::shared_ptr<const base::rt::Clock> clock_;
  std::mutex write_mu_;  // writers only, always before mu_
  mutable std::mutex mu_;
  std::optional<StoredCredential> credential_;
  bool needs_sign_in_ = false;  // under mu_
  bool written_ = false;        // under write_mu_: saved or signed out since the start
  // Written under write_mu_: the store answered a read, or a save or sign-out came.
  std::atomic<bool> answered_{false};
  std::function<void()> token_wanted_;
  bool hydrate_locked(base::Result<std::optional<std::string>> loaded, bool quiet = false);  // under write_mu_
  std::atomic<bool> session_entry_deferred_{false};
};

// Sends "murmex-account-changed" with `projection` to every window; failures ignored.
// Also keeps the start-up entry "murmex_account_session" in step with `needsSignIn`.
void emit_changed(const AppHandle& app, const MurmexAccountProjection& projection);

// A cloud service (account, voice or model) answered 401 to `token`: marks the account as
// needing sign-in, logs it once, and tells the pages ("murmex-account-changed") and the
// start-up entry "murmex_account_session" (deferred). Nothing when `token` is no longer
// the account's.
void report_token_refused(const AppHandle& app, std::string_view token);

// The process-wide slot, set once. publish: false (and nothing changes) when already set.
bool publish_account_state(std::shared_ptr<MurmexAccountState> state);
[[nodiscard]] std::shared_ptr<MurmexAccountState> published_account_state();
// The slot's token while valid; none when signed out or the slot is empty.
[[nodiscard]] std::optional<std::string> published_access_token();

// The commands of this module that make no request (sync; the app manages the state).
[[nodiscard]] MurmexAccountProjection get_murmex_account_state(const AppHandle& app);
[[nodiscard]] AuthResult<MurmexAccountProjection> sign_out_murmex_account(const AppHandle& app);
[[nodiscard]] AuthResult<LegacySessionMigrationResult> migrate_legacy_murmex_account(
    const AppHandle& app, std::optional<LegacySessionMigrationRequest> request);
[[nodiscard]] AuthResult<MurmexAccountExternalUrls> get_murmex_account_external_urls(const AppHandle& app);

}  // namespace app_lib::murmex_account
