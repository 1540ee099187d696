// Endpoint resolution and validation for the account and cloud voice services, and the
// guarded `.env` of the configuration directory.
#include "app_lib/account/server_config.h"

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "app_lib/app_handle.h"
#include "base/dotenv.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/url.h"

namespace app_lib::murmex_server_config {
namespace {

constexpr base::log::Target kServerConfigLog{"app_lib::murmex_server_config"};

std::string clean_url(std::string_view s) {
  s = base::text::trim(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::mutex g_dotenv_mu;
std::optional<std::filesystem::path> g_loaded_dotenv;

// Why a `.env` must not be trusted, or none.
std::optional<std::string> untrusted_reason(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;  // gone: the loader passes over it
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return "it is owned by another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "it is writable by other users";
  return std::nullopt;
}

}  // namespace

DotenvSearch load_dotenv_in(const std::filesystem::path& dir) {
  DotenvSearch search;
  std::error_code ec;
  const std::filesystem::path file = dir / ".env";
  if (!std::filesystem::is_regular_file(file, ec)) return search;
  if (auto why = untrusted_reason(file)) {
    std::string warning = "[MurmexServer] Skipped " + file.string() + " because " + *why;
    kServerConfigLog.warn("{}", warning);
    search.skipped.push_back(std::move(warning));
    return search;
  }
  // A malformed or unreadable file is passed over silently, as a missing one.
  if (base::dotenv::load(file)) search.loaded = file;
  return search;
}

DotenvSearch load_dotenv() {
  DotenvSearch search;
  auto paths = base::Paths::from_environment();
  if (paths) {
    const std::filesystem::path dir = paths->config_dir() / kAppIdentifier;
    search = load_dotenv_in(dir);
    // The working directory's own (a project's, say) would send the password and tokens
    // to whatever its base URLs name: it is not read, and the user is told.
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec && !std::filesystem::equivalent(cwd, dir, ec) && std::filesystem::is_regular_file(cwd / ".env", ec)) {
      kServerConfigLog.warn("[MurmexServer] Ignored {}: only {} is read", (cwd / ".env").string(),
                            (dir / ".env").string());
    }
  }
  std::lock_guard lock(g_dotenv_mu);
  g_loaded_dotenv = search.loaded;
  return search;
}

std::optional<std::filesystem::path> loaded_dotenv() {
  std::lock_guard lock(g_dotenv_mu);
  return g_loaded_dotenv;
}

std::string env_url(std::span<const std::string_view> candidates, std::string_view fallback,
                    const base::EnvLookup& env) {
  for (std::string_view name : candidates) {
    auto value = env(name);
    if (!value || !base::text::is_valid_utf8(*value)) continue;
    std::string cleaned = clean_url(*value);
    if (!cleaned.empty()) return cleaned;
    break;  // the first set candidate decides, even when blank
  }
  return clean_url(fallback);
}

namespace {

// Whether `text` begins with "<scheme>://": a letter, then letters, digits, "+", "-" or ".".
bool has_authority_scheme(std::string_view text) {
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text[0])) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

base::Result<std::string> validate_runtime_url(std::string_view url, std::string_view scheme) {
  std::string candidate = clean_url(url);
  auto parsed = base::url::Url::parse(candidate);
  if (!parsed) {
    // A URL of a scheme the parser does not read ("ftp://", "file:///") is still a URL
    // of the wrong scheme.
    if (has_authority_scheme(candidate) &&
        base::text::to_ascii_lower(candidate.substr(0, candidate.find("://"))) != scheme) {
      return base::fail("Murmex endpoint must use " + std::string(scheme) + ", except localhost in debug builds");
    }
    return base::fail("Murmex endpoint is not a valid URL");
  }
  if (parsed->scheme() != scheme) {
    return base::fail("Murmex endpoint must use " + std::string(scheme) + ", except localhost in debug builds");
  }
  if (!parsed->username().empty() || !parsed->password().empty()) {
    return base::fail("Murmex endpoint must not contain user credentials");
  }
  return candidate;
}

std::string openai_compatible_base_url(std::string_view url) {
  std::string base = clean_url(url);
  const std::string_view b = base;
  if (b.ends_with("/v1") || b.find("/v1/") != std::string_view::npos || b.ends_with("/chat/completions") ||
      b.ends_with("/audio/transcriptions") || b.ends_with("/audio/speech")) {
    return base;
  }
  return base + "/v1";
}

std::string without_user_info(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t end = url.find_first_of("/?#\\", start);
  if (end == std::string_view::npos) end = url.size();
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::string endpoint_log_line(const base::EnvLookup& env) {
  return "[MurmexServer] auth_base=" + without_user_info(env_url(kAuthBaseUrlEnv, kDefaultAuthBaseUrl, env)) +
         " voice_http_base=" + without_user_info(env_url(kVoiceHttpBaseUrlEnv, kDefaultVoiceHttpBaseUrl, env)) +
         " voice_ws_base=" + without_user_info(env_url(kVoiceWsBaseUrlEnv, kDefaultVoiceWsBaseUrl, env));
}

std::optional<std::string> endpoint_override_warning(std::string_view family,
                                                     std::span<const std::string_view> candidates,
                                                     const std::optional<std::filesystem::path>& dotenv,
                                                     const base::EnvLookup& env) {
  for (std::string_view name : candidates) {
    auto value = env(name);
    if (!value || !base::text::is_valid_utf8(*value)) continue;
    const std::string cleaned = clean_url(*value);
    if (cleaned.empty()) return std::nullopt;  // blank: the built-in default is used
    auto parsed = base::url::Url::parse(cleaned);
    const std::string origin = parsed ? parsed->origin() : without_user_info(cleaned);
    return "[MurmexServer] " + std::string(family) + " address comes from " + std::string(name) + " (" +
           (dotenv ? ".env file " + dotenv->string() : std::string("the process environment")) +
           "): passwords and tokens will be sent to " + origin;
  }
  return std::nullopt;
}

void log_endpoints_at_start(const base::EnvLookup& env) {
  kServerConfigLog.info("{}", endpoint_log_line(env));
  static std::atomic<bool> warned{false};
  if (auto warning = endpoint_override_warning("Account service", kAuthBaseUrlEnv, loaded_dotenv(), env)) {
    if (!warned.exchange(true)) kServerConfigLog.warn("{}", *warning);
  }
}

}  // namespace app_lib::murmex_server_config
