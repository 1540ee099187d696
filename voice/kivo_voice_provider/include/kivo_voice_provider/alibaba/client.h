// AlibabaClient: the DashScope connection settings shared by the task protocol and
// the Qwen realtime protocol.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/http/client.h"

namespace kivo_voice_provider::alibaba::client {

// The public DashScope service, for a configuration that leaves the base URL blank.
inline constexpr const char* kDefaultBaseUrl = "https://dashscope.aliyuncs.com";
// The public DashScope WebSocket origin, used by the Qwen realtime protocol when the
// base URL leaves nothing.
inline constexpr const char* kDefaultWsOrigin = "wss://dashscope.aliyuncs.com";

// Read only after construction; copies share the HTTP client.
struct AlibabaClient {
  std::string api_key;               // sent as a bearer token
  std::string base_url;              // https:// or http:// (ws:// and wss:// used as given)
  std::string model;                 // recognition model, sent as configured
  std::optional<std::string> proxy;  // proxy setting of the connector
  std::string default_ws_origin = kDefaultWsOrigin;
  // Prepared from `proxy`; no recognition request uses it.
  std::shared_ptr<base::http::Client> http;

  // A setting the proxy rules cannot use is logged once at warning level (without
  // credentials) and the HTTP client goes without a proxy. Cannot fail.
  [[nodiscard]] static AlibabaClient new_with_proxy(std::string api_key, std::string base_url, std::string model,
                                                    std::optional<std::string> proxy);
};

}  // namespace kivo_voice_provider::alibaba::client
