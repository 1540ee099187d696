// The browser sign-in return: a plain-HTTP listener on a loopback address of "localhost"
// that hands the code and state of "/murmex-auth/callback" to the pages, brings the main
// window back and answers a confirmation page.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::murmex_auth_callback {

inline constexpr std::string_view kCallbackEvent = "murmex-auth-callback";
inline constexpr std::string_view kCallbackPath = "/murmex-auth/callback";
inline constexpr std::string_view kSuccessPath = "/murmex-auth/success";

// The address of the running listener; set by the first successful start and kept.
struct MurmexAuthCallbackState {
  std::mutex mu;
  std::optional<std::string> url;
};

struct MurmexAuthCallbackPayload {
  std::string code;
  std::string state;
};
constexpr auto json_record(base::json::Tag<MurmexAuthCallbackPayload>) {
  using namespace base::json;
  using P = MurmexAuthCallbackPayload;
  return record<P>("MurmexAuthCallbackPayload", field("code", &P::code), field("state", &P::state));
}

struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
};

// The query as form encoding ("+" is a space, escapes decoded). Unknown keys are
// ignored; a repeated "code" or "state", or a value that does not decode to UTF-8,
// makes it unreadable.
[[nodiscard]] base::Result<CallbackQuery> parse_callback_query(std::string_view query);

// The pages, as sent.
[[nodiscard]] std::string_view missing_parameter_page();
[[nodiscard]] std::string_view success_page();

// An answer of the listener: status, headers and body (empty for HEAD).
struct CallbackResponse {
  int status = 200;
  std::optional<std::string> content_type{};
  std::optional<std::string> location{};
  std::optional<std::string> allow{};
  std::string body{};
};

// Routes one request (method and target as received); emits the event and schedules
// the window restore for a complete callback.
[[nodiscard]] CallbackResponse handle_request(const AppHandle& app, std::string_view method, std::string_view target);

// Queues on the main thread: show, unminimise and focus the window "main". Warnings only.
void restore_main_window_after_callback(const AppHandle& app);

// The resolved addresses, in order, that the listener may bind: loopback ones only, so a
// hosts file that maps "localhost" elsewhere cannot put the listener on a network.
[[nodiscard]] std::vector<std::string> bindable_addresses(const std::vector<std::string>& resolved);

// Starts the listener once and returns "http://localhost:<port>/murmex-auth/callback".
// Binds only loopback addresses of "localhost". Errors are plain texts.
[[nodiscard]] base::Result<std::string> ensure_murmex_auth_callback_url(const AppHandle& app);

}  // namespace app_lib::murmex_auth_callback
