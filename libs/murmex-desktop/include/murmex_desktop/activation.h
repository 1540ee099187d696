// Bringing an application to the front by its identity and checking that it is there,
// through the focus shim's three entry points over the workspace.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "murmex_desktop/services.h"
#include "platform/desktop_focus.h"

namespace murmex_desktop::activation {

using platform::DesktopAppIdentity;
using platform::FocusOutcome;
using platform::FocusResult;

// How long an open request may take before it counts as failed.
inline constexpr std::chrono::seconds kOpenTimeout{5};
inline constexpr std::size_t kShimErrorBufferSize = 1024;

// The label of a target in messages.
[[nodiscard]] std::string target_label(const DesktopAppIdentity& identity);

// One shim entry: a NUL-terminated bundle identifier, an error buffer and its length;
// answers 1 (yes), 0 (no) or -1 (error, message in the buffer).
using ShimEntry = std::function<std::int32_t(const char* bundle_id, char* error, std::size_t length)>;

// The shim's entries over the desktop families. A null or empty identifier answers 0
// without asking the platform.
[[nodiscard]] std::int32_t murmex_focus_bundle_installed(const DesktopServices& services, const char* bundle_id,
                                                         char* error, std::size_t length);
[[nodiscard]] std::int32_t murmex_focus_bundle_running(const DesktopServices& services, const char* bundle_id,
                                                       char* error, std::size_t length);
// Opens with activation and waits at most kOpenTimeout for the completion ("Timed out
// opening application"); a late completion finds nobody waiting and is dropped.
[[nodiscard]] std::int32_t murmex_focus_open_bundle(const DesktopServices& services, const char* bundle_id, char* error,
                                                    std::size_t length);

// Calls an entry: yes or no, the entry's message, "bundle id contains an interior NUL:
// ..." for an identifier with a NUL byte, or "unexpected macOS focus shim result: N".
[[nodiscard]] base::Result<bool> call_bundle_shim(std::string_view bundle_id, const ShimEntry& entry);

// Opens the first installed of the identity's bundle identifiers with activation.
[[nodiscard]] FocusResult<FocusOutcome> activate_app(const DesktopServices& services,
                                                     const DesktopAppIdentity& identity);
// Whether one of the identity's bundle identifiers is the running frontmost application.
[[nodiscard]] FocusResult<FocusOutcome> frontmost_matches(const DesktopServices& services,
                                                          const DesktopAppIdentity& identity);

}  // namespace murmex_desktop::activation
