// WeChat QR login: the attempt store, the account service's create, status, exchange and
// session steps, and the checked download of the QR image.
#include "app_lib/account/wechat.h"

#include "app_lib/account/client.h"
#include "app_lib/app_handle.h"
#include "base/json/secret.h"
#include "base/hash.h"
#include "base/http/headers.h"
#include "base/text.h"
#include "base/url.h"

namespace app_lib::murmex_account::wechat {
namespace {

struct CreateResponse {
  std::string attempt_id;
  std::string qr_url;
  std::string exchange_token;
  std::string expires_at;
  std::optional<std::uint64_t> poll_interval_seconds;
};
constexpr auto json_record(base::json::Tag<CreateResponse>) {
  using namespace base::json;
  using R = CreateResponse;
  return record<R>("CreateResponse", field("attemptId", &R::attempt_id), field("qrUrl", &R::qr_url),
                   field("exchangeToken", &R::exchange_token), field("expiresAt", &R::expires_at),
                   field("pollIntervalSeconds", &R::poll_interval_seconds));
}

struct ExchangeResponse {
  bool ok = false;
};
constexpr auto json_record(base::json::Tag<ExchangeResponse>) {
  using namespace base::json;
  return record<ExchangeResponse>("ExchangeResponse", field("ok", &ExchangeResponse::ok));
}

struct BetterAuthSession {
  std::string token;
  std::string expires_at;
};
constexpr auto json_record(base::json::Tag<BetterAuthSession>) {
  using namespace base::json;
  return record<BetterAuthSession>("BetterAuthSession", field("token", &BetterAuthSession::token),
                                   field("expiresAt", &BetterAuthSession::expires_at));
}

struct BetterAuthSessionResponse {
  BetterAuthSession session;
  MurmexAccountUser user;
};
constexpr auto json_record(base::json::Tag<BetterAuthSessionResponse>) {
  using namespace base::json;
  using R = BetterAuthSessionResponse;
  return record<R>("BetterAuthSessionResponse", field("session", &R::session), field("user", &R::user));
}

// "attemptId" before "exchangeToken".
struct AttemptBody {
  std::string attempt_id;
  std::string exchange_token;
};
constexpr auto json_record(base::json::Tag<AttemptBody>) {
  using namespace base::json;
  return record<AttemptBody>("AttemptBody", field("attemptId", &AttemptBody::attempt_id),
                             field("exchangeToken", &AttemptBody::exchange_token));
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// The code of a failed status for every account-service step; `fallback` for the rest.
std::string status_code(int status, std::string_view fallback) {
  if (status == 404 || (status >= 500 && status <= 599)) return std::string(kWeChatUnavailable);
  if (status == 429) return "RATE_LIMITED";
  return std::string(fallback);
}

struct Step {
  client::AccountServices& services;
  std::string base;
};

AuthResult<Step> step_of(const AppHandle& app, std::string_view unavailable) {
  auto& services = app.state<client::AccountServices>();
  if (!services.http) return auth_failure(unavailable);
  auto base = client::validated_auth_base_url(services.env);
  if (!base) return std::unexpected(base.error());
  return Step{services, std::move(*base)};
}

// One account-service request without redirects; the answer or the code ending the step.
AuthResult<client::AccountAnswer> send(const Step& step, std::string method, std::string_view path,
                                       std::string json_body, std::string_view fallback,
                                       std::vector<std::pair<std::string, std::string>> secret_headers = {}) {
  client::AccountRequest request{.method = std::move(method),
                                 .url = step.base + std::string(path),
                                 .json_body = std::move(json_body),
                                 .bearer = std::nullopt,
                                 .body_is_secret = true,
                                 .skip_server_error_body = true,
                                 .follow_redirects = false,
                                 .secret_headers = std::move(secret_headers)};
  auto answer = step.services.http->send(std::move(request));
  if (!answer) return auth_failure(fallback);
  return std::move(*answer);
}

// A 2xx answer's body as the record T; every other answer by its status.
template <class T>
AuthResult<T> decode_json(const client::AccountAnswer& answer, std::string_view fallback) {
  if (!is_success(answer.status)) return auth_failure(status_code(answer.status, fallback));
  if (answer.body_unreadable) return auth_failure(fallback);
  auto parsed = base::json::parse(answer.body);
  if (!parsed) return auth_failure(fallback);
  // The tree may hold a token (the exchange token, the session token): wiped as it goes.
  const AnswerWipe wiped{nullptr, nullptr, &*parsed};
  auto decoded = base::json::decode_value<T>(*parsed);
  if (!decoded) return auth_failure(fallback);
  return std::move(*decoded);
}

std::string attempt_body(const WeChatAttempt& attempt) {
  AttemptBody body{attempt.attempt_id, attempt.exchange_token};
  std::string json = base::json::encode_secret(body);
  wipe(body.exchange_token);
  return json;
}

bool printable_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::vector<std::string_view> header_values(const client::AccountAnswer& answer, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : answer.headers) {
    if (base::http::iequals(key, name)) values.emplace_back(value);
  }
  return values;
}

AuthResult<StoredCredential> exchange_attempt(const AppHandle& app, const WeChatAttempt& claimed) {
  auto step = step_of(app, kWeChatUnavailable);
  if (!step) return std::unexpected(step.error());
  auto exchanged = send(*step, "POST", "/api/wechat/qr-login/exchange", attempt_body(claimed), kExchangeFailed);
  if (!exchanged) return std::unexpected(exchanged.error());
  // Its Set-Cookie carries the session token.
  const AnswerWipe wiped_exchange{&exchanged->body, &exchanged->headers, nullptr};
  if (!is_success(exchanged->status)) return auth_failure(status_code(exchanged->status, kExchangeFailed));
  auto cookie = extract_session_cookie(header_values(*exchanged, "Set-Cookie"));
  if (!cookie) return auth_failure(kExchangeFailed);
  struct WipeCookie {
    std::string& c;
    ~WipeCookie() { wipe(c); }
  } wipe_cookie{*cookie};
  auto ok = decode_json<ExchangeResponse>(*exchanged, kExchangeFailed);
  if (!ok) return std::unexpected(ok.error());
  if (!ok->ok) return auth_failure(kExchangeFailed);

  auto looked_up = send(*step, "GET", "/api/auth/get-session", {}, kExchangeFailed, {{"Cookie", *cookie}});
  if (!looked_up) return std::unexpected(looked_up.error());
  const AnswerWipe wiped_session{&looked_up->body, &looked_up->headers, nullptr};
  auto session = decode_json<BetterAuthSessionResponse>(*looked_up, kExchangeFailed);
  if (!session) return std::unexpected(session.error());
  if (base::text::is_blank(session->session.token) || base::text::is_blank(session->user.id)) {
    wipe(session->session.token);
    return auth_failure(kExchangeFailed);
  }
  return StoredCredential{std::move(session->user), std::move(session->session.token),
                          std::move(session->session.expires_at)};
}

}  // namespace

WeChatQrLoginState::~WeChatQrLoginState() {
  if (attempt_) wipe(attempt_->exchange_token);
}

std::uint64_t WeChatQrLoginState::begin_replacement() {
  std::lock_guard lock(mu_);
  ++generation_;
  if (attempt_) wipe(attempt_->exchange_token);
  attempt_.reset();
  return generation_;
}

bool WeChatQrLoginState::install(std::uint64_t generation, WeChatAttempt attempt) {
  std::lock_guard lock(mu_);
  if (generation_ != generation) {
    wipe(attempt.exchange_token);
    return false;
  }
  attempt.generation = generation;
  if (attempt_) wipe(attempt_->exchange_token);
  attempt_ = std::move(attempt);
  return true;
}

AuthResult<WeChatAttempt> WeChatQrLoginState::snapshot(std::string_view attempt_id) const {
  std::lock_guard lock(mu_);
  if (!attempt_ || attempt_->attempt_id != attempt_id) return auth_failure(kAttemptExpired);
  return *attempt_;
}

AuthResult<WeChatAttempt> WeChatQrLoginState::claim_exchange(std::string_view attempt_id) {
  std::lock_guard lock(mu_);
  if (!attempt_ || attempt_->attempt_id != attempt_id) return auth_failure(kAttemptExpired);
  if (attempt_->exchange_claimed) return auth_failure(kExchanging);
  attempt_->exchange_claimed = true;
  return *attempt_;
}

AuthResult<MurmexAccountProjection> WeChatQrLoginState::commit_exchange(const WeChatAttempt& claimed,
                                                                        MurmexAccountState& account,
                                                                        StoredCredential credential) {
  // Held across the save (a keychain write, no network wait) so that a cancel cannot
  // slip in between the check and the save.
  std::lock_guard lock(mu_);
  if (generation_ != claimed.generation || !attempt_ || attempt_->attempt_id != claimed.attempt_id ||
      !attempt_->exchange_claimed) {
    wipe(credential.access_token);
    return auth_failure(kAttemptExpired);
  }
  auto saved = account.save(std::move(credential));
  wipe(attempt_->exchange_token);
  attempt_.reset();
  if (!saved) return auth_failure(kSecureStoreUnavailable);
  return std::move(*saved);
}

void WeChatQrLoginState::clear_if_current(const WeChatAttempt& copy) {
  std::lock_guard lock(mu_);
  if (generation_ == copy.generation && attempt_ && attempt_->attempt_id == copy.attempt_id) {
    wipe(attempt_->exchange_token);
    attempt_.reset();
  }
}

void WeChatQrLoginState::cancel() { (void)begin_replacement(); }

std::uint64_t WeChatQrLoginState::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool WeChatQrLoginState::has_attempt() const {
  std::lock_guard lock(mu_);
  return attempt_.has_value();
}

WeChatQrStatus normalize_status(const StatusResponse& response) {
  if (response.can_exchange == true) return WeChatQrStatus::exchanging;
  const std::string& s = response.status;
  if (s == "pending") return WeChatQrStatus::pending;
  if (s == "scanned") return WeChatQrStatus::scanned;
  if (s == "confirmed") return WeChatQrStatus::exchanging;
  if (s == "expired" || s == "consumed" || s == "not_found" || s == "invalid_token") return WeChatQrStatus::expired;
  return WeChatQrStatus::failed;
}

bool is_allowed_qr_url(std::string_view url, std::string_view qr_host) {
  auto parsed = base::url::Url::parse(url);
  return parsed && parsed->scheme() == "https" && parsed->host() == qr_host;
}

std::optional<std::string> supported_image_media_type(std::optional<std::string_view> content_type) {
  if (!content_type || !printable_header_value(*content_type)) return std::nullopt;
  std::string_view essence = content_type->substr(0, content_type->find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  if (essence == "image/png") return "image/png";
  if (essence == "image/jpeg" || essence == "image/jpg") return "image/jpeg";
  if (essence == "image/gif") return "image/gif";
  if (essence == "image/webp") return "image/webp";
  return std::nullopt;
}

std::optional<std::string> extract_session_cookie(const std::vector<std::string_view>& set_cookie) {
  for (std::string_view value : set_cookie) {
    if (!printable_header_value(value)) continue;
    const std::string_view pair = value.substr(0, value.find(';'));
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = pair.substr(0, eq);
    if ((name == "__Secure-better-auth.session_token" || name == "better-auth.session_token") &&
        eq + 1 < pair.size()) {
      return std::string(pair);
    }
  }
  return std::nullopt;
}

std::uint64_t poll_interval(std::optional<std::uint64_t> seconds) {
  return std::clamp<std::uint64_t>(seconds.value_or(2), 1, 10);
}

AuthResult<std::string> download_qr_image(const AppHandle& app, std::string_view qr_url) {
  auto& services = app.state<client::AccountServices>();
  if (!services.http || !is_allowed_qr_url(qr_url, services.wechat_qr_host)) return auth_failure(kQrImageInvalid);
  client::AccountRequest request{.method = "GET",
                                 .url = std::string(qr_url),
                                 .json_body = {},
                                 .bearer = std::nullopt,
                                 .body_is_secret = false,
                                 .skip_server_error_body = true,
                                 .follow_redirects = false,
                                 .secret_headers = {},
                                 .total_timeout = std::nullopt,
                                 .max_body_bytes = kMaxQrImageBytes};
  auto answer = services.http->send(std::move(request));
  if (!answer || !is_success(answer->status) || !is_allowed_qr_url(answer->url, services.wechat_qr_host) ||
      answer->body_unreadable || answer->body.empty()) {
    return auth_failure(kQrImageInvalid);
  }
  auto types = header_values(*answer, "Content-Type");
  auto media_type = supported_image_media_type(types.empty() ? std::nullopt : std::optional(types.front()));
  if (!media_type) return auth_failure(kQrImageInvalid);
  return "data:" + *media_type + ";base64," + base::hash::base64_encode(base::hash::as_bytes(answer->body));
}

AuthResult<WeChatQrAttemptProjection> create_qr_login(const AppHandle& app) {
  auto& store = app.state<WeChatQrLoginState>();
  const std::uint64_t generation = store.begin_replacement();
  auto step = step_of(app, kWeChatUnavailable);
  if (!step) return std::unexpected(step.error());
  auto answer = send(*step, "POST", "/api/wechat/qr-login/create", "{}", kWeChatUnavailable);
  if (!answer) return std::unexpected(answer.error());
  auto created = decode_json<CreateResponse>(*answer, kWeChatUnavailable);
  wipe(answer->body);
  if (!created) return std::unexpected(created.error());
  struct WipeToken {
    std::string& t;
    ~WipeToken() { wipe(t); }
  } wipe_token{created->exchange_token};

  auto image = download_qr_image(app, created->qr_url);
  if (!image) return std::unexpected(image.error());
  WeChatAttempt attempt{created->attempt_id, created->exchange_token, created->expires_at,
                        poll_interval(created->poll_interval_seconds), 0, false};
  const std::uint64_t interval = attempt.poll_interval_seconds;
  if (!store.install(generation, std::move(attempt))) return auth_failure(kAttemptExpired);
  return WeChatQrAttemptProjection{std::move(created->attempt_id), std::move(*image), std::move(created->expires_at),
                                   interval, WeChatQrStatus::pending};
}

AuthResult<WeChatQrPollProjection> poll_qr_login(const AppHandle& app, PollArgs args) {
  auto& store = app.state<WeChatQrLoginState>();
  auto snapshot = store.snapshot(args.attempt_id);
  if (!snapshot) return std::unexpected(snapshot.error());
  struct WipeToken {
    std::string& t;
    ~WipeToken() { wipe(t); }
  } wipe_token{snapshot->exchange_token};

  auto status = [&]() -> AuthResult<StatusResponse> {
    auto step = step_of(app, kWeChatUnavailable);
    if (!step) return std::unexpected(step.error());
    auto answer = send(*step, "POST", "/api/wechat/qr-login/status", attempt_body(*snapshot), kWeChatUnavailable);
    if (!answer) return std::unexpected(answer.error());
    return decode_json<StatusResponse>(*answer, kWeChatUnavailable);
  }();
  if (!status) {
    store.clear_if_current(*snapshot);
    return std::unexpected(status.error());
  }
  const WeChatQrStatus q = normalize_status(*status);
  if (q == WeChatQrStatus::pending || q == WeChatQrStatus::scanned) return WeChatQrPollProjection{q, std::nullopt};
  if (q == WeChatQrStatus::expired || q == WeChatQrStatus::failed) {
    store.clear_if_current(*snapshot);
    return WeChatQrPollProjection{q, std::nullopt};
  }

  auto claimed = store.claim_exchange(args.attempt_id);
  if (!claimed) {
    if (claimed.error().code == kExchanging) return WeChatQrPollProjection{WeChatQrStatus::exchanging, std::nullopt};
    return std::unexpected(claimed.error());
  }
  struct WipeClaimed {
    std::string& t;
    ~WipeClaimed() { wipe(t); }
  } wipe_claimed{claimed->exchange_token};
  auto credential = exchange_attempt(app, *claimed);
  if (!credential) {
    store.clear_if_current(*claimed);
    return std::unexpected(credential.error());
  }
  auto projection = store.commit_exchange(*claimed, app.state<MurmexAccountState>(), std::move(*credential));
  if (!projection) return std::unexpected(projection.error());
  emit_changed(app, *projection);
  return WeChatQrPollProjection{WeChatQrStatus::exchanging, std::move(*projection)};
}

void cancel_qr_login(const AppHandle& app) { app.state<WeChatQrLoginState>().cancel(); }

}  // namespace app_lib::murmex_account::wechat
