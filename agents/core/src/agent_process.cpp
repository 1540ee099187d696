// Whether a process runs, when it started, and the agent behind a hook's process.
#include "kivo_tovik_core/hooks/agent_process.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kivo_tovik_core::hooks::session {

bool process_running(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
#ifdef __linux__
  // A zombie still answers kill(); its state ("pid (name) S ...") says it is dead.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    const auto name_end = line.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < line.size()) {
      const char state = line[name_end + 2];
      if (state == 'Z' || state == 'X') return false;
    }
  }
#endif
  return true;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
#ifdef __linux__
  if (pid == 0) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  // After the name: state (field 3) ... starttime (field 22).
  std::istringstream rest(line.substr(name_end + 1));
  std::string field;
  for (int i = 3; i < 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  std::uint64_t started = 0;
  if (!(rest >> started)) return std::nullopt;
  return started;
#else
  (void)pid;
  return std::nullopt;
#endif
}

std::optional<std::uint32_t> hook_agent_process(std::uint32_t pid, std::string_view bridge_name) {
  if (!process_running(pid)) return std::nullopt;
#ifdef __linux__
  if (bridge_name.empty()) return pid;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream cmdline_file(dir + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; args.size() < 3 && std::getline(cmdline_file, arg, '\0');) args.push_back(std::move(arg));
  if (args.size() < 3 || args[1] != "-c" || args[2].find(bridge_name) == std::string::npos) return pid;
  // "pid (name) state ppid ...": the shell's parent is the agent.
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(name_end + 1));
  std::string state;
  long long parent = 0;
  if (!(rest >> state >> parent) || parent <= 1 || parent > std::numeric_limits<pid_t>::max()) return std::nullopt;
  if (!process_running(static_cast<std::uint32_t>(parent))) return std::nullopt;
  return static_cast<std::uint32_t>(parent);
#else
  (void)bridge_name;
  return pid;
#endif
}

}  // namespace kivo_tovik_core::hooks::session
