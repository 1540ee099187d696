// The two entry points: type text into a terminal target, or bring it to the front.
// Both block the calling thread while the backend's tools run; no shared state.
#pragma once

#include <string_view>

#include "base/error.h"
#include "murmex_text_injection/host.h"
#include "murmex_text_injection/types.h"

namespace murmex_text_injection {

// tmux and cmux targets only; a terminal window is never typed into.
[[nodiscard]] base::Status inject_text(const types::TuiTarget& target, std::string_view text, bool submit,
                                       const Host& host = default_host());

[[nodiscard]] base::Status prepare_target(const types::TuiTarget& target, const Host& host = default_host());

}  // namespace murmex_text_injection
