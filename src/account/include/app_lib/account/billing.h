// Desktop billing: WeChat Pay orders (list, fetch, create) and the monthly-to-yearly
// upgrade (quote, order), relayed to the account service with the account's bearer and
// every answer checked against its contract and against the account that asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/account/state.h"
#include "app_lib/app_handle_fwd.h"
#include "base/env.h"
#include "base/json/codec.h"

namespace app_lib::murmex_account::billing {

struct ListMurmexPaymentOrdersRequest {
  std::optional<std::string> cursor;
  std::optional<std::uint16_t> limit;
};
constexpr auto json_record(base::json::Tag<ListMurmexPaymentOrdersRequest>) {
  using namespace base::json;
  using R = ListMurmexPaymentOrdersRequest;
  return record<R>("ListMurmexPaymentOrdersRequest", field("cursor", &R::cursor), field("limit", &R::limit));
}
struct GetMurmexPaymentOrderRequest {
  std::string order_id;
};
constexpr auto json_record(base::json::Tag<GetMurmexPaymentOrderRequest>) {
  using namespace base::json;
  return record<GetMurmexPaymentOrderRequest>("GetMurmexPaymentOrderRequest",
                                              field("orderId", &GetMurmexPaymentOrderRequest::order_id));
}
struct CreateMurmexPaymentOrderRequest {
  std::string price_code;
};
constexpr auto json_record(base::json::Tag<CreateMurmexPaymentOrderRequest>) {
  using namespace base::json;
  return record<CreateMurmexPaymentOrderRequest>("CreateMurmexPaymentOrderRequest",
                                                 field("priceCode", &CreateMurmexPaymentOrderRequest::price_code));
}
struct CreateMurmexMonthlyUpgradeQuoteRequest {
  std::string target_price_code;
};
constexpr auto json_record(base::json::Tag<CreateMurmexMonthlyUpgradeQuoteRequest>) {
  using namespace base::json;
  using R = CreateMurmexMonthlyUpgradeQuoteRequest;
  return record<R>("CreateMurmexMonthlyUpgradeQuoteRequest", field("targetPriceCode", &R::target_price_code));
}
struct CreateMurmexMonthlyUpgradeOrderRequest {
  std::string quote_id;
};
constexpr auto json_record(base::json::Tag<CreateMurmexMonthlyUpgradeOrderRequest>) {
  using namespace base::json;
  using R = CreateMurmexMonthlyUpgradeOrderRequest;
  return record<R>("CreateMurmexMonthlyUpgradeOrderRequest", field("quoteId", &R::quote_id));
}

struct MurmexPaymentOrder {
  std::string id;
  std::string status;
  std::string price_code;
  std::uint64_t amount_cents = 0;
  std::string currency;
  std::string billing_interval;
  std::optional<std::string> code_url;
  std::string expires_at;
  std::optional<std::string> paid_at;
};
constexpr auto json_record(base::json::Tag<MurmexPaymentOrder>) {
  using namespace base::json;
  using O = MurmexPaymentOrder;
  return record<O>("MurmexPaymentOrder", field("id", &O::id), field("status", &O::status),
                   field("priceCode", &O::price_code), field("amountCents", &O::amount_cents),
                   field("currency", &O::currency), field("billingInterval", &O::billing_interval),
                   field("codeUrl", &O::code_url), field("expiresAt", &O::expires_at), field("paidAt", &O::paid_at));
}

struct MurmexPaymentOrderSummary {
  std::string id;
  std::string status;
  std::string price_code;
  std::uint64_t amount_cents = 0;
  std::string currency;
  std::string billing_interval;
  std::string created_at;
  std::string expires_at;
  std::optional<std::string> paid_at;
};
constexpr auto json_record(base::json::Tag<MurmexPaymentOrderSummary>) {
  using namespace base::json;
  using O = MurmexPaymentOrderSummary;
  return record<O>("MurmexPaymentOrderSummary", field("id", &O::id), field("status", &O::status),
                   field("priceCode", &O::price_code), field("amountCents", &O::amount_cents),
                   field("currency", &O::currency), field("billingInterval", &O::billing_interval),
                   field("createdAt", &O::created_at), field("expiresAt", &O::expires_at),
                   field("paidAt", &O::paid_at));
}

struct MurmexPaymentOrderPage {
  std::vector<MurmexPaymentOrderSummary> orders;
  std::optional<std::string> next_cursor;
};
constexpr auto json_record(base::json::Tag<MurmexPaymentOrderPage>) {
  using namespace base::json;
  using P = MurmexPaymentOrderPage;
  return record<P>("MurmexPaymentOrderPage", field("orders", &P::orders), field("nextCursor", &P::next_cursor));
}

struct MurmexMonthlyUpgradeQuote {
  std::string id;
  std::string target_price_code;
  std::string currency;
  std::uint64_t annual_amount_cents = 0;
  std::uint64_t credit_amount_cents = 0;
  std::uint64_t payable_amount_cents = 0;
  std::string membership_ends_at;
  std::string quota_resets_at;
  std::string expires_at;
};
constexpr auto json_record(base::json::Tag<MurmexMonthlyUpgradeQuote>) {
  using namespace base::json;
  using Q = MurmexMonthlyUpgradeQuote;
  return record<Q>("MurmexMonthlyUpgradeQuote", field("id", &Q::id), field("targetPriceCode", &Q::target_price_code),
                   field("currency", &Q::currency), field("annualAmountCents", &Q::annual_amount_cents),
                   field("creditAmountCents", &Q::credit_amount_cents),
                   field("payableAmountCents", &Q::payable_amount_cents),
                   field("membershipEndsAt", &Q::membership_ends_at), field("quotaResetsAt", &Q::quota_resets_at),
                   field("expiresAt", &Q::expires_at));
}

inline constexpr std::size_t kMaxAnswerBytes = 65'536;
inline constexpr std::uint16_t kDefaultPageLimit = 20;

// Bytes from `min` to `max`, each an ASCII letter, digit, "-", "." or "_".
[[nodiscard]] bool valid_identifier(std::string_view text, std::size_t min, std::size_t max);
// One of the order statuses (exact case).
[[nodiscard]] bool valid_status(std::string_view status);

// The base URL with its whole path replaced by `path`, without query or fragment.
// "AUTH_UNAVAILABLE" for an unusable base, "PAYMENT_UNAVAILABLE" for one that does not parse.
[[nodiscard]] AuthResult<std::string> endpoint(std::string_view path, const base::EnvLookup& env);

// The service code (exact case) first, then the status.
[[nodiscard]] std::string map_payment_error(int status, const std::optional<std::string>& code);

[[nodiscard]] AuthResult<void> validate_order(const MurmexPaymentOrder& order);
[[nodiscard]] AuthResult<void> validate_page(const MurmexPaymentOrderPage& page);
[[nodiscard]] AuthResult<void> validate_upgrade_quote(const MurmexMonthlyUpgradeQuote& quote);

// The blocking commands; they keep nothing and log nothing.
[[nodiscard]] AuthResult<MurmexPaymentOrderPage> list_payment_orders(const AppHandle& app,
                                                                     ListMurmexPaymentOrdersRequest request);
[[nodiscard]] AuthResult<MurmexPaymentOrder> get_payment_order(const AppHandle& app, GetMurmexPaymentOrderRequest request);
[[nodiscard]] AuthResult<MurmexPaymentOrder> create_payment_order(const AppHandle& app,
                                                                  CreateMurmexPaymentOrderRequest request);
[[nodiscard]] AuthResult<MurmexMonthlyUpgradeQuote> create_monthly_upgrade_quote(
    const AppHandle& app, CreateMurmexMonthlyUpgradeQuoteRequest request);
[[nodiscard]] AuthResult<MurmexPaymentOrder> create_monthly_upgrade_order(const AppHandle& app,
                                                                          CreateMurmexMonthlyUpgradeOrderRequest request);

}  // namespace app_lib::murmex_account::billing
