// The JSON settings file: typed read, write and removal of one key of the settings
// object in settings.json of the application's configuration directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/app_handle.h"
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
  // Removes the key; a missing file is success. Errors: "Failed to read config: ",
  // "Failed to parse config: " (followed by the cause), "Settings config must be a JSON
  // object", "Failed to write config: <cause>".
  [[nodiscard]] base::Status remove(std::string_view key) const;

 private:
  std::filesystem::path path_;
};

// settings.json in application_config_dir(app); the directory's error otherwise.
[[nodiscard]] base::Result<std::filesystem::path> settings_path(const AppHandle& app);

[[nodiscard]] std::optional<base::json::Value> load_config_json(const AppHandle& app, std::string_view key);
[[nodiscard]] base::Status save_config_json(const AppHandle& app, std::string_view key, const base::json::Value& value);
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

}  // namespace app_lib::settings_store
