// Agent tool directories on Linux, the search paths and the login shell.
#include "kivo_tovik_core/tool_directories.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/process/run.h"
#include "base/text.h"

namespace kivo_tovik_core::tool_directories {
namespace {

namespace fs = std::filesystem;

void push_unique(std::vector<fs::path>& out, fs::path dir) {
  if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(std::move(dir));
}

// "v20.11.1" / "20.11.1" as numbers for ordering; non-numeric parts count as 0.
std::vector<unsigned long> version_key(std::string_view name) {
  if (!name.empty() && (name.front() == 'v' || name.front() == 'V')) name.remove_prefix(1);
  std::vector<unsigned long> key;
  unsigned long part = 0;
  for (const char c : name) {
    if (c >= '0' && c <= '9') {
      part = part * 10 + static_cast<unsigned long>(c - '0');
    } else {
      key.push_back(part);
      part = 0;
    }
  }
  key.push_back(part);
  return key;
}

// The subdirectories of `dir`, newest version first.
std::vector<fs::path> versions_newest_first(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(dir, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code kind;
    if (it->is_directory(kind)) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return version_key(b.filename().string()) < version_key(a.filename().string());
  });
  return found;
}

// The "prefix" that the user's npm configuration names, as npm reads it.
std::optional<fs::path> npm_prefix(const fs::path& home) {
  std::ifstream npmrc(home / ".npmrc");
  std::optional<fs::path> prefix;
  for (std::string line; std::getline(npmrc, line);) {
    const std::string_view text = base::text::trim(line);
    if (!text.starts_with("prefix")) continue;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || base::text::trim(text.substr(0, equals)) != "prefix") continue;
    std::string value(base::text::trim(text.substr(equals + 1)));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.starts_with("~/")) value = (home / value.substr(2)).string();
    if (!value.empty() && value.front() == '/') prefix = fs::path(value);
  }
  return prefix;
}

}  // namespace

std::vector<fs::path> agent_tool_directories(const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/home/linuxbrew/.linuxbrew/bin"}) {
    push_unique(out, dir);
  }
  if (!home || home->empty()) return out;
  for (const char* dir : {".linuxbrew/bin", ".local/bin", ".bun/bin", ".volta/bin", ".asdf/shims",
                          ".local/share/mise/shims", ".local/share/pnpm", "Library/pnpm", ".npm-global/bin"}) {
    push_unique(out, *home / dir);
  }
  if (auto prefix = npm_prefix(*home)) push_unique(out, *prefix / "bin");
  for (const auto& version : versions_newest_first(*home / ".nvm" / "versions" / "node")) {
    push_unique(out, version / "bin");
  }
  const fs::path fnm = *home / ".local" / "share" / "fnm";
  push_unique(out, fnm / "aliases" / "default" / "bin");
  for (const auto& version : versions_newest_first(fnm / "node-versions")) {
    push_unique(out, version / "installation" / "bin");
  }
  return out;
}

std::vector<fs::path> search_path_directories(std::string_view path) {
  std::vector<fs::path> out;
  while (!path.empty()) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') push_unique(out, fs::path(dir));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<ShellEnvironment> read_login_shell_environment(const fs::path& shell,
                                                             std::chrono::milliseconds timeout) {
  std::error_code error;
  if (!fs::is_regular_file(shell, error)) return std::nullopt;
  // An interactive login shell, as a terminal starts it: `-l` alone skips the rc files
  // (~/.bashrc returns at once when not interactive, ~/.zshrc is not read at all). The
  // exported environment as `env -0` prints it reads the same in every shell (fish prints
  // a list variable joined by spaces, so `printf %s "$PATH"` would not do); the two
  // markers set it apart from whatever the start files print before or after.
  base::process::Command command;
  command.program = shell.string();
  command.args = {"-lic", "printf '%s\\n' " + std::string(kLoginEnvironmentMarker) + "; /usr/bin/env -0; printf '%s\\n' " +
                              std::string(kLoginEnvironmentEndMarker)};
  command.env = base::process::Environment::inherit();
  base::process::RunOptions options;
  options.timeout = timeout;
  // No controlling terminal, so an interactive shell cannot stop trying to take ours, and
  // the shell dies with the thread that reads it (the process's end included).
  options.own_session = true;
  options.parent_death_signal = SIGKILL;
  options.stderr_cap = 4096;
  auto output = base::process::run(command, options);
  if (!output) return std::nullopt;
  return parse_login_shell_environment(output->stdout_data);
}

std::optional<ShellEnvironment> parse_login_shell_environment(std::string_view output) {
  const std::string marker = std::string(kLoginEnvironmentMarker) + "\n";
  std::size_t start = 0;
  while (true) {
    start = output.find(marker, start);
    if (start == std::string_view::npos) return std::nullopt;
    if (start == 0 || output[start - 1] == '\n') break;
    start += marker.size();
  }
  std::string_view rest = output.substr(start + marker.size());
  // The end marker follows the last entry's NUL (an entry is NAME=value, never the bare
  // marker); without it the answer was cut short.
  const std::string end_marker = std::string(kLoginEnvironmentEndMarker) + "\n";
  std::size_t end = std::string_view::npos;
  if (rest.starts_with(end_marker)) {
    end = 0;
  } else if (const auto at = rest.find('\0' + end_marker); at != std::string_view::npos) {
    end = at + 1;
  }
  if (end == std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, end);
  ShellEnvironment environment;
  while (!rest.empty()) {
    const auto stop = rest.find('\0');
    const std::string_view entry = rest.substr(0, stop);
    const auto equals = entry.find('=');
    if (equals != std::string_view::npos && equals > 0) {
      environment.emplace(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
    }
    if (stop == std::string_view::npos) break;
    rest.remove_prefix(stop + 1);
  }
  return environment;
}

namespace {

// One read per shell and home (where the shell finds its start files), begun once and
// kept for the process's life.
struct LoginShellReads {
  std::mutex mu;
  std::map<std::pair<fs::path, std::string>, std::shared_future<std::optional<ShellEnvironment>>> known;
};

LoginShellReads& login_shell_reads() {
  static auto* reads = new LoginShellReads;  // never destroyed: a read may end after exit began
  return *reads;
}

std::shared_future<std::optional<ShellEnvironment>> login_shell_read(const fs::path& shell) {
  auto& reads = login_shell_reads();
  const char* home = std::getenv("HOME");
  auto key = std::make_pair(shell, std::string(home != nullptr ? home : ""));
  std::lock_guard lock(reads.mu);
  if (auto it = reads.known.find(key); it != reads.known.end()) return it->second;
  auto answer = std::make_shared<std::promise<std::optional<ShellEnvironment>>>();
  auto read = answer->get_future().share();
  reads.known.emplace(std::move(key), read);
  try {
    std::thread([shell, answer] {
      std::optional<ShellEnvironment> environment;
      try {
        environment = read_login_shell_environment(shell, kLoginShellTimeout);
      } catch (...) {
        environment.reset();
      }
      answer->set_value(std::move(environment));
    }).detach();
  } catch (const std::system_error&) {
    answer->set_value(std::nullopt);  // no thread to read it: as a shell that failed
  }
  return read;
}

}  // namespace

void begin_login_shell_read(const fs::path& shell) { (void)login_shell_read(shell); }

std::optional<ShellEnvironment> login_shell_environment(const fs::path& shell) {
  return login_shell_read(shell).get();
}

std::optional<std::string> login_shell_variable(const fs::path& shell, const std::string& name) {
  const auto read = login_shell_read(shell);
  const std::optional<ShellEnvironment>& environment = read.get();
  if (!environment) return std::nullopt;
  const auto found = environment->find(name);
  if (found == environment->end() || found->second.empty()) return std::nullopt;
  return found->second;
}

std::optional<std::string> login_shell_search_path(const fs::path& shell) {
  return login_shell_variable(shell, "PATH");
}

fs::path default_login_shell() {
  // getpwuid_r: runtime threads ask at once (the hook host's forwarding, a provider's
  // enabling), and getpwuid's one static entry would be overwritten under a reader.
  passwd record{};
  passwd* entry = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &entry) == 0 && entry != nullptr &&
      entry->pw_shell != nullptr && entry->pw_shell[0] == '/') {
    return entry->pw_shell;
  }
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && shell[0] == '/') return shell;
  return "/bin/sh";
}

std::vector<fs::path> searched_directories(const std::vector<fs::path>& known,
                                           const std::vector<fs::path>& path_directories,
                                           const std::optional<fs::path>& login_shell) {
  std::vector<fs::path> searched = path_directories;
  if (login_shell) {
    if (auto login = login_shell_search_path(*login_shell)) {
      for (auto& dir : search_path_directories(*login)) searched.push_back(std::move(dir));
    }
  }
  std::vector<fs::path> seen = known;
  std::vector<fs::path> out;
  for (auto& dir : searched) {
    if (std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
    seen.push_back(dir);
    out.push_back(std::move(dir));
  }
  return out;
}

}  // namespace kivo_tovik_core::tool_directories
