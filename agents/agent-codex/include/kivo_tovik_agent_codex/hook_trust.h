// Codex runs a hook of the user's hooks file only once the user trusted it. After the
// installer wrote our entries, this has Codex trust exactly those, through its own
// app-server protocol ("hooks/list", then one "config/batchWrite" of "hooks.state"),
// never by editing its configuration; the user's own hooks are never trusted here.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "kivo_tovik_agent_codex/stdio_rpc.h"

namespace kivo_tovik_agent_codex::hook_trust {

struct HookTrustConfig {
  stdio_rpc::CodexChildConfig child;
  // The one working directory "hooks/list" is asked about: the application's data
  // directory, outside any project, so that only the user's own hooks file counts.
  std::filesystem::path cwd;
  std::chrono::milliseconds initialize_limit{8000};
  std::chrono::milliseconds request_limit{8000};
};

// What Codex lists of our entries: hooks whose sourcePath is `hooks_file` and whose
// command is one of `commands`.
struct ManagedHookState {
  std::size_t listed = 0;
  std::size_t trusted = 0;
};

// Trusts every listed hook of ours whose trustStatus is "untrusted" or "modified" with
// its currentHash, then lists again: every one of `commands` must be listed "trusted".
// Blocks. Result: "trusted <n> Codex hooks". Errors name the failed step ("initialize",
// "hooks/list", "config/batchWrite") and its cause, or "Codex did not trust <n> of <m>
// managed hooks".
[[nodiscard]] base::Result<std::string> trust_managed_hooks(const HookTrustConfig& config,
                                                            const std::filesystem::path& hooks_file,
                                                            const std::vector<std::string>& commands);

// A read-only "hooks/list": success when every one of `commands` is listed trusted.
// Blocks. Errors as for trust_managed_hooks.
[[nodiscard]] base::Status check_managed_hooks_trusted(const HookTrustConfig& config,
                                                       const std::filesystem::path& hooks_file,
                                                       const std::vector<std::string>& commands);

}  // namespace kivo_tovik_agent_codex::hook_trust
