// E-mail sign-in, the display-name change and the browser code exchange.
#include "app_lib/account/profile.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app_lib/account/server_config.h"
#include "app_lib/app_handle.h"
#include "base/json/secret.h"
#include "base/text.h"
#include "base/time.h"

namespace app_lib::murmex_account {
namespace {

struct SignInBody {
  std::string email;
  std::string password;
  bool remember_me = true;
};
constexpr auto json_record(base::json::Tag<SignInBody>) {
  using namespace base::json;
  return record<SignInBody>("BetterAuthSignInBody", field("email", &SignInBody::email),
                            field("password", &SignInBody::password), field("rememberMe", &SignInBody::remember_me));
}

struct ExchangeBody {
  std::string code;
  std::string state;
};
constexpr auto json_record(base::json::Tag<ExchangeBody>) {
  using namespace base::json;
  return record<ExchangeBody>("ExchangeBody", field("code", &ExchangeBody::code), field("state", &ExchangeBody::state));
}

struct ProfileBody {
  std::string name;
};
constexpr auto json_record(base::json::Tag<ProfileBody>) {
  using namespace base::json;
  return record<ProfileBody>("AccountProfileUpdateBody", field("name", &ProfileBody::name));
}

struct LegacyExchangeResponse {
  MurmexAccountUser user;
  std::string access_token;
  std::optional<std::string> token_expires_at;
};
constexpr auto json_record(base::json::Tag<LegacyExchangeResponse>) {
  using namespace base::json;
  using R = LegacyExchangeResponse;
  return record<R>("LegacyExchangeResponse", field("user", &R::user), field("accessToken", &R::access_token),
                   field("tokenExpiresAt", &R::token_expires_at));
}

std::unexpected<AuthCommandError> failed(std::string_view code) { return std::unexpected(auth_error(code)); }

struct Services {
  client::AccountServices& services;
  MurmexAccountState& state;
};

Services services_of(const AppHandle& app) {
  return {app.state<client::AccountServices>(), app.state<MurmexAccountState>()};
}

}  // namespace

std::string normalize_email(std::string_view email) {
  const std::string_view trimmed = base::text::trim(email);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

namespace profile {

AuthResult<std::string> normalize_display_name(std::string_view name) {
  const std::string_view trimmed = base::text::trim(name);
  if (!base::text::is_valid_utf8(trimmed)) return failed("INVALID_DISPLAY_NAME");
  const std::size_t count = base::text::scalar_count(trimmed);
  if (count < 2 || count > 50) return failed("INVALID_DISPLAY_NAME");
  // Control characters: C0 (below U+0020), DEL and C1 (U+0080..U+009F as 0xC2 0x80..0x9F).
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const auto c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x20 || c == 0x7F) return failed("INVALID_DISPLAY_NAME");
    if (c == 0xC2 && i + 1 < trimmed.size()) {
      const auto next = static_cast<unsigned char>(trimmed[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return failed("INVALID_DISPLAY_NAME");
    }
  }
  return std::string(trimmed);
}

base::Result<MurmexAccountUser> decode_profile_response(const base::json::Value& body) {
  auto decoded = base::json::decode_value<AccountProfileResponse>(body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (base::text::is_blank(decoded->user.id)) return base::fail("decode profile answer", "blank user id");
  if (!decoded->user.name) return base::fail("decode profile answer", "no name");
  if (!normalize_display_name(*decoded->user.name)) return base::fail("decode profile answer", "invalid name");
  return std::move(decoded->user);
}

}  // namespace profile

AuthResult<MurmexAccountProjection> sign_in_with_email(const AppHandle& app, NativeSignInRequest request) {
  struct WipePassword {
    std::string& p;
    ~WipePassword() { wipe(p); }
  } wipe_password{request.password};

  auto [services, state] = services_of(app);
  std::string email = normalize_email(request.email);
  if (email.find('@') == std::string::npos || request.password.empty()) return failed("INVALID_CREDENTIALS");
  auto base = client::validated_auth_base_url(services.env);
  if (!base || !services.http) return failed(kAuthUnavailable);

  // The password moves into the body, which is wiped once encoded.
  SignInBody sign_in_body{std::move(email), std::move(request.password), true};
  std::string sign_in_json = base::json::encode_secret(sign_in_body);
  wipe(sign_in_body.password);
  client::AccountRequest http{.method = "POST",
                              .url = *base + "/api/auth/sign-in/email",
                              .json_body = std::move(sign_in_json),
                              .bearer = std::nullopt,
                              .body_is_secret = true,
                              .skip_server_error_body = true};
  auto answer = services.http->send(std::move(http));
  if (!answer || answer->status >= 500) return failed(kAuthUnavailable);
  auto body = client::read_json_body(*answer);
  // The answer carries the session token: wiped on every path from here.
  const AnswerWipe wiped{&answer->body, &answer->headers, &body};
  if (answer->status < 200 || answer->status > 299) return failed(client::map_better_auth_error(answer->status, body));
  auto decoded = client::decode_sign_in_response(body);
  if (!decoded) return failed(kAuthUnavailable);

  auto saved = state.save(StoredCredential{std::move(decoded->user), std::move(decoded->token), std::nullopt});
  if (!saved) return failed(kSecureStoreUnavailable);
  emit_changed(app, *saved);
  return *saved;
}

AuthResult<MurmexAccountProjection> update_account_name(const AppHandle& app, NativeAccountNameUpdateRequest request) {
  auto [services, state] = services_of(app);
  auto authority = state.profile_authority();
  if (!authority) return failed(kLoginRequired);
  struct WipeToken {
    std::string& t;
    ~WipeToken() { wipe(t); }
  } wipe_token{authority->token};

  auto name = profile::normalize_display_name(request.name);
  if (!name) return std::unexpected(name.error());
  auto base = client::validated_auth_base_url(services.env);
  if (!base || !services.http) return failed(kAuthUnavailable);

  client::AccountRequest http{.method = "PATCH",
                              .url = *base + "/api/account/profile",
                              .json_body = base::json::encode(ProfileBody{std::move(*name)}),
                              .bearer = authority->token,
                              .body_is_secret = false,
                              .skip_server_error_body = false};
  auto answer = services.http->send(std::move(http));
  if (!answer) return failed(kAuthUnavailable);
  const auto body = client::read_json_body(*answer);
  if (answer->status < 200 || answer->status > 299) {
    if (answer->status == 400) return failed("INVALID_DISPLAY_NAME");
    if (answer->status == 401) report_token_refused(app, authority->token);
    if (answer->status == 401 || answer->status == 403) return failed(kLoginRequired);
    return failed(kAuthUnavailable);
  }
  auto user = profile::decode_profile_response(body);
  if (!user || user->id != authority->user_id) return failed(kAuthUnavailable);
  auto projection = state.update_user_if_token(authority->token, std::move(*user));
  if (!projection) return failed(kLoginRequired);
  emit_changed(app, *projection);
  return *projection;
}

AuthResult<MurmexAccountProjection> exchange_auth_code(const AppHandle& app, LegacyBrowserExchangeRequest request) {
  struct WipeCode {
    std::string& c;
    ~WipeCode() { wipe(c); }
  } wipe_code{request.code};

  auto [services, state] = services_of(app);
  if (base::text::is_blank(request.code) || base::text::is_blank(request.state)) {
    return failed("INVALID_OR_EXPIRED_CODE");
  }
  auto base = client::validated_auth_base_url(services.env);
  if (!base || !services.http) return failed(kAuthUnavailable);

  ExchangeBody exchange_body{std::move(request.code), request.state};
  std::string exchange_json = base::json::encode_secret(exchange_body);
  wipe(exchange_body.code);
  client::AccountRequest http{.method = "POST",
                              .url = *base + "/api/desktop/auth/exchange",
                              .json_body = std::move(exchange_json),
                              .bearer = std::nullopt,
                              .body_is_secret = true,
                              .skip_server_error_body = true};
  auto answer = services.http->send(std::move(http));
  if (!answer || answer->status >= 500) return failed(kAuthUnavailable);
  auto body = client::read_json_body(*answer);
  // The answer carries the access token: wiped on every path from here.
  const AnswerWipe wiped{&answer->body, &answer->headers, &body};
  if (answer->status < 200 || answer->status > 299) {
    if (body.is_object()) {
      if (auto it = body.find("error"); it != body.end() && it->is_string() &&
                                        it->get<std::string>() == "INVALID_OR_EXPIRED_CODE") {
        return failed("INVALID_OR_EXPIRED_CODE");
      }
    }
    return failed(answer->status == 429 ? "RATE_LIMITED" : kAuthUnavailable);
  }
  auto decoded = base::json::decode_value<LegacyExchangeResponse>(body);
  if (!decoded || base::text::is_blank(decoded->user.id) || base::text::is_blank(decoded->access_token)) {
    if (decoded) wipe(decoded->access_token);
    return failed(kAuthUnavailable);
  }
  auto saved = state.save(
      StoredCredential{std::move(decoded->user), std::move(decoded->access_token), std::move(decoded->token_expires_at)});
  if (!saved) return failed(kSecureStoreUnavailable);
  emit_changed(app, *saved);
  return *saved;
}

}  // namespace app_lib::murmex_account
