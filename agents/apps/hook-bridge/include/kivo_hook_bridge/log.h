// The bridge's own small stderr logger: per-target level filters read once from
// KIVO_HOOK_BRIDGE_LOG ("kivo_hook_bridge_perf=debug,warn"), no threads, no backend.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo_hook_bridge::log {

enum class Level { kOff, kError, kWarn, kInfo, kDebug, kTrace };

inline constexpr std::string_view kFilterEnv = "KIVO_HOOK_BRIDGE_LOG";

// Directives separated by commas: "level" sets the default, "target=level" the level of
// a target and of every target below it ("a" covers "a::b"); the longest match wins.
// Unknown levels are ignored. Without directives only errors are written.
class Filter {
 public:
  [[nodiscard]] static Filter parse(std::string_view directives);
  [[nodiscard]] bool enabled(std::string_view target, Level level) const noexcept;

 private:
  Level default_ = Level::kError;
  std::vector<std::pair<std::string, Level>> targets_;
};

// Installs the filter used by the functions below; called once from main. Not
// thread-safe (the bridge is single-threaded).
void init(Filter filter);
[[nodiscard]] bool enabled(std::string_view target, Level level) noexcept;
// "<RFC 3339 UTC time> DEBUG <target>: <message>" on standard error when enabled.
void write(std::string_view target, Level level, std::string_view message) noexcept;

inline void debug(std::string_view target, std::string_view message) noexcept {
  write(target, Level::kDebug, message);
}
inline void info(std::string_view target, std::string_view message) noexcept { write(target, Level::kInfo, message); }

inline constexpr std::string_view kApp = "kivo_hook_bridge::app";
inline constexpr std::string_view kPerf = "kivo_hook_bridge_perf";
inline constexpr std::string_view kResponse = "kivo_hook_bridge::response";

}  // namespace kivo_hook_bridge::log
