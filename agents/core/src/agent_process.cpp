// Whether a process runs, when it started, the agent behind a hook's process, and
// whether that agent holds its terminal.
#include "kivo_tovik_core/hooks/agent_process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kivo_tovik_core::hooks::session {

namespace {

constexpr std::size_t kMaxAncestors = 16;

std::string proc_dir(std::uint32_t pid) { return "/proc/" + std::to_string(pid); }

std::string_view program_name(std::string_view argv0) {
  while (argv0.starts_with('-')) argv0.remove_prefix(1);  // a login shell's argv[0]
  if (const auto slash = argv0.rfind('/'); slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  return argv0;
}

std::string read_comm(std::uint32_t pid) {
  std::ifstream in(proc_dir(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

#ifdef __linux__
// The (major, minor) of a /proc tty_nr.
std::pair<unsigned, unsigned> tty_device(long long tty_nr) {
  const auto number = static_cast<unsigned long long>(tty_nr);
  return {static_cast<unsigned>((number >> 8) & 0xFFF), static_cast<unsigned>((number & 0xFF) | ((number >> 12) & 0xFFF00))};
}

std::optional<std::pair<unsigned, unsigned>> device_of(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  return std::pair<unsigned, unsigned>{major(st.st_rdev), minor(st.st_rdev)};
}

// Every process /proc shows, with its status.
std::map<std::uint32_t, ProcessStatus> all_processes() {
  std::map<std::uint32_t, ProcessStatus> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == 0 || pid > std::numeric_limits<std::uint32_t>::max()) continue;
    if (auto status = process_status(static_cast<std::uint32_t>(pid))) out.emplace(static_cast<std::uint32_t>(pid), *status);
  }
  ::closedir(dir);
  return out;
}

// Where the process's standard input leads ("/dev/pts/3", "pipe:[...]"); empty when unreadable.
std::string standard_input(std::uint32_t pid) {
  char target[256];
  const ssize_t n = ::readlink((proc_dir(pid) + "/fd/0").c_str(), target, sizeof(target) - 1);
  if (n <= 0) return {};
  return std::string(target, static_cast<std::size_t>(n));
}
#endif

}  // namespace

bool process_running(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
#ifdef __linux__
  // A zombie still answers kill(); its state says it is dead.
  if (const auto status = process_status(pid); status && (status->state == 'Z' || status->state == 'X')) return false;
#endif
  return true;
}

std::optional<ProcessStatus> process_status(std::uint32_t pid) {
#ifdef __linux__
  if (pid == 0) return std::nullopt;
  std::ifstream stat(proc_dir(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // "pid (comm) state ppid pgrp session tty_nr tpgid ... starttime (22) ...": the name
  // may hold spaces and ")".
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(name_end + 1));
  ProcessStatus s;
  std::string state;
  long long parent = 0;
  if (!(rest >> state >> parent >> s.group >> s.session >> s.tty_nr >> s.foreground) || state.empty()) {
    return std::nullopt;
  }
  s.state = state.front();
  s.parent = parent > 0 && parent <= std::numeric_limits<pid_t>::max() ? static_cast<std::uint32_t>(parent) : 0;
  std::string field;
  for (int i = 9; i < 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  if (!(rest >> s.start_time)) return std::nullopt;
  return s;
#else
  (void)pid;
  return std::nullopt;
#endif
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  const auto status = process_status(pid);
  if (!status) return std::nullopt;
  return status->start_time;
}

std::vector<std::string> process_arguments(std::uint32_t pid, std::size_t limit) {
  std::vector<std::string> args;
  std::ifstream cmdline(proc_dir(pid) + "/cmdline", std::ios::binary);
  for (std::string arg; args.size() < limit && std::getline(cmdline, arg, '\0');) args.push_back(std::move(arg));
  return args;
}

bool is_shell_program(std::string_view argv0) {
  const std::string_view name = program_name(argv0);
  if (name.empty()) return false;
  static const std::set<std::string, std::less<>> shells = [] {
    std::set<std::string, std::less<>> out{"sh", "ash", "bash", "dash", "zsh", "fish", "ksh", "mksh", "pdksh",
                                           "tcsh", "csh", "yash", "nu", "elvish", "xonsh", "rbash", "busybox"};
    // /etc/shells also lists programs that are no shells (Debian's tmux package adds
    // tmux there).
    static const std::set<std::string, std::less<>> not_shells{"tmux", "screen", "byobu", "nologin", "false",
                                                               "true", "git-shell", "login"};
    std::ifstream listed("/etc/shells");
    for (std::string line; std::getline(listed, line);) {
      std::string_view path = line;
      while (!path.empty() && (path.back() == ' ' || path.back() == '\t' || path.back() == '\r')) path.remove_suffix(1);
      if (path.empty() || path.starts_with('#')) continue;
      const std::string_view base = program_name(path);
      if (!base.empty() && !not_shells.contains(base)) out.emplace(base);
    }
    return out;
  }();
  return shells.contains(name);
}

ShellRole shell_role(const std::vector<std::string>& args) {
  if (args.empty() || !is_shell_program(args.front())) return ShellRole::kNotAShell;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return i + 1 < args.size() ? ShellRole::kCommand : ShellRole::kInteractive;
    if (arg == "-" || arg == "+") continue;
    if (arg.starts_with("--")) {
      if (arg == "--command" || arg.starts_with("--command=")) return ShellRole::kCommand;  // fish
      if (arg == "--rcfile" || arg == "--init-file") ++i;                              // bash
      continue;
    }
    if (arg.starts_with('-') || arg.starts_with('+')) {
      if (arg.starts_with('-') && arg.find('c') != std::string::npos) return ShellRole::kCommand;  // -c, -lc, -ec
      if (arg.find_first_of("oO") != std::string::npos) ++i;  // -o pipefail, -O extglob: an operand follows
      continue;
    }
    return ShellRole::kCommand;  // a script
  }
  return ShellRole::kInteractive;
}

std::optional<std::uint32_t> hook_agent_process(std::uint32_t pid) {
  if (!process_running(pid)) return std::nullopt;
#ifdef __linux__
  std::uint32_t current = pid;
  std::optional<std::uint32_t> passed;  // the topmost shell passed so far
  long long passed_tty = 0;
  for (std::size_t step = 0; step < kMaxAncestors; ++step) {
    const auto status = process_status(current);
    if (!status) return passed ? passed : std::optional<std::uint32_t>(current);
    const ShellRole role = shell_role(process_arguments(current));
    if (role == ShellRole::kCommand) {
      // A shell running the hook's command line: its parent ran it.
      if (status->parent <= 1 || !process_running(status->parent)) return std::nullopt;
      passed = current;
      passed_tty = status->tty_nr;
      current = status->parent;
      continue;
    }
    if (!passed) return current;                     // the bridge's parent runs no command line
    if (role == ShellRole::kInteractive) return passed;  // a script agent started from a shell
    // A program: the agent, unless it runs off the terminal the shells below it run on
    // (a multiplexer's server that started a pane's command).
    if (passed_tty != 0 && status->tty_nr != passed_tty) return passed;
    return current;
  }
  return passed ? passed : std::optional<std::uint32_t>(current);
#else
  return pid;
#endif
}

AgentTerminal agent_terminal(std::uint32_t pid, std::optional<std::string_view> tty) {
  AgentTerminal out;
#ifdef __linux__
  if (!process_running(pid)) return out;
  const auto status = process_status(pid);
  if (!status) return out;
  if (status->state == 'T' || status->state == 't') {
    out.hold = TerminalHold::kStopped;
    return out;
  }
  if (status->tty_nr == 0) {
    out.hold = TerminalHold::kNoTerminal;
    return out;
  }
  if (tty && !tty->empty()) {
    const auto device = device_of(*tty);
    if (device && *device != tty_device(status->tty_nr)) {
      out.hold = TerminalHold::kOtherTerminal;
      return out;
    }
  }
  if (status->foreground != status->group) {
    out.hold = TerminalHold::kBehind;
    if (status->foreground > 0 && status->foreground <= std::numeric_limits<pid_t>::max()) {
      out.holder = static_cast<std::uint32_t>(status->foreground);
      out.holder_name = read_comm(*out.holder);
    }
    return out;
  }
  // In its own group: a program it started there that reads the terminal (an editor,
  // a pager) has it now. Hooks and tools read pipes, not the terminal.
  const auto [tty_major, tty_minor] = tty_device(status->tty_nr);
  std::string terminal_path;
  if (tty_major >= 136 && tty_major <= 143) terminal_path = "/dev/pts/" + std::to_string((tty_major - 136) * 256 + tty_minor);
  if (tty_major == 4 && tty_minor < 64) terminal_path = "/dev/tty" + std::to_string(tty_minor);
  const auto processes = terminal_path.empty() ? std::map<std::uint32_t, ProcessStatus>() : all_processes();
  for (const auto& [other, other_status] : processes) {
    if (other == pid || other_status.group != status->group || other_status.tty_nr != status->tty_nr) continue;
    if (other_status.state == 'Z' || other_status.state == 'X') continue;
    bool descendant = false;
    std::uint32_t up = other_status.parent;
    for (std::size_t step = 0; up > 1 && step < kMaxAncestors; ++step) {
      if (up == pid) {
        descendant = true;
        break;
      }
      const auto it = processes.find(up);
      if (it == processes.end()) break;
      up = it->second.parent;
    }
    if (!descendant || standard_input(other) != terminal_path) continue;
    out.hold = TerminalHold::kHandedOver;
    out.holder = other;
    out.holder_name = read_comm(other);
    return out;
  }
  out.hold = TerminalHold::kHolds;
#else
  (void)tty;
  out.hold = process_running(pid) ? TerminalHold::kHolds : TerminalHold::kGone;
#endif
  return out;
}

std::string describe(const AgentTerminal& terminal) {
  const std::string holder = terminal.holder_name.empty() ? std::string("another program") : terminal.holder_name;
  switch (terminal.hold) {
    case TerminalHold::kHolds: return {};
    case TerminalHold::kStopped: return "it is suspended";
    case TerminalHold::kBehind: return holder + " holds its terminal";
    case TerminalHold::kHandedOver: return holder + ", which it started, holds its terminal";
    case TerminalHold::kNoTerminal: return "it runs on no terminal";
    case TerminalHold::kOtherTerminal: return "it runs on another terminal";
    case TerminalHold::kGone: return "it no longer runs";
  }
  return {};
}

std::optional<bool> terminal_back_at_shell(std::string_view tty) {
#ifdef __linux__
  const auto device = device_of(tty);
  if (!device) return std::nullopt;
  long long foreground = 0;
  for (const auto& [pid, status] : all_processes()) {
    if (status.tty_nr != 0 && tty_device(status.tty_nr) == *device && status.foreground > 0) {
      foreground = status.foreground;
      break;
    }
  }
  if (foreground <= 0 || foreground > std::numeric_limits<pid_t>::max()) return std::nullopt;
  const auto leader = static_cast<std::uint32_t>(foreground);
  const auto args = process_arguments(leader, 16);
  if (args.empty()) return std::nullopt;
  return shell_role(args) == ShellRole::kInteractive;
#else
  (void)tty;
  return std::nullopt;
#endif
}

}  // namespace kivo_tovik_core::hooks::session
