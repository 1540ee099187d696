// The account service exchange: base URL, hop-by-hop redirects, bounded bodies and the
// mapping of sign-in answers.
#include "app_lib/account/client.h"

#include <charconv>
#include <chrono>
#include <cstdint>

#include "app_lib/account/server_config.h"
#include "base/http/client.h"
#include "base/text.h"
#include "base/url.h"

namespace app_lib::murmex_account::client {
namespace {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

AuthResult<std::string> validated_auth_base_url(const base::EnvLookup& env) {
  namespace config = murmex_server_config;
  auto url = config::validate_runtime_url(config::env_url(config::kAuthBaseUrlEnv, config::kDefaultAuthBaseUrl, env),
                                          "https");
  if (!url) return std::unexpected(auth_error(kAuthUnavailable));
  return std::move(*url);
}

AccountHttp::AccountHttp(AccountHttpOptions options)
    : options_(std::move(options)),
      client_(std::make_unique<base::http::Client>(base::http::ClientOptions{
          .ca_file = options_.ca_file.empty() ? std::nullopt : std::optional<std::string>(options_.ca_file)})) {}

AccountHttp::~AccountHttp() = default;

std::optional<AccountAnswer> AccountHttp::send(AccountRequest request) {
  struct Wipe {
    AccountRequest& r;
    ~Wipe() {
      wipe(r.json_body);
      if (r.bearer) wipe(*r.bearer);
      for (auto& header : r.secret_headers) wipe(header.second);
    }
  } wipe_request{request};

  auto first = base::url::Url::parse(request.url);
  if (!first || first->scheme() != "https") return std::nullopt;
  const std::string origin = first->origin();
  base::url::Url current = *first;
  std::string method = request.method;
  bool with_body = !request.json_body.empty();
  // The bound covers the whole request, every redirect hop included.
  const auto total = request.total_timeout.value_or(options_.total_timeout);
  const auto deadline = std::chrono::steady_clock::now() + total;

  for (int hop = 0; hop <= options_.max_redirects; ++hop) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    const bool same_origin = current.origin() == origin;
    base::http::Request http;
    http.method = method;
    http.url = current.href();
    http.headers.add("Accept", "*/*");
    if (same_origin) {
      for (const auto& [name, value] : request.secret_headers) http.headers.add(name, value);
    }
    if (with_body) {
      http.headers.add("Content-Type", "application/json");
      http.body = request.json_body;
    }
    if (request.bearer && same_origin) http.headers.add("Authorization", "Bearer " + *request.bearer);
    const std::size_t max_body = request.max_body_bytes.value_or(options_.max_body_bytes);
    http.connect_timeout = std::min(options_.connect_timeout, left);
    http.total_timeout = left;
    http.follow_redirects = false;

    AccountAnswer answer;
    bool stopped = false;
    std::optional<std::string> location;
    const bool follows = request.follow_redirects;
    auto on_headers = [&](int status, const base::http::Headers& headers) {
      answer.status = status;
      answer.headers.clear();
      for (const auto& field : headers.fields()) answer.headers.push_back(field);
      if (auto l = headers.get("Location")) location = std::string(*l);
      if (auto length = headers.get("Content-Length")) {
        std::uint64_t declared = 0;
        const auto* end = length->data() + length->size();
        if (auto [ptr, ec] = std::from_chars(length->data(), end, declared); ec == std::errc() && ptr == end &&
                                                                             declared > max_body) {
          answer.body_too_large = true;
        }
      }
    };
    auto on_chunk = [&](std::span<const std::byte> chunk) {
      if ((follows && is_redirect(answer.status)) || (request.skip_server_error_body && answer.status >= 500)) {
        stopped = true;
        return false;
      }
      if (answer.body_too_large || answer.body.size() + chunk.size() > max_body) {
        answer.body_unreadable = true;
        answer.body_too_large = true;
        stopped = true;
        return false;
      }
      answer.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      return true;
    };
    auto sent = client_->send_streaming(http, on_headers, on_chunk);
    if (auto* body = std::get_if<std::string>(&http.body)) wipe(*body);
    for (auto& field : http.headers.fields()) {
      if (base::http::iequals(field.first, "Authorization") || base::http::iequals(field.first, "Cookie")) {
        wipe(const_cast<std::string&>(field.second));
      }
    }
    if (!sent && !stopped) {
      // Cut off after the status line (connection lost): the body is unreadable. No
      // status, a time-out, TLS or connection failure: no answer.
      const bool body_timed_out = request.success_body_time_out_unreadable && answer.status >= 200 &&
                                  answer.status <= 299 && sent.error().kind == base::http::ErrorKind::timeout;
      if (!body_timed_out && (answer.status == 0 || sent.error().kind != base::http::ErrorKind::other)) {
        return std::nullopt;
      }
      answer.body_unreadable = true;
    }
    if (answer.body_too_large) answer.body_unreadable = true;
    if (!follows || !is_redirect(answer.status) || !location) {
      if (answer.body_unreadable) wipe(answer.body);
      answer.url = current.href();
      return answer;
    }
    auto next = base::url::Url::parse(*location, current);
    if (!next || next->scheme() != "https") return std::nullopt;
    const bool keeps_method = answer.status == 307 || answer.status == 308;
    if (keeps_method) {
      if (with_body && request.body_is_secret && next->origin() != origin) return std::nullopt;
    } else if (answer.status == 303 || method == "POST") {
      method = "GET";
      with_body = false;
    }
    current = std::move(*next);
  }
  return std::nullopt;  // too many redirects
}

base::json::Value read_json_body(const AccountAnswer& answer) {
  if (answer.body_unreadable) return nullptr;
  auto parsed = base::json::parse(answer.body);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

std::optional<std::string> better_auth_error_code(const base::json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  if (auto it = body.find("code"); it != body.end() && it->is_string()) return it->get<std::string>();
  if (auto it = body.find("error"); it != body.end() && it->is_object()) {
    if (auto code = it->find("code"); code != it->end() && code->is_string()) return code->get<std::string>();
  }
  return std::nullopt;
}

std::string map_better_auth_error(int status, const base::json::Value& body) {
  const auto code = better_auth_error_code(body);
  if (code == "INVALID_EMAIL_OR_PASSWORD" || code == "INVALID_EMAIL") return "INVALID_CREDENTIALS";
  if (code == "EMAIL_NOT_VERIFIED") return "EMAIL_NOT_VERIFIED";
  if (status == 401) return "INVALID_CREDENTIALS";
  if (status == 429) return "RATE_LIMITED";
  return std::string(kAuthUnavailable);
}

base::Result<BetterAuthSignInResponse> decode_sign_in_response(const base::json::Value& body) {
  auto decoded = base::json::decode_value<BetterAuthSignInResponse>(body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (base::text::is_blank(decoded->token) || base::text::is_blank(decoded->user.id)) {
    wipe(decoded->token);
    return base::fail("decode sign-in answer", "blank token or user id");
  }
  return decoded;
}

}  // namespace app_lib::murmex_account::client
