// Battery information from `pmset -g batt` and from sysfs.
#include "platform/battery.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/process/run.h"

namespace platform {
namespace {

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// pmset's state field after the percentage.
std::optional<bool> pmset_charging(std::string_view state) {
  state = trim(state);
  if (state == "charging" || state == "finishing charge") return true;
  if (state == "discharging" || state == "charged" || state == "AC attached") return false;
  return std::nullopt;
}

}  // namespace

std::optional<BatteryStatus> parse_pmset_batt(std::string_view output) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (line.find("InternalBattery") == std::string_view::npos) continue;
    // The percentage is the first run of digits followed by '%'.
    for (std::size_t pct = line.find('%'); pct != std::string_view::npos; pct = line.find('%', pct + 1)) {
      std::size_t begin = pct;
      while (begin > 0 && line[begin - 1] >= '0' && line[begin - 1] <= '9') --begin;
      if (begin == pct) continue;
      unsigned value = 0;
      std::from_chars(line.data() + begin, line.data() + pct, value);
      if (value > 100) continue;
      BatteryStatus status;
      status.percent = static_cast<float>(value);
      std::string_view rest = line.substr(pct + 1);
      if (!rest.empty() && rest.front() == ';') {
        rest.remove_prefix(1);
        status.charging = pmset_charging(rest.substr(0, rest.find(';')));
      }
      return status;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

PmsetBattery::PmsetBattery(std::string program, std::chrono::milliseconds timeout)
    : program_(std::move(program)), timeout_(timeout) {}

base::Result<std::optional<BatteryStatus>> PmsetBattery::internal_battery() {
  base::process::Command command{.program = program_, .args = {"-g", "batt"}};
  base::process::RunOptions options;
  options.timeout = timeout_;
  options.stdout_cap = 64 * 1024;
  options.stderr_cap = 4 * 1024;
  auto out = base::process::run(command, options);
  if (!out) return base::fail("read battery", out.error());
  if (!out->status.success()) {
    return base::fail("read battery", "pmset -g batt failed: " + std::string(trim(out->stderr_data)));
  }
  return parse_pmset_batt(out->stdout_data);
}

namespace {

// The first line of a sysfs attribute; none when it cannot be read.
std::optional<std::string> read_attr(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::nullopt;
  return std::string(trim(line));
}

std::optional<double> read_number(const std::filesystem::path& file) {
  auto text = read_attr(file);
  if (!text || text->empty()) return std::nullopt;
  long long value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return static_cast<double>(value);
}

std::optional<double> ratio_percent(const std::filesystem::path& dir, const char* now, const char* full) {
  auto n = read_number(dir / now);
  auto f = read_number(dir / full);
  if (!n || !f || *f <= 0) return std::nullopt;
  return *n * 100.0 / *f;
}

}  // namespace

SysfsBattery::SysfsBattery(std::filesystem::path root) : root_(std::move(root)) {}

base::Result<std::optional<BatteryStatus>> SysfsBattery::internal_battery() {
  std::error_code ec;
  std::vector<std::filesystem::path> supplies;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    supplies.push_back(it->path());
  }
  if (ec) {
    // A machine without the power-supply class has no battery to report.
    if (ec == std::errc::no_such_file_or_directory) return std::optional<BatteryStatus>{};
    return base::fail("read battery: list " + root_.string(), ec.message());
  }
  std::sort(supplies.begin(), supplies.end());
  for (const auto& dir : supplies) {
    if (read_attr(dir / "type") != "Battery") continue;
    // Mice, keyboards and headsets report their batteries with scope "Device".
    if (read_attr(dir / "scope") == "Device") continue;
    std::optional<double> percent = read_number(dir / "capacity");
    if (!percent) percent = ratio_percent(dir, "energy_now", "energy_full");
    if (!percent) percent = ratio_percent(dir, "charge_now", "charge_full");
    if (!percent) {
      return base::fail("read battery " + dir.filename().string(), "no readable capacity");
    }
    BatteryStatus status;
    status.percent = static_cast<float>(std::clamp(*percent, 0.0, 100.0));
    const auto state = read_attr(dir / "status");
    if (state == "Charging") {
      status.charging = true;
    } else if (state == "Discharging" || state == "Full" || state == "Not charging") {
      status.charging = false;
    }
    return std::optional<BatteryStatus>{status};
  }
  return std::optional<BatteryStatus>{};
}

}  // namespace platform
