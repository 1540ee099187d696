// E-mail sign-in, the display name and the exchange of a browser sign-in code: the
// request records, the name and e-mail rules, and the three commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/account/client.h"
#include "app_lib/account/state.h"
#include "app_lib/app_handle_fwd.h"

namespace app_lib::murmex_account {

struct NativeSignInRequest {
  std::string email;
  std::string password;  // wiped once the request is sent
};
constexpr auto json_record(base::json::Tag<NativeSignInRequest>) {
  using namespace base::json;
  using R = NativeSignInRequest;
  return record<R>("NativeSignInRequest", field("email", &R::email), field("password", &R::password));
}

struct LegacyBrowserExchangeRequest {
  std::string code;
  std::string state;
};
constexpr auto json_record(base::json::Tag<LegacyBrowserExchangeRequest>) {
  using namespace base::json;
  using R = LegacyBrowserExchangeRequest;
  return record<R>("LegacyBrowserExchangeRequest", field("code", &R::code), field("state", &R::state));
}

struct NativeAccountNameUpdateRequest {
  std::string name;
};
constexpr auto json_record(base::json::Tag<NativeAccountNameUpdateRequest>) {
  using namespace base::json;
  using R = NativeAccountNameUpdateRequest;
  return record<R>("NativeAccountNameUpdateRequest", field("name", &R::name));
}

// Trimmed of Unicode white space and lower-cased in full (ICU, root locale).
[[nodiscard]] std::string normalize_email(std::string_view email);

namespace profile {

// The trimmed name when it holds 2 to 50 scalars and no control character; else
// "INVALID_DISPLAY_NAME".
[[nodiscard]] AuthResult<std::string> normalize_display_name(std::string_view name);

struct AccountProfileResponse {
  MurmexAccountUser user;
};
constexpr auto json_record(base::json::Tag<AccountProfileResponse>) {
  using namespace base::json;
  return record<AccountProfileResponse>("AccountProfileResponse", field("user", &AccountProfileResponse::user));
}
// The user record as received, when its id is not blank and its name passes the rule.
[[nodiscard]] base::Result<MurmexAccountUser> decode_profile_response(const base::json::Value& body);

}  // namespace profile

// The blocking operations (they run off the async workers through the commands).
[[nodiscard]] AuthResult<MurmexAccountProjection> sign_in_with_email(const AppHandle& app, NativeSignInRequest request);
[[nodiscard]] AuthResult<MurmexAccountProjection> update_account_name(const AppHandle& app,
                                                                      NativeAccountNameUpdateRequest request);
[[nodiscard]] AuthResult<MurmexAccountProjection> exchange_auth_code(const AppHandle& app,
                                                                     LegacyBrowserExchangeRequest request);

}  // namespace app_lib::murmex_account
