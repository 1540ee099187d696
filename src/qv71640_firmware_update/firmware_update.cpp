// The firmware update's configuration, download, confirmation check and progress event.
#include "app_lib/qv71640_firmware_update/firmware_update.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>

#include <fmt/core.h>

#include "app_lib/ipc/events.h"
#include "app_lib/settings_store.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/text.h"

#ifndef MURMEX_QV71640_FIRMWARE_URL
#error "MURMEX_QV71640_FIRMWARE_URL is set by the build"
#endif

namespace app_lib::qv71640_firmware_update {
namespace {

constexpr base::log::Target kFirmwareUpdateLog{"app_lib::qv71640_firmware_update"};

constexpr std::string_view kCompiledConfig =
    "{\"sourceUrl\":\"" MURMEX_QV71640_FIRMWARE_URL "\",\"vendorId\":10473,\"productId\":12951}";

// The document as written; the checks of load_config follow the decode.
struct RawFirmwareConfig {
  std::string source_url;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};
constexpr auto json_record(base::json::Tag<RawFirmwareConfig>) {
  using namespace base::json;
  using T = RawFirmwareConfig;
  return record<T>("FirmwareConfig", field("sourceUrl", &T::source_url), field("vendorId", &T::vendor_id),
                   field("productId", &T::product_id));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A Content-Length value; values past 64 bits read as the largest one.
std::optional<std::uint64_t> declared_length(std::string_view text) {
  text = base::text::trim(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

std::string limit_message() { return "QV71640 firmware response exceeds the 2 MiB limit"; }

}  // namespace

std::string_view compiled_config_json() noexcept { return kCompiledConfig; }

base::Result<FirmwareConfig> load_config(std::string_view json) {
  auto raw = base::json::decode<RawFirmwareConfig>(json);
  if (!raw) return base::fail(fmt::format("invalid QV71640 firmware config: {}", raw.error()));
  std::string source_url(base::text::trim(raw->source_url));
  if (raw->vendor_id != kVendorId || raw->product_id != kProductId) {
    return base::fail(fmt::format("QV71640 firmware target must be {:04x}:{:04x}", kVendorId, kProductId));
  }
  auto url = base::url::Url::parse(source_url);
  if (!url) return base::fail("QV71640 firmware sourceUrl is not a valid URL");
  // No exception for plain-HTTP localhost, in any build: the image decides what the
  // keyboard runs, so it comes over TLS or not at all.
  if (url->scheme() != "https") {
    return base::fail("QV71640 firmware sourceUrl must use HTTPS, except localhost in debug builds");
  }
  if (!url->username().empty() || !url->password().empty()) {
    return base::fail("QV71640 firmware sourceUrl must not contain credentials");
  }
  if (url->host().empty()) return base::fail("QV71640 firmware sourceUrl must include a host");
  return FirmwareConfig{std::move(source_url), std::move(*url), raw->vendor_id, raw->product_id};
}

Qv71640FirmwareUpdateInfo FirmwareConfig::info(std::string source_host, const Qv71640FirmwareImage& image) const {
  return Qv71640FirmwareUpdateInfo{
      .firmware_version = image.version_text(),
      .size = image.size,
      .sha256 = image.sha256,
      .source_host = std::move(source_host),
      .vendor_id = vendor_id,
      .product_id = product_id,
  };
}

base::Result<std::unique_ptr<base::http::Client>> firmware_client() {
  try {
    return std::make_unique<base::http::Client>();
  } catch (const std::exception& error) {
    return base::fail("create firmware download client", error.what());
  }
}

base::Result<Qv71640FirmwareImage> download_and_parse_firmware(const FirmwareConfig& config,
                                                              std::string_view vendor_key_sha256,
                                                              const DownloadOptions& options) {
  // Without the maker's key no image can be trusted: say so, not that the image is bad.
  if (base::text::trim(vendor_key_sha256).empty()) {
    return base::fail(fmt::format(
        "the QV71640 firmware vendor key is not configured: set {} in the settings to the SHA-256 of the maker's "
        "firmware signing key",
        kVendorKeySetting));
  }
  if (murmex_keyboard::qv71640_firmware::normalized_vendor_key_sha256(base::text::trim(vendor_key_sha256)).empty()) {
    return base::fail(fmt::format("the QV71640 firmware vendor key setting {} is not a SHA-256 (64 hexadecimal digits)",
                                  kVendorKeySetting));
  }
  auto client = firmware_client();
  if (!client) return std::unexpected(std::move(client.error()));
  base::http::Request request;
  request.method = "GET";
  request.url = config.url.href();
  request.connect_timeout = options.connect_timeout;
  request.total_timeout = options.total_timeout;
  request.follow_redirects = false;

  std::vector<std::uint8_t> body;
  bool headers_seen = false;
  std::optional<std::string> failure;
  const base::http::OnHeaders on_headers = [&](int status, const base::http::Headers& headers) {
    headers_seen = true;
    // Only client and server errors fail: any other status's body goes to the parser.
    if (status >= 400) {
      failure = fmt::format("download QV71640 firmware: server answered HTTP {}", status);
      return;
    }
    if (auto declared = headers.get("content-length")) {
      if (auto length = declared_length(*declared)) {
        if (*length > kMaxFirmwareBytes) {
          failure = limit_message();
        } else {
          body.reserve(static_cast<std::size_t>(*length));
        }
      }
    }
  };
  const base::http::OnChunk on_chunk = [&](std::span<const std::byte> chunk) {
    if (failure) return false;
    if (chunk.size() > kMaxFirmwareBytes - body.size()) {
      failure = limit_message();
      return false;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
    body.insert(body.end(), bytes, bytes + chunk.size());
    return true;
  };
  auto sent = (*client)->send_streaming(request, on_headers, on_chunk);
  if (failure) return base::fail(std::move(*failure));
  if (!sent) {
    if (headers_seen) return base::fail("read QV71640 firmware response", sent.error().message);
    return base::fail("download QV71640 firmware", sent.error().message);
  }
  return Qv71640FirmwareImage::parse(std::move(body), vendor_key_sha256);
}

base::Status validate_confirmed_image(std::string_view expected_sha256, const Qv71640FirmwareImage& image) {
  const std::string expected = ascii_lower(base::text::trim(expected_sha256));
  if (!is_lower_hex_64(expected)) return base::fail("confirmed QV71640 firmware SHA-256 is invalid; refresh Settings");
  if (expected != image.sha256) {
    return base::fail("QV71640 latest firmware changed after confirmation; refresh Settings and confirm the new image");
  }
  return {};
}

void emit_progress(const AppHandle& app, std::string_view phase, std::uint8_t progress) {
  const Qv71640FirmwareProgressEvent event{std::string(phase), std::min<std::uint8_t>(progress, 100)};
  if (auto sent = ipc::emit(app, kProgressEvent, base::json::encode_value(event)); !sent) {
    kFirmwareUpdateLog.warn("[QV71640Firmware] failed to emit progress event: {}", sent.error());
  }
}

std::string vendor_key_setting(const AppHandle& app) {
  return settings_store::load_config_value<std::string>(app, kVendorKeySetting).value_or("");
}

}  // namespace app_lib::qv71640_firmware_update
