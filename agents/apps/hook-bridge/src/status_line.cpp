// The Claude status-line capture and its cache file.
#include "kivo_hook_bridge/status_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace kivo_hook_bridge::statusline {

namespace {

using base::json::Value;
using kivo_tovik_protocol::quota::QuotaSource;

// The first key present, whatever its value.
const Value* first_present(const Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return nullptr;
  for (const auto key : keys) {
    const auto it = object.find(std::string(key));
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

std::optional<double> first_number(const Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  for (const auto key : keys) {
    const auto it = object.find(std::string(key));
    if (it != object.end() && it->is_number()) return it->get<double>();
  }
  return std::nullopt;
}

std::optional<std::int64_t> first_integer(const Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  for (const auto key : keys) {
    const auto it = object.find(std::string(key));
    if (it == object.end()) continue;
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
      continue;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
  }
  return std::nullopt;
}

std::string os_error(int error) { return std::strerror(error); }

base::Status write_whole(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(os_error(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return base::fail(os_error(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return base::fail(os_error(errno));
  return {};
}

}  // namespace

std::filesystem::path default_statusline_quota_path(const std::filesystem::path& home) {
  return kivo_tovik_protocol::quota::default_statusline_quota_path(home);
}

std::int64_t now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::string mock_status_line_payload(std::uint64_t now) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t r5 = now > kMax - 18000 ? kMax : now + 18000;
  const std::uint64_t r7 = now > kMax - 604800 ? kMax : now + 604800;
  Value five = Value::object();
  five["resets_at"] = r5;
  five["used_percentage"] = 20;
  Value seven = Value::object();
  seven["resets_at"] = r7;
  seven["used_percentage"] = 40;
  Value limits = Value::object();
  limits["five_hour"] = std::move(five);
  limits["seven_day"] = std::move(seven);
  Value payload = Value::object();
  payload["rate_limits"] = std::move(limits);
  payload["session_id"] = "kivo-hook-bridge-mock";
  return base::json::write(payload);
}

std::optional<QuotaWindow> statusline_window(std::string id, std::string title, QuotaWindowKind kind,
                                             const Value* window) {
  if (window == nullptr) return std::nullopt;
  const auto used = first_number(*window, {"used_percentage", "usedPercent", "used_percent"});
  if (!used) return std::nullopt;
  QuotaWindow w = QuotaWindow::make(std::move(id), std::move(title), std::move(kind)).with_used_percent(*used);
  w.resets_at_unix_seconds = first_integer(*window, {"resets_at", "resetsAt", "reset_at"});
  return w;
}

std::optional<QuotaSnapshot> snapshot_from_statusline_value(const Value& value, std::int64_t now) {
  const Value* limits = first_present(value, {"rate_limits", "rateLimits"});
  if (limits == nullptr) return std::nullopt;
  QuotaSnapshot snapshot;
  snapshot.provider = kivo_tovik_protocol::AgentProvider::Kind::kClaudeCode;
  snapshot.source = QuotaSource{QuotaSource::Kind::kStatusLine, {}};
  snapshot.updated_at_unix_seconds = now;
  using K = QuotaWindowKind::Kind;
  if (auto w = statusline_window("5h", "5h limit", QuotaWindowKind{K::kSession, {}},
                                 first_present(*limits, {"five_hour", "fiveHour", "session"}))) {
    snapshot.windows.push_back(std::move(*w));
  }
  if (auto w = statusline_window("weekly", "Weekly limit", QuotaWindowKind{K::kWeekly, {}},
                                 first_present(*limits, {"seven_day", "sevenDay", "weekly"}))) {
    snapshot.windows.push_back(std::move(*w));
  }
  if (snapshot.windows.empty()) return std::nullopt;
  return snapshot;
}

base::Status write_statusline_snapshot(const std::filesystem::path& path, const QuotaSnapshot& snapshot) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return base::fail("create Claude status line quota cache dir", error.message());
  }
  std::string text;
  try {
    text = base::json::write_pretty(kivo_tovik_protocol::quota::json_encode(snapshot));
  } catch (const std::exception& e) {
    return base::fail("encode Claude status line quota cache", e.what());
  }
  // Readers never see half a file: write beside the cache, then rename over it.
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  if (auto s = write_whole(temp, text); !s) {
    ::unlink(temp.c_str());
    return base::fail("write Claude status line quota cache", s.error());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return base::fail("write Claude status line quota cache", os_error(error));
  }
  return {};
}

base::Result<QuotaSnapshot> capture_statusline_stdin_to_path(std::string_view input,
                                                             const std::filesystem::path& path, std::int64_t now) {
  auto value = base::json::parse(input);
  if (!value) return base::fail("parse Claude status line JSON", value.error());
  auto snapshot = snapshot_from_statusline_value(*value, now);
  if (!snapshot) return base::fail(std::string("Claude status line payload did not include rate limit windows"));
  if (auto s = write_statusline_snapshot(path, *snapshot); !s) return base::fail(s.error());
  return std::move(*snapshot);
}

std::string format_statusline_output(const QuotaSnapshot& snapshot) {
  std::string items;
  for (const auto& w : snapshot.windows) {
    if (!items.empty()) items += " | ";
    items += w.id == "weekly" ? std::string("7d") : w.id;
    items += ' ';
    if (w.remaining_percent) {
      // nearbyint in the default rounding mode sends halves to the even neighbour.
      items += std::to_string(static_cast<long long>(std::nearbyint(*w.remaining_percent))) + "% left";
    } else {
      items += "unknown";
    }
  }
  if (items.empty()) return std::string(kUnavailableText);
  return "Tovik quota: " + items;
}

base::Result<std::optional<std::string>> option_value(const std::vector<std::string>& args, std::string_view name) {
  const std::string missing = "missing value for " + std::string(name);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == name) {
      if (i + 1 >= args.size()) return base::fail(missing);
      const std::string& next = args[i + 1];
      if (!next.empty() && next.front() == '-') return base::fail(missing);
      return std::optional<std::string>(next);
    }
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
      std::string value = a.substr(name.size() + 1);
      if (value.empty()) return base::fail(missing);
      return std::optional<std::string>(std::move(value));
    }
  }
  return std::optional<std::string>();
}

}  // namespace kivo_hook_bridge::statusline
