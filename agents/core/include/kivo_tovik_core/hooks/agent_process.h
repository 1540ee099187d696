// The agent process behind a hook: whether a process still runs, when it started, the
// agent behind the process that ran the bridge, and whether that agent holds its
// terminal. Shared with the hook bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_tovik_core::hooks::session {

// Whether the process `pid` still runs: it exists and, on Linux, is no zombie (a dead
// one its parent has not reaped yet). Another user's process counts as running, and so
// does a stopped one (Ctrl+Z): it goes on once continued.
[[nodiscard]] bool process_running(std::uint32_t pid);
// When the process `pid` started, in clock ticks since boot (/proc's field 22): with its
// pid it names one process, not a later one that was given the same pid. None where it
// cannot be read.
[[nodiscard]] std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// The fields of /proc/<pid>/stat this code reads (Linux only; none elsewhere).
struct ProcessStatus {
  char state = '?';             // R, S, D, T (stopped), t (traced), Z, X ...
  std::uint32_t parent = 0;
  long long group = 0;          // process group
  long long session = 0;
  long long tty_nr = 0;         // the controlling terminal's device, 0 for none
  long long foreground = 0;     // tpgid: the foreground group of that terminal, -1 for none
  std::uint64_t start_time = 0;
};
[[nodiscard]] std::optional<ProcessStatus> process_status(std::uint32_t pid);
// The command line of `pid`, at most `limit` arguments; empty where it cannot be read.
[[nodiscard]] std::vector<std::string> process_arguments(std::uint32_t pid, std::size_t limit = 64);

// A shell by its argv[0] (a login shell's leading "-" and a path taken off): the shells
// /etc/shells lists and the usual ones.
[[nodiscard]] bool is_shell_program(std::string_view argv0);
// What a shell's command line says it does: `kCommand` when it runs a command line
// (an option cluster carrying `c`: -c, -lc, -ec, ...) or a script operand, else
// `kInteractive` (options only: `bash`, `-zsh`, `bash -l`); `kNotAShell` for any other
// program.
enum class ShellRole : std::uint8_t { kNotAShell, kInteractive, kCommand };
[[nodiscard]] ShellRole shell_role(const std::vector<std::string>& args);

// The agent behind `pid`, the process that ran the bridge: the nearest of `pid` and its
// ancestors that is not a shell running a command (the hook's `sh -c`, `bash -lc`,
// `sh -ec`, a login shell's `-c`, a wrapper script, one inside another). Where the walk
// reaches an interactive shell, or a program off the terminal those shells run on (a
// multiplexer's server), the agent is the topmost shell passed (an agent that is itself
// a script, started from a terminal's shell or as a pane's command). None when `pid`
// does not run, or a shell's parent is gone (it was handed to init).
[[nodiscard]] std::optional<std::uint32_t> hook_agent_process(std::uint32_t pid);

// Whether the agent `pid` holds its terminal, the one at `tty` where that is given
// (a /dev path): it runs (not stopped), its process group is that terminal's
// foreground group, and no program it started holds the terminal in its stead (a
// descendant in its group reading that terminal: an editor, a pager).
enum class TerminalHold : std::uint8_t {
  kHolds,
  kStopped,        // suspended (Ctrl+Z) or traced
  kBehind,         // another process group has the terminal's foreground
  kHandedOver,     // a program the agent started reads the terminal
  kNoTerminal,     // the agent has no controlling terminal
  kOtherTerminal,  // the agent's terminal is not `tty`
  kGone,           // the process does not run
};
struct AgentTerminal {
  TerminalHold hold = TerminalHold::kGone;
  // The program in the agent's place (kBehind, kHandedOver): its pid and name.
  std::optional<std::uint32_t> holder;
  std::string holder_name;
};
[[nodiscard]] AgentTerminal agent_terminal(std::uint32_t pid, std::optional<std::string_view> tty = std::nullopt);
// Why the agent does not hold its terminal, in words for the user ("it is suspended";
// "vim holds its terminal"); empty for kHolds.
[[nodiscard]] std::string describe(const AgentTerminal& terminal);

// Whether the terminal at `tty` (a /dev path) is back at an interactive shell: the
// leader of its foreground process group is a shell with no command. None where no
// process on that terminal can be read (another user's, another namespace's, none).
[[nodiscard]] std::optional<bool> terminal_back_at_shell(std::string_view tty);

}  // namespace kivo_tovik_core::hooks::session
