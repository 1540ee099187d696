// GoogleClient: the Google settings and an HTTP client prepared for them (no request
// of this system uses it).
#pragma once

#include <chrono>
#include <memory>

#include "base/http/client.h"
#include "kivo_voice_provider/google/types.h"

namespace kivo_voice_provider::google::client {

// Time limits the client's requests carry.
inline constexpr std::chrono::milliseconds kRequestTimeout{60'000};
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};

// Read only after construction; the HTTP client is thread-safe and shared.
class GoogleClient {
 public:
  // Prepares the HTTP client from the proxy setting; a setting the rules cannot use is
  // logged once at warning level (without credentials) and the client goes without a
  // proxy. Cannot fail.
  explicit GoogleClient(types::GoogleVoiceConfig config);

  [[nodiscard]] const types::GoogleVoiceConfig& config() const noexcept { return config_; }
  [[nodiscard]] const std::shared_ptr<base::http::Client>& http() const noexcept { return http_; }

 private:
  types::GoogleVoiceConfig config_;
  std::shared_ptr<base::http::Client> http_;
};

}  // namespace kivo_voice_provider::google::client
