// The stderr logger of the bridge.
#include "kivo_hook_bridge/log.h"

#include <unistd.h>

#include <cerrno>

#include <chrono>

#include "base/text.h"
#include "base/time.h"

namespace kivo_hook_bridge::log {

namespace {

Filter& current() {
  static Filter filter;
  return filter;
}

bool parse_level(std::string_view text, Level& out) {
  const std::string lower = base::text::to_ascii_lower(base::text::trim(text));
  if (lower == "off") out = Level::kOff;
  else if (lower == "error") out = Level::kError;
  else if (lower == "warn") out = Level::kWarn;
  else if (lower == "info") out = Level::kInfo;
  else if (lower == "debug") out = Level::kDebug;
  else if (lower == "trace") out = Level::kTrace;
  else return false;
  return true;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
    case Level::kOff: break;
  }
  return "OFF";
}

}  // namespace

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    const std::size_t comma = directives.find(',');
    const std::string_view item = base::text::trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    Level level = Level::kError;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(item, level)) {
        filter.default_ = level;
      } else {
        // A bare target name enables everything of it, as the usual filter syntax does.
        filter.targets_.emplace_back(std::string(item), Level::kTrace);
      }
      continue;
    }
    if (parse_level(item.substr(eq + 1), level)) {
      filter.targets_.emplace_back(std::string(base::text::trim(item.substr(0, eq))), level);
    }
  }
  return filter;
}

bool Filter::enabled(std::string_view target, Level level) const noexcept {
  if (level == Level::kOff) return false;
  Level threshold = default_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [name, name_level] : targets_) {
    const bool covers = target == name || (target.size() > name.size() + 1 && target.starts_with(name) &&
                                           target.substr(name.size(), 2) == "::");
    if (covers && (!matched || name.size() >= best)) {
      matched = true;
      best = name.size();
      threshold = name_level;
    }
  }
  return threshold != Level::kOff && level <= threshold;
}

void init(Filter filter) { current() = std::move(filter); }

bool enabled(std::string_view target, Level level) noexcept { return current().enabled(target, level); }

void write(std::string_view target, Level level, std::string_view message) noexcept {
  if (!enabled(target, level)) return;
  try {
    std::string line = base::time::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                      std::chrono::system_clock::now()),
                                                  base::time::SecondsFormat::micros);
    line += ' ';
    line += level_name(level);
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  } catch (...) {
    // Logging never fails the bridge.
  }
}

}  // namespace kivo_hook_bridge::log
