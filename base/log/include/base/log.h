// The program's logging facade: levels, per-module targets and `{}` formatting over
// a console and a rotating file sink. The backend stays inside the library.
#pragma once

#include "base/error.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace base::log {

// Ordered from quietest to most verbose; a record is written when its level is not
// `off` and does not exceed the current threshold.
enum class Level { off, error, warn, info, debug, trace };

// Upper-case name as it appears in a line ("WARN"); "OFF" for `off`.
[[nodiscard]] std::string_view level_name(Level level) noexcept;

// The outcome of reading MURMEX_LOG_LEVEL: the level to use and, for a value that is
// not a level name, the warning to show the user.
struct LevelChoice {
  Level level = Level::info;
  std::optional<std::string> warning{};

  friend bool operator==(const LevelChoice&, const LevelChoice&) = default;
};

// Level names are matched case-insensitively ("off", "error", "warn", "info", "debug",
// "trace"). A missing or empty value gives info; anything else gives info plus
// `murmex: invalid MURMEX_LOG_LEVEL "<value>", using info`.
[[nodiscard]] LevelChoice parse_level(std::optional<std::string_view> value);

// Reads MURMEX_LOG_LEVEL from the environment through `parse_level`; prints the
// warning, if any, on standard error.
[[nodiscard]] Level level_from_env();

struct Config {
  Level level = Level::info;
  // Directory of the rotating log file; created when missing. No file when empty.
  std::optional<std::filesystem::path> log_dir{};
  bool console = true;  // standard error
  std::string file_name = "murmex.log";
};

// Installs the console and file sinks and the threshold. Safe to call again: the new
// configuration replaces the old one; sinks added with `add_sink` stay. Before the
// first call everything at info and above goes to standard error.
// Errors: "create log directory <dir>: ...", "open log file <path>: ...".
[[nodiscard]] Status init(const Config& config);

void set_level(Level level) noexcept;
[[nodiscard]] Level level() noexcept;

// Writes buffered lines of every sink to their files.
void flush() noexcept;

namespace detail {
inline std::atomic<Level> threshold{Level::info};

// Formats and hands the record to every sink; never throws.
void vwrite(Level level, std::string_view target, fmt::string_view format,
            fmt::format_args args) noexcept;
}  // namespace detail

// True when a record of `level` would be written, so callers can skip building
// costly arguments.
[[nodiscard]] inline bool enabled(Level level) noexcept {
  return level != Level::off && level <= detail::threshold.load(std::memory_order_relaxed);
}

// A module's log target ("app_lib::voice_input"), usually one constexpr object per
// module. Messages carry their bracketed component tag themselves:
//   kLog.info("[VoiceInput] session started id={}", id);
// Arguments are formatted only when the level is enabled. Thread-safe; never throws.
struct Target {
  std::string_view name;

  [[nodiscard]] bool enabled(Level level) const noexcept { return log::enabled(level); }

  template <class... Args>
  void write(Level level, fmt::format_string<Args...> format, Args&&... args) const noexcept {
    if (!log::enabled(level)) return;
    detail::vwrite(level, name, fmt::string_view(format), fmt::make_format_args(args...));
  }
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) const noexcept {
    write(Level::error, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) const noexcept {
    write(Level::warn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) const noexcept {
    write(Level::info, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const noexcept {
    write(Level::debug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void trace(fmt::format_string<Args...> format, Args&&... args) const noexcept {
    write(Level::trace, format, std::forward<Args>(args)...);
  }
};

// The target of records written through the free functions below.
inline constexpr Target kDefaultTarget{"murmex"};

template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) noexcept {
  kDefaultTarget.write(Level::error, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) noexcept {
  kDefaultTarget.write(Level::warn, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) noexcept {
  kDefaultTarget.write(Level::info, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) noexcept {
  kDefaultTarget.write(Level::debug, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) noexcept {
  kDefaultTarget.write(Level::trace, format, std::forward<Args>(args)...);
}

}  // namespace base::log
