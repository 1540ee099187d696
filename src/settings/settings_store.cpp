// settings.json reads and atomic read-modify-write saves under one process-wide lock.
#include "app_lib/settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app_lib/app_handle.h"
#include "base/files/safe_write.h"
#include "base/log.h"

namespace app_lib::settings_store {

struct WriteBatch::Pending {
  std::filesystem::path path;
  std::thread::id owner;
  base::json::Value settings;
  bool changed = false;
};

namespace {

namespace fs = std::filesystem;
constexpr base::log::Target kSettingsStoreLog{"app_lib::settings_store"};

// Every writer of settings files in this process: a read-modify-write of one key must
// not interleave with another's, or one of the two keys is lost.
std::mutex& write_lock() {
  static std::mutex mu;
  return mu;
}

// The open write batch, if any: the settings object as the file will hold it once the
// batch commits. Guarded by batch_lock(); the batch itself holds write_lock().
WriteBatch::Pending*& open_batch() {
  static WriteBatch::Pending* batch = nullptr;
  return batch;
}

std::mutex& batch_lock() {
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

// Runs `change` on the open batch's object when this thread holds a batch of `path`;
// false when it does not, and the caller writes the file itself.
template <class F>
bool change_in_batch(const fs::path& path, F&& change) {
  std::lock_guard lock(batch_lock());
  WriteBatch::Pending* batch = open_batch();
  if (batch == nullptr || batch->owner != std::this_thread::get_id() || batch->path != path) return false;
  if (change(batch->settings)) batch->changed = true;
  return true;
}

// The key's value in a settings object, as load() gives it.
std::optional<base::json::Value> value_of(const base::json::Value& settings, std::string_view key) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  return *it;
}

// Sets `key` to `value` and writes the file, all under the writers' lock; with `expected`,
// only while the key still holds that (nothing: absent). True when it wrote.
base::Result<bool> write_key(const fs::path& path, std::string_view key, const base::json::Value& value,
                             const std::optional<base::json::Value>* expected) {
  bool wrote = false;
  if (change_in_batch(path, [&](base::json::Value& settings) {
        if (expected != nullptr && value_of(settings, key) != *expected) return false;
        settings[std::string(key)] = value;
        wrote = true;
        return true;
      })) {
    return wrote;
  }
  if (auto dir = ensure_dir(path.parent_path()); !dir) return std::unexpected(std::move(dir.error()));
  std::lock_guard lock(write_lock());
  auto text = read_text(path);
  if (!text) return base::fail("Failed to read config: " + text.error());
  base::json::Value settings = base::json::Value::object();
  if (*text) {
    auto parsed = base::json::parse(**text);
    if (parsed && parsed->is_object()) {
      settings = std::move(*parsed);
    } else {
      if (expected != nullptr && expected->has_value()) return false;
      auto backup = back_up(path);
      if (!backup) return base::fail("Failed to write config: keep unparsable settings aside: " + backup.error());
      kSettingsStoreLog.warn("[Settings] {} did not hold a JSON object ({}); kept it as {} and started afresh",
                             path.string(), parsed ? "not an object" : parsed.error(), backup->string());
    }
  }
  if (expected != nullptr && value_of(settings, key) != *expected) return false;
  settings[std::string(key)] = value;
  if (auto written = replace_file(path, base::json::write_pretty(settings)); !written) {
    return base::fail("Failed to write config: " + written.error());
  }
  return true;
}

// What tests run after each load; guarded by observer_lock().
std::atomic<bool> observed{false};

std::mutex& observer_lock() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const std::function<void(std::string_view)>>& load_observer() {
  static std::shared_ptr<const std::function<void(std::string_view)>> observer;
  return observer;
}

void after_load(std::string_view key) {
  if (!observed.load(std::memory_order_acquire)) return;
  std::shared_ptr<const std::function<void(std::string_view)>> observer;
  {
    std::lock_guard lock(observer_lock());
    observer = load_observer();
  }
  if (observer) (*observer)(key);
}

}  // namespace

WriteBatch::WriteBatch(const AppHandle& app) {
  auto path = settings_path(app);
  if (!path) return;
  {
    std::lock_guard lock(batch_lock());
    if (open_batch() != nullptr && open_batch()->owner == std::this_thread::get_id()) return;  // joins it
  }
  std::unique_lock writers(write_lock());
  auto text = read_text(*path);
  if (!text) return;
  base::json::Value settings = base::json::Value::object();
  if (*text) {
    auto parsed = base::json::parse(**text);
    if (!parsed || !parsed->is_object()) return;
    settings = std::move(*parsed);
  }
  pending_ = std::make_unique<Pending>(Pending{*path, std::this_thread::get_id(), std::move(settings)});
  writers_ = std::move(writers);
  std::lock_guard lock(batch_lock());
  open_batch() = pending_.get();
}

WriteBatch::~WriteBatch() {
  if (auto committed = commit(); !committed) {
    kSettingsStoreLog.warn("[Settings] batched settings write failed: {}", committed.error());
  }
}

base::Status WriteBatch::commit() {
  if (!pending_) return {};
  {
    std::lock_guard lock(batch_lock());
    open_batch() = nullptr;
  }
  const auto pending = std::move(pending_);
  const auto writers = std::move(writers_);
  if (!pending->changed) return {};
  if (auto dir = ensure_dir(pending->path.parent_path()); !dir) return dir;
  if (auto written = replace_file(pending->path, base::json::write_pretty(pending->settings)); !written) {
    return base::fail("Failed to write config: " + written.error());
  }
  return {};
}

std::optional<base::json::Value> SettingsFile::load(std::string_view key) const {
  auto value = [&]() -> std::optional<base::json::Value> {
    {
      std::lock_guard lock(batch_lock());
      if (const WriteBatch::Pending* batch = open_batch(); batch != nullptr && batch->path == path_) {
        return value_of(batch->settings, key);
      }
    }
    auto text = read_text(path_);
    if (!text || !*text) return std::nullopt;
    auto parsed = base::json::parse(**text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find(key);
    if (it == parsed->end()) return std::nullopt;
    return std::move(*it);
  }();
  after_load(key);
  return value;
}

base::Status SettingsFile::save(std::string_view key, const base::json::Value& value) const {
  auto written = write_key(path_, key, value, nullptr);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

base::Result<bool> SettingsFile::save_if_unchanged(std::string_view key,
                                                   const std::optional<base::json::Value>& expected,
                                                   const base::json::Value& value) const {
  return write_key(path_, key, value, &expected);
}

base::Status SettingsFile::remove(std::string_view key) const {
  if (change_in_batch(path_, [&](base::json::Value& settings) { return settings.erase(std::string(key)) > 0; })) {
    return {};
  }
  std::lock_guard lock(write_lock());
  auto text = read_text(path_);
  if (!text) return base::fail("Failed to read config: " + text.error());
  if (!*text) return {};
  auto parsed = base::json::parse(**text);
  if (!parsed) return base::fail("Failed to parse config: " + parsed.error());
  if (!parsed->is_object()) return base::fail("Settings config must be a JSON object");
  // An absent key leaves the file untouched: nothing to write, no sync to wait for.
  if (parsed->erase(std::string(key)) == 0) return {};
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

base::Result<bool> save_config_json_if_unchanged(const AppHandle& app, std::string_view key,
                                                 const std::optional<base::json::Value>& expected,
                                                 const base::json::Value& value) {
  auto path = settings_path(app);
  if (!path) return base::fail(path.error());
  return SettingsFile(*path).save_if_unchanged(key, expected, value);
}

base::Status remove_config_value(const AppHandle& app, std::string_view key) {
  auto path = settings_path(app);
  if (!path) return base::fail(path.error());
  return SettingsFile(*path).remove(key);
}

namespace testing {

void set_load_observer(std::function<void(std::string_view key)> observer) {
  std::lock_guard lock(observer_lock());
  load_observer() = observer ? std::make_shared<const std::function<void(std::string_view)>>(std::move(observer))
                             : nullptr;
  observed.store(load_observer() != nullptr, std::memory_order_release);
}

}  // namespace testing

}  // namespace app_lib::settings_store
