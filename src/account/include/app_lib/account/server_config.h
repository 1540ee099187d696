// The addresses of the maker's account service and cloud voice service: the built-in
// defaults, their environment overrides (also from a `.env` file), validation before a
// request, the OpenAI-compatible API base, and the start-up log line and warning.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace app_lib::murmex_server_config {

inline constexpr std::string_view kDefaultAuthBaseUrl = "https://account.murmex.app";
inline constexpr std::string_view kDefaultVoiceHttpBaseUrl = "https://voice.murmex.app";
inline constexpr std::string_view kDefaultVoiceWsBaseUrl = "wss://voice.murmex.app";

inline constexpr std::array<std::string_view, 2> kAuthBaseUrlEnv = {"MURMEX_AUTH_BASE_URL",
                                                                    "VITE_MURMEX_AUTH_BASE_URL"};
inline constexpr std::array<std::string_view, 4> kVoiceHttpBaseUrlEnv = {
    "MURMEX_VOICE_HTTP_BASE_URL", "VITE_MURMEX_VOICE_HTTP_BASE_URL", "MURMEX_VOICE_BASE_URL",
    "VITE_MURMEX_VOICE_BASE_URL"};
inline constexpr std::array<std::string_view, 2> kVoiceWsBaseUrlEnv = {"MURMEX_VOICE_WS_BASE_URL",
                                                                       "VITE_MURMEX_VOICE_WS_BASE_URL"};

// What a `.env` search did: the file loaded (if any) and the files passed over, each with
// the warning already logged for it.
struct DotenvSearch {
  std::optional<std::filesystem::path> loaded;
  std::vector<std::string> skipped;
};

// Loads `dir`/.env when it is acceptable: variables already set keep their value. A file
// owned by another user (root aside) or writable by group or others is skipped with a
// warning naming it. A missing, unreadable or malformed file is passed over silently.
// Uses setenv: call before other threads read the environment. Never fails.
DotenvSearch load_dotenv_in(const std::filesystem::path& dir);
// load_dotenv_in(the configuration directory, ~/.config/com.murmex.app); a `.env` of the
// working directory or its parents is not read (a warning names one in the working
// directory). Remembers the loaded file for endpoint_override_warning. Run once, first
// thing at start.
DotenvSearch load_dotenv();
// The file the last load_dotenv() loaded, if any.
[[nodiscard]] std::optional<std::filesystem::path> loaded_dotenv();

// The first set candidate (values that are not valid UTF-8 count as unset) trimmed of
// Unicode white space and trailing "/"; when that is empty, or none is set, the default
// likewise. Later candidates are not read once one is set.
[[nodiscard]] std::string env_url(std::span<const std::string_view> candidates, std::string_view fallback,
                                  const base::EnvLookup& env = base::process_env());

// The trimmed text without trailing "/" (not the parser's serialisation) when it parses
// as a URL with exactly `scheme` and without user name or password. No host is exempt.
// Errors: "Murmex endpoint is not a valid URL", "Murmex endpoint must use <scheme>, except
// localhost in debug builds", "Murmex endpoint must not contain user credentials".
[[nodiscard]] base::Result<std::string> validate_runtime_url(std::string_view url, std::string_view scheme);

// The URL trimmed without trailing "/", with "/v1" appended unless it ends with "/v1",
// "/chat/completions", "/audio/transcriptions" or "/audio/speech", or contains "/v1/".
[[nodiscard]] std::string openai_compatible_base_url(std::string_view url);

// The text with any "user:password@" of its authority removed (for logs).
[[nodiscard]] std::string without_user_info(std::string_view url);

// "[MurmexServer] auth_base=<a> voice_http_base=<v> voice_ws_base=<w>", each value as
// env_url resolves it, with user names and passwords left out.
[[nodiscard]] std::string endpoint_log_line(const base::EnvLookup& env = base::process_env());

// When one of `candidates` overrides the address that receives the user's password and
// tokens: the warning naming the family, the origin that receives them and the `.env`
// file loaded (or "the process environment"). None when no candidate is set to a
// non-blank value.
[[nodiscard]] std::optional<std::string> endpoint_override_warning(std::string_view family,
                                                                   std::span<const std::string_view> candidates,
                                                                   const std::optional<std::filesystem::path>& dotenv,
                                                                   const base::EnvLookup& env = base::process_env());

// Logs endpoint_log_line at info and, once per process, the account override warning.
void log_endpoints_at_start(const base::EnvLookup& env = base::process_env());

}  // namespace app_lib::murmex_server_config
