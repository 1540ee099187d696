// HookDaemon start-up and its envelope processing task.
#include "kivo_tovik_core/hooks/daemon.h"

#include "base/log.h"
#include "kivo_tovik_core/hooks/reporter.h"

namespace kivo_tovik_core::hooks {

namespace {

constexpr base::log::Target kDaemonLog{"kivo_tovik_core::hooks"};

using kivo_tovik_protocol::BridgeEnvelope;
using kivo_tovik_protocol::HookReportSource;

const HookReportSource kDaemonSource{HookReportSource::Kind::kDaemon, {}};

}  // namespace

struct HookDaemon::Shared {
  Shared(base::rt::Runtime& rt, base::rt::BroadcastSender<SessionEvent> ev, std::shared_ptr<socket::SocketServer> s,
         std::shared_ptr<session::SessionStore> st, std::optional<reporter::HookUdpReporter> r)
      : runtime(rt), events(std::move(ev)), server(std::move(s)), store(std::move(st)), reporter(r) {}

  base::rt::Runtime& runtime;
  base::rt::BroadcastSender<SessionEvent> events;
  std::shared_ptr<socket::SocketServer> server;
  std::shared_ptr<session::SessionStore> store;
  std::optional<reporter::HookUdpReporter> reporter;
  std::atomic<std::uint64_t> lagged{0};
  std::optional<socket::SocketStopHandle> stop;
  std::optional<base::rt::JoinHandle<void>> processing;
  std::optional<base::rt::JoinHandle<void>> watching;
};

namespace {

boost::asio::awaitable<void> process_envelopes(std::shared_ptr<HookDaemon::Shared> shared,
                                               base::rt::Receiver<socket::ServerEvent> envelopes);
boost::asio::awaitable<void> watch_agents(std::shared_ptr<session::SessionStore> store, base::rt::Clock& clock);
// Starts the daemon; `every_event`, when given, receives every session event from the
// first envelope on.
base::Result<std::shared_ptr<HookDaemon>> start_daemon(
    base::rt::Runtime& runtime, DaemonConfig config, std::shared_ptr<const policy::ToolPolicy> policy,
    std::optional<base::rt::UnboundedSender<SessionEvent>> every_event);

}  // namespace

std::filesystem::path default_socket_path(const std::filesystem::path& home) {
  return home / ".kivo-hooks" / "kivo.sock";
}

DaemonConfig DaemonConfig::defaults(const base::Paths& paths) {
  DaemonConfig config;
  config.socket_path = default_socket_path(paths.home());
  config.home = paths.home();
  return config;
}

HookDaemon::HookDaemon(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

HookDaemon::~HookDaemon() {
  shared_->stop.reset();  // the accept task ends and removes the socket file
  if (shared_->processing) shared_->processing->abort();
  if (shared_->watching) shared_->watching->abort();
}

base::Result<std::shared_ptr<HookDaemon>> HookDaemon::start(base::rt::Runtime& runtime, DaemonConfig config) {
  return start_with_policy(runtime, std::move(config), std::make_shared<policy::DefaultToolPolicy>());
}

base::Result<std::shared_ptr<HookDaemon>> HookDaemon::start_with_policy(
    base::rt::Runtime& runtime, DaemonConfig config, std::shared_ptr<const policy::ToolPolicy> policy) {
  return start_daemon(runtime, std::move(config), std::move(policy), std::nullopt);
}

base::Result<HookDaemon::Subscribed> HookDaemon::start_subscribed(
    base::rt::Runtime& runtime, DaemonConfig config, std::shared_ptr<const policy::ToolPolicy> policy) {
  auto [sender, receiver] = base::rt::unbounded_channel<SessionEvent>();
  auto started = start_daemon(runtime, std::move(config), std::move(policy), std::move(sender));
  if (!started) return std::unexpected(std::move(started.error()));
  return Subscribed{std::move(*started), std::move(receiver)};
}

namespace {

base::Result<std::shared_ptr<HookDaemon>> start_daemon(
    base::rt::Runtime& runtime, DaemonConfig config, std::shared_ptr<const policy::ToolPolicy> policy,
    std::optional<base::rt::UnboundedSender<SessionEvent>> every_event) {
  // The session store reads every envelope in order from a channel of its own: a hook
  // event is the record of an agent's state, so a burst must not drop any for it. The
  // broadcast stays for other subscribers, which skip what they fall behind on.
  auto [envelope_sender, first_envelope_receiver] = base::rt::broadcast<BridgeEnvelope>(config.capacity);
  { auto dropped = std::move(first_envelope_receiver); }
  auto [store_sender, envelope_receiver] = base::rt::unbounded_channel<socket::ServerEvent>();
  auto [event_sender, first_event_receiver] = base::rt::broadcast<SessionEvent>(config.capacity);
  { auto dropped = std::move(first_event_receiver); }  // only subscribers receive events

  auto reporter = reporter::HookUdpReporter::from_env(config.env);
  auto server = std::make_shared<socket::SocketServer>(runtime, config.socket_path, envelope_sender, reporter,
                                                       config.socket_options);
  server->keep_every_envelope(std::move(store_sender));
  auto store = std::make_shared<session::SessionStore>(event_sender, std::move(policy), config.home, runtime.clock());
  if (every_event) store->keep_every_event(std::move(*every_event));
  auto stop = server->start();
  if (!stop) return std::unexpected(std::move(stop.error()));

  auto shared = std::make_shared<HookDaemon::Shared>(runtime, event_sender, server, store, reporter);
  shared->stop.emplace(std::move(*stop));
  shared->processing.emplace(runtime.spawn_on(runtime.lane_executor(), process_envelopes(shared, std::move(envelope_receiver))));
  // Holds the store only: the daemon's destructor aborts it.
  shared->watching.emplace(runtime.spawn_on(runtime.lane_executor(), watch_agents(store, runtime.clock())));
  return std::make_shared<HookDaemon>(std::move(shared));
}

}  // namespace

base::rt::BroadcastReceiver<SessionEvent> HookDaemon::subscribe() const { return shared_->events.subscribe(); }

base::rt::Receiver<SessionEvent> HookDaemon::subscribe_every() const {
  auto [sender, receiver] = base::rt::unbounded_channel<SessionEvent>();
  shared_->store->keep_every_event(std::move(sender));
  return std::move(receiver);
}

boost::asio::awaitable<std::vector<SessionSnapshot>> HookDaemon::sessions() const {
  auto store = shared_->store;
  co_return co_await store->sessions();
}

boost::asio::awaitable<base::Status> HookDaemon::resolve_approval(Uuid id, ApprovalDecision decision,
                                                                  std::optional<std::string> reason) {
  auto server = shared_->server;
  co_return co_await server->respond(id, decision, std::move(reason), std::nullopt);
}

boost::asio::awaitable<base::Status> HookDaemon::resolve_approval_with_updated_input(
    Uuid id, ApprovalDecision decision, std::optional<std::string> reason,
    std::optional<base::json::Value> updated_input) {
  auto server = shared_->server;
  co_return co_await server->respond(id, decision, std::move(reason), std::move(updated_input));
}

boost::asio::awaitable<bool> HookDaemon::answers_written(std::chrono::milliseconds bound) const {
  auto server = shared_->server;
  co_return co_await server->answers_written(bound);
}

boost::asio::awaitable<session::AgentProcess> HookDaemon::agent_process(std::string key) const {
  auto store = shared_->store;
  co_return co_await store->agent_process(std::move(key));
}

boost::asio::awaitable<session::WatchedAgent> HookDaemon::watched_agent(std::string key) const {
  auto store = shared_->store;
  co_return co_await store->watched_agent(std::move(key));
}

std::uint64_t HookDaemon::lagged_envelopes() const noexcept { return shared_->lagged.load(); }
const std::filesystem::path& HookDaemon::socket_path() const noexcept { return shared_->server->socket_path(); }

namespace {

boost::asio::awaitable<void> process_envelopes(std::shared_ptr<HookDaemon::Shared> shared,
                                               base::rt::Receiver<socket::ServerEvent> envelopes) {
  // Runs until the daemon's destructor aborts it (the server it holds keeps the
  // envelope channel open).
  for (;;) {
    auto next = co_await envelopes.recv();
    if (!next) co_return;  // closed
    if (const auto* ended = std::get_if<socket::ApprovalWaitEnded>(&*next)) {
      // After the approval's own events: the channel keeps the server's order.
      shared->store->approval_wait_ended(ended->envelope);
      continue;
    }
    const BridgeEnvelope& envelope = std::get<BridgeEnvelope>(*next);
    reporter::send_envelope_report(shared->reporter, kDaemonSource, "daemon.process_started", envelope, "ok");
    const auto started = std::chrono::steady_clock::now();
    const std::optional<session::AutomaticAnswer> answer = co_await shared->store->process(envelope);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    reporter::send_envelope_report(shared->reporter, kDaemonSource, "daemon.process_finished", envelope,
                                   answer ? "auto_resolved" : "processed", took);
    if (!answer) continue;
    auto responded = co_await shared->server->respond(envelope.id, answer->wire_decision, std::nullopt, std::nullopt);
    reporter::send_envelope_report(shared->reporter, kDaemonSource, "daemon.auto_resolve_response", envelope,
                                   responded ? "ok" : "error");
    if (!responded) kDaemonLog.warn("auto-resolve respond failed: {}", responded.error());
  }
}

// The agents' exits are noticed without a hook: an agent killed or crashed, or one
// whose provider sends no SessionEnd, ends its session within one interval.
boost::asio::awaitable<void> watch_agents(std::shared_ptr<session::SessionStore> store, base::rt::Clock& clock) {
  for (;;) {
    co_await base::rt::sleep(clock, session::kAgentWatchInterval);
    co_await store->sweep();
  }
}

}  // namespace

}  // namespace kivo_tovik_core::hooks
