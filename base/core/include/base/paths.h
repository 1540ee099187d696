// The user's home, configuration, data and cache directories as one injectable
// value, so code never reads them from the process environment itself.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "base/env.h"
#include "base/error.h"

namespace base {

// Where the program keeps its files. A plain immutable value; build one at start-up
// (`from_environment`) or per test (`rooted_at`) and pass it down. Directories are not
// created here.
class Paths {
 public:
  Paths(std::filesystem::path home, std::filesystem::path config, std::filesystem::path data,
        std::filesystem::path cache);

  // The XDG base directories of the current user: $XDG_CONFIG_HOME else
  // $HOME/.config, $XDG_DATA_HOME else $HOME/.local/share, $XDG_CACHE_HOME else
  // $HOME/.cache. HOME comes from the environment, else the password database.
  [[nodiscard]] static Result<Paths> from_environment();

  // The same rules over an injected environment and password-database lookup. Empty
  // or relative XDG values are ignored, as the XDG Base Directory rules say; an empty
  // HOME counts as unset. Error: "resolve home directory: ..." when neither gives one.
  using HomeLookup = std::function<std::optional<std::filesystem::path>()>;
  [[nodiscard]] static Result<Paths> from_env(const EnvLookup& env, const HomeLookup& password_home);

  // Everything under `dir`: home `dir`, config `dir`/.config, data `dir`/.local/share,
  // cache `dir`/.cache. For tests, each in its own temporary directory.
  [[nodiscard]] static Paths rooted_at(const std::filesystem::path& dir);

  // The home directory of the current user from the password database (getpwuid_r).
  [[nodiscard]] static std::optional<std::filesystem::path> password_database_home();

  [[nodiscard]] const std::filesystem::path& home() const noexcept { return home_; }
  [[nodiscard]] const std::filesystem::path& config_dir() const noexcept { return config_; }
  [[nodiscard]] const std::filesystem::path& data_dir() const noexcept { return data_; }
  [[nodiscard]] const std::filesystem::path& cache_dir() const noexcept { return cache_; }

  friend bool operator==(const Paths&, const Paths&) = default;

 private:
  std::filesystem::path home_;
  std::filesystem::path config_;
  std::filesystem::path data_;
  std::filesystem::path cache_;
};

}  // namespace base
