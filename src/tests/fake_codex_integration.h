// Test stand-ins for the Codex integration and for surface providers: scripted surfaces,
// runtimes that record their calls, and a hook installer that records what it was
// asked. Tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/codex_runtime/integration.h"
#include "base/runtime/clock.h"

namespace app_lib::testing {

namespace surface = kivo_tovik_protocol::agent_surface;
using codex_runtime::CodexAppServerRuntime;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::TovikError;
using kivo_tovik_protocol::quota::QuotaSnapshot;
using kivo_tovik_protocol::session_query::HistorySnapshot;
using kivo_tovik_protocol::session_query::SessionSummary;

// A surface with the given capabilities available (the others absent).
inline surface::AgentSurfaceDescriptor surface_with(AgentProvider provider, surface::AgentSurfaceKind kind,
                                                    std::vector<surface::AgentCapabilityKind> available,
                                                    bool installed = true) {
  surface::AgentSurfaceDescriptor d;
  d.provider = std::move(provider);
  d.kind = std::move(kind);
  d.installed = installed;
  for (auto& capability : available) {
    surface::AgentCapabilityAvailability entry;
    entry.kind = std::move(capability);
    entry.available = true;
    d.capabilities.push_back(std::move(entry));
  }
  return d;
}

// Answers the scripted surfaces (or error) and counts its discoveries.
class ScriptedSurfaces final : public kivo_tovik_core::agent_surface::AgentSurfaceProvider {
 public:
  explicit ScriptedSurfaces(AgentProvider provider) : provider_(std::move(provider)) {}
  [[nodiscard]] AgentProvider provider() const override { return provider_; }
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<surface::AgentSurfaceDescriptor>, TovikError>>
  discover_surfaces() override {
    ++calls;
    std::lock_guard lock(mu_);
    if (error_) co_return std::unexpected(*error_);
    co_return surfaces_;
  }
  void set(std::vector<surface::AgentSurfaceDescriptor> surfaces) {
    std::lock_guard lock(mu_);
    surfaces_ = std::move(surfaces);
    error_.reset();
  }
  void fail(TovikError error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }
  std::atomic<int> calls{0};

 private:
  AgentProvider provider_;
  std::mutex mu_;
  std::vector<surface::AgentSurfaceDescriptor> surfaces_;
  std::optional<TovikError> error_;
};

// A runtime answering scripted listings and histories. `hang_clock` makes shutdown
// wait an hour on that clock (cancellable) unless the test moves it.
class FakeCodexRuntime final : public CodexAppServerRuntime {
 public:
  [[nodiscard]] std::string listen_url() const override { return "ws://127.0.0.1:15731"; }
  [[nodiscard]] bool connected() const override { return alive.load(); }
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<SessionSummary>, TovikError>>
  list_session_summaries() override {
    ++listings;
    if (listing_clock) co_await base::rt::sleep(*listing_clock, std::chrono::hours(1));
    std::lock_guard lock(mu);
    co_return summaries;
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<HistorySnapshot, TovikError>> read_session_history(
      std::string session_id) override {
    std::lock_guard lock(mu);
    history_reads.push_back(session_id);
    co_return history;
  }
  boost::asio::awaitable<void> shutdown() override {
    ++shutdowns;
    if (hang_clock) co_await base::rt::sleep(*hang_clock, std::chrono::hours(1));
  }
  void kill_server() noexcept override { ++kills; }

  std::mutex mu;
  std::expected<std::vector<SessionSummary>, TovikError> summaries = std::vector<SessionSummary>{};
  std::expected<HistorySnapshot, TovikError> history = HistorySnapshot{};
  std::vector<std::string> history_reads;
  base::rt::Clock* hang_clock = nullptr;
  base::rt::Clock* listing_clock = nullptr;  // listings wait an hour on it
  std::atomic<bool> alive{true};             // false: its connection ended
  std::atomic<int> listings{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> kills{0};
};

// The Codex integration: scripted surfaces, runtimes handed out in order (failing the
// first `failing_starts` starts), a scripted quota, hook calls recorded.
class FakeCodexIntegration final : public codex_runtime::CodexIntegration {
 public:
  FakeCodexIntegration() : surfaces(std::make_shared<ScriptedSurfaces>(AgentProvider(AgentProvider::Kind::kCodex))) {}

  [[nodiscard]] std::shared_ptr<kivo_tovik_core::agent_surface::AgentSurfaceProvider> surface_discovery() override {
    return surfaces;
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<CodexAppServerRuntime>, TovikError>>
  start_runtime() override {
    ++starts;
    if (start_clock) co_await base::rt::sleep(*start_clock, std::chrono::milliseconds(250));
    if (failing_starts > 0) {
      --failing_starts;
      co_return std::unexpected(TovikError(TovikError::Kind::kSessionSpawnFailed, "codex not found"));
    }
    co_return runtime;
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<QuotaSnapshot, TovikError>> fetch_quota() override {
    ++quota_fetches;
    if (quota_clock) co_await base::rt::sleep(*quota_clock, std::chrono::seconds(1));
    std::lock_guard lock(mu);
    co_return quota;
  }
  [[nodiscard]] boost::asio::awaitable<base::Result<std::string>> install_hooks() override {
    if (hooks_clock) co_await base::rt::sleep(*hooks_clock, std::chrono::seconds(1));
    std::lock_guard lock(mu);
    hook_calls.push_back("install");
    if (hooks_error) co_return base::fail(*hooks_error);
    co_return std::string("installed");
  }
  void kill_spawned_servers() noexcept override { ++spawned_kills; }
  [[nodiscard]] boost::asio::awaitable<base::Result<std::string>> uninstall_hooks() override {
    std::lock_guard lock(mu);
    hook_calls.push_back("uninstall");
    if (hooks_error) co_return base::fail(*hooks_error);
    co_return std::string("removed");
  }

  std::shared_ptr<ScriptedSurfaces> surfaces;
  std::shared_ptr<FakeCodexRuntime> runtime = std::make_shared<FakeCodexRuntime>();
  std::atomic<int> starts{0};
  std::atomic<int> spawned_kills{0};
  std::atomic<int> failing_starts{0};
  std::atomic<int> quota_fetches{0};
  base::rt::Clock* start_clock = nullptr;  // starts take 250 ms on it
  base::rt::Clock* quota_clock = nullptr;  // quota probes take 1 s on it
  base::rt::Clock* hooks_clock = nullptr;  // hook installs take 1 s on it
  std::mutex mu;
  std::expected<QuotaSnapshot, TovikError> quota =
      std::unexpected(TovikError(TovikError::Kind::kOther, "codex rpc closed stdout"));
  std::vector<std::string> hook_calls;
  std::optional<std::string> hooks_error;
};

}  // namespace app_lib::testing
