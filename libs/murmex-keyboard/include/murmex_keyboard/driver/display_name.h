// Platform identity and display names of Bluetooth candidates: the stable physical
// device identifier behind a HID path, and the name the system shows for a peripheral,
// looked up by that identifier through a Bluetooth LE central made per lookup.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "murmex_keyboard/driver/keyboard_driver.h"

namespace base::rt {
class Runtime;
}

namespace murmex_keyboard::driver {

namespace platform_identity {

// For each Bluetooth candidate without a platform_id: physical_device_id of its path.
void enrich(const KeyboardPlatform& platform, std::vector<KeyboardCandidate>& candidates);
// "DevSrvsID:" + an unsigned 64-bit decimal (an optional single "+") names a registry
// entry; its "PhysicalDeviceUniqueID". Any other path is a hidraw path: a device listed
// there on the Bluetooth bus gives platform::ble::identifier_for_address of its serial
// number (the kernel's HID_UNIQ, the peripheral's address); USB devices give none.
[[nodiscard]] std::optional<std::string> physical_device_id(const KeyboardPlatform& platform, std::string_view path);

}  // namespace platform_identity

namespace display_name {

struct CandidateQuery {
  std::size_t index = 0;
  std::string platform_id{};
  friend bool operator==(const CandidateQuery&, const CandidateQuery&) = default;
};

struct PlatformDisplayName {
  std::string identifier{};
  std::string name{};
  friend bool operator==(const PlatformDisplayName&, const PlatformDisplayName&) = default;
};

struct ResolvedDisplayName {
  std::size_t index = 0;
  std::string name{};
  friend bool operator==(const ResolvedDisplayName&, const ResolvedDisplayName&) = default;
};

inline constexpr std::string_view kQueueLabel = "MurmexKeyboardDisplayName";

// One query per Bluetooth candidate with a platform_id, in list order.
[[nodiscard]] std::vector<CandidateQuery> candidate_queries(const std::vector<KeyboardCandidate>& candidates);
// resolve_blocking on the blocking pool; never fails (no names at worst).
[[nodiscard]] boost::asio::awaitable<std::vector<ResolvedDisplayName>> resolve(const KeyboardPlatform& platform,
                                                                               base::rt::Runtime& runtime,
                                                                               std::vector<CandidateQuery> queries);
// Blocks up to 2 s for the central's state.
[[nodiscard]] std::vector<ResolvedDisplayName> resolve_blocking(const KeyboardPlatform& platform,
                                                                const std::vector<CandidateQuery>& queries);
// The named peripherals among `identifiers`, through a central made for this call.
[[nodiscard]] base::Result<std::vector<PlatformDisplayName>> display_names_for_identifiers(
    const KeyboardPlatform& platform, const std::vector<std::string>& identifiers);
// Trimmed, braces stripped, parsed as a UUID: its lower-case hyphenated text.
[[nodiscard]] std::optional<std::string> normalized_platform_id(std::string_view text);
// The one non-blank name of the identifier (trimmed); none when absent or ambiguous.
[[nodiscard]] std::optional<std::string> display_name_for_platform_id(std::string_view platform_id,
                                                                      const std::vector<PlatformDisplayName>& names);
// Sets display_name of the candidates named by index (trimmed; blank clears it).
void apply(std::vector<KeyboardCandidate>& candidates, const std::vector<ResolvedDisplayName>& resolved);

}  // namespace display_name

}  // namespace murmex_keyboard::driver
