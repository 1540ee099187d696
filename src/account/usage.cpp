// The usage summary command and the checks of its contract.
#include "app_lib/account/usage.h"

#include "app_lib/account/client.h"
#include "app_lib/app_handle.h"

namespace app_lib::murmex_account::usage {

AuthResult<MurmexUsageSummary> decode_summary(const base::json::Value& body) {
  auto decoded = base::json::decode_value<MurmexUsageSummary>(body);
  if (!decoded || decoded->version != 2) return auth_failure(kUsageContractInvalid);
  const auto& quota = decoded->quota;
  if (quota.limit_units < quota.used_units || quota.remaining_units != quota.limit_units - quota.used_units) {
    return auth_failure(kUsageContractInvalid);
  }
  return std::move(*decoded);
}

std::string map_usage_status(int status) {
  if (status == 401 || status == 403) return std::string(kLoginRequired);
  if (status == 429) return "USAGE_RATE_LIMITED";
  if (status >= 502 && status <= 504) return "USAGE_TEMPORARILY_UNAVAILABLE";
  return "USAGE_REQUEST_FAILED";
}

AuthResult<MurmexUsageSummary> fetch_account_usage(const AppHandle& app) {
  auto& state = app.state<MurmexAccountState>();
  auto token = state.access_token();
  if (!token) return auth_failure(kLoginRequired);
  struct WipeToken {
    std::string& t;
    ~WipeToken() { wipe(t); }
  } wipe_token{*token};

  auto& services = app.state<client::AccountServices>();
  auto base = client::validated_auth_base_url(services.env);
  if (!base) return auth_failure(kAuthUnavailable);
  if (!services.http) return auth_failure("USAGE_CLIENT_UNAVAILABLE");
  std::string url = *base;
  while (!url.empty() && url.back() == '/') url.pop_back();

  client::AccountRequest request{.method = "GET",
                                 .url = url + "/api/billing/usage",
                                 .json_body = {},
                                 .bearer = *token,
                                 .body_is_secret = false,
                                 .skip_server_error_body = true,
                                 .follow_redirects = true,
                                 .secret_headers = {},
                                 .total_timeout = services.http->options().usage_timeout,
                                 .max_body_bytes = std::nullopt,
                                 .success_body_time_out_unreadable = true};
  auto answer = services.http->send(std::move(request));
  if (!answer) return auth_failure("USAGE_TRANSPORT_UNAVAILABLE");
  if (answer->status == 401) report_token_refused(app, *token);
  if (answer->status < 200 || answer->status > 299) return auth_failure(map_usage_status(answer->status));
  if (answer->body_unreadable) return auth_failure(kUsageContractInvalid);
  auto body = base::json::parse(answer->body);
  if (!body) return auth_failure(kUsageContractInvalid);
  return decode_summary(*body);
}

}  // namespace app_lib::murmex_account::usage
