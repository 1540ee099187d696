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
// afterwards, and the file removed by an exit hook at a clean exit. The log names the
// file, never the token. Thread-safe; the first call blocks on the file.
[[nodiscard]] base::Result<std::shared_ptr<const AccessToken>> run_access_token(const AppHandle& app);

}  // namespace app_lib::local_api
