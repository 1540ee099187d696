// The billing commands: input rules, the bounded exchange with the account service, the
// error mapping, the account check after every answer and the record contracts.
#include "app_lib/account/billing.h"

#include "app_lib/account/client.h"
#include "app_lib/app_handle.h"
#include "base/time.h"
#include "base/url.h"

namespace app_lib::murmex_account::billing {
namespace {

constexpr std::string_view kInvalidRequest = "PAYMENT_INVALID_REQUEST";
constexpr std::string_view kContractInvalid = "PAYMENT_CONTRACT_INVALID";
constexpr std::string_view kTransportUnavailable = "PAYMENT_TRANSPORT_UNAVAILABLE";
constexpr std::string_view kPaymentUnavailable = "PAYMENT_UNAVAILABLE";
constexpr std::string_view kOrdersPath = "/api/desktop/billing/wechat-pay/orders";


struct CreateOrderBody {
  std::string price_code;
};
constexpr auto json_record(base::json::Tag<CreateOrderBody>) {
  using namespace base::json;
  return record<CreateOrderBody>("CreateOrderBody", field("priceCode", &CreateOrderBody::price_code));
}
struct QuoteRequestBody {
  std::string target_price_code;
};
constexpr auto json_record(base::json::Tag<QuoteRequestBody>) {
  using namespace base::json;
  return record<QuoteRequestBody>("QuoteRequestBody", field("targetPriceCode", &QuoteRequestBody::target_price_code));
}
struct UpgradeOrderBody {
  std::string quote_id;
};
constexpr auto json_record(base::json::Tag<UpgradeOrderBody>) {
  using namespace base::json;
  return record<UpgradeOrderBody>("UpgradeOrderBody", field("quoteId", &UpgradeOrderBody::quote_id));
}

struct OrderEnvelope {
  MurmexPaymentOrder order;
};
constexpr auto json_record(base::json::Tag<OrderEnvelope>) {
  using namespace base::json;
  return record<OrderEnvelope>("OrderEnvelope", field("order", &OrderEnvelope::order));
}
struct QuoteEnvelope {
  MurmexMonthlyUpgradeQuote quote;
};
constexpr auto json_record(base::json::Tag<QuoteEnvelope>) {
  using namespace base::json;
  return record<QuoteEnvelope>("QuoteEnvelope", field("quote", &QuoteEnvelope::quote));
}
struct ErrorEnvelope {
  std::optional<std::string> code;
};
constexpr auto json_record(base::json::Tag<ErrorEnvelope>) {
  using namespace base::json;
  return record<ErrorEnvelope>("ErrorEnvelope", field("code", &ErrorEnvelope::code));
}

bool is_rfc3339(std::string_view text) { return base::time::parse_rfc3339(text).has_value(); }
bool valid_interval(std::string_view interval) { return interval == "month" || interval == "year"; }

// The common fields of an order and its summary.
template <class O>
bool valid_order_fields(const O& o) {
  return valid_identifier(o.id, 1, 128) && valid_status(o.status) && valid_identifier(o.price_code, 1, 64) &&
         o.amount_cents != 0 && o.currency == "CNY" && valid_interval(o.billing_interval) && is_rfc3339(o.expires_at) &&
         (!o.paid_at || is_rfc3339(*o.paid_at));
}

// One billing request after the input check: bearer, bounded answer, mapped errors and
// the account check, then the envelope decoded (not yet validated).
template <class Envelope>
AuthResult<Envelope> call(const AppHandle& app, std::string method, std::string path, std::string query,
                          std::string json_body) {
  auto& state = app.state<MurmexAccountState>();
  auto authority = state.profile_authority();
  if (!authority) return auth_failure(kLoginRequired);
  struct WipeToken {
    std::string& t;
    ~WipeToken() { wipe(t); }
  } wipe_token{authority->token};

  auto& services = app.state<client::AccountServices>();
  if (!services.http) return auth_failure(kPaymentUnavailable);
  auto url = endpoint(path, services.env);
  if (!url) return std::unexpected(url.error());
  if (!query.empty()) *url += "?" + query;

  client::AccountRequest request{.method = std::move(method),
                                 .url = std::move(*url),
                                 .json_body = std::move(json_body),
                                 .bearer = authority->token,
                                 .body_is_secret = false,
                                 .skip_server_error_body = false,
                                 .follow_redirects = true,
                                 .secret_headers = {},
                                 .total_timeout = std::nullopt,
                                 .max_body_bytes = kMaxAnswerBytes};
  auto answer = services.http->send(std::move(request));
  if (!answer) return auth_failure(kTransportUnavailable);
  if (answer->status == 401) report_token_refused(app, authority->token);

  // What the answer says, before the account check replaces it.
  AuthResult<Envelope> outcome = [&]() -> AuthResult<Envelope> {
    if (answer->body_too_large) return auth_failure(kContractInvalid);
    if (answer->body_unreadable) return auth_failure(kTransportUnavailable);
    const auto parsed = base::json::parse(answer->body);
    if (answer->status < 200 || answer->status > 299) {
      std::optional<std::string> code;
      if (parsed) {
        if (auto envelope = base::json::decode_value<ErrorEnvelope>(*parsed)) code = std::move(envelope->code);
      }
      return auth_failure(map_payment_error(answer->status, code));
    }
    if (!parsed) return auth_failure(kContractInvalid);
    auto envelope = base::json::decode_value<Envelope>(*parsed);
    if (!envelope) return auth_failure(kContractInvalid);
    return std::move(*envelope);
  }();
  if (!state.matches_authority(authority->token, authority->user_id)) return auth_failure("ACCOUNT_CHANGED");
  return outcome;
}

template <class T>
AuthResult<T> validated(AuthResult<T> record, AuthResult<void> (*validate)(const T&)) {
  if (!record) return record;
  if (auto ok = validate(*record); !ok) return std::unexpected(ok.error());
  return record;
}

}  // namespace

bool valid_identifier(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_status(std::string_view status) {
  return status == "creating" || status == "pending" || status == "paid" || status == "fulfillment_pending" ||
         status == "manual_review" || status == "closed" || status == "failed" || status == "refunded";
}

AuthResult<std::string> endpoint(std::string_view path, const base::EnvLookup& env) {
  auto base = client::validated_auth_base_url(env);
  if (!base) return std::unexpected(base.error());
  auto parsed = base::url::Url::parse(*base);
  if (!parsed) return auth_failure(kPaymentUnavailable);
  auto joined = base::url::Url::parse(parsed->origin() + std::string(path));
  if (!joined) return auth_failure(kPaymentUnavailable);
  return joined->href();
}

std::string map_payment_error(int status, const std::optional<std::string>& code) {
  static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
      {"not_found", "PAYMENT_ORDER_NOT_FOUND"},
      {"already_pro", "PAYMENT_ALREADY_PRO"},
      {"invalid_price", "PAYMENT_INVALID_REQUEST"},
      {"invalid_request", "PAYMENT_INVALID_REQUEST"},
      {"provider_error", "PAYMENT_PROVIDER_UNAVAILABLE"},
      {"wechat_pay_not_configured", "PAYMENT_PROVIDER_UNAVAILABLE"},
      {"upgrade_quote_stale", "PAYMENT_UPGRADE_QUOTE_STALE"},
      {"upgrade_quote_expired", "PAYMENT_UPGRADE_QUOTE_EXPIRED"},
      {"upgrade_not_eligible", "PAYMENT_UPGRADE_NOT_ELIGIBLE"},
      {"upgrade_source_unavailable", "PAYMENT_UPGRADE_NOT_ELIGIBLE"},
      {"upgrade_source_changed", "PAYMENT_UPGRADE_SOURCE_CHANGED"},
      {"checkout_in_progress", "PAYMENT_CHECKOUT_IN_PROGRESS"},
      {"previous_order_pending", "PAYMENT_PREVIOUS_ORDER_PENDING"},
      {"order_reconciliation_failed", "PAYMENT_RECONCILIATION_PENDING"},
  };
  if (code) {
    for (const auto& [service, ours] : kCodes) {
      if (*code == service) return std::string(ours);
    }
  }
  if (status == 401 || status == 403) return std::string(kLoginRequired);
  if (status == 429) return "PAYMENT_RATE_LIMITED";
  if (status >= 500 && status <= 599) return "PAYMENT_TEMPORARILY_UNAVAILABLE";
  return std::string(kPaymentUnavailable);
}

AuthResult<void> validate_order(const MurmexPaymentOrder& order) {
  bool ok = valid_order_fields(order);
  if (ok && order.code_url) {
    const std::string& url = *order.code_url;
    ok = order.status == "pending" && url.size() >= 9 && url.size() <= 2048 && url.starts_with("weixin://");
  }
  if (!ok) return auth_failure(kContractInvalid);
  return {};
}

AuthResult<void> validate_page(const MurmexPaymentOrderPage& page) {
  bool ok = page.orders.size() <= 50 && (!page.next_cursor || valid_identifier(*page.next_cursor, 1, 512));
  for (const auto& summary : page.orders) ok = ok && valid_order_fields(summary) && is_rfc3339(summary.created_at);
  if (!ok) return auth_failure(kContractInvalid);
  return {};
}

AuthResult<void> validate_upgrade_quote(const MurmexMonthlyUpgradeQuote& q) {
  const bool ok = valid_identifier(q.id, 1, 128) && valid_identifier(q.target_price_code, 1, 64) &&
                  q.currency == "CNY" && q.annual_amount_cents != 0 && q.credit_amount_cents <= q.annual_amount_cents &&
                  q.payable_amount_cents != 0 && q.payable_amount_cents <= q.annual_amount_cents &&
                  is_rfc3339(q.membership_ends_at) && is_rfc3339(q.quota_resets_at) && is_rfc3339(q.expires_at);
  if (!ok) return auth_failure(kContractInvalid);
  return {};
}

AuthResult<MurmexPaymentOrderPage> list_payment_orders(const AppHandle& app, ListMurmexPaymentOrdersRequest request) {
  const std::uint16_t limit = request.limit.value_or(kDefaultPageLimit);
  if (limit < 1 || limit > 50 || (request.cursor && !valid_identifier(*request.cursor, 1, 512))) {
    return auth_failure(kInvalidRequest);
  }
  std::vector<std::pair<std::string, std::string>> query{{"limit", std::to_string(limit)}};
  if (request.cursor) query.emplace_back("cursor", *request.cursor);
  return validated(call<MurmexPaymentOrderPage>(app, "GET", "/api/desktop/billing/orders",
                                                base::url::form_urlencode(query), {}),
                   &validate_page);
}

AuthResult<MurmexPaymentOrder> get_payment_order(const AppHandle& app, GetMurmexPaymentOrderRequest request) {
  if (!valid_identifier(request.order_id, 1, 128)) return auth_failure(kInvalidRequest);
  auto envelope = call<OrderEnvelope>(app, "GET", std::string(kOrdersPath) + "/" + request.order_id, {}, {});
  if (!envelope) return std::unexpected(envelope.error());
  return validated(AuthResult<MurmexPaymentOrder>(std::move(envelope->order)), &validate_order);
}

AuthResult<MurmexPaymentOrder> create_payment_order(const AppHandle& app, CreateMurmexPaymentOrderRequest request) {
  if (!valid_identifier(request.price_code, 1, 64)) return auth_failure(kInvalidRequest);
  auto envelope = call<OrderEnvelope>(app, "POST", std::string(kOrdersPath), {},
                                      base::json::encode(CreateOrderBody{std::move(request.price_code)}));
  if (!envelope) return std::unexpected(envelope.error());
  return validated(AuthResult<MurmexPaymentOrder>(std::move(envelope->order)), &validate_order);
}

AuthResult<MurmexMonthlyUpgradeQuote> create_monthly_upgrade_quote(const AppHandle& app,
                                                                   CreateMurmexMonthlyUpgradeQuoteRequest request) {
  if (!valid_identifier(request.target_price_code, 1, 64)) return auth_failure(kInvalidRequest);
  auto envelope =
      call<QuoteEnvelope>(app, "POST", "/api/desktop/billing/monthly-to-yearly-upgrade/quote", {},
                          base::json::encode(QuoteRequestBody{std::move(request.target_price_code)}));
  if (!envelope) return std::unexpected(envelope.error());
  return validated(AuthResult<MurmexMonthlyUpgradeQuote>(std::move(envelope->quote)), &validate_upgrade_quote);
}

AuthResult<MurmexPaymentOrder> create_monthly_upgrade_order(const AppHandle& app,
                                                            CreateMurmexMonthlyUpgradeOrderRequest request) {
  if (!valid_identifier(request.quote_id, 1, 128)) return auth_failure(kInvalidRequest);
  auto envelope = call<OrderEnvelope>(app, "POST", "/api/desktop/billing/monthly-to-yearly-upgrade/orders", {},
                                      base::json::encode(UpgradeOrderBody{std::move(request.quote_id)}));
  if (!envelope) return std::unexpected(envelope.error());
  return validated(AuthResult<MurmexPaymentOrder>(std::move(envelope->order)), &validate_order);
}

}  // namespace app_lib::murmex_account::billing
