// The cmux backend: run cmux against a control socket, list its terminal surfaces,
// focus a panel and type text into a surface. Calls block while cmux runs (bounded by
// Host::run_timeout); the socket reaches the child through its environment only.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/codec.h"
#include "murmex_text_injection/host.h"
#include "murmex_text_injection/types.h"

namespace murmex_text_injection::cmux {

// Runs the cmux of a cmux.app bundle: a PATH entry only when its resolved path lies in
// a cmux.app bundle (and it is not itself inside /Applications/cmux.app, which the
// bundle list covers), then the bundles. With none found nothing runs and the error is
// the start failure. A non-blank socket sets CMUX_SOCKET_PATH for the child.
[[nodiscard]] base::Result<std::string> run_cmux_with_socket(const std::vector<std::string>& args,
                                                             const std::optional<std::string>& socket_path,
                                                             const Host& host = default_host());

[[nodiscard]] std::string shell_quote(std::string_view value);

// The trimmed text of the first key holding a non-blank JSON string.
[[nodiscard]] std::optional<std::string> string_field(const base::json::Value& object,
                                                      std::initializer_list<std::string_view> keys);

[[nodiscard]] base::Status activate_cmux_target(const types::TuiTarget& target, const Host& host = default_host());

// Error texts show the text as "<N chars>".
[[nodiscard]] base::Status send_text_to_cmux_target(const types::TuiTarget& target, std::string_view text,
                                                    bool submit, const Host& host = default_host());

[[nodiscard]] base::Result<std::vector<types::CmuxSurfaceInfo>> discover_cmux_surfaces(
    const Host& host = default_host());
[[nodiscard]] base::Result<std::vector<types::CmuxSurfaceInfo>> discover_cmux_surfaces_with_socket(
    const std::optional<std::string>& socket_path, const Host& host = default_host());

}  // namespace murmex_text_injection::cmux
