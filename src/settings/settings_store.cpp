// settings.json reads and atomic read-modify-write saves under one process-wide lock.
#include "app_lib/settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

#include "base/files/safe_write.h"
#include "base/log.h"

namespace app_lib::settings_store {
namespace {

namespace fs = std::filesystem;
constexpr base::log::Target kSettingsStoreLog{"app_lib::settings_store"};

// Every writer of settings files in this process: a read-modify-write of one key must
// not interleave with another's, or one of the two keys is lost.
std::mutex& write_lock() {
  static std::mutex mu;
  return mu;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

using base::files::read_text;

// The whole file replaced through base's writer: a crash never leaves half a file, a
// linked settings file stays linked. A new file is 0600: the settings hold credentials of
// configured services; an existing one keeps its mode.
base::Status replace_file(const fs::path& path, std::string_view text) {
  return base::files::replace_file(path, text, {.new_file_mode = 0600});
}

// Keeps an unparsable settings file as settings.json.corrupt-<unix ms>[-n].
base::Result<fs::path> back_up(const fs::path& path) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string stem = path.filename().string() + ".corrupt-" + std::to_string(millis);
  for (int n = 0; n < 100; ++n) {
    fs::path backup = path.parent_path() / (n == 0 ? stem : stem + "-" + std::to_string(n));
    // link() refuses an existing name, so an earlier backup is never overwritten.
    if (::link(path.c_str(), backup.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) return base::fail(errno_text(errno));
      return backup;
    }
    if (errno != EEXIST) return base::fail(errno_text(errno));
  }
  return base::fail("no free backup name for " + path.string());
}

base::Status ensure_dir(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return base::fail("create config dir " + dir.string(), error.message());
  return {};
}

}  // namespace

std::optional<base::json::Value> SettingsFile::load(std::string_view key) const {
  auto text = read_text(path_);
  if (!text || !*text) return std::nullopt;
  auto parsed = base::json::parse(**text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find(key);
  if (it == parsed->end()) return std::nullopt;
  return std::move(*it);
}

base::Status SettingsFile::save(std::string_view key, const base::json::Value& value) const {
  if (auto dir = ensure_dir(path_.parent_path()); !dir) return dir;
  std::lock_guard lock(write_lock());
  auto text = read_text(path_);
  if (!text) return base::fail("Failed to read config: " + text.error());
  base::json::Value settings = base::json::Value::object();
  if (*text) {
    auto parsed = base::json::parse(**text);
    if (parsed && parsed->is_object()) {
      settings = std::move(*parsed);
    } else {
      auto backup = back_up(path_);
      if (!backup) return base::fail("Failed to write config: keep unparsable settings aside: " + backup.error());
      kSettingsStoreLog.warn("[Settings] {} did not hold a JSON object ({}); kept it as {} and started afresh", path_.string(),
                parsed ? "not an object" : parsed.error(), backup->string());
    }
  }
  settings[std::string(key)] = value;
  if (auto written = replace_file(path_, base::json::write_pretty(settings)); !written) {
    return base::fail("Failed to write config: " + written.error());
  }
  return {};
}

base::Status SettingsFile::remove(std::string_view key) const {
  std::lock_guard lock(write_lock());
  auto text = read_text(path_);
  if (!text) return base::fail("Failed to read config: " + text.error());
  if (!*text) return {};
  auto parsed = base::json::parse(**text);
  if (!parsed) return base::fail("Failed to parse config: " + parsed.error());
  if (!parsed->is_object()) return base::fail("Settings config must be a JSON object");
  parsed->erase(std::string(key));
  if (auto written = replace_file(path_, base::json::write_pretty(*parsed)); !written) {
    return base::fail("Failed to write config: " + written.error());
  }
  return {};
}

base::Result<std::filesystem::path> settings_path(const AppHandle& app) {
  auto dir = application_config_dir(app);
  if (!dir) return base::fail(dir.error());
  return *dir / kSettingsFileName;
}

std::optional<base::json::Value> load_config_json(const AppHandle& app, std::string_view key) {
  auto path = settings_path(app);
  if (!path) return std::nullopt;
  return SettingsFile(*path).load(key);
}

base::Status save_config_json(const AppHandle& app, std::string_view key, const base::json::Value& value) {
  auto path = settings_path(app);
  if (!path) return base::fail(path.error());
  return SettingsFile(*path).save(key, value);
}

base::Status remove_config_value(const AppHandle& app, std::string_view key) {
  auto path = settings_path(app);
  if (!path) return base::fail(path.error());
  return SettingsFile(*path).remove(key);
}

}  // namespace app_lib::settings_store
