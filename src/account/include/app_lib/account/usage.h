// The account's usage summary: quota, usage totals, subscription and plan catalogue, as
// the account service's contract version 2 gives them, checked and passed to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/account/state.h"
#include "app_lib/app_handle_fwd.h"
#include "base/json/codec.h"

namespace app_lib::murmex_account::usage {

enum class MurmexQuotaUnit { recognized_character };
enum class MurmexMeterCode { asr_text_chars_v1 };
enum class MurmexQuotaInterval { calendar_month };
enum class MurmexRolloverPolicy { none };
enum class MurmexOveragePolicy { block };
enum class MurmexBillingInterval { none, month, year };

constexpr auto json_enum(base::json::Tag<MurmexQuotaUnit>) {
  using namespace base::json;
  return enumeration<MurmexQuotaUnit>("MurmexQuotaUnit",
                                      enumerator(MurmexQuotaUnit::recognized_character, "recognized_character"));
}
constexpr auto json_enum(base::json::Tag<MurmexMeterCode>) {
  using namespace base::json;
  return enumeration<MurmexMeterCode>("MurmexMeterCode",
                                      enumerator(MurmexMeterCode::asr_text_chars_v1, "asr_text_chars_v1"));
}
constexpr auto json_enum(base::json::Tag<MurmexQuotaInterval>) {
  using namespace base::json;
  return enumeration<MurmexQuotaInterval>("MurmexQuotaInterval",
                                          enumerator(MurmexQuotaInterval::calendar_month, "calendar_month"));
}
constexpr auto json_enum(base::json::Tag<MurmexRolloverPolicy>) {
  using namespace base::json;
  return enumeration<MurmexRolloverPolicy>("MurmexRolloverPolicy", enumerator(MurmexRolloverPolicy::none, "none"));
}
constexpr auto json_enum(base::json::Tag<MurmexOveragePolicy>) {
  using namespace base::json;
  return enumeration<MurmexOveragePolicy>("MurmexOveragePolicy", enumerator(MurmexOveragePolicy::block, "block"));
}
constexpr auto json_enum(base::json::Tag<MurmexBillingInterval>) {
  using namespace base::json;
  return enumeration<MurmexBillingInterval>("MurmexBillingInterval", enumerator(MurmexBillingInterval::none, "none"),
                                            enumerator(MurmexBillingInterval::month, "month"),
                                            enumerator(MurmexBillingInterval::year, "year"));
}

struct MurmexQuotaSummary {
  MurmexQuotaUnit unit_type{};
  MurmexMeterCode meter_code{};
  std::uint64_t limit_units = 0;
  std::uint64_t used_units = 0;
  std::uint64_t remaining_units = 0;
  std::optional<std::string> period_start;
  std::optional<std::string> reset_at;
};
constexpr auto json_record(base::json::Tag<MurmexQuotaSummary>) {
  using namespace base::json;
  using Q = MurmexQuotaSummary;
  return record<Q>("MurmexQuotaSummary", field("unitType", &Q::unit_type), field("meterCode", &Q::meter_code),
                   field("limitUnits", &Q::limit_units), field("usedUnits", &Q::used_units),
                   field("remainingUnits", &Q::remaining_units), field("periodStart", &Q::period_start),
                   field("resetAt", &Q::reset_at));
}

struct MurmexUsageTelemetry {
  std::uint64_t recognized_characters = 0;
  std::uint64_t duration_ms = 0;
};
constexpr auto json_record(base::json::Tag<MurmexUsageTelemetry>) {
  using namespace base::json;
  using T = MurmexUsageTelemetry;
  return record<T>("MurmexUsageTelemetry", field("recognizedCharacters", &T::recognized_characters),
                   field("durationMs", &T::duration_ms));
}

struct MurmexSubscriptionSummary {
  std::string id;
  std::string plan_code;
  std::string plan_name;
  std::string status;
  std::optional<MurmexBillingInterval> billing_interval;
  std::string commercial_period_end;
  std::optional<std::string> price_code;
};
constexpr auto json_record(base::json::Tag<MurmexSubscriptionSummary>) {
  using namespace base::json;
  using S = MurmexSubscriptionSummary;
  return record<S>("MurmexSubscriptionSummary", field("id", &S::id), field("planCode", &S::plan_code),
                   field("planName", &S::plan_name), field("status", &S::status),
                   field("billingInterval", &S::billing_interval),
                   field("commercialPeriodEnd", &S::commercial_period_end), field("priceCode", &S::price_code));
}

struct MurmexCatalogPrice {
  std::string code;
  std::uint64_t amount_cents = 0;
  std::string currency;
  MurmexBillingInterval billing_interval{};
};
constexpr auto json_record(base::json::Tag<MurmexCatalogPrice>) {
  using namespace base::json;
  using P = MurmexCatalogPrice;
  return record<P>("MurmexCatalogPrice", field("code", &P::code), field("amountCents", &P::amount_cents),
                   field("currency", &P::currency), field("billingInterval", &P::billing_interval));
}

struct MurmexCatalogPlan {
  std::string id;
  std::string code;
  std::string name;
  std::string plan_version_id;
  MurmexQuotaUnit unit_type{};
  MurmexMeterCode meter_code{};
  std::uint64_t quota_limit = 0;
  MurmexQuotaInterval quota_interval{};
  MurmexRolloverPolicy rollover_policy{};
  MurmexOveragePolicy overage_policy{};
  base::json::Value features;  // any JSON, passed through
  std::vector<MurmexCatalogPrice> prices;
};
constexpr auto json_record(base::json::Tag<MurmexCatalogPlan>) {
  using namespace base::json;
  using P = MurmexCatalogPlan;
  return record<P>("MurmexCatalogPlan", field("id", &P::id), field("code", &P::code), field("name", &P::name),
                   field("planVersionId", &P::plan_version_id), field("unitType", &P::unit_type),
                   field("meterCode", &P::meter_code), field("quotaLimit", &P::quota_limit),
                   field("quotaInterval", &P::quota_interval), field("rolloverPolicy", &P::rollover_policy),
                   field("overagePolicy", &P::overage_policy), field("features", &P::features),
                   field("prices", &P::prices));
}

struct MurmexCatalogSummary {
  std::vector<MurmexCatalogPlan> plans;
};
constexpr auto json_record(base::json::Tag<MurmexCatalogSummary>) {
  using namespace base::json;
  return record<MurmexCatalogSummary>("MurmexCatalogSummary", field("plans", &MurmexCatalogSummary::plans));
}

struct MurmexUsageSummary {
  std::uint8_t version = 0;
  MurmexQuotaSummary quota;
  MurmexUsageTelemetry usage;
  std::optional<MurmexSubscriptionSummary> subscription;
  MurmexCatalogSummary catalog;
};
constexpr auto json_record(base::json::Tag<MurmexUsageSummary>) {
  using namespace base::json;
  using U = MurmexUsageSummary;
  return record<U>("MurmexUsageSummary", field("version", &U::version), field("quota", &U::quota),
                   field("usage", &U::usage), field("subscription", &U::subscription),
                   field("catalog", &U::catalog));
}

inline constexpr std::string_view kUsageContractInvalid = "USAGE_CONTRACT_INVALID";

// Decoded by the records above, version 2, remaining = limit - used; else
// "USAGE_CONTRACT_INVALID".
[[nodiscard]] AuthResult<MurmexUsageSummary> decode_summary(const base::json::Value& body);

// The answer's status alone, for statuses outside 200..299.
[[nodiscard]] std::string map_usage_status(int status);

// The blocking command: GET "/api/billing/usage" with the bearer, on the shared account
// client with the usage time-out. Logs nothing.
[[nodiscard]] AuthResult<MurmexUsageSummary> fetch_account_usage(const AppHandle& app);

}  // namespace app_lib::murmex_account::usage
