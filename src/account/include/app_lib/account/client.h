// What every request to the account service shares: the validated base URL, the HTTP
// exchange (bounded answers, redirects checked hop by hop, the bearer kept to its
// origin), and the mapping of sign-in answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_lib/account/state.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace base::http {
class Client;
}  // namespace base::http

namespace app_lib::murmex_account::client {

// env_url over the account family, validated for "https"; any failure is
// "AUTH_UNAVAILABLE".
[[nodiscard]] AuthResult<std::string> validated_auth_base_url(const base::EnvLookup& env = base::process_env());

struct AccountHttpOptions {
  std::chrono::milliseconds total_timeout{20'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::size_t max_body_bytes = std::size_t{1} << 20;
  int max_redirects = 10;
  std::string ca_file{};  // empty: SSL_CERT_FILE or the system roots
  // The usage summary's shorter limit per request.
  std::chrono::milliseconds usage_timeout{5'000};
};

// One answer. `body` is empty and `body_unreadable` set when it was longer than the
// limit or cut off; `body` is not read at all when the caller asked to skip 5xx bodies.
struct AccountAnswer {
  int status = 0;
  std::string body;
  bool body_unreadable = false;
  bool body_too_large = false;     // declared or streamed past the limit (unreadable too)
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
  std::string url;                 // the final URL
};

struct AccountRequest {
  std::string method;
  std::string url;
  std::string json_body;               // sent as application/json when not empty; wiped after
  std::optional<std::string> bearer;   // "Authorization: Bearer ..."; wiped after
  bool body_is_secret = false;         // never resent to another origin by a redirect
  bool skip_server_error_body = false; // a 5xx answer ends at its headers
  bool follow_redirects = true;        // false: a 3xx is the answer
  // Further headers holding secrets (a Cookie); sent only to the first origin, wiped after.
  std::vector<std::pair<std::string, std::string>> secret_headers{};
  std::optional<std::chrono::milliseconds> total_timeout{};  // none: the client's
  std::optional<std::size_t> max_body_bytes{};               // none: the client's
  // A 2xx answer whose body runs out of time is an unreadable body, not no answer.
  bool success_body_time_out_unreadable = false;
};

// Requests to the account service: no cookies, no user agent, "Accept: */*" only.
// Redirects are followed by hand up to `max_redirects`: every hop must be https; a hop to
// another origin (host, port or scheme) gets no bearer, and a secret body is never sent
// to another origin (such a redirect counts as no answer). Logs nothing. Thread-safe;
// send blocks its caller.
class AccountHttp {
 public:
  explicit AccountHttp(AccountHttpOptions options = {});
  ~AccountHttp();
  AccountHttp(const AccountHttp&) = delete;
  AccountHttp& operator=(const AccountHttp&) = delete;

  // None: no answer (connection, TLS, time-out, refused redirect).
  [[nodiscard]] std::optional<AccountAnswer> send(AccountRequest request);
  [[nodiscard]] const AccountHttpOptions& options() const { return options_; }

 private:
  AccountHttpOptions options_;
  std::unique_ptr<base::http::Client> client_;
};

// The body as JSON; null when it is not JSON or was unreadable.
[[nodiscard]] base::json::Value read_json_body(const AccountAnswer& answer);

// The error member: "code" if a text, else "code" of the "error" object if a text.
[[nodiscard]] std::optional<std::string> better_auth_error_code(const base::json::Value& body);
// A failed sign-in's code by service code, then status.
[[nodiscard]] std::string map_better_auth_error(int status, const base::json::Value& body);

struct BetterAuthSignInResponse {
  std::string token;
  MurmexAccountUser user;
};
constexpr auto json_record(base::json::Tag<BetterAuthSignInResponse>) {
  using namespace base::json;
  using R = BetterAuthSignInResponse;
  return record<R>("BetterAuthSignInResponse", field("token", &R::token), field("user", &R::user));
}
// Decoded with token and user id not blank.
[[nodiscard]] base::Result<BetterAuthSignInResponse> decode_sign_in_response(const base::json::Value& body);

// The services of the account commands; managed state of the module.
inline constexpr std::string_view kDefaultWeChatQrHost = "open.weixin.qq.com";

struct AccountServices {
  base::EnvLookup env = base::process_env();
  std::shared_ptr<AccountHttp> http;
  // The one host that serves WeChat login QR images.
  std::string wechat_qr_host{kDefaultWeChatQrHost};
};

}  // namespace app_lib::murmex_account::client
