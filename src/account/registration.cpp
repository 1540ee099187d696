// Registration, code verification and code resending against the account service.
#include "app_lib/account/registration.h"

#include "app_lib/account/client.h"
#include "app_lib/account/profile.h"
#include "app_lib/app_handle.h"
#include "base/json/secret.h"
#include "base/text.h"

namespace app_lib::murmex_account::registration {
namespace {

struct RegistrationBody {
  std::string name;
  std::string email;
  std::string password;
  bool remember_me = true;
};
constexpr auto json_record(base::json::Tag<RegistrationBody>) {
  using namespace base::json;
  using B = RegistrationBody;
  return record<B>("BetterAuthRegistrationBody", field("name", &B::name), field("email", &B::email),
                   field("password", &B::password), field("rememberMe", &B::remember_me));
}

struct OtpVerificationBody {
  std::string email;
  std::string otp;
};
constexpr auto json_record(base::json::Tag<OtpVerificationBody>) {
  using namespace base::json;
  using B = OtpVerificationBody;
  return record<B>("BetterAuthOtpVerificationBody", field("email", &B::email), field("otp", &B::otp));
}

struct OtpResendBody {
  std::string email;
  std::string type = "email-verification";
};
constexpr auto json_record(base::json::Tag<OtpResendBody>) {
  using namespace base::json;
  using B = OtpResendBody;
  return record<B>("BetterAuthOtpResendBody", field("email", &B::email), field("type", &B::type));
}

struct SuccessResponse {
  bool success = false;
};
constexpr auto json_record(base::json::Tag<SuccessResponse>) {
  using namespace base::json;
  return record<SuccessResponse>("BetterAuthSuccessResponse", field("success", &SuccessResponse::success));
}

// The white space that may not stand inside an address.
bool is_listed_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Scalars of valid UTF-8, in order.
template <class F>
void for_each_scalar(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(c);
    i += n;
  }
}

// The account service's answer to one POST, or the code that ends the command.
struct Posted {
  int status = 0;
  base::json::Value body;
};

AuthResult<Posted> post(const AppHandle& app, std::string_view path, std::string json_body) {
  auto& services = app.state<client::AccountServices>();
  auto base = client::validated_auth_base_url(services.env);
  if (!base || !services.http) {
    wipe(json_body);
    return auth_failure(kAuthUnavailable);
  }
  client::AccountRequest request{.method = "POST",
                                 .url = *base + std::string(path),
                                 .json_body = std::move(json_body),
                                 .bearer = std::nullopt,
                                 .body_is_secret = true};
  auto answer = services.http->send(std::move(request));
  if (!answer) return auth_failure(kAuthUnavailable);
  // The verification answer carries a token: the raw body goes once read.
  const AnswerWipe wiped{&answer->body, &answer->headers, nullptr};
  return Posted{answer->status, client::read_json_body(*answer)};
}

bool is_success(int status) { return status >= 200 && status <= 299; }

std::uint16_t status16(int status) { return static_cast<std::uint16_t>(status); }

}  // namespace

AuthResult<std::string> normalize_registration_name(std::string_view name) {
  auto normalized = profile::normalize_display_name(name);
  if (!normalized) return auth_failure(kInvalidRegistrationInput);
  return std::move(*normalized);
}

AuthResult<std::string> normalize_registration_email(std::string_view email) {
  if (!base::text::is_valid_utf8(email)) return auth_failure(kInvalidRegistrationInput);
  std::string normalized = normalize_email(email);
  if (normalized.find('@') == std::string::npos) return auth_failure(kInvalidRegistrationInput);
  bool has_space = false;
  for_each_scalar(normalized, [&](char32_t c) { has_space = has_space || is_listed_white_space(c); });
  if (has_space) return auth_failure(kInvalidRegistrationInput);
  return normalized;
}

AuthResult<void> validate_registration_password(std::string_view password) {
  std::size_t units = 0;
  for_each_scalar(password, [&](char32_t c) { units += c >= 0x10000 ? 2 : 1; });
  if (units < 8) return auth_failure(kPasswordTooShort);
  if (units > 128) return auth_failure(kPasswordTooLong);
  return {};
}

bool is_registration_code(std::string_view otp) {
  if (otp.size() != 6) return false;
  for (char c : otp) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string map_registration_error(std::uint16_t status, const base::json::Value& body) {
  const auto code = client::better_auth_error_code(body);
  if (code == "INVALID_NAME" || code == "INVALID_EMAIL") return std::string(kInvalidRegistrationInput);
  if (code == "PASSWORD_TOO_SHORT") return std::string(kPasswordTooShort);
  if (code == "PASSWORD_TOO_LONG") return std::string(kPasswordTooLong);
  return status == 429 ? "RATE_LIMITED" : std::string(kAuthUnavailable);
}

std::string map_otp_error(std::uint16_t status, const base::json::Value& body) {
  const auto code = client::better_auth_error_code(body);
  if (code == "INVALID_OTP" || code == "OTP_EXPIRED") return std::string(kInvalidOrExpiredOtp);
  if (code == "INVALID_EMAIL") return std::string(kInvalidRegistrationInput);
  if (code == "TOO_MANY_ATTEMPTS") return "TOO_MANY_OTP_ATTEMPTS";
  return status == 429 ? "RATE_LIMITED" : std::string(kAuthUnavailable);
}

AuthResult<BetterAuthRegistrationResponse> decode_registration_response(const base::json::Value& body) {
  auto decoded = base::json::decode_value<BetterAuthRegistrationResponse>(body);
  if (!decoded) return auth_failure(kAuthUnavailable);
  if (decoded->token) {
    wipe(*decoded->token);
    return auth_failure(kAuthUnavailable);
  }
  if (base::text::is_blank(decoded->user.id)) return auth_failure(kAuthUnavailable);
  return std::move(*decoded);
}

AuthResult<BetterAuthOtpVerificationResponse> decode_otp_verification_response(const base::json::Value& body) {
  auto decoded = base::json::decode_value<BetterAuthOtpVerificationResponse>(body);
  if (!decoded) return auth_failure(kAuthUnavailable);
  if (!decoded->status || base::text::is_blank(decoded->user.id) || !decoded->token ||
      base::text::is_blank(*decoded->token)) {
    if (decoded->token) wipe(*decoded->token);
    return auth_failure(kAuthUnavailable);
  }
  return std::move(*decoded);
}

AuthResult<NativeRegistrationPending> register_account(const AppHandle& app, NativeRegistrationRequest request) {
  struct WipePassword {
    std::string& p;
    ~WipePassword() { wipe(p); }
  } wipe_password{request.password};

  auto name = normalize_registration_name(request.name);
  if (!name) return std::unexpected(name.error());
  auto email = normalize_registration_email(request.email);
  if (!email) return std::unexpected(email.error());
  if (auto password = validate_registration_password(request.password); !password) {
    return std::unexpected(password.error());
  }
  RegistrationBody body{std::move(*name), *email, std::move(request.password), true};
  std::string json = base::json::encode_secret(body);
  wipe(body.password);
  auto answer = post(app, "/api/auth/sign-up/email", std::move(json));
  if (!answer) return std::unexpected(answer.error());
  if (!is_success(answer->status)) return auth_failure(map_registration_error(status16(answer->status), answer->body));
  if (auto decoded = decode_registration_response(answer->body); !decoded) return std::unexpected(decoded.error());
  return NativeRegistrationPending{std::move(*email)};
}

AuthResult<MurmexAccountProjection> verify_registration_otp(const AppHandle& app, NativeRegistrationOtpRequest request) {
  struct WipeCode {
    std::string& c;
    ~WipeCode() { wipe(c); }
  } wipe_code{request.otp};

  auto email = normalize_registration_email(request.email);
  if (!email) return std::unexpected(email.error());
  if (!is_registration_code(request.otp)) return auth_failure(kInvalidOrExpiredOtp);
  OtpVerificationBody body{std::move(*email), std::move(request.otp)};
  std::string json = base::json::encode_secret(body);
  wipe(body.otp);
  auto answer = post(app, "/api/auth/email-otp/verify-email", std::move(json));
  if (!answer) return std::unexpected(answer.error());
  if (!is_success(answer->status)) return auth_failure(map_otp_error(status16(answer->status), answer->body));
  auto decoded = decode_otp_verification_response(answer->body);
  if (!decoded) return std::unexpected(decoded.error());

  auto& state = app.state<MurmexAccountState>();
  auto saved = state.save(StoredCredential{std::move(decoded->user), std::move(*decoded->token), std::nullopt});
  if (!saved) return auth_failure(kSecureStoreUnavailable);
  emit_changed(app, *saved);
  return *saved;
}

AuthResult<NativeRegistrationResendResult> resend_registration_otp(const AppHandle& app,
                                                                   NativeRegistrationResendRequest request) {
  auto email = normalize_registration_email(request.email);
  if (!email) return std::unexpected(email.error());
  auto answer = post(app, "/api/auth/email-otp/send-verification-otp",
                     base::json::encode(OtpResendBody{std::move(*email)}));
  if (!answer) return std::unexpected(answer.error());
  if (!is_success(answer->status)) return auth_failure(map_otp_error(status16(answer->status), answer->body));
  auto decoded = base::json::decode_value<SuccessResponse>(answer->body);
  if (!decoded || !decoded->success) return auth_failure(kAuthUnavailable);
  return NativeRegistrationResendResult{true};
}

}  // namespace app_lib::murmex_account::registration
