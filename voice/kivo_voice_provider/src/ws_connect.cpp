// The providers' side of the WebSocket connector: the proxy decision from the proxy
// setting and the environment, and the connector's failures as provider errors.
#include "kivo_voice_provider/ws_connect.h"

#include "base/text.h"
#include "kivo_voice_provider/network.h"

namespace kivo_voice_provider::ws_connect {

namespace asio = boost::asio;

namespace {

ProviderError connection_error(std::string message) { return ProviderError::connection(std::move(message)); }

// The options for `url` under the proxy setting.
ProviderResult<base::ws::ConnectOptions> options_for(std::string_view url, const std::optional<std::string>& proxy) {
  auto chosen = proxy_for_url(url, proxy ? std::optional<std::string_view>(*proxy) : std::nullopt);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  base::ws::ConnectOptions options;
  options.proxy = std::move(*chosen);
  options.limit = kConnectStepLimit;
  return options;
}

}  // namespace

namespace {

// The scheme of `text` by the URL standard's grammar (ASCII letter, then letters,
// digits, '+', '-', '.', up to ':'), lower-cased; nullopt when there is none.
std::optional<std::string> url_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto scheme = text.substr(0, colon);
  const auto first = static_cast<unsigned char>(scheme[0]);
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return std::nullopt;
  for (const char ch : scheme) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return base::text::to_ascii_lower(scheme);
}

}  // namespace

ProviderResult<std::optional<base::url::Url>> proxy_for_url(std::string_view url,
                                                            std::optional<std::string_view> proxy) {
  return proxy_for_url(url, proxy, base::process_env());
}

ProviderResult<std::optional<base::url::Url>> proxy_for_url(std::string_view url,
                                                            std::optional<std::string_view> proxy,
                                                            const base::EnvLookup& env) {
  auto target = base::url::Url::parse(url);
  if (!target) return std::unexpected(connection_error("WebSocket URL: " + target.error()));
  const network::ProxyMode mode = network::proxy_mode(proxy);
  std::string taken;
  if (std::holds_alternative<network::Direct>(mode)) {
    return std::optional<base::url::Url>{};
  } else if (auto desktop = std::holds_alternative<network::Environment>(mode) &&
                                    std::get<network::Environment>(mode).system
                                ? network::desktop_proxy_for(url)
                                : std::nullopt) {
    taken = std::move(*desktop);
  } else if (std::holds_alternative<network::Environment>(mode)) {
    if (!target->host().empty() && network::no_proxy_matches(target->host(), env)) {
      return std::optional<base::url::Url>{};
    }
    auto found = network::env_proxy_for_scheme(target->scheme(), env);
    if (!found) return std::optional<base::url::Url>{};
    taken = std::move(*found);
  } else {
    taken = std::get<network::Explicit>(mode).url;
  }
  const auto trimmed = std::string(base::text::trim(taken));
  if (trimmed.empty()) return std::optional<base::url::Url>{};

  auto scheme = url_scheme(trimmed);
  const bool special = scheme && (*scheme == "http" || *scheme == "https" || *scheme == "ws" || *scheme == "wss");
  if (!scheme || special) {
    auto parsed = base::url::Url::parse(trimmed);
    if (!parsed) {
      return std::unexpected(
          connection_error("proxy URL " + network::redact_url_credentials(trimmed) + ": " + parsed.error()));
    }
    if (parsed->scheme() == "http") return std::optional<base::url::Url>(std::move(*parsed));
    // The parser drops leading controls and embedded tabs and line breaks before it reads
    // the scheme, so a text without one of its own can still parse: its scheme is judged.
    scheme = std::string(parsed->scheme());
  }
  if (*scheme == "https") {
    return std::unexpected(ProviderError::unsupported(
        "WebSocket proxy supports http:// forward proxies; https:// proxy is not implemented"));
  }
  if (*scheme == "socks5" || *scheme == "socks5h") {
    return std::unexpected(ProviderError::unsupported(
        "WebSocket SOCKS proxy is not implemented; set https_proxy=http://host:port for HTTP CONNECT"));
  }
  return std::unexpected(ProviderError::unsupported("unsupported WebSocket proxy scheme: " + *scheme));
}
asio::awaitable<ProviderResult<std::pair<WsConnection, HandshakeResponse>>> connect_request_with_response(
    HandshakeRequest request, std::string url, std::optional<std::string> proxy) {
  auto options = options_for(url, proxy);
  if (!options) co_return std::unexpected(std::move(options.error()));
  auto connected = co_await base::ws::connect_request_with_response(std::move(request), std::move(url),
                                                                    std::move(*options));
  if (!connected) co_return std::unexpected(connection_error(std::move(connected.error())));
  co_return std::move(*connected);
}

asio::awaitable<ProviderResult<WsHalves>> connect_request(HandshakeRequest request, std::string url,
                                                          std::optional<std::string> proxy) {
  auto connected = co_await connect_request_with_response(std::move(request), std::move(url), std::move(proxy));
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return std::move(connected->first).split();
}

asio::awaitable<ProviderResult<WsHalves>> connect_with_bearer(std::string url, std::string bearer_token,
                                                              std::optional<std::string> proxy) {
  auto options = options_for(url, proxy);
  if (!options) co_return std::unexpected(std::move(options.error()));
  auto connected = co_await base::ws::connect_with_bearer(std::move(url), std::move(bearer_token), std::move(*options));
  if (!connected) co_return std::unexpected(connection_error(std::move(connected.error())));
  co_return std::move(*connected);
}

asio::awaitable<ProviderResult<TcpStream>> connect_proxy_tunnel(base::url::Url proxy, std::string url) {
  auto tunnel = co_await base::ws::connect_proxy_tunnel(std::move(proxy), std::move(url));
  if (!tunnel) co_return std::unexpected(connection_error(std::move(tunnel.error())));
  co_return std::move(*tunnel);
}

}  // namespace kivo_voice_provider::ws_connect
