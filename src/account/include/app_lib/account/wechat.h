// WeChat QR login: the one current attempt with its generation and claim flag, the
// account service's QR login steps, the QR image download and the session cookie.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_lib/account/state.h"
#include "app_lib/app_handle_fwd.h"
#include "base/json/codec.h"

namespace app_lib::murmex_account::wechat {

inline constexpr std::size_t kMaxQrImageBytes = 2'097'152;

inline constexpr std::string_view kWeChatUnavailable = "WECHAT_UNAVAILABLE";
inline constexpr std::string_view kQrImageInvalid = "WECHAT_QR_IMAGE_INVALID";
inline constexpr std::string_view kExchangeFailed = "WECHAT_EXCHANGE_FAILED";
inline constexpr std::string_view kAttemptExpired = "WECHAT_ATTEMPT_EXPIRED";
inline constexpr std::string_view kExchanging = "WECHAT_EXCHANGING";

enum class WeChatQrStatus { pending, scanned, exchanging, expired, failed };
constexpr auto json_enum(base::json::Tag<WeChatQrStatus>) {
  using namespace base::json;
  return enumeration<WeChatQrStatus>(
      "WeChatQrStatus", enumerator(WeChatQrStatus::pending, "pending"), enumerator(WeChatQrStatus::scanned, "scanned"),
      enumerator(WeChatQrStatus::exchanging, "exchanging"), enumerator(WeChatQrStatus::expired, "expired"),
      enumerator(WeChatQrStatus::failed, "failed"));
}

struct WeChatQrAttemptProjection {
  std::string attempt_id;
  std::string qr_image_data_url;
  std::string expires_at;
  std::uint64_t poll_interval_seconds = 0;
  WeChatQrStatus status = WeChatQrStatus::pending;
};
constexpr auto json_record(base::json::Tag<WeChatQrAttemptProjection>) {
  using namespace base::json;
  using P = WeChatQrAttemptProjection;
  return record<P>("WeChatQrAttemptProjection", field("attemptId", &P::attempt_id),
                   field("qrImageDataUrl", &P::qr_image_data_url), field("expiresAt", &P::expires_at),
                   field("pollIntervalSeconds", &P::poll_interval_seconds), field("status", &P::status));
}

struct WeChatQrPollProjection {
  WeChatQrStatus status = WeChatQrStatus::pending;
  std::optional<MurmexAccountProjection> account;
};
constexpr auto json_record(base::json::Tag<WeChatQrPollProjection>) {
  using namespace base::json;
  using P = WeChatQrPollProjection;
  return record<P>("WeChatQrPollProjection", field("status", &P::status), field("account", &P::account));
}

// The page's argument of a poll.
struct PollArgs {
  std::string attempt_id;
};
constexpr auto json_record(base::json::Tag<PollArgs>) {
  using namespace base::json;
  return record<PollArgs>("PollArgs", field("attemptId", &PollArgs::attempt_id));
}

struct StatusResponse {
  std::string status;
  std::optional<bool> can_exchange;
};
constexpr auto json_record(base::json::Tag<StatusResponse>) {
  using namespace base::json;
  return record<StatusResponse>("StatusResponse", field("status", &StatusResponse::status),
                                field("canExchange", &StatusResponse::can_exchange));
}

// One attempt as the process keeps it. The exchange token goes only to the account service.
struct WeChatAttempt {
  std::string attempt_id;
  std::string exchange_token;
  std::string expires_at;
  std::uint64_t poll_interval_seconds = 2;
  std::uint64_t generation = 0;
  bool exchange_claimed = false;
};

// The current attempt and its generation behind one lock, held only inside each
// operation and never across a network wait. Thread-safe.
class WeChatQrLoginState {
 public:
  WeChatQrLoginState() = default;
  ~WeChatQrLoginState();
  WeChatQrLoginState(const WeChatQrLoginState&) = delete;
  WeChatQrLoginState& operator=(const WeChatQrLoginState&) = delete;

  // Next generation; the current attempt is discarded.
  [[nodiscard]] std::uint64_t begin_replacement();
  // Installs `attempt` stamped with `generation` when that is still the current one.
  [[nodiscard]] bool install(std::uint64_t generation, WeChatAttempt attempt);
  [[nodiscard]] AuthResult<WeChatAttempt> snapshot(std::string_view attempt_id) const;
  // "WECHAT_ATTEMPT_EXPIRED", "WECHAT_EXCHANGING" (already claimed), or the claimed copy.
  [[nodiscard]] AuthResult<WeChatAttempt> claim_exchange(std::string_view attempt_id);
  // Saves `credential` while `claimed` is still current and claimed, then removes the
  // attempt (saved or not). "WECHAT_ATTEMPT_EXPIRED" when no longer current.
  [[nodiscard]] AuthResult<MurmexAccountProjection> commit_exchange(const WeChatAttempt& claimed,
                                                                    MurmexAccountState& account,
                                                                    StoredCredential credential);
  void clear_if_current(const WeChatAttempt& copy);
  // Next generation; the current attempt is discarded.
  void cancel();

  [[nodiscard]] std::uint64_t generation() const;
  [[nodiscard]] bool has_attempt() const;

 private:
  mutable std::mutex mu_;
  std::optional<WeChatAttempt> attempt_;
  std::uint64_t generation_ = 0;
};

// By "canExchange", then "status" (exact case).
[[nodiscard]] WeChatQrStatus normalize_status(const StatusResponse& response);
// Parses as a URL: scheme "https" and host exactly `qr_host`.
[[nodiscard]] bool is_allowed_qr_url(std::string_view url, std::string_view qr_host);
// "image/png", "image/jpeg" (also for "image/jpg"), "image/gif" or "image/webp"; none
// for anything else, a missing header or bytes outside tab and 0x20..0x7E.
[[nodiscard]] std::optional<std::string> supported_image_media_type(std::optional<std::string_view> content_type);
// The first acceptable "better-auth.session_token" or "__Secure-better-auth.session_token"
// pair among the Set-Cookie values, exactly as received.
[[nodiscard]] std::optional<std::string> extract_session_cookie(const std::vector<std::string_view>& set_cookie);
// 2 when absent, then clamped to 1..10.
[[nodiscard]] std::uint64_t poll_interval(std::optional<std::uint64_t> seconds);

// The QR image as a data URL, or "WECHAT_QR_IMAGE_INVALID".
[[nodiscard]] AuthResult<std::string> download_qr_image(const AppHandle& app, std::string_view qr_url);

// The commands (create and poll block; cancel never fails).
[[nodiscard]] AuthResult<WeChatQrAttemptProjection> create_qr_login(const AppHandle& app);
[[nodiscard]] AuthResult<WeChatQrPollProjection> poll_qr_login(const AppHandle& app, PollArgs args);
void cancel_qr_login(const AppHandle& app);

}  // namespace app_lib::murmex_account::wechat
