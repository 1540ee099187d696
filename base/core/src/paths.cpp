#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace base {
namespace {

std::optional<std::filesystem::path> absolute_var(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace

Paths::Paths(std::filesystem::path home, std::filesystem::path config, std::filesystem::path data,
             std::filesystem::path cache)
    : home_(std::move(home)), config_(std::move(config)), data_(std::move(data)), cache_(std::move(cache)) {}

Result<Paths> Paths::from_environment() { return from_env(process_env(), &Paths::password_database_home); }

Result<Paths> Paths::from_env(const EnvLookup& env, const HomeLookup& password_home) {
  std::optional<std::filesystem::path> home;
  if (auto value = env("HOME"); value && !value->empty()) home = std::filesystem::path(*value);
  if (!home) home = password_home();
  if (!home || home->empty()) {
    return fail("resolve home directory", "HOME is not set and the user has no password entry");
  }
  auto config = absolute_var(env, "XDG_CONFIG_HOME");
  auto data = absolute_var(env, "XDG_DATA_HOME");
  auto cache = absolute_var(env, "XDG_CACHE_HOME");
  return Paths(*home, config ? std::move(*config) : *home / ".config",
               data ? std::move(*data) : *home / ".local" / "share", cache ? std::move(*cache) : *home / ".cache");
}

Paths Paths::rooted_at(const std::filesystem::path& dir) {
  return Paths(dir, dir / ".config", dir / ".local" / "share", dir / ".cache");
}

std::optional<std::filesystem::path> Paths::password_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
}

}  // namespace base
