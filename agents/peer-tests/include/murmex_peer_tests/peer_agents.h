// What every agent peer test executable shares: its main (the pinned agent tools
// installed, then a loopback-only network namespace entered before any thread starts),
// the scripted model server, and the command line of an offline `claude -p` run.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process/child.h"
#include "base/process/command.h"

namespace murmex_peer_tests {

// What run_peer_tests found before the tests ran: a reason to skip (npm missing), a
// set-up failure that should fail every case, or the cache holding the agent tools.
struct PeerEnvironment {
  std::string skip_reason;
  std::string setup_error;
  std::filesystem::path cache;
};

// Filled by run_peer_tests; empty while only listing the tests.
[[nodiscard]] const PeerEnvironment& peer_environment();

// The main of a peer test executable: takes the test flags; unless only listing,
// installs (or reuses) the pinned agent tools with tools/install_agent_peers.sh, which
// needs the registry, then enters a network namespace with only loopback up (root
// needed); then runs the tests. Call it first thing in main, before any thread starts.
int run_peer_tests(int argc, char** argv);

// Claude Code's executable in the cache of peer_environment().
[[nodiscard]] std::filesystem::path claude_binary();

// Writes `dir`/<the bridge's file name>, a script that takes a hook's whole standard
// input first (with the shell's builtins only, into a file under `inputs`) and runs
// `bridge` on that file; its path. The bridge reads the input of every event but the two
// approval events for at most 100 ms and then goes on without it (its delivery tests
// hold that rule); on a loaded machine an agent was seen to hand its input over later
// than that, and the event then arrived empty, as session "unknown". Peer tests that look
// at the agent's payload as the bridge passes it on run the bridge behind this script.
// With `through_login_bash` the script runs the bridge through `bash -lc` (which then
// stays, as for any command line that is more than one command), as a user's hook
// command that wants the login environment does.
[[nodiscard]] std::filesystem::path write_bridge_in_front(const std::filesystem::path& dir,
                                                          const std::filesystem::path& bridge,
                                                          const std::filesystem::path& inputs,
                                                          bool through_login_bash = false);

// The scripted model server (peer-model-server) as a child process: it answers the
// first request with one shell-tool call carrying `tool_input_json`, then with
// `final_text`, and logs every request it receives as one JSON line. Killed with the
// object.
class ModelServer {
 public:
  enum class Api { kMessages, kResponses };

  // Starts the server on a free loopback port and waits (10 s at most) until it listens.
  [[nodiscard]] static base::Result<std::unique_ptr<ModelServer>> start(Api api,
                                                                        const std::filesystem::path& request_log,
                                                                        const std::string& tool_input_json,
                                                                        const std::string& final_text);

  [[nodiscard]] const std::string& port() const { return port_; }

 private:
  ModelServer(base::process::Child child, std::string port) : child_(std::move(child)), port_(std::move(port)) {}

  base::process::Child child_;
  std::string port_;
};

// `claude -p <prompt>` run in `home`/work against the model server on `model_port`:
// a clean environment (PATH, HOME, LANG, TMPDIR `home`/tmp), an API key, and every
// outside traffic of Claude Code's own (telemetry, updates, error reports) switched off.
// Both directories must exist.
[[nodiscard]] base::process::Command claude_print_command(const std::filesystem::path& home,
                                                          std::string_view model_port, std::string_view prompt);

}  // namespace murmex_peer_tests
