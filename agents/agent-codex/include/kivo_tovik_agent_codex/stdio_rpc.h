// A short-lived `codex app-server` on standard input and output: one JSON object per
// line each way, requests {"id", "method", "params"} (no "jsonrpc" member), answers
// matched by id. Serves the quota probe and the hook trust step.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.h"
#include "base/process/child.h"
#include "base/process/command.h"
#include "kivo_tovik_agent_codex/discovery.h"
#include "kivo_tovik_protocol/error.h"

namespace kivo_tovik_agent_codex::stdio_rpc {

using kivo_tovik_protocol::TovikError;

// How a Codex child is started: the executable setting ("auto" resolves through
// discovery), the discovery configuration for that and for the child's PATH, and the
// environment it starts from (the application's by default; tests give a temporary
// home and CODEX_HOME).
struct CodexChildConfig {
  std::string codex_bin = "auto";
  discovery::CodexDiscoveryConfig discovery = discovery::CodexDiscoveryConfig::make_default();
  base::process::Environment env{};
};

// The compact request line with its line feed: {"id":1,"method":"…","params":…}\n.
[[nodiscard]] std::string rpc_line(std::uint64_t id, std::string_view method, const base::json::Value& params);

// The child and its line reader. Not thread-safe; blocking. Destruction kills the child
// (SIGKILL) and reaps it, whatever happened before.
class StdioRpcSession {
 public:
  // Resolves the executable (its error unchanged, kOther), runs it with "app-server",
  // PATH from runtime_path_for_executable, stderr discarded. kSessionSpawnFailed
  // "spawn codex app-server: <cause>".
  [[nodiscard]] static std::expected<StdioRpcSession, TovikError> spawn(const CodexChildConfig& config);

  StdioRpcSession(StdioRpcSession&& other) noexcept;
  StdioRpcSession& operator=(StdioRpcSession&& other) noexcept;
  ~StdioRpcSession();

  // "write codex rpc: <cause>".
  [[nodiscard]] std::expected<void, TovikError> send(std::uint64_t id, std::string_view method,
                                                      const base::json::Value& params);
  // The "result" (null when missing) of the line answering `id` within `limit`; other
  // lines (not JSON, notifications, other ids) are skipped. Errors: "codex rpc closed
  // stdout", "read codex rpc: <cause>", "codex rpc error: <error JSON>", "codex rpc
  // request <id> timed out".
  [[nodiscard]] std::expected<base::json::Value, TovikError> read_result(std::chrono::milliseconds limit,
                                                                         std::uint64_t id);
  // send then read_result.
  [[nodiscard]] std::expected<base::json::Value, TovikError> request(std::uint64_t id, std::string_view method,
                                                                     const base::json::Value& params,
                                                                     std::chrono::milliseconds limit);
  // Kills and reaps the child now.
  void close() noexcept;

 private:
  explicit StdioRpcSession(base::process::Child child) : child_(std::move(child)) {}
  std::optional<base::process::Child> child_;
};

}  // namespace kivo_tovik_agent_codex::stdio_rpc
