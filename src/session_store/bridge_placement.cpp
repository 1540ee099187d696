// Hook bridge placement next to the application executable.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/session_store/bridge_placement.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "base/process/run.h"
#include "base/runtime/runtime.h"
#include "base/text.h"

namespace app_lib::session_store {
namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<std::string> login_shell_path(const BridgePlacementEnv& env) {
  std::error_code ec;
  if (!fs::exists(env.login_shell, ec)) return std::nullopt;
  base::process::Command command;
  command.program = env.login_shell.string();
  command.args = {"-lc", "printf %s \"$PATH\""};
  command.env = base::process::Environment::inherit();
  base::process::RunOptions options;
  options.timeout = std::chrono::seconds(5);
  auto output = base::process::run(command, options);
  if (!output || !output->status.success()) return std::nullopt;
  const std::string_view trimmed = base::text::trim(output->stdout_data);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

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
  std::function<std::error_code()> copy = [from, to] {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec;
  };
  auto copied = co_await runtime.spawn_blocking(std::move(copy));
  const std::string copy_cause = !copied ? "background task failed" : copied->message();
  if (!copied || *copied) {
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
  auto refresh = hook_bridge_needs_refresh(*source, *destination);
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
