// CodexAppServerRuntime: the one object through which the application talks to a
// running `codex app-server`: it reuses a server already listening or spawns one,
// connects the client, keeps the rollout-file repository beside it, and answers the
// session listing and history questions from both.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kivo_tovik_agent_codex/app_server_client.h"
#include "kivo_tovik_agent_codex/app_server_supervisor.h"
#include "kivo_tovik_agent_codex/repository.h"
#include "kivo_tovik_agent_codex/stdio_rpc.h"
#include "kivo_tovik_protocol/session_query.h"

namespace kivo_tovik_agent_codex::app_server_runtime {

namespace q = kivo_tovik_protocol::session_query;
using app_server_client::CodexAppServerClient;
using app_server_client::CodexAppServerClientConfig;
using app_server_supervisor::CodexAppServerSupervisor;
using app_server_supervisor::CodexAppServerSupervisorConfig;
using kivo_tovik_protocol::TovikError;

inline constexpr std::string_view kDefaultListenUrl = "ws://127.0.0.1:15731";

enum class CodexAppServerRuntimeStartMode : std::uint8_t { kEnsure, kConnectOnly, kAlwaysSpawn };
// "Ensure", "ConnectOnly", "AlwaysSpawn".
[[nodiscard]] std::string_view start_mode_name(CodexAppServerRuntimeStartMode mode) noexcept;

struct CodexAppServerRuntimeConfig {
  // The executable ("auto" resolves through discovery), its discovery and the
  // environment a spawned server starts from.
  stdio_rpc::CodexChildConfig child;
  std::string listen_url{kDefaultListenUrl};
  std::string approval_policy;
  std::string sandbox_mode;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> rollout_root;
  std::chrono::steady_clock::duration startup_wait = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration connect_retry_delay = std::chrono::milliseconds(250);
  std::uint64_t thread_list_limit = 30;
  std::uint64_t connect_attempts = 20;  // 0 counts as 1
  bool inherit_output = false;
  CodexAppServerRuntimeStartMode start_mode = CodexAppServerRuntimeStartMode::kEnsure;
  // The capability token of the server's caller check: a 0600 file holding 32 random
  // bytes in hexadecimal, made once. A spawned server gets it with "--ws-auth
  // capability-token --ws-token-file <file>"; the client sends it as a bearer token.
  // None: no caller check (a server that wants one refuses the client).
  std::optional<std::filesystem::path> token_file;
  std::chrono::milliseconds connect_timeout{app_server_client::kDefaultConnectTimeout};

  // The defaults for `home`: policies from the environment, the home's rollout root,
  // discovery of that home.
  [[nodiscard]] static CodexAppServerRuntimeConfig for_home(const std::optional<std::filesystem::path>& home);
};

[[nodiscard]] CodexAppServerClientConfig client_config(const CodexAppServerRuntimeConfig& config);
[[nodiscard]] CodexAppServerSupervisorConfig supervisor_config(const CodexAppServerRuntimeConfig& config);

// The token in `path`, made (0600, exclusively) when the file is missing. Refuses a file
// that is not a regular file of this user with mode 0600 or does not hold 64 hex
// digits. Errors: "codex app-server token file <path>: <cause>". Blocks.
[[nodiscard]] std::expected<std::string, TovikError> ensure_token_file(const std::filesystem::path& path);

// The summaries of a "thread/list" result in the server's order (protocol errors as for
// the snapshot updates).
[[nodiscard]] std::expected<std::vector<q::SessionSummary>, TovikError> app_server_summaries(
    const base::json::Value& result);

// Exists only connected. The session operations may run concurrently; start and
// shutdown are serialised by the owner.
class CodexAppServerRuntime {
 public:
  // By the start mode: Ensure tries one connection and spawns on failure; ConnectOnly
  // connects with retries; AlwaysSpawn spawns and connects with retries. A server it
  // spawned for a failed connection is killed.
  [[nodiscard]] static boost::asio::awaitable<std::expected<std::unique_ptr<CodexAppServerRuntime>, TovikError>>
  start(base::rt::Runtime& runtime, CodexAppServerRuntimeConfig config);

  // The thread through the client ("thread/read"); protocol errors for a missing or
  // invalid thread.
  [[nodiscard]] boost::asio::awaitable<std::expected<session_reader::CodexSessionSnapshot, TovikError>>
  read_session_snapshot(std::string session_id);
  // The app server's history ("api", complete), else the rollout files' (see the
  // fall-back rules in the source).
  [[nodiscard]] boost::asio::awaitable<std::expected<q::HistorySnapshot, TovikError>> read_session_history(
      std::string session_id);
  [[nodiscard]] boost::asio::awaitable<std::expected<q::HistorySnapshot, TovikError>> local_session_history(
      std::string session_id);
  // The thread list joined with the local summaries, newest first.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<q::SessionSummary>, TovikError>>
  list_session_summaries();
  // Stops the client, then kills the server when this runtime spawned it. Once.
  boost::asio::awaitable<void> shutdown();
  // Kills a spawned server now (the exit path's last resort). Thread-safe.
  void kill_server() noexcept;

  [[nodiscard]] const std::string& listen_url() const noexcept { return listen_url_; }
  // False once the client's connection ended, or while the server leaves requests
  // unanswered (wedged): the runtime is then to be replaced, not asked again.
  [[nodiscard]] bool connected() const noexcept { return client_->connected() && client_->answering(); }
  [[nodiscard]] bool owns_supervisor() const noexcept { return supervisor_.has_value(); }
  [[nodiscard]] int server_pid() const noexcept { return supervisor_ ? supervisor_->pid() : -1; }
  [[nodiscard]] CodexAppServerClient& client() noexcept { return *client_; }
  [[nodiscard]] const std::shared_ptr<repository::CodexJsonlSessionRepository>& repository() const noexcept {
    return repository_;
  }

  CodexAppServerRuntime(base::rt::Runtime& runtime, std::optional<CodexAppServerSupervisor> supervisor,
                        std::string listen_url, std::shared_ptr<repository::CodexJsonlSessionRepository> repository,
                        std::unique_ptr<CodexAppServerClient> client);

 private:
  base::rt::Runtime* runtime_;
  std::optional<CodexAppServerSupervisor> supervisor_;
  std::string listen_url_;
  std::shared_ptr<repository::CodexJsonlSessionRepository> repository_;
  std::unique_ptr<CodexAppServerClient> client_;
  bool shut_down_ = false;
};

}  // namespace kivo_tovik_agent_codex::app_server_runtime
