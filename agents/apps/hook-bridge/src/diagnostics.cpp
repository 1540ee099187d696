// Help, version and executable information texts.
#include "kivo_hook_bridge/diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/text.h"
#include "kivo_hook_bridge/log.h"

namespace kivo_hook_bridge::diagnostics {

namespace {

bool has_any(const std::vector<std::string>& args, std::string_view a, std::string_view b = {}) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& x) { return x == a || (!b.empty() && x == b); });
}

std::string two(unsigned v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

std::optional<std::string> rfc3339_seconds(std::int64_t t) {
  if (t < 0 || t >= 253402207201LL) return std::nullopt;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const std::int64_t days = t / 86400;
  const std::int64_t secs = t % 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  if (month <= 2) ++year;
  std::string y = std::to_string(year);
  while (y.size() < 4) y.insert(y.begin(), '0');
  return y + "-" + two(month) + "-" + two(day) + "T" + two(static_cast<unsigned>(secs / 3600)) + ":" +
         two(static_cast<unsigned>(secs % 3600 / 60)) + ":" + two(static_cast<unsigned>(secs % 60)) + "Z";
}

ExecutableInfo executable_info_from(std::optional<std::string> path, std::optional<std::int64_t> modified) {
  ExecutableInfo info;
  if (!path) return info;
  info.path = base::text::from_utf8_lossy(*path);
  if (!modified || *modified < 0) return info;
  info.modified_unix_seconds = std::to_string(*modified);
  if (auto text = rfc3339_seconds(*modified)) info.modified_at = *text;
  return info;
}

ExecutableInfo executable_info() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return executable_info_from(std::nullopt, std::nullopt);
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  struct stat st {};
  std::optional<std::int64_t> modified;
  if (::stat(path.c_str(), &st) == 0) modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return executable_info_from(std::move(path), modified);
}

std::string version_line() { return std::string(kProgramName) + " " + std::string(kVersion) + "\n"; }

std::string help_text(const ExecutableInfo& info) {
  std::string t = version_line();
  t += "Forwards agent hook events to the Kivo Tovik hook daemon.\n\n";
  t += "Usage:\n";
  t += "  kivo-hook-bridge --provider <PROVIDER> --event <EVENT>\n";
  t += "  kivo-hook-bridge --provider claude --status-line\n";
  t += "  kivo-hook-bridge --provider claude --status-line --mock --status-line-cache <FILE>\n";
  t += "  kivo-hook-bridge --info\n\n";
  t += "Options:\n";
  t += "  -h, --help       Show this help\n";
  t += "  -V, --version    Print the bridge version\n";
  t += "      --info       Print parseable executable information\n";
  t += "      --provider   Agent provider: claude, codex, or opencode\n";
  t += "      --event      Hook event name\n";
  t += "      --status-line  Capture Claude Code status-line quota\n";
  t += "      --mock         Use built-in Claude status-line test data\n";
  t += "      --status-line-cache <FILE>  Override the quota cache file\n\n";
  t += "Performance diagnostics:\n";
  t += "  " + std::string(log::kFilterEnv) + "=kivo_hook_bridge_perf=debug\n";
  t += "    Emit stage timings to stderr without writing a metrics file.\n\n";
  t += "Executable information:\n";
  t += "  path: " + info.path + "\n";
  t += "  modified_at: " + info.modified_at + "\n";
  t += "  modified_unix_seconds: " + info.modified_unix_seconds + "\n";
  return t;
}

std::string info_text(const ExecutableInfo& info) {
  return "name=" + std::string(kProgramName) + "\nversion=" + std::string(kVersion) + "\nexecutable=" + info.path +
         "\nmodified_at=" + info.modified_at + "\nmodified_unix_seconds=" + info.modified_unix_seconds + "\n";
}

bool handle_informational_args(const std::vector<std::string>& args, std::string& out) {
  if (has_any(args, "-h", "--help")) {
    out += help_text(executable_info());
    return true;
  }
  if (has_any(args, "-V", "--version")) {
    out += version_line();
    return true;
  }
  if (has_any(args, "--info")) {
    out += info_text(executable_info());
    return true;
  }
  return false;
}

}  // namespace kivo_hook_bridge::diagnostics
