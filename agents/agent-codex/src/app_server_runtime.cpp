// The managed app-server runtime: start modes, connection retries, the spawned server,
// the capability token, and the session listing and history.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "kivo_tovik_agent_codex/app_server_runtime.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/hash.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_codex/listener_owner.h"
#include "kivo_tovik_agent_codex/monitor.h"
#include "kivo_tovik_agent_codex/params.h"
#include "kivo_tovik_agent_codex/session_reader/app_server.h"

namespace kivo_tovik_agent_codex::app_server_runtime {

namespace asio = boost::asio;
using Value = base::json::Value;
using session_reader::CodexSessionSnapshot;
using Kind = TovikError::Kind;

namespace {

constexpr base::log::Target kAppServerRuntimeLog{"kivo_agent_codex::app_server_runtime"};

// 32 random bytes, written as 64 hexadecimal digits.
constexpr std::size_t kTokenBytes = 32;

TovikError protocol(std::string text) { return TovikError(Kind::kProtocol, std::move(text)); }

using ClientResult = std::expected<std::unique_ptr<CodexAppServerClient>, TovikError>;
using RuntimeResult = std::expected<std::unique_ptr<CodexAppServerRuntime>, TovikError>;

// What the check before the token found about the listener: `foreign` is set once a
// connection found the port held by another account (neither a retry nor a spawn can
// help then: the other listener keeps the port, so the start ends at once); `holders`
// are the processes of ours that listen there, as of the last connection.
struct ListenerCheck {
  std::atomic<bool> foreign{false};
  std::mutex mu;
  std::vector<int> holders;
};
using ForeignListener = std::shared_ptr<ListenerCheck>;

ForeignListener check_listener_before_the_token(CodexAppServerClientConfig& client) {
  auto check = std::make_shared<ListenerCheck>();
  client.check_listener = [check](int socket) {
    auto checked = listener_owner::check_loopback_listener_is_ours(socket);
    if (!checked) {
      check->foreign.store(true);
      return checked;
    }
    auto holders = listener_owner::listening_processes(socket);
    std::lock_guard lock(check->mu);
    check->holders = std::move(holders);
    return checked;
  };
  return check;
}

bool held_by_another_account(const ForeignListener& foreign) { return foreign && foreign->foreign.load(); }

// Whether process `pid` was started to read its token from `token_file` (its command line
// holds "--ws-token-file <token_file>"): a server that checks no token at all would also
// let our token in.
bool started_with_token_file(int pid, const std::filesystem::path& token_file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(std::move(arg));
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--ws-token-file" && args[i + 1] == token_file.string()) return true;
  }
  return false;
}

// The one process that serves a connection made with our token and was started with our
// token file, if there is exactly one.
std::optional<int> token_holder(const ForeignListener& check, const std::optional<std::filesystem::path>& token_file) {
  if (!check || !token_file) return std::nullopt;
  int holder = -1;
  {
    std::lock_guard lock(check->mu);
    if (check->holders.size() != 1) return std::nullopt;
    holder = check->holders.front();
  }
  if (!started_with_token_file(holder, *token_file)) return std::nullopt;
  return holder;
}

bool valid_token(std::string_view text) {
  if (text.size() != kTokenBytes * 2) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

asio::awaitable<ClientResult> start_client(base::rt::Runtime& runtime, CodexAppServerClientConfig config) {
  co_return co_await CodexAppServerClient::start(runtime, std::move(config));
}

asio::awaitable<ClientResult> start_client_with_retries(base::rt::Runtime& runtime,
                                                        const CodexAppServerRuntimeConfig& config,
                                                        const CodexAppServerClientConfig& client,
                                                        const ForeignListener& foreign) {
  const std::uint64_t attempts = config.connect_attempts == 0 ? 1 : config.connect_attempts;
  std::optional<TovikError> last;
  for (std::uint64_t attempt = 1; attempt <= attempts; ++attempt) {
    auto started = co_await start_client(runtime, client);
    if (started) {
      if (attempt > 1) {
        kAppServerRuntimeLog.info("connected codex app-server runtime client after retry attempt={} listen_url={}", attempt,
                  config.listen_url);
      }
      co_return started;
    }
    kAppServerRuntimeLog.warn("codex app-server runtime client connect failed attempt={}/{} listen_url={} error={}", attempt, attempts,
              config.listen_url, started.error().display());
    last = std::move(started.error());
    if (held_by_another_account(foreign)) break;
    if (attempt < attempts) co_await base::rt::sleep(runtime.clock(), config.connect_retry_delay);
  }
  base::check(last.has_value(), "connect retry attempts is always at least one");
  co_return std::unexpected(std::move(*last));
}

std::unique_ptr<CodexAppServerRuntime> with_client(base::rt::Runtime& runtime, const CodexAppServerRuntimeConfig& config,
                                                   std::optional<CodexAppServerSupervisor> supervisor,
                                                   std::unique_ptr<CodexAppServerClient> client) {
  std::shared_ptr<repository::CodexJsonlSessionRepository> repo;
  if (config.rollout_root) {
    repo = repository::CodexJsonlSessionRepository::with_usage_store(
        repository::CodexJsonlRepositoryConfig{*config.rollout_root, 40}, nullptr);
  }
  return std::make_unique<CodexAppServerRuntime>(runtime, std::move(supervisor), config.listen_url, std::move(repo),
                                                 std::move(client));
}

asio::awaitable<RuntimeResult> spawn_and_connect(base::rt::Runtime& runtime, const CodexAppServerRuntimeConfig& config,
                                                 const CodexAppServerClientConfig& client,
                                                 const ForeignListener& foreign) {
  kAppServerRuntimeLog.info("spawning codex app-server supervisor codex_bin={} listen_url={}", config.child.codex_bin,
            config.listen_url);
  auto supervisor = co_await CodexAppServerSupervisor::start(runtime, supervisor_config(config));
  if (!supervisor) co_return std::unexpected(std::move(supervisor.error()));
  kAppServerRuntimeLog.info("codex app-server supervisor started; connecting runtime client listen_url={}", config.listen_url);
  auto connected = co_await start_client_with_retries(runtime, config, client, foreign);
  if (!connected) {
    kAppServerRuntimeLog.warn(
        "codex app-server runtime failed to connect after supervisor start listen_url={} error={}; shutting down "
        "supervisor",
        config.listen_url, connected.error().display());
    co_await supervisor->shutdown(runtime);
    co_return std::unexpected(std::move(connected.error()));
  }
  kAppServerRuntimeLog.info("codex app-server runtime owns supervisor and client listen_url={}", config.listen_url);
  co_return with_client(runtime, config, std::move(*supervisor), std::move(*connected));
}

asio::awaitable<void> refresh_task(std::shared_ptr<repository::CodexJsonlSessionRepository> repo,
                                   base::rt::Runtime* runtime) {
  co_await repo->refresh_summaries(*runtime);
}

}  // namespace

std::string_view start_mode_name(CodexAppServerRuntimeStartMode mode) noexcept {
  switch (mode) {
    case CodexAppServerRuntimeStartMode::kConnectOnly:
      return "ConnectOnly";
    case CodexAppServerRuntimeStartMode::kAlwaysSpawn:
      return "AlwaysSpawn";
    case CodexAppServerRuntimeStartMode::kEnsure:
      break;
  }
  return "Ensure";
}

CodexAppServerRuntimeConfig CodexAppServerRuntimeConfig::for_home(const std::optional<std::filesystem::path>& home) {
  CodexAppServerRuntimeConfig config;
  config.child.discovery = discovery::CodexDiscoveryConfig::for_home(home);
  config.approval_policy = params::resolve_approval_policy(std::nullopt);
  config.sandbox_mode = params::resolve_sandbox_mode(std::nullopt);
  config.rollout_root = repository::CodexJsonlRepositoryConfig::default_root(home);
  return config;
}

CodexAppServerClientConfig client_config(const CodexAppServerRuntimeConfig& config) {
  CodexAppServerClientConfig client;
  client.listen_url = config.listen_url;
  client.approval_policy = config.approval_policy;
  client.sandbox_mode = config.sandbox_mode;
  client.thread_list_limit = config.thread_list_limit;
  client.connect_timeout = config.connect_timeout;
  return client;
}

CodexAppServerSupervisorConfig supervisor_config(const CodexAppServerRuntimeConfig& config) {
  CodexAppServerSupervisorConfig supervisor;
  supervisor.child = config.child;
  supervisor.listen_url = config.listen_url;
  supervisor.env = config.env;
  supervisor.startup_wait = config.startup_wait;
  supervisor.inherit_output = config.inherit_output;
  if (config.token_file) {
    supervisor.extra_args = {"--ws-auth", "capability-token", "--ws-token-file", config.token_file->string()};
  }
  return supervisor;
}

std::expected<std::string, TovikError> ensure_token_file(const std::filesystem::path& path) {
  auto failure = [&](std::string cause) {
    return std::unexpected(TovikError(Kind::kOther, "codex app-server token file " + path.string() + ": " + cause));
  };
  if (!path.is_absolute()) return failure("not an absolute path");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    std::array<unsigned char, kTokenBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return failure("no random bytes");
    const std::string token = base::hash::hex_encode(base::hash::ByteView(bytes.data(), bytes.size()));
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return failure(std::strerror(errno));
    const bool written = ::fchmod(out, 0600) == 0 &&
                         ::write(out, token.data(), token.size()) == static_cast<ssize_t>(token.size());
    const int err = errno;
    ::close(out);
    if (!written) {
      ::unlink(path.c_str());
      return failure(std::strerror(err));
    }
    return token;
  }
  if (fd < 0) return failure(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return failure(std::strerror(err));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0600) {
    ::close(fd);
    return failure("not a file of this user with mode 0600");
  }
  std::string text(kTokenBytes * 2 + 1, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return failure(std::strerror(errno));
  text.resize(static_cast<std::size_t>(n));
  if (!valid_token(text)) return failure("does not hold a token");
  return text;
}

std::expected<std::vector<q::SessionSummary>, TovikError> app_server_summaries(const Value& result) {
  auto updates = monitor::thread_list_snapshot_updates(result);
  if (!updates) return std::unexpected(std::move(updates.error()));
  std::vector<q::SessionSummary> rows;
  rows.reserve(updates->size());
  for (const auto& update : *updates) rows.push_back(repository::app_server_session_summary(update.snapshot));
  return rows;
}

CodexAppServerRuntime::CodexAppServerRuntime(base::rt::Runtime& runtime,
                                             std::optional<CodexAppServerSupervisor> supervisor,
                                             std::string listen_url,
                                             std::shared_ptr<repository::CodexJsonlSessionRepository> repository,
                                             std::unique_ptr<CodexAppServerClient> client)
    : runtime_(&runtime),
      supervisor_(std::move(supervisor)),
      listen_url_(std::move(listen_url)),
      repository_(std::move(repository)),
      client_(std::move(client)) {}

asio::awaitable<RuntimeResult> CodexAppServerRuntime::start(base::rt::Runtime& runtime,
                                                           CodexAppServerRuntimeConfig config) {
  kAppServerRuntimeLog.info("starting codex app-server runtime mode={} listen_url={}", start_mode_name(config.start_mode),
            config.listen_url);
  CodexAppServerClientConfig client = client_config(config);
  ForeignListener foreign;
  if (config.token_file) {
    std::function<std::expected<std::string, TovikError>()> job = [path = *config.token_file] {
      return ensure_token_file(path);
    };
    auto token = co_await runtime.spawn_blocking(std::move(job));
    if (!token) co_return std::unexpected(TovikError(Kind::kOther, token.error()));
    if (!*token) co_return std::unexpected(std::move(token->error()));
    client.bearer_token = std::move(**token);
    foreign = check_listener_before_the_token(client);
  }
  switch (config.start_mode) {
    case CodexAppServerRuntimeStartMode::kEnsure: {
      auto existing = co_await start_client(runtime, client);
      if (existing) {
        // A server started with our token file was started by an earlier run of ours
        // that did not stop it: it is ours now, and is stopped when we stop. One that
        // another runtime of this process holds stays that runtime's.
        std::optional<CodexAppServerSupervisor> adopted;
        if (auto holder = token_holder(foreign, config.token_file);
            holder && !CodexAppServerSupervisor::held_here(*holder)) {
          adopted = CodexAppServerSupervisor::adopt(*holder, config.listen_url);
        }
        kAppServerRuntimeLog.info("reusing existing codex app-server listen_url={} taken_over_pid={}", config.listen_url,
                                  adopted ? std::to_string(adopted->pid()) : std::string("-"));
        co_return with_client(runtime, config, std::move(adopted), std::move(*existing));
      }
      if (held_by_another_account(foreign)) {
        kAppServerRuntimeLog.warn("codex app-server runtime refuses the listener at listen_url={} error={}",
                                  config.listen_url, existing.error().display());
        co_return std::unexpected(std::move(existing.error()));
      }
      kAppServerRuntimeLog.warn("codex app-server runtime could not connect to existing server listen_url={} error={}; spawning "
                "supervisor",
                config.listen_url, existing.error().display());
      co_return co_await spawn_and_connect(runtime, config, client, foreign);
    }
    case CodexAppServerRuntimeStartMode::kConnectOnly: {
      auto connected = co_await start_client_with_retries(runtime, config, client, foreign);
      if (!connected) co_return std::unexpected(std::move(connected.error()));
      kAppServerRuntimeLog.info("connected codex app-server runtime client listen_url={}", config.listen_url);
      co_return with_client(runtime, config, std::nullopt, std::move(*connected));
    }
    case CodexAppServerRuntimeStartMode::kAlwaysSpawn:
      break;
  }
  co_return co_await spawn_and_connect(runtime, config, client, foreign);
}

asio::awaitable<std::expected<CodexSessionSnapshot, TovikError>> CodexAppServerRuntime::read_session_snapshot(
    std::string session_id) {
  auto result = co_await client_->read_thread(session_id);
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (!result->is_object() || !result->contains("thread")) {
    co_return std::unexpected(protocol("Codex thread/read returned no thread for " + session_id));
  }
  auto snapshot = session_reader::app_server::parse_app_server_thread_snapshot((*result)["thread"]);
  if (!snapshot) co_return std::unexpected(protocol("Codex thread/read returned an invalid thread for " + session_id));
  co_return std::move(*snapshot);
}

asio::awaitable<std::expected<q::HistorySnapshot, TovikError>> CodexAppServerRuntime::local_session_history(
    std::string session_id) {
  co_await repository_->refresh_appended(*runtime_, session_id);
  q::SessionKey key = repository_->source().key(std::move(session_id));
  co_return co_await repository_->get_history(std::move(key));
}

asio::awaitable<std::expected<q::HistorySnapshot, TovikError>> CodexAppServerRuntime::read_session_history(
    std::string session_id) {
  auto snapshot = co_await read_session_snapshot(session_id);
  if (snapshot) co_return repository::app_server_history_snapshot(*snapshot);
  if (!repository_) co_return std::unexpected(std::move(snapshot.error()));
  auto local = co_await local_session_history(std::move(session_id));
  if (local) co_return local;
  if (local.error().kind() == Kind::kSessionNotFound) co_return std::unexpected(std::move(snapshot.error()));
  co_return local;
}

asio::awaitable<std::expected<std::vector<q::SessionSummary>, TovikError>>
CodexAppServerRuntime::list_session_summaries() {
  // The thread list and the rollout refresh run side by side; both end before merging.
  std::optional<base::rt::JoinHandle<void>> refresh;
  if (repository_) refresh.emplace(runtime_->spawn(refresh_task(repository_, runtime_)));
  auto listed = co_await client_->list_threads();
  if (refresh) {
    auto joined = co_await refresh->join();
    (void)joined;
  }
  std::expected<std::vector<q::SessionSummary>, TovikError> app = std::unexpected(TovikError(Kind::kOther));
  if (listed) {
    app = app_server_summaries(*listed);
  } else {
    app = std::unexpected(std::move(listed.error()));
  }
  std::expected<std::vector<q::SessionSummary>, TovikError> local = std::vector<q::SessionSummary>{};
  if (repository_) {
    const q::SessionFilter all;
    local = co_await repository_->list_sessions(all);
  }
  std::vector<q::SessionSummary> rows;
  if (!app) {
    if (!local || local->empty()) co_return std::unexpected(std::move(app.error()));
    kAppServerRuntimeLog.warn("codex app-server session listing unavailable; using local summaries");
    rows = std::move(*local);
  } else if (!local) {
    rows = std::move(*app);
  } else {
    std::unordered_map<std::string, const q::SessionSummary*> by_id;
    for (const auto& summary : *local) by_id.insert_or_assign(summary.key.session_id, &summary);
    std::unordered_set<std::string> listed_ids;
    rows = std::move(*app);
    for (auto& summary : rows) {
      listed_ids.insert(summary.key.session_id);
      if (summary.title) continue;
      const auto it = by_id.find(summary.key.session_id);
      if (it != by_id.end() && it->second->title) summary.title = it->second->title;
    }
    for (const auto& summary : *local) {
      if (listed_ids.insert(summary.key.session_id).second) rows.push_back(summary);
    }
  }
  q::sort_session_summaries_by_updated_desc(rows);
  co_return rows;
}

asio::awaitable<void> CodexAppServerRuntime::shutdown() {
  if (shut_down_) co_return;
  shut_down_ = true;
  kAppServerRuntimeLog.info("shutting down codex app-server runtime listen_url={} owns_supervisor={}", listen_url_,
            supervisor_.has_value());
  co_await client_->shutdown();
  if (supervisor_) co_await supervisor_->shutdown(*runtime_);
}

void CodexAppServerRuntime::kill_server() noexcept {
  if (supervisor_) supervisor_->kill_now();
}

}  // namespace kivo_tovik_agent_codex::app_server_runtime
