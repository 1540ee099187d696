// Proxy rules: setting modes, environment proxies, the NO_PROXY list and the proxy
// resolver installed into the HTTP client.
#include "kivo_voice_provider/network.h"

#include <array>
#include <mutex>
#include <span>
#include <utility>

#include "base/text.h"
#include "base/url.h"

namespace kivo_voice_provider::network {
namespace {

std::optional<std::string> lookup_unicode(const base::EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (value && !base::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string_view strip_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Schemes libcurl takes as a proxy; a text without "://" is an http proxy, as curl
// reads it.
constexpr std::array<std::string_view, 6> kHttpProxySchemes{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

ProviderResult<void> check_http_proxy_text(const std::string& text) {
  std::string candidate = text;
  const auto sep = text.find("://");
  std::string scheme = "http";
  if (sep == std::string::npos) {
    candidate = "http://" + text;
  } else {
    scheme = base::text::to_ascii_lower(text.substr(0, sep));
    bool known = false;
    for (const auto s : kHttpProxySchemes) known = known || s == scheme;
    if (!known) {
      return std::unexpected(ProviderError::connection("proxy URL " + redact_url_credentials(text) +
                                                       ": unsupported proxy scheme " + scheme));
    }
    // The authority rules are the same for every scheme curl accepts: check them as http.
    if (scheme != "http" && scheme != "https") candidate = "http://" + text.substr(sep + 3);
  }
  auto parsed = base::url::Url::parse(candidate);
  if (!parsed) {
    return std::unexpected(ProviderError::connection("proxy URL " + redact_url_credentials(text) + ": " + parsed.error()));
  }
  return {};
}

}  // namespace

ProxyMode proxy_mode(std::optional<std::string_view> setting) {
  if (!setting) return Direct{};
  const auto trimmed = base::text::trim(*setting);
  if (trimmed.empty()) return Direct{};
  if (base::text::equals_ignore_ascii_case(trimmed, "env")) return Environment{};
  if (base::text::equals_ignore_ascii_case(trimmed, "system")) return Environment{.system = true};
  return Explicit{std::string(trimmed)};
}

namespace {

std::mutex desktop_lookup_mu;
DesktopProxyLookup& desktop_lookup() {
  static DesktopProxyLookup lookup;
  return lookup;
}

}  // namespace

void set_desktop_proxy_lookup(DesktopProxyLookup lookup) {
  std::lock_guard lock(desktop_lookup_mu);
  desktop_lookup() = std::move(lookup);
}

std::optional<std::string> desktop_proxy_for(std::string_view url) {
  DesktopProxyLookup lookup;
  {
    std::lock_guard lock(desktop_lookup_mu);
    lookup = desktop_lookup();
  }
  if (!lookup) return std::nullopt;
  const auto proxies = lookup(url);
  if (!proxies) return std::nullopt;
  for (const auto& proxy : *proxies) {
    const auto text = base::text::trim(proxy);
    if (text.empty()) continue;
    if (text == "direct://") return std::string();
    if (text.starts_with("socks://")) return "socks5://" + std::string(text.substr(8));
    return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::string> env_proxy_for_scheme(std::string_view scheme) {
  return env_proxy_for_scheme(scheme, base::process_env());
}

std::optional<std::string> env_proxy_for_scheme(std::string_view scheme, const base::EnvLookup& env) {
  static constexpr std::array<std::string_view, 4> kHttps{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  static constexpr std::array<std::string_view, 4> kHttp{"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  static constexpr std::array<std::string_view, 2> kAll{"all_proxy", "ALL_PROXY"};
  std::span<const std::string_view> names = kAll;
  if (scheme == "wss" || scheme == "https") names = kHttps;
  if (scheme == "ws" || scheme == "http") names = kHttp;
  for (const auto name : names) {
    auto value = lookup_unicode(env, name);
    if (!value) continue;
    const auto trimmed = base::text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

bool no_proxy_matches(std::string_view host) { return no_proxy_matches(host, base::process_env()); }

bool no_proxy_matches(std::string_view host, const base::EnvLookup& env) {
  auto list = lookup_unicode(env, "NO_PROXY");
  if (!list) list = lookup_unicode(env, "no_proxy");
  if (!list) return false;
  const std::string prepared = base::text::to_ascii_lower(strip_dots(base::text::trim(host)));
  if (prepared.empty()) return false;
  std::string_view rest = *list;
  for (;;) {
    const auto comma = rest.find(',');
    const auto raw = rest.substr(0, comma);
    const auto entry = base::text::trim(raw);
    if (!entry.empty()) {
      if (entry == "*") return true;
      const std::string pattern = base::text::to_ascii_lower(strip_dots(entry));
      if (prepared == pattern) return true;
      if (prepared.size() > pattern.size() && prepared.ends_with(pattern) &&
          prepared[prepared.size() - pattern.size() - 1] == '.') {
        return true;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::string redact_url_credentials(std::string_view text) {
  const auto sep = text.find("://");
  const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  const auto end = text.find_first_of("/?#", start);
  const auto authority = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out += text.substr(start + at);
  return out;
}

ProviderResult<base::http::ClientOptions> http_client_builder(std::optional<std::string_view> setting) {
  return http_client_builder(setting, base::process_env());
}

ProviderResult<base::http::ClientOptions> http_client_builder(std::optional<std::string_view> setting,
                                                              base::EnvLookup env) {
  base::http::ClientOptions options;
  const ProxyMode mode = proxy_mode(setting);
  if (std::holds_alternative<Direct>(mode)) {
    options.proxy_resolver = [](const base::http::Request&) -> std::optional<std::string> { return std::string(); };
  } else if (std::holds_alternative<Environment>(mode)) {
    const bool system = std::get<Environment>(mode).system;
    options.proxy_resolver = [env = std::move(env), system](const base::http::Request& request) -> std::optional<std::string> {
      if (system) {
        if (auto desktop = desktop_proxy_for(request.url)) return desktop;
      }
      auto url = base::url::Url::parse(request.url);
      if (!url) return std::string();
      if (!url->host().empty() && no_proxy_matches(url->host(), env)) return std::string();
      return env_proxy_for_scheme(url->scheme(), env).value_or(std::string());
    };
  } else {
    std::string text = std::get<Explicit>(mode).url;
    if (auto checked = check_http_proxy_text(text); !checked) return std::unexpected(checked.error());
    options.proxy_resolver = [text = std::move(text)](const base::http::Request&) -> std::optional<std::string> {
      return text;
    };
  }
  return options;
}

}  // namespace kivo_voice_provider::network
