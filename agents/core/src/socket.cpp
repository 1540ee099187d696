// The hook socket server: listener set-up with stale-socket and peer checks, one task
// per connection, the pending approvals and the three-second memory of answers.
#include "kivo_tovik_core/hooks/socket.h"

// g++ 12 pairs the coroutine frame's delete with the wrong allocation function once
// Asio's awaitable_frame_base operators are inlined into a large coroutine; both come
// from the same class, so the warning is spurious.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/close_on_exec.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/runtime/mutex.h"
#include "base/runtime/oneshot.h"
#include "base/runtime/runtime.h"
#include "base/runtime/timeout.h"
#include "base/text.h"
#include "kivo_tovik_core/hooks/abandoned.h"
#include "kivo_tovik_core/policy.h"
#include "kivo_tovik_protocol/frame.h"

namespace kivo_tovik_core::hooks::socket {

namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using base::json::Value;
using kivo_tovik_protocol::BridgeResponse;
using kivo_tovik_protocol::HookReportSource;

constexpr base::log::Target kSocketLog{"kivo_tovik_core::hooks::socket"};
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// Remembered answers are replayed while younger than this many whole seconds.
constexpr std::int64_t kRecentSeconds = 3;
// Approvals whose bridge went away are told apart from unknown ones for this long, and
// at most this many of them: a late answer is told the bridge is gone.
constexpr auto kAbandonedMemory = std::chrono::minutes(10);
constexpr std::size_t kAbandonedCapacity = 4096;
// Connections open at once from which their end counts as a large release (a burst of
// approvals that waited, say): once all but an eighth of them have ended, the memory
// they held goes back to the system, twice: two seconds later, when the rest of the
// burst has closed, and again some seconds after, by when more of what the burst used
// has been freed.
constexpr std::size_t kReleaseAfterPeak = 256;
constexpr std::array<std::chrono::seconds, 2> kReleaseDelays{std::chrono::seconds(2), std::chrono::seconds(8)};

std::string os_error(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

void report(const std::optional<HookUdpReporter>& reporter, std::string_view stage, const BridgeEnvelope& envelope,
            std::string_view outcome) {
  reporter::send_envelope_report(reporter, HookReportSource{HookReportSource::Kind::kDaemon, {}}, stage, envelope,
                                 outcome);
}

// A usable tool-call identifier: a non-blank string (trimmed), a number or a boolean.
std::optional<std::string> usable_value(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* s = v->get_ptr<const std::string*>()) {
    const std::string_view trimmed = base::text::trim(*s);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (v->is_number() || v->is_boolean()) return base::json::write(*v);
  return std::nullopt;
}

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> tool_call_id(const BridgeEnvelope& envelope) {
  static constexpr std::array<std::string_view, 6> kKeys = {"tool_use_id",  "toolUseId", "tool_call_id",
                                                            "toolCallId", "call_id",   "callId"};
  for (const std::string_view key : kKeys) {
    if (auto id = usable_value(member(envelope.context, key))) return id;
    if (envelope.tool_input) {
      if (auto id = usable_value(member(*envelope.tool_input, key))) return id;
    }
  }
  return std::nullopt;
}

// Every object's keys in ascending byte order, at every depth.
Value sort_json_value(const Value& v) {
  if (v.is_object()) {
    std::vector<const Value::object_t::value_type*> entries;
    for (const auto& entry : *v.get_ptr<const Value::object_t*>()) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    Value out = Value::object();
    for (const auto* entry : entries) out[entry->first] = sort_json_value(entry->second);
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const Value& element : v) out.push_back(sort_json_value(element));
    return out;
  }
  return v;
}

struct PendingApproval {
  BridgeEnvelope envelope;
  std::string group_key;
  base::rt::OneshotSender<BridgeResponse> responder;
  std::uint64_t ticket;  // tells this connection's entry from a later one under the same id
};

struct RecentApprovalResponse {
  ApprovalDecision decision;
  std::optional<std::string> reason;
  std::optional<Value> updated_input;
  base::rt::Clock::TimePoint recorded_at;
};

void prune_recent_responses(std::unordered_map<std::string, RecentApprovalResponse>& recent,
                            base::rt::Clock::TimePoint now) {
  std::erase_if(recent, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.recorded_at).count() >= kRecentSeconds;
  });
}

// The listener and its socket file; closing it removes the file when it is still the
// one bound here (another instance may have replaced it since).
class Listener {
 public:
  Listener(std::unique_ptr<Local::acceptor> acceptor, std::filesystem::path path, dev_t dev, ino_t ino)
      : acceptor_(std::move(acceptor)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) = delete;
  ~Listener() {
    if (!acceptor_) return;
    kSocketLog.info("socket server stopping");
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  }
  [[nodiscard]] Local::acceptor& acceptor() { return *acceptor_; }

 private:
  std::unique_ptr<Local::acceptor> acceptor_;
  std::filesystem::path path_;
  dev_t dev_;
  ino_t ino_;
};

// Creates the missing directories of `dir` with mode 0700; existing ones stay as they are.
base::Status create_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return base::fail(os_error(errno));
  }
  return {};
}

// A socket file another process still listens on. The probe never blocks: a listener
// whose backlog is full (EAGAIN) is as live as one that takes the connection, and only
// a refusal (or no such file) marks the file stale.
bool socket_is_live(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int result = 0;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  return result == 0 || error == EAGAIN || error == EINPROGRESS;
}

}  // namespace

std::string canonical_input_text(const BridgeEnvelope& envelope) {
  if (!envelope.tool_input) return "null";
  Value copy = *envelope.tool_input;
  if (copy.is_object() && copy.size() >= 2) {
    for (const char* key : {"description", "justification", "reason"}) copy.erase(key);
  }
  return base::json::write(sort_json_value(copy));
}

std::string approval_group_key(const BridgeEnvelope& envelope) {
  std::string tool = policy::normalized_tool_name(envelope.tool_name ? *envelope.tool_name : "unknown");
  std::string call = tool_call_id(envelope).value_or(canonical_input_text(envelope));
  std::string key(envelope.provider.display());
  key.append(":").append(envelope.session_id).append(":").append(tool).append(":").append(call);
  return key;
}

struct SocketServer::Impl {
  Impl(base::rt::Runtime& rt, std::filesystem::path p, base::rt::BroadcastSender<BridgeEnvelope> s,
       std::optional<HookUdpReporter> r, SocketServerOptions o)
      : runtime(rt), path(std::move(p)), sender(std::move(s)), reporter(r), options(o) {}

  base::rt::Runtime& runtime;
  const std::filesystem::path path;
  const base::rt::BroadcastSender<BridgeEnvelope> sender;
  const std::optional<HookUdpReporter> reporter;
  const SocketServerOptions options;
  std::optional<base::rt::UnboundedSender<ServerEvent>> lossless;  // set before start()

  base::rt::AsyncMutex pending_mu;
  std::unordered_map<Uuid, PendingApproval> pending;  // guarded by pending_mu
  std::uint64_t next_ticket = 0;                      // guarded by pending_mu
  AbandonedApprovals abandoned{kAbandonedCapacity, kAbandonedMemory};  // guarded by pending_mu

  base::rt::AsyncMutex recent_mu;
  std::unordered_map<std::string, RecentApprovalResponse> recent;  // guarded by recent_mu
  // Answers respond() handed to a waiting connection that it has not written yet.
  std::atomic<std::int64_t> unwritten{0};

  std::mutex open_mu;
  std::size_t open = 0;  // connections being served; guarded by open_mu
  std::size_t peak = 0;  // the most open at once since the last release; guarded by open_mu

  void connection_opened() {
    std::lock_guard lock(open_mu);
    peak = std::max(peak, ++open);
  }
  void connection_closed() {
    bool release = false;
    {
      std::lock_guard lock(open_mu);
      --open;
      if (peak >= kReleaseAfterPeak && open <= peak / 8) {
        release = true;
        peak = open;
      }
    }
    if (release) (void)runtime.spawn(release_free_memory_later(runtime));
  }

  static asio::awaitable<void> release_free_memory_later(base::rt::Runtime& runtime) {
    for (const auto delay : kReleaseDelays) {
      co_await base::rt::sleep(runtime.clock(), delay);
      (void)runtime.spawn_blocking_handle([] { base::release_free_memory(); });
    }
  }

  void broadcast(const BridgeEnvelope& envelope) const {
    bool sent = sender.send(envelope).has_value();
    if (lossless) sent = lossless->send(ServerEvent(envelope)).has_value() || sent;
    report(reporter, "daemon.envelope_broadcast", envelope, sent ? "ok" : "no_receivers");
  }
  void wait_ended(const BridgeEnvelope& envelope) const {
    if (!lossless) return;
    ApprovalWaitEnded ended;
    ended.envelope.id = envelope.id;
    ended.envelope.provider = envelope.provider;
    ended.envelope.session_id = envelope.session_id;
    ended.envelope.event_type = envelope.event_type;
    ended.envelope.tool_name = envelope.tool_name;
    ended.envelope.expects_response = envelope.expects_response;
    (void)lossless->send(ServerEvent(std::move(ended)));
  }
};

namespace {

using Impl = SocketServer::Impl;

asio::awaitable<base::Result<BridgeEnvelope>> read_envelope(Local::socket& socket) {
  std::array<std::byte, 4> length_bytes{};
  auto [len_error, len_read] = co_await asio::async_read(socket, asio::buffer(length_bytes), kToken);
  if (len_error) co_return base::fail("read len", len_error.message());
  const std::uint32_t length = kivo_tovik_protocol::hook::frame_length(length_bytes);
  if (auto size = kivo_tovik_protocol::hook::check_envelope_length(length); !size) {
    co_return std::unexpected(std::move(size.error()));
  }
  std::string payload(length, '\0');
  if (length > 0) {
    auto [error, read] = co_await asio::async_read(socket, asio::buffer(payload), kToken);
    if (error) co_return base::fail("read payload", error.message());
  }
  co_return kivo_tovik_protocol::hook::parse_envelope(payload);
}

asio::awaitable<base::Status> write_response(Local::socket& socket, const BridgeResponse& response) {
  const std::string payload = base::json::encode(response);
  const auto length = kivo_tovik_protocol::hook::frame_length_bytes(static_cast<std::uint32_t>(payload.size()));
  auto [len_error, len_written] = co_await asio::async_write(socket, asio::buffer(length), kToken);
  if (len_error) co_return base::fail("write len", len_error.message());
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(payload), kToken);
  if (error) co_return base::fail("write payload", error.message());
  co_return base::Status{};
}

// Ends when the peer hangs up or the connection fails; anything it sends meanwhile is
// read and dropped (a bridge sends nothing after its envelope).
asio::awaitable<void> peer_gone(Local::socket& socket) {
  std::array<char, 256> sink{};
  for (;;) {
    auto [error, read] = co_await socket.async_read_some(asio::buffer(sink), kToken);
    if (error) co_return;
  }
}

struct PeerGone {};

bool peer_is_same_user(Local::socket& socket) {
  ucred cred{};
  socklen_t size = sizeof(cred);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    kSocketLog.warn("refused hook connection: peer credentials unavailable: {}", os_error(errno));
    return false;
  }
  if (cred.uid != ::geteuid()) {
    kSocketLog.warn("refused hook connection from uid {} pid {}", cred.uid, cred.pid);
    return false;
  }
  return true;
}

// Counts one connection open for as long as it is served.
class OpenConnection {
 public:
  explicit OpenConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->connection_opened(); }
  ~OpenConnection() { impl_->connection_closed(); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  std::shared_ptr<Impl> impl_;
};

asio::awaitable<void> handle_client(std::shared_ptr<Impl> impl, Local::socket socket) {
  const OpenConnection counted(impl);
  if (!peer_is_same_user(socket)) co_return;

  auto read = co_await base::rt::timeout(impl->runtime.clock(), impl->options.read_timeout, read_envelope(socket));
  if (!read) {
    kSocketLog.warn("client error: read envelope: timed out after {} ms", impl->options.read_timeout.count());
    co_return;
  }
  if (!*read) {
    kSocketLog.warn("client error: {}", read->error());
    co_return;
  }
  BridgeEnvelope envelope = std::move(**read);
  report(impl->reporter, "daemon.envelope_received", envelope, "ok");

  if (!envelope.expects_response) {
    impl->broadcast(envelope);
    co_return;
  }

  std::string group_key = approval_group_key(envelope);
  std::optional<RecentApprovalResponse> remembered;
  {
    auto guard = co_await impl->recent_mu.lock();
    prune_recent_responses(impl->recent, impl->runtime.clock().now());
    if (auto it = impl->recent.find(group_key); it != impl->recent.end()) remembered = it->second;
  }
  if (remembered) {
    const BridgeResponse response{envelope.id, remembered->decision, remembered->reason, remembered->updated_input};
    auto written = co_await write_response(socket, response);
    if (!written) {
      kSocketLog.warn("client error: {}", written.error());
    } else {
      report(impl->reporter, "daemon.response_written", envelope, "recent_response");
    }
    co_return;
  }

  auto [responder, answer] = base::rt::oneshot<BridgeResponse>();
  std::uint64_t ticket = 0;
  {
    auto guard = co_await impl->pending_mu.lock();
    ticket = impl->next_ticket++;
    impl->pending.insert_or_assign(envelope.id,
                                   PendingApproval{envelope, std::move(group_key), std::move(responder), ticket});
  }
  // The entry exists before the broadcast: the daemon's automatic answer looks it up.
  impl->broadcast(envelope);

  // The wait ends with the answer, when the bridge hangs up, or at the bridge's own
  // bound: a bridge that gave up leaves no task, descriptor or entry behind.
  auto waited = co_await base::rt::timeout(
      impl->runtime.clock(), impl->options.approval_wait,
      base::rt::detail::race<PeerGone>(answer.recv(), peer_gone(socket)));
  std::optional<BridgeResponse> received;
  if (waited && *waited) {
    received = std::move(**waited);
  } else {
    bool taken = false;
    {
      auto guard = co_await impl->pending_mu.lock();
      auto it = impl->pending.find(envelope.id);
      if (it != impl->pending.end() && it->second.ticket == ticket) {
        impl->pending.erase(it);
        impl->abandoned.remember(envelope.id, impl->runtime.clock().now());
      } else {
        taken = true;
      }
    }
    if (!taken) {
      kSocketLog.info("approval {} ended without an answer: {}", envelope.id.to_string(),
                      waited ? "the bridge hung up" : "its wait ran out");
      report(impl->reporter, "daemon.approval_abandoned", envelope, waited ? "peer_closed" : "timed_out");
      impl->wait_ended(envelope);
      co_return;
    }
    // An answer took the entry just before the wait ended: it is on its way, and is
    // written (or fails to be) like any other.
    received = co_await answer.recv();
  }
  BridgeResponse response = received ? std::move(*received)
                                     : BridgeResponse{envelope.id, ApprovalDecision::kAsk,
                                                      std::string("daemon dropped request"), std::nullopt};
  {
    auto guard = co_await impl->pending_mu.lock();
    auto it = impl->pending.find(envelope.id);
    if (it != impl->pending.end() && it->second.ticket == ticket) impl->pending.erase(it);
  }
  auto written = co_await write_response(socket, response);
  if (received) impl->unwritten.fetch_sub(1);
  if (!written) {
    kSocketLog.warn("client error: {}", written.error());
    co_return;
  }
  report(impl->reporter, "daemon.response_written", envelope, "ok");
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> impl, Listener listener) {
  for (;;) {
    auto [error, socket] = co_await listener.acceptor().async_accept(kToken);
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      kSocketLog.error("accept error: {}", error.message());
      // A failing accept (out of descriptors, say) would otherwise spin.
      co_await base::rt::sleep(impl->runtime.clock(), std::chrono::milliseconds(50));
      continue;
    }
    base::set_close_on_exec(socket);
    auto connection = impl->runtime.spawn(handle_client(impl, std::move(socket)));
    (void)connection;  // detached: it ends on its own
  }
}

}  // namespace

struct SocketStopHandle::State {
  explicit State(base::rt::JoinHandle<void> t) : task(std::move(t)) {}
  base::rt::JoinHandle<void> task;
};

SocketStopHandle::SocketStopHandle(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
SocketStopHandle::SocketStopHandle(SocketStopHandle&&) noexcept = default;
SocketStopHandle& SocketStopHandle::operator=(SocketStopHandle&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
SocketStopHandle::~SocketStopHandle() { stop(); }

void SocketStopHandle::stop() noexcept {
  if (state_) state_->task.abort();
  state_.reset();
}

SocketServer::SocketServer(base::rt::Runtime& runtime, std::filesystem::path socket_path,
                           base::rt::BroadcastSender<BridgeEnvelope> envelope_sender,
                           std::optional<HookUdpReporter> reporter, SocketServerOptions options)
    : impl_(std::make_shared<Impl>(runtime, std::move(socket_path), std::move(envelope_sender), reporter, options)) {}

SocketServer::~SocketServer() = default;

void SocketServer::keep_every_envelope(base::rt::UnboundedSender<ServerEvent> sender) {
  impl_->lossless.emplace(std::move(sender));
}

const std::filesystem::path& SocketServer::socket_path() const noexcept { return impl_->path; }

base::Result<SocketStopHandle> SocketServer::start() {
  const std::filesystem::path& path = impl_->path;
  // A local socket's address holds a path of at most sizeof(sun_path) - 1 bytes; a longer
  // one cannot be bound at all.
  if (path.string().size() >= sizeof(sockaddr_un::sun_path)) {
    return base::fail("start socket", "the path " + path.string() + " is " + std::to_string(path.string().size()) +
                                          " bytes long, more than the " +
                                          std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                                          " a local socket allows");
  }
  if (path.has_parent_path()) {
    if (auto made = create_private_dirs(path.parent_path()); !made) return base::fail("start socket", made.error());
  }
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (S_ISSOCK(existing.st_mode) && socket_is_live(path)) {
      return base::fail("start socket", "another instance holds the socket at " + path.string());
    }
    ::unlink(path.c_str());  // stale: errors are left to bind
  }

  auto acceptor = std::make_unique<Local::acceptor>(impl_->runtime.executor());
  boost::system::error_code error;
  acceptor->open(Local(), error);
  base::set_close_on_exec(*acceptor);
  if (!error) acceptor->bind(Local::endpoint(path.string()), error);
  if (error) return base::fail("start socket", error.message());
  // The directory is private already; the file is narrowed before anyone is accepted.
  if (::chmod(path.c_str(), 0600) != 0) {
    const int chmod_error = errno;
    ::unlink(path.c_str());
    return base::fail("start socket", os_error(chmod_error));
  }
  acceptor->listen(asio::socket_base::max_listen_connections, error);
  struct stat bound {};
  if (error || ::lstat(path.c_str(), &bound) != 0) {
    ::unlink(path.c_str());
    return base::fail("start socket", error ? error.message() : os_error(errno));
  }
  kSocketLog.info("listening on {}", path.string());
  Listener listener(std::move(acceptor), path, bound.st_dev, bound.st_ino);
  auto task = impl_->runtime.spawn(accept_loop(impl_, std::move(listener)));
  return SocketStopHandle(std::make_shared<SocketStopHandle::State>(std::move(task)));
}

asio::awaitable<base::Status> SocketServer::respond(Uuid id, ApprovalDecision decision,
                                                    std::optional<std::string> reason,
                                                    std::optional<Value> updated_input) {
  std::shared_ptr<Impl> impl = impl_;
  std::vector<PendingApproval> removed;
  BridgeEnvelope requested;
  std::string group_key;
  {
    auto guard = co_await impl->pending_mu.lock();
    auto it = impl->pending.find(id);
    if (it == impl->pending.end()) {
      if (impl->abandoned.contains(id, impl->runtime.clock().now())) {
        co_return base::fail(std::string("responder channel closed"));
      }
      co_return base::fail("no pending approval for " + id.to_string());
    }
    requested = it->second.envelope;
    group_key = it->second.group_key;
    for (auto entry = impl->pending.begin(); entry != impl->pending.end();) {
      if (entry->second.group_key == group_key) {
        removed.push_back(std::move(entry->second));
        entry = impl->pending.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  if (decision != ApprovalDecision::kAsk) {
    auto guard = co_await impl->recent_mu.lock();
    const auto now = impl->runtime.clock().now();
    prune_recent_responses(impl->recent, now);
    impl->recent.insert_or_assign(group_key, RecentApprovalResponse{decision, reason, updated_input, now});
  }
  std::size_t delivered = 0;
  for (PendingApproval& entry : removed) {
    // Counted before it is sent: the connection takes it off once written.
    impl->unwritten.fetch_add(1);
    if (entry.responder.send(BridgeResponse{entry.envelope.id, decision, reason, updated_input})) {
      ++delivered;
    } else {
      impl->unwritten.fetch_sub(1);
    }
  }
  report(impl->reporter, "daemon.approval_resolved", requested, delivered > 0 ? "ok" : "error");
  if (delivered == 0) co_return base::fail(std::string("responder channel closed"));
  co_return base::Status{};
}

// Real time, not the runtime's clock: the bound is on how long an exit waits.
asio::awaitable<bool> SocketServer::answers_written(std::chrono::milliseconds bound) {
  std::shared_ptr<Impl> impl = impl_;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (impl->unwritten.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(2));
    (void)co_await timer.async_wait(kToken);
  }
  co_return true;
}

}  // namespace kivo_tovik_core::hooks::socket
