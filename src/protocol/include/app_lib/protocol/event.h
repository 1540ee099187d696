// The notification record of the JSON-RPC frame, apart from the request records so that
// the voice session can address notifications without the frame's parameter records.
#pragma once

#include <string>
#include <utility>

#include "base/json/codec.h"

namespace app_lib::protocol {

// One notification for clients: {"jsonrpc": "2.0", "method", "params"}. Copied once for
// every receiver of a broadcast.
struct JsonRpcEvent {
  std::string jsonrpc = "2.0";
  std::string method;
  base::json::Value params;
  [[nodiscard]] static JsonRpcEvent make(std::string method, base::json::Value params) {
    return JsonRpcEvent{"2.0", std::move(method), std::move(params)};
  }
  // The notification object, keys in the order above.
  [[nodiscard]] base::json::Value to_json() const;
};

}  // namespace app_lib::protocol
