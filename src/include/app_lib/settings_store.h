// The JSON settings file: typed read, write and removal of one key of the settings
// object in settings.json of the application's configuration directory.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::settings_store {

inline constexpr std::string_view kSettingsFileName = "settings.json";

// One settings file. Writers in this process share one lock, so concurrent saves of
// different keys never lose each other's changes; every write goes to a temporary file
// that is synced and renamed into place, so a crash leaves the old or the new file,
// never half of one. A file that does not parse (or is not an object) is renamed to
// "settings.json.corrupt-<unix ms>" before a save starts afresh. Thread-safe; calls block
// on file I/O.
class SettingsFile {
 public:
  explicit SettingsFile(std::filesystem::path path) : path_(std::move(path)) {}
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // The key's value; nothing when the file or key is missing or the file unreadable.
  [[nodiscard]] std::optional<base::json::Value> load(std::string_view key) const;
  // Read-modify-write of one key. Errors: "Failed to read config: <cause>" (a read failure
  // other than a missing file), "Failed to write config: <cause>" (also when an
  // unparsable file cannot be kept aside), "create config dir <dir>: <cause>".
  [[nodiscard]] base::Status save(std::string_view key, const base::json::Value& value) const;
  // A save that takes place only while the key still holds `expected` (nothing: the key is
  // absent, or the file missing or unparsable, as load() sees it): the comparison and the
  // write are one step against every other writer in this process, so a reader that
  // rewrites what it read never overwrites a change that landed after its read. True when
  // it wrote; false, the file left as it is, when the key holds something else. Errors as
  // save's.
  [[nodiscard]] base::Result<bool> save_if_unchanged(std::string_view key,
                                                     const std::optional<base::json::Value>& expected,
                                                     const base::json::Value& value) const;
  // Removes the key; a missing file or key is success and leaves the file as it is. Errors: "Failed to read config: ",
  // "Failed to parse config: " (followed by the cause), "Settings config must be a JSON
  // object", "Failed to write config: <cause>".
  [[nodiscard]] base::Status remove(std::string_view key) const;

 private:
  std::filesystem::path path_;
};

// Saves and removals of settings.json that this thread makes while the batch is open
// change one copy of the settings object in memory, and reach the file in one atomic
// write (temporary file, sync, rename) when the batch commits: a start-up step that
// stores several keys pays for one write instead of one per key. Reads of the file by
// any thread see the batched values meanwhile. Other threads' saves and removals wait
// until the batch commits (it holds the writers' lock), so the thread holding a batch
// must not wait for another thread that writes settings. A file that cannot be read or
// does not hold an object opens no batch: every change then takes its own write and
// reports its own error. A batch opened while this thread holds one joins the outer one.
class WriteBatch {
 public:
  explicit WriteBatch(const AppHandle& app);
  // Commits what is still batched; a failure is logged.
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Writes the batched changes (nothing when none changed the object) and closes the
  // batch; later changes take their own writes. Errors as SettingsFile::save's.
  [[nodiscard]] base::Status commit();

  struct Pending;

 private:
  std::unique_ptr<Pending> pending_;
  std::unique_lock<std::mutex> writers_;
};

// settings.json in application_config_dir(app); the directory's error otherwise.
[[nodiscard]] base::Result<std::filesystem::path> settings_path(const AppHandle& app);

[[nodiscard]] std::optional<base::json::Value> load_config_json(const AppHandle& app, std::string_view key);
[[nodiscard]] base::Status save_config_json(const AppHandle& app, std::string_view key, const base::json::Value& value);
// SettingsFile::save_if_unchanged on settings_path(app): the rewrite of a value a reader
// loaded, which a later writer's change wins over.
[[nodiscard]] base::Result<bool> save_config_json_if_unchanged(const AppHandle& app, std::string_view key,
                                                               const std::optional<base::json::Value>& expected,
                                                               const base::json::Value& value);
[[nodiscard]] base::Status remove_config_value(const AppHandle& app, std::string_view key);

// The key's value read as T; nothing when the path is unknown, the file or key is
// missing, the file does not parse, or the value does not read as T. Never fails.
template <class T>
[[nodiscard]] std::optional<T> load_config_value(const AppHandle& app, std::string_view key) {
  auto value = load_config_json(app, key);
  if (!value) return std::nullopt;
  auto decoded = base::json::decode_value<T>(*value);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Writes `value`'s JSON form under `key`, keeping the other keys (see SettingsFile::save).
// The codec cannot fail to encode, so "Serialize error: " never arises here.
template <class T>
[[nodiscard]] base::Status save_config_value(const AppHandle& app, std::string_view key, const T& value) {
  if constexpr (std::is_same_v<T, base::json::Value>) {
    return save_config_json(app, key, value);
  } else {
    return save_config_json(app, key, base::json::encode_value(value));
  }
}

namespace testing {
// For tests: `observer` runs on the reading thread after every load of a key, with the
// key, before the value reaches the caller; a test lets another writer land, or holds two
// readers, between a reader's read and its save. An empty function removes it.
void set_load_observer(std::function<void(std::string_view key)> observer);
}  // namespace testing

}  // namespace app_lib::settings_store
