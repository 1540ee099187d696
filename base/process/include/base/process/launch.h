// How every child of this process starts, and starting programs that outlive it.
//
// A child starts clean whichever way it is started (run, Child, launch_detached): no
// signal blocked, every signal at its default disposition, only descriptors 0 to 2, and
// the resource limits this process had when record_child_limits was called.
#pragma once

#include "base/error.h"
#include "base/process/command.h"

namespace base::process {

// Records this process's resource limits as the ones every child starts with. Call it
// first thing in main, before a limit is raised for this process alone (a descriptor
// limit raised for our own connections is not the programs' we start). Until it is
// called children start with the limits current at their start.
void record_child_limits() noexcept;

// Starts `command` detached: in a session of its own, below a parent that has exited, so
// it is never a child of this process, outlives it and is never reaped or killed by us.
// Standard input, output and error are /dev/null (`command.input` is ignored). Returns
// the program's process id once it has been executed: errors are the start's own,
// "launch <program>: <cause>" ("program not found on PATH", "not executable (permission
// denied)", "working directory `<dir>`: no such directory").
[[nodiscard]] Result<int> launch_detached(const Command& command);

// Starts `command` as a child in its own process group that the caller owns: it waits for
// it (waitpid) and kills it (the group: kill(-pid)). Standard input is /dev/null, standard
// output and error /dev/null too when `discard_output`, else ours. With a
// `parent_death_signal` the child gets that signal when the calling thread ends (the
// kernel ties it to the thread, not the process): call it from a thread that lives as long
// as the child should. Returns its pid; errors as launch_detached's, "start <program>:
// <cause>".
[[nodiscard]] Result<int> spawn_owned(const Command& command, bool discard_output, int parent_death_signal = 0);

}  // namespace base::process
