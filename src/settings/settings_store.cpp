// settings.json reads and atomic read-modify-write saves under one process-wide lock.
#include "app_lib/settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/log.h"

namespace app_lib::settings_store {
namespace {

namespace fs = std::filesystem;
constexpr base::log::Target kLog{"app_lib::settings_store"};

// Every writer of settings files in this process: a read-modify-write of one key must
// not interleave with another's, or one of the two keys is lost.
std::mutex& write_lock() {
  static std::mutex mu;
  return mu;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The file's text; nullopt when it does not exist.
base::Result<std::optional<std::string>> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return base::fail(errno_text(errno));
  }
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return base::fail(errno_text(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

base::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes `text` to a temporary file beside `path`, syncs it and renames it over `path`.
// Mode 0600: the settings hold credentials of configured services.
base::Status replace_file(const fs::path& path, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                                              "." + std::to_string(counter++) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(errno_text(errno));
  auto written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = base::fail(errno_text(errno));
  if (::close(fd) != 0 && written) written = base::fail(errno_text(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = base::fail(errno_text(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // The rename itself reaches the disk once the directory is synced.
  if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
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
      kLog.warn("[Settings] {} did not hold a JSON object ({}); kept it as {} and started afresh", path_.string(),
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
