// Registration with an e-mailed six-digit code: the page's records, the local rules for
// name, e-mail, password and code, the service's answers and their error codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/account/state.h"
#include "app_lib/app_handle_fwd.h"
#include "base/json/codec.h"

namespace app_lib::murmex_account::registration {

struct NativeRegistrationRequest {
  std::string name;
  std::string email;
  std::string password;  // wiped once the command is done with it
};
constexpr auto json_record(base::json::Tag<NativeRegistrationRequest>) {
  using namespace base::json;
  using R = NativeRegistrationRequest;
  return record<R>("NativeRegistrationRequest", field("name", &R::name), field("email", &R::email),
                   field("password", &R::password));
}

struct NativeRegistrationOtpRequest {
  std::string email;
  std::string otp;  // wiped once the command is done with it
};
constexpr auto json_record(base::json::Tag<NativeRegistrationOtpRequest>) {
  using namespace base::json;
  using R = NativeRegistrationOtpRequest;
  return record<R>("NativeRegistrationOtpRequest", field("email", &R::email), field("otp", &R::otp));
}

struct NativeRegistrationResendRequest {
  std::string email;
};
constexpr auto json_record(base::json::Tag<NativeRegistrationResendRequest>) {
  using namespace base::json;
  using R = NativeRegistrationResendRequest;
  return record<R>("NativeRegistrationResendRequest", field("email", &R::email));
}

struct NativeRegistrationPending {
  std::string pending_email;
};
constexpr auto json_record(base::json::Tag<NativeRegistrationPending>) {
  using namespace base::json;
  return record<NativeRegistrationPending>("NativeRegistrationPending",
                                           field("pendingEmail", &NativeRegistrationPending::pending_email));
}

struct NativeRegistrationResendResult {
  bool success = true;
};
constexpr auto json_record(base::json::Tag<NativeRegistrationResendResult>) {
  using namespace base::json;
  return record<NativeRegistrationResendResult>("NativeRegistrationResendResult",
                                                field("success", &NativeRegistrationResendResult::success));
}

struct BetterAuthRegistrationResponse {
  std::optional<std::string> token;
  MurmexAccountUser user;
};
constexpr auto json_record(base::json::Tag<BetterAuthRegistrationResponse>) {
  using namespace base::json;
  using R = BetterAuthRegistrationResponse;
  return record<R>("BetterAuthRegistrationResponse", field("token", &R::token), field("user", &R::user));
}

struct BetterAuthOtpVerificationResponse {
  bool status = false;
  std::optional<std::string> token;
  MurmexAccountUser user;
};
constexpr auto json_record(base::json::Tag<BetterAuthOtpVerificationResponse>) {
  using namespace base::json;
  using R = BetterAuthOtpVerificationResponse;
  return record<R>("BetterAuthOtpVerificationResponse", field("status", &R::status), field("token", &R::token),
                   field("user", &R::user));
}

inline constexpr std::string_view kInvalidRegistrationInput = "INVALID_REGISTRATION_INPUT";
inline constexpr std::string_view kPasswordTooShort = "PASSWORD_TOO_SHORT";
inline constexpr std::string_view kPasswordTooLong = "PASSWORD_TOO_LONG";
inline constexpr std::string_view kInvalidOrExpiredOtp = "INVALID_OR_EXPIRED_OTP";

// The trimmed name: 2 to 50 scalars, no control character.
[[nodiscard]] AuthResult<std::string> normalize_registration_name(std::string_view name);
// Trimmed, fully lower-cased, holding "@" and no white space.
[[nodiscard]] AuthResult<std::string> normalize_registration_email(std::string_view email);
// 8 to 128 UTF-16 code units, counted on the text as given.
[[nodiscard]] AuthResult<void> validate_registration_password(std::string_view password);
// Exactly six ASCII digits.
[[nodiscard]] bool is_registration_code(std::string_view otp);

// The service code ("code", else "error"."code") first, then 429 or anything else.
[[nodiscard]] std::string map_registration_error(std::uint16_t status, const base::json::Value& body);
[[nodiscard]] std::string map_otp_error(std::uint16_t status, const base::json::Value& body);

// Accepted with a user id that is not blank and no token.
[[nodiscard]] AuthResult<BetterAuthRegistrationResponse> decode_registration_response(const base::json::Value& body);
// Accepted with status true, a user id and a token that are not blank.
[[nodiscard]] AuthResult<BetterAuthOtpVerificationResponse> decode_otp_verification_response(
    const base::json::Value& body);

// The blocking commands; they log nothing.
[[nodiscard]] AuthResult<NativeRegistrationPending> register_account(const AppHandle& app,
                                                                     NativeRegistrationRequest request);
[[nodiscard]] AuthResult<MurmexAccountProjection> verify_registration_otp(const AppHandle& app,
                                                                          NativeRegistrationOtpRequest request);
[[nodiscard]] AuthResult<NativeRegistrationResendResult> resend_registration_otp(const AppHandle& app,
                                                                                 NativeRegistrationResendRequest request);

}  // namespace app_lib::murmex_account::registration
