// Hook bridge placement next to the application executable.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/session_store/bridge_placement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <system_error>
#include <vector>

#include "base/files/safe_write.h"
#include "base/process/run.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "kivo_tovik_core/tool_directories.h"

namespace app_lib::session_store {
namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<std::string> login_shell_path(const BridgePlacementEnv& env) {
  // The one read of this shell that the process shares (begun at start).
  const auto path = kivo_tovik_core::tool_directories::login_shell_search_path(env.login_shell);
  if (!path) return std::nullopt;
  const std::string_view trimmed = base::text::trim(*path);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool owned_by_user(const fs::path& path, const BridgePlacementEnv& env) {
  if (env.owned_by_user) return env.owned_by_user(path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return info.st_uid == ::geteuid();
}

}  // namespace

HookBridgeOwner hook_bridge_owner(const fs::path& bridge, const BridgePlacementEnv& env) {
  return owned_by_user(bridge, env) ? HookBridgeOwner::kUser : HookBridgeOwner::kPackage;
}

std::string describe_hook_bridge(const fs::path& bridge, HookBridgeOwner owner) {
  return bridge.string() + (owner == HookBridgeOwner::kUser ? " (placed next to Murmex)"
                                                            : " (installed by a package, used as it is)");
}

std::optional<std::vector<unsigned long>> hook_bridge_version(const fs::path& bridge) {
  base::process::Command command;
  command.program = bridge.string();
  command.args = {"--version"};
  command.env = base::process::Environment::inherit();
  base::process::RunOptions options;
  options.timeout = std::chrono::seconds(5);
  auto output = base::process::run(command, options);
  if (!output || !output->status.success()) return std::nullopt;
  std::string_view text = base::text::trim(output->stdout_data);
  const std::string_view prefix = "kivo-hook-bridge ";
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  std::vector<unsigned long> numbers;
  while (true) {
    unsigned long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    numbers.push_back(number);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (text.empty()) return numbers;
    if (text.front() != '.') return std::nullopt;
    text.remove_prefix(1);
  }
}

base::Result<fs::path> current_exe_bridge_path(const BridgePlacementEnv& env) {
  fs::path exe;
  if (env.current_exe) {
    auto found = env.current_exe();
    if (!found) return std::unexpected(found.error());
    exe = *found;
  } else {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(base::fail("resolve current executable", ec.message()));
  }
  if (!exe.has_parent_path()) return std::unexpected(base::fail("current executable has no parent", exe.string()));
  return exe.parent_path() / kHookBridgeFileName;
}

std::vector<fs::path> hook_bridge_source_candidates(const BridgePlacementEnv& env) {
  std::vector<fs::path> out;
  if (auto explicit_path = env.env("KIVO_HOOK_BRIDGE_PATH")) out.emplace_back(*explicit_path);
  std::vector<std::string> search_paths;
  if (auto login = login_shell_path(env)) search_paths.push_back(std::move(*login));
  if (auto path = env.env("PATH")) search_paths.push_back(std::move(*path));
  for (const auto& search : search_paths) {
    std::string_view rest = search;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        fs::path candidate = fs::path(dir) / kHookBridgeFileName;
        if (regular_file(candidate) && candidate.string().find("/Applications/cmux.app/") == std::string::npos) {
          out.push_back(std::move(candidate));
          return out;
        }
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return out;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a == b;
}

base::Result<bool> hook_bridge_needs_refresh(const fs::path& source, const fs::path& destination) {
  struct stat src {};
  if (::stat(source.c_str(), &src) != 0) {
    return std::unexpected(base::fail("read hook bridge source metadata", std::generic_category().message(errno)));
  }
  struct stat dst {};
  if (::stat(destination.c_str(), &dst) != 0) return true;
  const auto source_version = hook_bridge_version(source);
  const auto destination_version = hook_bridge_version(destination);
  if (source_version && destination_version && *source_version != *destination_version) {
    return *source_version > *destination_version;
  }
  if (destination_version && !source_version) return false;
  if (src.st_size != dst.st_size) return true;
  if (src.st_mtim.tv_sec != dst.st_mtim.tv_sec) return src.st_mtim.tv_sec > dst.st_mtim.tv_sec;
  return src.st_mtim.tv_nsec > dst.st_mtim.tv_nsec;
}

boost::asio::awaitable<base::Status> copy_hook_bridge_binary(base::rt::Runtime& runtime, fs::path source,
                                                             fs::path destination) {
  const fs::path from = source;
  const fs::path to = destination;
  if (to.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) co_return base::fail("create hook bridge destination dir", ec.message());
  }
  // Never written in place: a bridge running now (an approval waits in it for minutes)
  // keeps its file, and one starting meanwhile runs the old or the new one whole.
  std::function<base::Status()> copy = [from, to]() -> base::Status {
    auto bytes = base::files::read_text(from);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return base::fail(std::generic_category().message(ENOENT));
    return base::files::replace_file(to, **bytes, {.new_file_mode = 0755});
  };
  auto copied = co_await runtime.spawn_blocking(std::move(copy));
  const std::string copy_cause = !copied ? std::string("background task failed") : !*copied ? copied->error() : "";
  if (!copied || !*copied) {
    co_return std::unexpected("copy kivo-hook-bridge from " + from.string() + " to " + to.string() +
                              " failed: " + copy_cause);
  }
  std::function<std::error_code()> mark = [to] {
    std::error_code ec;
    fs::permissions(to, fs::perms(0755), fs::perm_options::replace, ec);
    return ec;
  };
  auto marked = co_await runtime.spawn_blocking(std::move(mark));
  if (!marked) co_return base::fail("mark kivo-hook-bridge executable", "background task failed");
  if (*marked) co_return base::fail("mark kivo-hook-bridge executable", marked->message());
  co_return base::Status{};
}

boost::asio::awaitable<base::Result<fs::path>> ensure_hook_bridge_available(base::rt::Runtime& runtime,
                                                                             BridgePlacementEnv env) {
  const BridgePlacementEnv where = env;
  auto destination = current_exe_bridge_path(where);
  if (!destination) co_return std::unexpected(destination.error());
  // An installed package's bridge belongs to the package: the hooks call it as it is.
  if (regular_file(*destination) && !owned_by_user(*destination, where)) co_return *destination;
  // Where nothing is in place, the directory (or the nearest one that exists) says whose.
  fs::path place = destination->parent_path();
  std::error_code exists_error;
  while (place.has_relative_path() && !fs::exists(place, exists_error)) place = place.parent_path();
  if (!regular_file(*destination) && !owned_by_user(place, where)) {
    co_return std::unexpected("kivo-hook-bridge is missing next to the app executable in " +
                              destination->parent_path().string() +
                              ", which belongs to another user; reinstall the package that provides Murmex");
  }
  // The search may run the login shell: keep it off the worker threads.
  std::function<std::vector<fs::path>()> search = [where] { return hook_bridge_source_candidates(where); };
  auto candidates = co_await runtime.spawn_blocking(std::move(search));
  std::optional<fs::path> source;
  for (auto& candidate : candidates ? *candidates : std::vector<fs::path>{}) {
    if (regular_file(candidate) && !same_file(candidate, *destination)) {
      source = std::move(candidate);
      break;
    }
  }
  if (!source) {
    if (regular_file(*destination)) co_return *destination;
    co_return std::unexpected(std::string(kHookBridgeNotFound));
  }
  // The check runs both bridges: off the worker threads.
  std::function<base::Result<bool>()> check = [from = *source, to = *destination] {
    return hook_bridge_needs_refresh(from, to);
  };
  auto checked = co_await runtime.spawn_blocking(std::move(check));
  if (!checked) co_return std::unexpected("check kivo-hook-bridge: background task failed");
  auto& refresh = *checked;
  if (!refresh) co_return std::unexpected(refresh.error());
  if (*refresh) {
    const fs::path from = *source;
    const fs::path to = *destination;
    auto copied = co_await copy_hook_bridge_binary(runtime, from, to);
    if (!copied) co_return std::unexpected(copied.error());
  }
  co_return *destination;
}

}  // namespace app_lib::session_store
