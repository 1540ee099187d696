// The combined keyboard scan over every family, and the capability enrichment that
// completes the candidates afterwards (voice remotes, the QV71640 keyboard microphone).
#pragma once

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/clock.h"
#include "murmex_keyboard/android_tv_remote/android_tv.h"
#include "murmex_keyboard/driver/keyboard_driver.h"

namespace base::rt {
class Runtime;
}

namespace murmex_keyboard::driver {

// ZMK, then QV71640, then Android-TV candidates (only the filtered family when one is
// given), each through the platform identity step. The first failing family scan fails
// the call with its error. Blocking.
[[nodiscard]] base::Result<std::vector<KeyboardCandidate>> scan_keyboards(const KeyboardPlatform& platform,
                                                                          std::optional<KeyboardProtocol> filter);

// Where remotes are looked for: the connected ones only, or also those advertising
// nearby (one scan window per adapter).
enum class RemoteSearch { ConnectedAndNearby, ConnectedOnly };

// The remotes of the connected-remote query and, unless `search` is ConnectedOnly, of one
// scan window per adapter (the window slept on the platform's clock). Any failure gives
// the error (the caller drops what was gathered).
[[nodiscard]] boost::asio::awaitable<base::Result<std::vector<android_tv_remote::AtvvRemoteCandidate>>>
gather_remote_candidates(const KeyboardPlatform& platform, base::rt::Runtime& runtime,
                         base::rt::Clock::Duration scan_window,
                         RemoteSearch search = RemoteSearch::ConnectedAndNearby);

// Completes the capability fields of `candidates` (which must outlive the call): with
// `include_remotes`, gathers remotes as `search` says and attaches them; then the
// microphone rule. Never fails; without `include_remotes` no Bluetooth LE call is made.
[[nodiscard]] boost::asio::awaitable<void> enrich_keyboard_capabilities(
    const KeyboardPlatform& platform, base::rt::Runtime& runtime, std::vector<KeyboardCandidate>& candidates,
    bool include_remotes, base::rt::Clock::Duration scan_window,
    RemoteSearch search = RemoteSearch::ConnectedAndNearby);

// Clears the microphone capability of every candidate but the remotes (whose voice
// service the Android-TV rule attaches), then marks the QV71640 keyboards over Bluetooth
// (28E9:3000) as carrying the microphone on their platform identifier. Idempotent.
void apply_qv71640_microphone_capability(std::vector<KeyboardCandidate>& candidates);

}  // namespace murmex_keyboard::driver
