// The per-run access token of the application's loopback servers: a secret written to a
// file only the user's own account can read, checked on every request.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"

namespace app_lib::local_api {

// The file name in the application's configuration directory.
inline constexpr std::string_view kAccessTokenFileName = "local-api.token";
// Random bytes per token; the file holds them as lower-case hex (64 characters).
inline constexpr std::size_t kAccessTokenBytes = 32;
inline constexpr std::size_t kAccessTokenLength = 2 * kAccessTokenBytes;

// One written token and where it lives.
struct AccessToken {
  std::string value;
  std::filesystem::path file;
};

// Draws a fresh token from the system's random source and writes it to
// `dir`/local-api.token: `dir` is created with mode 0700 (an existing one of ours is
// narrowed to 0700), the token goes to a temporary file created 0600 and renamed over the
// old file, so a reader sees the old token or the new one, never a part. Blocking.
// Errors: "prepare local API token directory <dir>: <cause>" (also when the directory
// belongs to another account), "write local API token <file>: <cause>".
[[nodiscard]] base::Result<AccessToken> write_access_token_file(const std::filesystem::path& dir);

// What a client of the same account does: reads `dir`/local-api.token (a trailing line
// end is ignored). Errors: "read local API token <file>: <cause>", or "...: not a token".
[[nodiscard]] base::Result<std::string> read_access_token_file(const std::filesystem::path& dir);

// Removes the file if it still holds `token.value`; a file another run has replaced since
// stays. Never fails: a file already gone is the goal.
void remove_access_token_file(const AccessToken& token);

// Where this run serves and with which token, for the clients of the user's account: a
// run that found its configured port taken serves on another one, and a client that
// assumed the default port would hand the token to whoever holds that port.
inline constexpr std::string_view kEndpointFileName = "local-api.json";
struct LocalApiEndpoint {
  std::string url;  // the bound base URL, "http://127.0.0.1:<port>"
  std::string token;
};

// Writes {"token": ..., "url": `base_url`} to local-api.json beside `token.file`, the same
// way as the token (0600, a temporary file renamed over the old one, so a reader sees one
// whole run's file). Returns the file's path. Blocking. Error: "write local API endpoint
// <file>: <cause>".
[[nodiscard]] base::Result<std::filesystem::path> write_endpoint_file(const AccessToken& token,
                                                                      std::string_view base_url);

// What a client of the same account does: reads `dir`/local-api.json. Errors: "read local
// API endpoint <file>: <cause>" (the file's own error, "not a JSON object", "no token",
// "no url").
[[nodiscard]] base::Result<LocalApiEndpoint> read_endpoint_file(const std::filesystem::path& dir);

// Removes local-api.json beside `token.file` if it still holds `token.value`. Never fails.
void remove_endpoint_file(const AccessToken& token);

// Compares a presented token with the expected one in time that depends only on their
// lengths (which are public), never on where they differ.
[[nodiscard]] bool token_matches(std::string_view expected, std::string_view presented) noexcept;

// The credentials of an Authorization header value "Bearer <token>" (scheme in any case,
// one or more spaces), or nothing for another scheme or an empty token.
[[nodiscard]] std::optional<std::string_view> bearer_credentials(std::string_view authorization) noexcept;

// The value of the first `access_token` parameter of a request target's query, form-
// decoded; nothing when there is none.
[[nodiscard]] std::optional<std::string> query_access_token(std::string_view target);

// The token of this run of the application, shared by every loopback server it runs:
// written to <application config dir>/local-api.token on the first call, the same token
// afterwards, and the file (with local-api.json, when it holds this token) removed by an
// exit hook at a clean exit. The log names the
// file, never the token. Thread-safe; the first call blocks on the file.
[[nodiscard]] base::Result<std::shared_ptr<const AccessToken>> run_access_token(const AppHandle& app);

}  // namespace app_lib::local_api
