// Building the HTTP client of a provider under its proxy setting.
#include "http_common.h"

#include "base/log.h"
#include "kivo_voice_provider/network.h"

namespace kivo_voice_provider::http_common {

namespace {
constexpr base::log::Target kHttpCommonLog{"kivo_voice_provider::network"};
}  // namespace

std::shared_ptr<base::http::Client> client_for_proxy(const std::optional<std::string>& proxy,
                                                     std::string_view vendor) {
  std::optional<std::string_view> setting;
  if (proxy) setting = *proxy;
  auto options = network::http_client_builder(setting);
  if (!options) {
    kHttpCommonLog.warn("{}: proxy setting cannot be used, requests go without a proxy: {}", vendor, options.error().display());
    options = network::http_client_builder(std::nullopt);
  }
  return std::make_shared<base::http::Client>(std::move(*options));
}

}  // namespace kivo_voice_provider::http_common
