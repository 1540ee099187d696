// Whether a recorded process id is a running Claude Code process, from the process
// table (/proc): its name, executable and command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kivo_tovik_agent_claude::live_process {

// The file stem of `text` (the whole text when it has none), ASCII lower-cased, is
// exactly "claude" or "claude-code".
[[nodiscard]] bool name_looks_like_claude(std::string_view text);

// False for 0 and for a process that does not exist; true when its name, its
// executable's file name or one of its arguments looks like Claude Code (an argument
// also when it holds "/claude-code/" or "@anthropic-ai/claude-code", or ends in
// "/claude", after "\" became "/" and ASCII letters lower case). Reads only this one
// process's entries; never fails.
[[nodiscard]] bool is_live_claude_process(std::uint32_t pid);
// The same over another process table root (tests).
[[nodiscard]] bool is_live_claude_process_in(const std::filesystem::path& proc_root, std::uint32_t pid);

}  // namespace kivo_tovik_agent_claude::live_process
