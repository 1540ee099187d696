// Proxy rules of the cloud providers: how a proxy setting is read, which environment
// variables give a proxy, which hosts bypass it, and the HTTP client options they imply.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/env.h"
#include "base/http/client.h"
#include "kivo_voice_provider/error.h"

namespace kivo_voice_provider::network {

// No proxy at all; no environment variable is consulted.
struct Direct {
  friend bool operator==(const Direct&, const Direct&) = default;
};
// Proxies come from the environment (https_proxy, http_proxy, all_proxy, NO_PROXY);
// for "system", from the desktop's proxy settings first where the desktop answers.
struct Environment {
  bool system = false;
  friend bool operator==(const Environment&, const Environment&) = default;
};
// One proxy URL (trimmed, not yet validated) for every connection, without bypass list.
struct Explicit {
  std::string url;
  friend bool operator==(const Explicit&, const Explicit&) = default;
};
using ProxyMode = std::variant<Direct, Environment, Explicit>;

// Missing or blank gives Direct; "env" in any ASCII case gives Environment, "system"
// Environment{.system = true}; anything else Explicit with the trimmed text.
[[nodiscard]] ProxyMode proxy_mode(std::optional<std::string_view> setting);

// The proxy for a URL scheme from the environment: "wss"/"https" read https_proxy,
// HTTPS_PROXY, then all_proxy, ALL_PROXY; "ws"/"http" the http_ pair first; others only
// all_proxy. The first variable set decides (an empty value means none). Values that
// are not valid UTF-8 count as unset. Reads the environment at every call.
[[nodiscard]] std::optional<std::string> env_proxy_for_scheme(std::string_view scheme);
[[nodiscard]] std::optional<std::string> env_proxy_for_scheme(std::string_view scheme, const base::EnvLookup& env);

// The desktop's proxy settings (on Linux the desktop portal's ProxyResolver): the
// proxies for a URL in the desktop's order ("direct://" for none), or nothing when the
// desktop cannot answer. Installed once by the program; none: only the environment.
using DesktopProxyLookup = std::function<std::optional<std::vector<std::string>>(std::string_view url)>;
void set_desktop_proxy_lookup(DesktopProxyLookup lookup);
// The proxy the desktop gives for `url`: "" for a direct connection, a proxy URL
// ("socks://" written "socks5://"), or nothing when no lookup is installed, it cannot
// answer or names nothing usable.
[[nodiscard]] std::optional<std::string> desktop_proxy_for(std::string_view url);

// True when `host` is on the NO_PROXY list (no_proxy only when NO_PROXY is unset):
// "*" matches everything, an entry D matches D and every host ending in ".D".
[[nodiscard]] bool no_proxy_matches(std::string_view host);
[[nodiscard]] bool no_proxy_matches(std::string_view host, const base::EnvLookup& env);

// `text` with the password of a URL's user information replaced by "***", so proxy
// texts can appear in error messages and logs without their credentials.
[[nodiscard]] std::string redact_url_credentials(std::string_view text);

// HTTP client options prepared for a proxy setting; the caller adds its own settings
// and builds the client. Direct turns every proxy off; Environment applies the rules
// above per request (env_proxy_for_scheme, then no_proxy_matches), "system" asking the
// desktop first (desktop_proxy_for) and the environment when it cannot answer; Explicit sends every
// request through the given proxy. An explicit text the client cannot use fails with
// ConnectionError "proxy URL <text>: <cause>" (any password in the text is masked).
[[nodiscard]] ProviderResult<base::http::ClientOptions> http_client_builder(std::optional<std::string_view> setting);
[[nodiscard]] ProviderResult<base::http::ClientOptions> http_client_builder(std::optional<std::string_view> setting,
                                                                            base::EnvLookup env);

}  // namespace kivo_voice_provider::network
