// The HTTP client of the HTTP-based providers, prepared for their proxy setting.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.h"

namespace kivo_voice_provider::http_common {

// A client built with http_client_builder for `proxy`. A setting the rules cannot use
// leaves the client without any proxy (not even the environment's); that is logged once,
// at warning level, naming `vendor` and the error (credentials masked).
[[nodiscard]] std::shared_ptr<base::http::Client> client_for_proxy(const std::optional<std::string>& proxy,
                                                                   std::string_view vendor);

}  // namespace kivo_voice_provider::http_common
